/*
 * Implements a capture widget that connects either a video device or a picture feed, plus an
 * optional sound device, previews and hands on each frame, records frames through a Recorder, and
 * can instead play a clip or serve frames to live viewers. Frames flow from the video thread, or
 * the player's worker, into CaptureCore::onFrame. That call stores the newest frame with a serial
 * number, tells the current recorder, renders the preview image and posts at most one queued
 * repaint and one OnNewFrame at a time. The GUI thread owns the sources, the recorder and the
 * player, and the core, guarded by its mutexes and atomics, holds what is shared with the other
 * threads. Loss reports and capture ends reach the GUI thread as queued calls tagged with a
 * generation or capture number, so reports from a source or capture that has since been replaced
 * are dropped. A capture needs a connected source and a file name; disconnecting, a lost device
 * and destruction all complete it before the sources close.
 */
#include "TVideoCapX.h"

#include "AudioSource.h"
#include "AviWriter.h"
#include "ClipPlayer.h"
#include "CaptureDevices.h"
#include "FrameImages.h"
#include "LiveViewServer.h"
#include "Recorder.h"
#include "TextOverlay.h"
#include "VideoSource.h"
#include "common/Bmp.h"

#include <QDateTime>
#include <QPainter>
#include <QPointer>

#include <array>
#include <atomic>
#include <cmath>
#include <mutex>

namespace platform {

namespace capture {

// What the control shares with its threads. The threads only reach the control through
// queued calls, which Qt drops when the control is gone; the threads themselves are
// ended before the control is.
struct CaptureCore {
    explicit CaptureCore(TVideoCapX *o) : owner(o) {}

    // The widget that the queued repaints, frame events and preview updates are posted to.
    TVideoCapX *owner;

    // Guards latest and serial together, so newest() never pairs a frame with another frame's
    // number. serial goes up on every new frame and on every clear, so a reader comparing numbers
    // also sees a frame disappear.
    std::mutex frameMutex;
    SharedFrame latest;
    quint64 serial = 0;

    // Four overlay slots; SetTextOverlay and textOverlayActive check the index against this size.
    std::array<TextOverlay, 4> overlays;

    // Guards the preview fields below up to previewImage: the GUI thread writes the settings and
    // reads the image, and the video thread reads the settings and writes the image.
    std::mutex previewMutex;
    bool previewOn = false;
    bool previewScale = false;
    bool visible = false;
    QSize widgetSize;
    QRect zoom;
    QImage previewImage;
    // Keeps at most one queued repaint in flight: renderPreview posts one only when this flips
    // from false to true.
    std::atomic<bool> updatePosted{false};
    // Used only from renderPreview on the video thread, so it needs no lock.
    FrameConverter previewConverter; // the video thread's

    // newFrameEvents is the switch from setEnableNewFrameEvent; newFramePosted coalesces the
    // queued OnNewFrame calls the way updatePosted coalesces repaints.
    std::atomic<bool> newFrameEvents{false};
    std::atomic<bool> newFramePosted{false};

    // onFrame calls pictureArrived while holding this lock, so once setRecorder(nullptr) returns
    // no pictureArrived is running or can start on the old recorder. finishCapture and the
    // destructor rely on this before they call stop.
    std::mutex recorderMutex;
    std::shared_ptr<Recorder> recorder;

    // Cleared by closeVideo before the feed is stopped and destroyed, so pushFrame and
    // PictureDoor::push, which use the feed under this lock, never reach a destroyed one.
    std::mutex feedMutex;
    VideoSource *feed = nullptr; // the picture feed while it runs

    SharedFrame latestFrame()
    {
        std::lock_guard<std::mutex> lock(frameMutex);
        return latest;
    }

    // The newest frame with its number, read together.
    std::pair<SharedFrame, quint64> newest()
    {
        std::lock_guard<std::mutex> lock(frameMutex);
        return {latest, serial};
    }

    // Drops the newest frame and still bumps the serial, so the watchdog and the frame caches see
    // a change; frameSerial then reports 0 because latest is empty.
    void clearFrame()
    {
        std::lock_guard<std::mutex> lock(frameMutex);
        latest.reset();
        ++serial;
    }

    void setRecorder(std::shared_ptr<Recorder> r)
    {
        std::lock_guard<std::mutex> lock(recorderMutex);
        recorder = std::move(r);
    }

    // On the video thread.
    void onFrame(FramePtr frame)
    {
        // The frame is made writable, which may copy it, only when at least one overlay is active.
        // If that fails, the frame is dropped entirely: it is not stored, recorded or previewed.
        bool overlay = false;
        for (const auto &o : overlays)
            overlay = overlay || o.active();
        if (overlay) {
            if (!makeWritable(frame))
                return;
            for (auto &o : overlays)
                o.apply(frame.get());
        }
        // Ownership moves from the unique frame pointer into the shared frame, which the recorder,
        // the preview and the frame readers all hold.
        SharedFrame shared = shareFrame(frame.release());
        {
            // The frame is stored before the recorder is told, so the recorder's FrameProvider,
            // which reads newest(), already returns this frame when pictureArrived runs.
            std::lock_guard<std::mutex> lock(frameMutex);
            latest = shared;
            ++serial;
        }
        {
            std::lock_guard<std::mutex> lock(recorderMutex);
            if (recorder)
                recorder->pictureArrived();
        }
        renderPreview(shared.get());
        // The flag is cleared in the queued call before it emits, so a frame arriving during the
        // handler posts again. newFrameEvents is checked a second time there so that switching the
        // events off also silences a call that is already queued.
        if (newFrameEvents && !newFramePosted.exchange(true)) {
            QMetaObject::invokeMethod(
                owner,
                [this] {
                    newFramePosted = false;
                    if (newFrameEvents)
                        emit owner->OnNewFrame();
                },
                Qt::QueuedConnection);
        }
    }

    // The settings are copied under the lock and the conversion runs outside it, so paintEvent
    // never waits for a conversion. With previewScale off, the target is the frame's own size; an
    // empty zoom rectangle means the whole frame.
    void renderPreview(const AVFrame *frame)
    {
        QSize target;
        QRect source;
        {
            std::lock_guard<std::mutex> lock(previewMutex);
            if (!previewOn || !visible)
                return;
            target = previewScale ? widgetSize : QSize(frame->width, frame->height);
            source = zoom;
        }
        // An empty target, such as a widget of zero size with scaling on, produces no image.
        if (target.isEmpty())
            return;
        QImage image = previewConverter.toRgb32(frame, source, target);
        {
            std::lock_guard<std::mutex> lock(previewMutex);
            previewImage = std::move(image);
        }
        if (!updatePosted.exchange(true)) {
            QMetaObject::invokeMethod(
                owner,
                [this] {
                    updatePosted = false;
                    owner->update();
                },
                Qt::QueuedConnection);
        }
    }

    // On the audio thread.
    void onAudio(const int16_t *samples, int frames)
    {
        // The shared pointer is copied under the lock and pushAudio runs without it, and the copy
        // keeps the recorder alive even if it is detached meanwhile.
        std::shared_ptr<Recorder> r;
        {
            std::lock_guard<std::mutex> lock(recorderMutex);
            r = recorder;
        }
        if (r)
            r->pushAudio(samples, frames);
    }
};

} // namespace capture

using namespace capture;

// The picture timer polls the picture source at the capture rate, and the watchdog checks every
// 500 ms that a device still delivers frames.
TVideoCapX::TVideoCapX(QWidget *parent) : QWidget(parent), core_(std::make_shared<CaptureCore>(this))
{
    initFFmpeg();
    setAttribute(Qt::WA_OpaquePaintEvent);
    pictureTimer_.setTimerType(Qt::PreciseTimer);
    connect(&pictureTimer_, &QTimer::timeout, this, &TVideoCapX::pollPictureSource);
    watchdog_.setInterval(500);
    connect(&watchdog_, &QTimer::timeout, this, &TVideoCapX::checkPictures);
}

// The teardown order matters. The player goes first because its worker feeds core_. The recorder
// is detached from the core before stop so no pictureArrived reaches it while it completes the
// file. The sources close last.
TVideoCapX::~TVideoCapX()
{
    player_.reset(); // its worker hands pictures to core_
    if (liveView_) {
        liveView_->disconnect(); // its viewers go unreported
        liveView_.reset();
    }
    if (recorder_) {
        core_->setRecorder(nullptr);
        recorder_->stop();
        recorder_.reset();
    }
    closeSources();
}

// ---------------------------------------------------------------- source

int TVideoCapX::videoDeviceIndex() const { return pictureMode_ ? PictureSourceIndex : videoDevice_; }

// Only records the choice; a connected source keeps running until the next reopen or connect.
void TVideoCapX::setVideoDeviceIndex(int index)
{
    pictureMode_ = false;
    pictureSource_ = nullptr;
    videoDevice_ = index;
}

void TVideoCapX::setPictureSource(std::function<QImage()> source)
{
    pictureMode_ = true;
    pictureSource_ = std::move(source);
    lastPictureKey_ = 0;
    if (!connected_ || !video_)
        return;
    if (!video_->isPictureFeed()) {
        // A device still running gives way to the pictures now: left running, it would go
        // on filling the preview, the recording and the frame hand-off while the control
        // reports a picture source, and no picture handed in would ever arrive. Sound, a
        // capture and the newest frame go on until the first picture replaces it.
        reopenVideo(QSize());
        return;
    }
    if (pictureSource_) {
        // The interval is 1000 / captureRate_ ms, never below 10. For example, 25 fps gives 40 ms,
        // and 240 fps gives 4 ms, which is raised to 10. The source is polled once right away so
        // the first picture does not wait for the first tick.
        pictureTimer_.start(std::max(10, int(1000.0 / captureRate_)));
        pollPictureSource();
    }
}

AudioFormat TVideoCapX::audioFormat() const { return AudioFormat{audioRate_, audioChannels_}; }

void TVideoCapX::openVideo(QSize size)
{
    // A picture feed ignores the size; the pictures bring their own.
    if (pictureMode_) {
        video_ = VideoSource::openPictureFeed();
        return;
    }
    const auto devices = videoDevices(1000);
    // Throws CaptureError, leaving video_ as it was, when the index is outside the current device
    // list.
    if (videoDevice_ < 0 || videoDevice_ >= int(devices.size()))
        throw CaptureError(QStringLiteral("There is no video device %1").arg(videoDevice_));
    VideoSource::Options o;
    o.device = devices[size_t(videoDevice_)];
    o.size = size;
    const int inputs = int(videoInputs(o.device).size());
    // Test devices and input indexes outside the device's input list get -1.
    o.input = !o.device.isTest() && videoInput_ >= 0 && videoInput_ < inputs ? videoInput_ : -1;
    video_ = VideoSource::openDevice(o);
}

void TVideoCapX::startVideo()
{
    // The frame callback takes a plain core pointer; core_ lives as long as the widget, and the
    // sources are closed before the widget goes.
    CaptureCore *core = core_.get();
    // A device that delivers no picture for a while is lost, even when it reports no
    // error; a picture feed has its own watch.
    if (!video_->isPictureFeed()) {
        {
            std::lock_guard<std::mutex> lock(core_->frameMutex);
            // The watchdog counts silence from this serial and from now, not from an earlier
            // session.
            watchedSerial_ = core_->serial;
        }
        lastPictureSeen_.start();
        lastCheck_.start();
        watchdog_.start();
    }
    video_->start([core](FramePtr f) { core->onFrame(std::move(f)); },
                  [this, gen = videoGen_](const QString &) {
                      QMetaObject::invokeMethod(
                          this, [this, gen] { sourceLost(false, gen); }, Qt::QueuedConnection);
                  });
    if (video_->isPictureFeed()) {
        {
            std::lock_guard<std::mutex> lock(core_->feedMutex);
            core_->feed = video_.get();
        }
        // A new feed starts without a picture: the current one goes in at once.
        lastPictureKey_ = 0;
        if (pictureSource_) {
            pictureTimer_.start(std::max(10, int(1000.0 / captureRate_)));
            pollPictureSource();
        }
    }
}

void TVideoCapX::setConnected(bool on)
{
    if (on == connected_)
        return;
    // StopCapture comes first, so the file is completed while the sources are still open; the
    // frame is then cleared so the preview and the frame readers show nothing.
    if (!on) {
        StopCapture();
        closeSources();
        connected_ = false;
        core_->clearFrame();
        update();
        if (liveView_)
            liveView_->endStreams();
        return;
    }
    // The device is opened here so that a refusal reaches the caller; opening does not
    // wait for pictures.
    try {
        // Throws when the device cannot be opened, before anything is marked connected. The retry
        // with the device's own size may throw as well.
        openVideo(wantedSize_);
    } catch (const VideoSource::FormatRefused &) {
        // A size chosen for another device: take this one's own.
        openVideo(QSize());
    }
    // Sound is opened only when it is wanted and a device is chosen. On any failure the opened
    // video is reset before the error propagates, so a failed connect leaves nothing open.
    if (captureAudio_ && audioDevice_ >= 0) {
        const auto devices = audioDevices(1000);
        if (audioDevice_ >= int(devices.size())) {
            video_.reset();
            throw CaptureError(QStringLiteral("There is no audio device %1").arg(audioDevice_));
        }
        const AudioDevice &dev = devices[size_t(audioDevice_)];
        try {
            audio_ = AudioSource::open(AudioSource::Options{dev, audioFormat()});
        } catch (...) {
            video_.reset();
            throw;
        }
        selectAudioInput(dev, audioInput_);
    }
    // The frame left from an earlier session or from the player is dropped before the new frames
    // start; connected_ is set only after both sources have started.
    core_->clearFrame();
    startVideo();
    if (audio_)
        startAudio();
    connected_ = true;
}

void TVideoCapX::startAudio()
{
    CaptureCore *core = core_.get();
    // The monitor setting is applied before start so the first samples already follow it.
    audio_->setMonitor(previewAudio_);
    audio_->start([core](const int16_t *s, int n) { core->onAudio(s, n); },
                  [this, gen = audioGen_](const QString &) {
                      QMetaObject::invokeMethod(
                          this, [this, gen] { sourceLost(true, gen); }, Qt::QueuedConnection);
                  });
}

void TVideoCapX::sourceLost(bool audio, quint64 gen)
{
    // A report from a source that has since been closed or replaced is stale.
    if (gen == (audio ? audioGen_ : videoGen_))
        handleDeviceLost();
}

// Both generations go up before the sources stop, so any loss report that stopping queues is
// already stale when it arrives.
void TVideoCapX::closeSources()
{
    ++audioGen_;
    if (audio_) {
        audio_->stop();
        audio_.reset();
    }
    closeVideo();
}

// The feed pointer is cleared before the source is stopped and destroyed; the picture timer and
// the watchdog stop because they would act on the closed source.
void TVideoCapX::closeVideo()
{
    ++videoGen_;
    pictureTimer_.stop();
    watchdog_.stop();
    {
        std::lock_guard<std::mutex> lock(core_->feedMutex);
        core_->feed = nullptr;
    }
    if (video_) {
        video_->stop();
        video_.reset();
    }
}

// The running recorder is not touched: frames from the reopened source keep flowing into it. If
// openVideo throws, video_ stays empty and the caller decides what to do.
void TVideoCapX::reopenVideo(QSize size)
{
    closeVideo();
    openVideo(size);
    startVideo();
}

// finishCapture returns whether a capture was running. Its end is emitted directly, not queued, so
// OnCaptureEnd always comes before OnDeviceLost.
void TVideoCapX::handleDeviceLost()
{
    if (!connected_)
        return;
    // The file is completed first; its end is reported before the loss.
    const bool ended = finishCapture();
    closeSources();
    connected_ = false;
    core_->clearFrame();
    update();
    if (liveView_)
        liveView_->endStreams();
    if (ended)
        emit OnCaptureEnd();
    emit OnDeviceLost();
}

void TVideoCapX::checkPictures()
{
    // The watchdog stops itself once there is nothing to watch or the source is a picture feed.
    if (!connected_ || !video_ || video_->isPictureFeed()) {
        watchdog_.stop();
        return;
    }
    quint64 serial;
    {
        std::lock_guard<std::mutex> lock(core_->frameMutex);
        serial = core_->serial;
    }
    // A look that comes far too late means the process itself did not run (stopped,
    // starved): the device's silence is counted from now, not from before the stall, so
    // that its first picture after the stall has time to arrive.
    const bool stalled = lastCheck_.isValid() && lastCheck_.elapsed() > 4 * watchdog_.interval();
    lastCheck_.restart();
    if (stalled) {
        lastPictureSeen_.restart();
        return;
    }
    // Any change of the serial, including one from clearFrame, counts as a sign of life and
    // restarts the silence clock.
    if (serial != watchedSerial_) {
        watchedSerial_ = serial;
        lastPictureSeen_.restart();
    } else if (lastPictureSeen_.elapsed() >= DeviceSilenceLimitMs) {
        handleDeviceLost();
    }
}

void TVideoCapX::setVideoInputIndex(int index)
{
    if (index == videoInput_)
        return;
    // The old input is kept so it can be restored. The size is kept so the reopened device keeps
    // its format.
    const int old = videoInput_;
    videoInput_ = index;
    if (!connected_ || !video_ || video_->isPictureFeed())
        return;
    const QSize size = video_->size();
    try {
        reopenVideo(size);
    } catch (const CaptureError &) {
        // The input cannot be chosen: the device goes on as it was.
        videoInput_ = old;
        try {
            // If even the old input cannot be reopened, the device is treated as lost. Unlike
            // SetVideoFormat, no error reaches the caller here.
            reopenVideo(size);
        } catch (const CaptureError &) {
            handleDeviceLost();
        }
    }
}

void TVideoCapX::setAudioInputIndex(int index)
{
    audioInput_ = index;
    if (!connected_ || !audio_)
        return;
    // Only the input is switched on the running source; it is not reopened.
    const auto devices = audioDevices();
    if (audioDevice_ >= 0 && audioDevice_ < int(devices.size()))
        selectAudioInput(devices[size_t(audioDevice_)], index);
}

void TVideoCapX::pushFrame(const QImage &picture)
{
    // Does nothing while no picture feed runs.
    std::lock_guard<std::mutex> lock(core_->feedMutex);
    if (core_->feed)
        core_->feed->pushImage(picture);
}

void TVideoCapX::pollPictureSource()
{
    if (!pictureSource_ || !video_ || !video_->isPictureFeed())
        return;
    // Runs on the GUI thread, from the picture timer and from the calls that start a source.
    const QImage picture = pictureSource_();
    // An unchanged picture is not handed in again: the feed repeats its last one itself.
    if (picture.isNull() || picture.cacheKey() == lastPictureKey_)
        return;
    lastPictureKey_ = picture.cacheKey();
    video_->pushImage(picture);
}

void PictureDoor::push(SharedFrame frame) const
{
    // A door without a core drops every frame.
    if (!core_)
        return;
    std::lock_guard<std::mutex> lock(core_->feedMutex);
    if (core_->feed)
        core_->feed->pushFrame(std::move(frame));
}

// ---------------------------------------------------------------- capture

void TVideoCapX::setCaptureRate(double fps)
{
    // The negated test also turns away NaN, which fails both comparisons; rates outside (0, 240]
    // leave the current rate unchanged.
    if (!(fps > 0.0 && fps <= 240.0))
        return;
    captureRate_ = fps;
    if (pictureTimer_.isActive())
        pictureTimer_.setInterval(std::max(10, int(1000.0 / captureRate_)));
}

void TVideoCapX::setCapFilename(const QString &file)
{
    // During a capture, a new name switches the recording to that file. On failure the error is
    // thrown, capFilename_ is left as it was, and recording goes on in the old file. The same name
    // does nothing.
    if (recorder_ && file != capFilename_) {
        QString error;
        if (!recorder_->switchFile(file, &error))
            throw CaptureError(error);
    }
    capFilename_ = file;
}

int TVideoCapX::StartCapture()
{
    // Already capturing counts as success; no second recorder is made.
    if (recorder_)
        return 1;
    if (!connected_ || !video_ || capFilename_.isEmpty())
        return 0;
    const auto &vcodecs = videoCodecs();
    if (vcodecs.empty())
        return 0;
    RecordSettings s;
    // A video codec index outside the list falls back to the first codec.
    s.videoEncoder = vcodecs[size_t(videoCodec_ >= 0 && videoCodec_ < int(vcodecs.size()) ? videoCodec_ : 0)].encoder;
    s.frameRate = captureRate_;
    // The newest picture's size; before the first picture, the size the source reports.
    if (const SharedFrame f = core_->latestFrame())
        s.size = QSize(f->width, f->height);
    else
        s.size = sourceSize();
    s.bitrateKbps = xvidBitrateKbps();
    s.quality = encoderQuality(s.videoEncoder);
    if (audio_) {
        const auto &acodecs = audioCodecs();
        if (audioCodec_ >= 0 && audioCodec_ < int(acodecs.size()))
            s.audioEncoder = acodecs[size_t(audioCodec_)].encoder;
        else
            s.audioEncoder = "pcm_s16le"; // no compressor chosen: the sound as it is
        s.audioIn = audio_->format();
    }
    CaptureCore *core = core_.get();
    // The number is taken before the recorder exists, so the recorder's end callback, which runs
    // on the recorder's thread, carries it into the queued handleRecorderEnded. There, an end from
    // an older capture is ignored.
    const quint64 id = ++captureId_;
    auto rec = std::make_shared<Recorder>(
        [core] { return core->newest(); },
        [this, id](const QString &) {
            QMetaObject::invokeMethod(this, [this, id] { handleRecorderEnded(id); }, Qt::QueuedConnection);
        });
    QString error;
    // The recorder is handed to the core only after start succeeds, so pictureArrived and
    // pushAudio never reach an unstarted recorder. The error text is not passed on.
    if (!rec->start(capFilename_, s, &error))
        return 0;
    recorder_ = rec;
    core_->setRecorder(rec);
    return 1;
}

void TVideoCapX::PauseCapture()
{
    if (recorder_)
        recorder_->pause();
}

void TVideoCapX::ResumeCapture()
{
    if (recorder_)
        recorder_->resume();
}

// The recorder is detached before stop, and the rate is kept after it, so recordingBytesPerSecond
// still answers once the capture is gone. Returns whether there was a capture to end.
bool TVideoCapX::finishCapture()
{
    if (!recorder_)
        return false;
    core_->setRecorder(nullptr);
    recorder_->stop();
    if (const double rate = recorder_->bytesPerSecond(); rate > 0)
        lastBytesPerSecond_ = rate;
    recorder_.reset();
    return true;
}

void TVideoCapX::StopCapture()
{
    // Unlike handleDeviceLost and handleRecorderEnded, the end is posted here rather than emitted
    // directly.
    if (!finishCapture())
        return;
    // The end is reported queued, tagged with the capture it ends: when a new capture
    // has started meanwhile, this end is old news and is dropped.
    QMetaObject::invokeMethod(
        this,
        [this, id = captureId_] {
            if (id == captureId_)
                emit OnCaptureEnd();
        },
        Qt::QueuedConnection);
}

void TVideoCapX::handleRecorderEnded(quint64 id)
{
    // Does nothing when StopCapture or a device loss has already ended this capture, or when a
    // newer capture runs.
    if (!recorder_ || id != captureId_)
        return;
    finishCapture();
    emit OnCaptureEnd();
}

bool TVideoCapX::IsCapturing() const { return recorder_ != nullptr; }

qint64 TVideoCapX::GetCapFileSize() const { return recorder_ ? recorder_->fileSize() : 0; }

double TVideoCapX::recordingBytesPerSecond() const
{
    // The live rate is preferred while it is positive. Until then, and after a capture, the last
    // finished capture's rate is used.
    if (recorder_)
        if (const double rate = recorder_->bytesPerSecond(); rate > 0)
            return rate;
    return lastBytesPerSecond_;
}

// ---------------------------------------------------------------- preview

void TVideoCapX::setPreview(bool on)
{
    // Switching the preview off also drops the held image, so turning it back on cannot show a
    // stale picture.
    preview_ = on;
    {
        std::lock_guard<std::mutex> lock(core_->previewMutex);
        core_->previewOn = on;
        if (!on)
            core_->previewImage = QImage();
    }
    update();
}

void TVideoCapX::setPreviewScale(bool on)
{
    // Takes effect with the next frame; the held image is not redrawn at the new scale.
    previewScale_ = on;
    std::lock_guard<std::mutex> lock(core_->previewMutex);
    core_->previewScale = on;
}

void TVideoCapX::setPreviewAudio(bool on)
{
    previewAudio_ = on;
    if (audio_)
        audio_->setMonitor(on);
}

bool TVideoCapX::enableNewFrameEvent() const { return core_->newFrameEvents; }

void TVideoCapX::setEnableNewFrameEvent(bool on) { core_->newFrameEvents = on; }

void TVideoCapX::SetZoom(int left, int top, int width, int height)
{
    std::lock_guard<std::mutex> lock(core_->previewMutex);
    // Any non-positive width or height, or negative corner, gives the whole frame. For example,
    // SetZoom(0, 0, 0, 0) clears the zoom, and SetZoom(10, 10, 320, 240) shows that area.
    if (width <= 0 || height <= 0 || left < 0 || top < 0)
        core_->zoom = QRect(); // the whole frame
    else
        core_->zoom = QRect(left, top, width, height);
}

QRect TVideoCapX::zoomRect() const
{
    std::lock_guard<std::mutex> lock(core_->previewMutex);
    return core_->zoom;
}

QSize TVideoCapX::sourceSize() const
{
    // A device that reports no size yet yields an empty size, which videoWidth and videoHeight
    // turn into 0.
    if (!connected_ || !video_)
        return QSize();
    const QSize size = video_->size();
    if (!size.isEmpty())
        return size;
    // A picture feed before its first picture: the size it was given.
    if (video_->isPictureFeed())
        return wantedSize_.isEmpty() ? QSize(DefaultPictureWidth, DefaultPictureHeight) : wantedSize_;
    return QSize();
}

int TVideoCapX::videoWidth() const
{
    const QSize size = sourceSize();
    return size.isEmpty() ? 0 : size.width();
}

int TVideoCapX::videoHeight() const
{
    const QSize size = sourceSize();
    return size.isEmpty() ? 0 : size.height();
}

void TVideoCapX::updatePreviewTarget()
{
    // A hidden widget makes renderPreview skip the conversion entirely.
    std::lock_guard<std::mutex> lock(core_->previewMutex);
    core_->widgetSize = size();
    core_->visible = isVisible();
}

void TVideoCapX::paintEvent(QPaintEvent *)
{
    QImage image;
    {
        std::lock_guard<std::mutex> lock(core_->previewMutex);
        image = core_->previewImage;
    }
    QPainter p(this);
    // The widget is marked opaque-paint in the constructor, so every pixel must be painted here:
    // black whenever there is nothing to show.
    if (!preview_ || !(connected_ || playerOpen()) || image.isNull()) {
        p.fillRect(rect(), Qt::black);
        return;
    }
    p.drawImage(0, 0, image);
    // Whatever the picture does not cover stays black.
    if (image.width() < width())
        p.fillRect(image.width(), 0, width() - image.width(), height(), Qt::black);
    // The bottom strip stops at the picture's width because the right strip already covers the
    // rest. For example, a 640x480 image in an 800x600 widget gets a 160x600 strip on the right
    // and a 640x120 strip below.
    if (image.height() < height())
        p.fillRect(0, image.height(), std::min(image.width(), width()), height() - image.height(), Qt::black);
}

void TVideoCapX::resizeEvent(QResizeEvent *e)
{
    QWidget::resizeEvent(e);
    updatePreviewTarget();
}

void TVideoCapX::showEvent(QShowEvent *e)
{
    QWidget::showEvent(e);
    updatePreviewTarget();
}

void TVideoCapX::hideEvent(QHideEvent *e)
{
    QWidget::hideEvent(e);
    updatePreviewTarget();
}

// ---------------------------------------------------------------- lists

int TVideoCapX::GetVideoDeviceCount() { return int(videoDevices(1000).size()); }

QString TVideoCapX::GetVideoDeviceName(int index)
{
    const auto d = videoDevices();
    return index >= 0 && index < int(d.size()) ? d[size_t(index)].name : QString();
}

int TVideoCapX::GetAudioDeviceCount() { return int(audioDevices(1000).size()); }

QString TVideoCapX::GetAudioDeviceName(int index)
{
    const auto d = audioDevices();
    return index >= 0 && index < int(d.size()) ? d[size_t(index)].name : QString();
}

int TVideoCapX::GetVideoCodecCount() const { return int(videoCodecs().size()); }

QString TVideoCapX::GetVideoCodecName(int index) const
{
    const auto &c = videoCodecs();
    return index >= 0 && index < int(c.size()) ? c[size_t(index)].name : QString();
}

int TVideoCapX::GetAudioCodecCount() const { return int(audioCodecs().size()); }

QString TVideoCapX::GetAudioCodecName(int index) const
{
    const auto &c = audioCodecs();
    return index >= 0 && index < int(c.size()) ? c[size_t(index)].name : QString();
}

namespace {

// The inputs of the device at `index`; none when there is no such device.
template <typename Device>
QStringList inputsOf(const std::vector<Device> &devices, int index, QStringList (*inputs)(const Device &))
{
    // An index outside the device list gives an empty list instead of an error.
    return index >= 0 && index < int(devices.size()) ? inputs(devices[size_t(index)]) : QStringList();
}

} // namespace

int TVideoCapX::GetVideoInputCount()
{
    // A picture source has no inputs.
    return pictureMode_ ? 0 : int(inputsOf(videoDevices(), videoDevice_, &videoInputs).size());
}

QString TVideoCapX::GetVideoInputName(int index)
{
    return pictureMode_ ? QString() : inputsOf(videoDevices(), videoDevice_, &videoInputs).value(index);
}

int TVideoCapX::GetAudioInputCount() { return int(inputsOf(audioDevices(), audioDevice_, &audioInputs).size()); }

QString TVideoCapX::GetAudioInputName(int index)
{
    return inputsOf(audioDevices(), audioDevice_, &audioInputs).value(index);
}

// ---------------------------------------------------------------- frames

QImage TVideoCapX::GetFrameAsHBITMAP()
{
    const auto [frame, serial] = core_->newest();
    if (!frame)
        return QImage();
    // The conversion is cached by serial, so repeated calls for the same frame convert only once.
    // The converter is thread_local, one per calling thread.
    if (serial != lastFrameSerial_ || lastFrameImage_.isNull()) {
        static thread_local FrameConverter converter;
        lastFrameImage_ = converter.toRgb888(frame.get());
        lastFrameSerial_ = serial;
    }
    return lastFrameImage_;
}

quint64 TVideoCapX::frameSerial() const
{
    std::lock_guard<std::mutex> lock(core_->frameMutex);
    // 0 while there is no frame, even though the internal serial keeps counting across clears.
    return core_->latest ? core_->serial : 0;
}

std::size_t TVideoCapX::WriteFrameBmp(uint8_t *dst, std::size_t capacity, quint64 *serial, int *halvings)
{
    const auto [frame, number] = core_->newest();
    // With no frame, the serial is reported as 0 and nothing is written; halvings is reset before
    // every call.
    if (serial)
        *serial = frame ? number : 0;
    if (halvings)
        *halvings = 0;
    if (!frame)
        return 0;
    // The converter is made on first use and then reused across calls.
    if (!bmpConverter_)
        bmpConverter_ = std::make_unique<FrameConverter>();
    return bmpConverter_->toBmp24Fitting(frame.get(), dst, capacity, halvings);
}

int TVideoCapX::SaveFrame(const QString &file)
{
    const QImage image = GetFrameAsHBITMAP();
    // Both save functions return 1 only when there is a frame and the write succeeds.
    return !image.isNull() && writeBmp24(image, file) ? 1 : 0;
}

int TVideoCapX::SaveFrameJPG(const QString &file, int quality)
{
    const QImage image = GetFrameAsHBITMAP();
    return !image.isNull() && writeJpeg(image, file, quality) ? 1 : 0;
}

// ---------------------------------------------------------------- format, controls

void TVideoCapX::GetVideoFormat(int &width, int &height)
{
    // Before a size is known, the size last asked for is reported.
    const QSize size = sourceSize();
    if (!size.isEmpty()) {
        width = size.width();
        height = size.height();
    } else {
        width = wantedSize_.width();
        height = wantedSize_.height();
    }
}

void TVideoCapX::SetVideoFormat(int width, int height)
{
    const QSize want(width, height);
    // Both sides must lie within 16 to 8192, inclusive.
    if (width < 16 || height < 16 || width > 8192 || height > 8192)
        throw CaptureError(QStringLiteral("The format %1 x %2 is refused").arg(width).arg(height));
    if (pictureMode_) {
        // The pictures have their own size; until the first one comes the size given is
        // the one reported and recorded.
        const QSize have = connected_ && video_ ? video_->size() : QSize();
        if (have.isEmpty())
            wantedSize_ = want;
        else if (have != want)
            throw CaptureError(QStringLiteral("The picture source has a size of its own"));
        return;
    }
    const auto devices = videoDevices();
    if (videoDevice_ < 0 || videoDevice_ >= int(devices.size()))
        throw CaptureError(QStringLiteral("There is no video device %1").arg(videoDevice_));
    const VideoDevice &dev = devices[size_t(videoDevice_)];
    // Only test devices are checked against their size list here; other devices are tried when
    // they are opened.
    if (dev.isTest()) {
        const auto sizes = videoSizes(dev);
        if (std::find(sizes.begin(), sizes.end(), want) == sizes.end())
            throw CaptureError(QStringLiteral("%1 refuses the format %2 x %3").arg(dev.name).arg(width).arg(height));
    }
    // Without a running source, the size is kept for the next connect.
    if (!connected_ || !video_) {
        wantedSize_ = want;
        return;
    }
    const QSize old = video_->size();
    if (old == want) {
        wantedSize_ = want;
        return;
    }
    // wantedSize_ changes only on success. On failure the old size is reopened, or the device is
    // declared lost when even that fails, and the original error is rethrown in both cases.
    try {
        reopenVideo(want);
        wantedSize_ = want;
    } catch (const CaptureError &) {
        try {
            reopenVideo(old);
        } catch (const CaptureError &) {
            handleDeviceLost();
        }
        throw;
    }
}

int TVideoCapX::GetVideoProcAmpValueRange(int k, long &min, long &max, long &step, long &defaultValue)
{
    // -1 in picture mode, for a device index outside the list, or when the device has no such
    // control; 0 with the outputs filled otherwise.
    if (pictureMode_)
        return -1;
    const auto d = videoDevices();
    if (videoDevice_ < 0 || videoDevice_ >= int(d.size()))
        return -1;
    ControlRange r;
    if (!procAmpRange(d[size_t(videoDevice_)], k, r))
        return -1;
    min = r.min;
    max = r.max;
    step = r.step;
    defaultValue = r.def;
    return 0;
}

int TVideoCapX::SetVideoProcAmp(int k, long value)
{
    if (pictureMode_)
        return -1;
    const auto d = videoDevices();
    if (videoDevice_ < 0 || videoDevice_ >= int(d.size()))
        return -1;
    return setProcAmp(d[size_t(videoDevice_)], k, value) ? 0 : -1;
}

bool TVideoCapX::textOverlayActive(int index) const
{
    return index >= 0 && index < int(core_->overlays.size()) && core_->overlays[size_t(index)].active();
}

void TVideoCapX::SetTextOverlay(int index, const QString &text, int x, int y, const QString &font, int size,
                                quint32 colour, quint32 background)
{
    // Indexes outside the four slots are ignored.
    if (index < 0 || index >= int(core_->overlays.size()))
        return;
    core_->overlays[size_t(index)].set(text, x, y, font, size, colorRefToRgb(colour), colorRefToRgb(background));
}

// ---------------------------------------------------------------- player

void TVideoCapX::setPlayerOptions(std::function<std::unique_ptr<ClipPlayer>(std::function<void(FramePtr)>)> make)
{
    makePlayer_ = std::move(make);
}

void TVideoCapX::PlayerOpen(const QString &file)
{
    // Any earlier player is closed and the source disconnected, which also ends a running capture,
    // before the clip opens.
    PlayerClose();
    setConnected(false);
    CaptureCore *core = core_.get();
    // The player's pictures take the place of a source's: previewed, saved and handed
    // on like them.
    auto sink = [core](FramePtr f) { core->onFrame(std::move(f)); };
    player_ = makePlayer_ ? makePlayer_(sink) : std::make_unique<ClipPlayer>(sink);
    QString error;
    // On failure no player is left behind and the error is thrown; on success the preview is
    // switched on.
    if (!player_->open(file, &error)) {
        player_.reset();
        throw CaptureError(error);
    }
    setPreview(true);
}

void TVideoCapX::PlayerClose()
{
    if (!player_)
        return;
    // The player goes first so that no frame from its worker comes after the frame and preview
    // image are cleared.
    player_.reset();
    core_->clearFrame();
    {
        std::lock_guard<std::mutex> lock(core_->previewMutex);
        core_->previewImage = QImage();
    }
    update();
}

bool TVideoCapX::playerOpen() const { return player_ && player_->isOpen(); }

void TVideoCapX::PlayerStart()
{
    if (player_)
        player_->start();
}

void TVideoCapX::PlayerStop()
{
    if (player_)
        player_->stop();
}

int TVideoCapX::PlayerStepOneFrame() { return player_ ? player_->stepOneFrame() : -1; }

int TVideoCapX::PlayerSetPos(double ms) { return player_ ? player_->setPos(ms) : -1; }

double TVideoCapX::PlayerGetPos() const { return player_ ? player_->pos() : 0.0; }

qint64 TVideoCapX::PlayerGetLenMS() { return player_ ? player_->lengthMs() : 0; }

void TVideoCapX::PlayerGetVideoSize(int &width, int &height) const
{
    const QSize size = player_ ? player_->videoSize() : QSize();
    width = size.width();
    height = size.height();
}
// ---------------------------------------------------------------- live-view server

LiveViewServer &TVideoCapX::liveView()
{
    // The server is made on first use. Its frame getter holds its own reference to the core, while
    // running and rate read the widget's fields directly.
    if (!liveView_) {
        // The recorded frame, time stamp included, as the recorder takes it.
        LiveViewServer::Source source;
        source.newest = [core = core_] { return core->newest(); };
        source.running = [this] { return connected_; };
        source.rate = [this] { return captureRate_; };
        liveView_ = std::make_unique<LiveViewServer>(std::move(source));
        connect(liveView_.get(), &LiveViewServer::connectionRequest, this, &TVideoCapX::OnConnectionRequest);
        connect(liveView_.get(), &LiveViewServer::connectionClosed, this, &TVideoCapX::OnConnectionClosed);
    }
    return *liveView_;
}

bool TVideoCapX::serverMode() const { return liveView_ && liveView_->listening(); }

void TVideoCapX::setServerMode(bool on)
{
    // Switching the server off when there is none does not create one.
    if (on || liveView_)
        liveView().setListening(on);
}

int TVideoCapX::serverPort() const { return liveView_ ? liveView_->port() : 0; }

void TVideoCapX::setServerPort(int port) { liveView().setPort(port); }

QString TVideoCapX::serverPassword() const { return liveView_ ? liveView_->password() : QString(); }

void TVideoCapX::setServerPassword(const QString &password) { liveView().setPassword(password); }

// 75 is reported while there is no server.
int TVideoCapX::serverQuality() const { return liveView_ ? liveView_->quality() : 75; }

void TVideoCapX::setServerQuality(int quality) { liveView().setQuality(quality); }

void TVideoCapX::setServerGuard(ViewerGuard guard) { liveView().setGuard(std::move(guard)); }

} // namespace platform
