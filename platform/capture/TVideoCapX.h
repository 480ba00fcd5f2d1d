#pragma once
// The capture control of a channel: it opens a video source (a V4L2 camera, a test
// device, or pictures handed in by code), shows its preview, keeps its newest frame for
// snapshots and the frame hand-off, and records it with sound into AVI files at a
// constant frame rate. Reading, decoding and encoding run on threads of their own; the
// events reach the GUI thread queued.
#include "platform/Widgets.h"

#include <QElapsedTimer>
#include <QImage>
#include <QRect>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

#include "platform/capture/FFmpegUtil.h" // CaptureError

namespace platform {

namespace capture {
struct CaptureCore;
class VideoSource;
class AudioSource;
class Recorder;
class FrameConverter;
class ClipPlayer;
struct AudioFormat;
class LiveViewServer;
struct ViewerGuard;
} // namespace capture

// The way in for ready pictures of a control bound to pictures (TVideoCapX::pictureDoor):
// any thread may hand a YUV 4:2:0 frame in, which is then previewed, recorded and saved
// like a camera's frames, without any conversion. Frames handed in while the control is
// not connected to pictures are dropped. A door may outlive its control.
class PictureDoor {
public:
    PictureDoor() = default;
    void push(capture::SharedFrame frame) const;
    explicit operator bool() const { return core_ != nullptr; }

private:
    friend class TVideoCapX;
    explicit PictureDoor(std::shared_ptr<capture::CaptureCore> core) : core_(std::move(core)) {}
    std::shared_ptr<capture::CaptureCore> core_;
};

class TVideoCapX : public QWidget {
    Q_OBJECT
    QM_TAG_PROPERTY
    Q_PROPERTY(bool connected READ connected WRITE setConnected)
    Q_PROPERTY(int videoDeviceIndex READ videoDeviceIndex WRITE setVideoDeviceIndex)
    Q_PROPERTY(int videoInputIndex READ videoInputIndex WRITE setVideoInputIndex)
    Q_PROPERTY(int audioDeviceIndex READ audioDeviceIndex WRITE setAudioDeviceIndex)
    Q_PROPERTY(int audioInputIndex READ audioInputIndex WRITE setAudioInputIndex)
    Q_PROPERTY(bool captureAudio READ captureAudio WRITE setCaptureAudio)
    Q_PROPERTY(int videoCodecIndex READ videoCodecIndex WRITE setVideoCodecIndex)
    Q_PROPERTY(int audioCodecIndex READ audioCodecIndex WRITE setAudioCodecIndex)
    Q_PROPERTY(double captureRate READ captureRate WRITE setCaptureRate)
    Q_PROPERTY(QString capFilename READ capFilename WRITE setCapFilename)
    Q_PROPERTY(bool preview READ preview WRITE setPreview)
    Q_PROPERTY(bool previewScale READ previewScale WRITE setPreviewScale)
    Q_PROPERTY(bool previewAudio READ previewAudio WRITE setPreviewAudio)
    Q_PROPERTY(bool useVMR9 READ useVMR9 WRITE setUseVMR9)
    Q_PROPERTY(bool enableNewFrameEvent READ enableNewFrameEvent WRITE setEnableNewFrameEvent)
    Q_PROPERTY(int videoWidth READ videoWidth)
    Q_PROPERTY(int videoHeight READ videoHeight)
    Q_PROPERTY(bool serverMode READ serverMode WRITE setServerMode)
    Q_PROPERTY(int serverPort READ serverPort WRITE setServerPort)
    Q_PROPERTY(QString serverPassword READ serverPassword WRITE setServerPassword)
    Q_PROPERTY(int serverQuality READ serverQuality WRITE setServerQuality)

public:
    // The video device index of a control bound to pictures from code.
    static constexpr int PictureSourceIndex = -2;
    // The size a control bound to pictures reports and records before its first picture,
    // unless SetVideoFormat gave another.
    static constexpr int DefaultPictureWidth = 320;
    static constexpr int DefaultPictureHeight = 240;
    // A device that delivers no picture for this long is lost (OnDeviceLost).
    static constexpr int DeviceSilenceLimitMs = 4000;

    explicit TVideoCapX(QWidget *parent = nullptr);
    ~TVideoCapX() override;

    // ---- source ----
    bool connected() const { return connected_; }
    // True opens and runs the source; throws CaptureError when it is refused (no such
    // device, device gone or busy). False ends any capture and releases the source.
    void setConnected(bool on);
    int videoDeviceIndex() const;
    // Chooses a device of the video list (takes the control off a picture source).
    void setVideoDeviceIndex(int index);
    int videoInputIndex() const { return videoInput_; }
    void setVideoInputIndex(int index);
    int audioDeviceIndex() const { return audioDevice_; }
    void setAudioDeviceIndex(int index) { audioDevice_ = index; }
    int audioInputIndex() const { return audioInput_; }
    void setAudioInputIndex(int index);
    bool captureAudio() const { return captureAudio_; }
    void setCaptureAudio(bool on) { captureAudio_ = on; }
    // Binds the control to pictures. While connected, `source` (when given) is asked for
    // the current picture on the GUI thread at the capture rate, and a changed one is
    // previewed, recorded and saved like a camera's frames; pictures may also be handed
    // in by pushFrame or through pictureDoor(). Without a new picture, the last one is
    // taken again once a second. A control that runs a device when it is bound changes
    // over to the pictures at once.
    void setPictureSource(std::function<QImage()> source);
    PictureDoor pictureDoor() const { return PictureDoor(core_); }
    bool hasPictureSource() const { return pictureMode_; }

    // ---- capture ----
    int videoCodecIndex() const { return videoCodec_; }
    void setVideoCodecIndex(int index) { videoCodec_ = index; }
    int audioCodecIndex() const { return audioCodec_; }
    void setAudioCodecIndex(int index) { audioCodec_ = index; }
    double captureRate() const { return captureRate_; }
    void setCaptureRate(double fps);
    QString capFilename() const { return capFilename_; }
    // While capturing, completes the current file and goes on in the new one; throws
    // CaptureError when the new file cannot be created (the old one then goes on).
    void setCapFilename(const QString &file);

    // Non-zero when the capture started (or already runs).
    int StartCapture();
    void PauseCapture();
    void ResumeCapture();
    void StopCapture();
    // A capture exists, running or paused.
    bool IsCapturing() const;
    qint64 GetCapFileSize() const;
    // The bytes a second this control's recordings take, as measured while it captured
    // (the running capture, else the last one); 0 while unknown.
    double recordingBytesPerSecond() const;

    // ---- preview ----
    bool preview() const { return preview_; }
    void setPreview(bool on);
    bool previewScale() const { return previewScale_; }
    void setPreviewScale(bool on);
    bool previewAudio() const { return previewAudio_; }
    void setPreviewAudio(bool on);
    // Kept for the profiles' sake; the preview is always drawn the same way.
    bool useVMR9() const { return useVMR9_; }
    void setUseVMR9(bool on) { useVMR9_ = on; }
    bool enableNewFrameEvent() const;
    void setEnableNewFrameEvent(bool on);
    // The preview shows only this rectangle of the frame; all 0 = the whole frame.
    void SetZoom(int left, int top, int width, int height);
    // The rectangle SetZoom set; empty for the whole frame.
    QRect zoomRect() const;
    int videoWidth() const;
    int videoHeight() const;

    // ---- lists (their order gives the indexes above) ----
    int GetVideoDeviceCount();
    QString GetVideoDeviceName(int index);
    int GetAudioDeviceCount();
    QString GetAudioDeviceName(int index);
    int GetVideoCodecCount() const;
    QString GetVideoCodecName(int index) const;
    int GetAudioCodecCount() const;
    QString GetAudioCodecName(int index) const;
    // Inputs of the chosen device.
    int GetVideoInputCount();
    QString GetVideoInputName(int index);
    int GetAudioInputCount();
    QString GetAudioInputName(int index);

    // ---- frames ----
    // The newest frame (null before the first one); the frame hand-off takes it.
    QImage GetFrameAsHBITMAP();
    // Writes the newest frame as a 24-bit BMP file image into dst. A picture that would
    // not fit in `capacity` bytes is halved until it fits. Returns the image's byte count,
    // 0 when nothing was written (no frame yet, or no size fits). *serial gets the
    // frame's number (0 when there is none), *halvings how often it was halved.
    std::size_t WriteFrameBmp(uint8_t *dst, std::size_t capacity, quint64 *serial = nullptr, int *halvings = nullptr);
    // The number of the newest frame; it changes with every frame (0: no frame).
    quint64 frameSerial() const;
    // Non-zero when the newest frame was written as a 24-bit BMP.
    int SaveFrame(const QString &file);
    // Non-zero when the newest frame was written as a JPEG; 0 (nothing written) before
    // the first frame or on failure.
    int SaveFrameJPG(const QString &file, int quality);

    // ---- format and picture controls ----
    void GetVideoFormat(int &width, int &height);
    // Throws CaptureError when the device refuses the size. A control bound to pictures
    // takes any size until its first picture, and then only the pictures' own.
    void SetVideoFormat(int width, int height);
    // 0 with the range and default of picture control k; negative when unsupported.
    int GetVideoProcAmpValueRange(int k, long &min, long &max, long &step, long &defaultValue);
    // 0 when set, -1 when refused.
    int SetVideoProcAmp(int k, long value);
    // Draws `text` ("TIME": the current date and time; empty: nothing) at (x, y) of the
    // video, in the font and size (points) given, colours as 0x00BBGGRR numbers.
    void SetTextOverlay(int index, const QString &text, int x, int y, const QString &font, int size,
                        quint32 colour, quint32 background);

    // Whether overlay `index` shows a text (the time stamp).
    bool textOverlayActive(int index) const;

    // ---- dialogs (modal; with QUILLMOOR_UNATTENDED set they return at once) ----
    // Each stays above the window of `owner` (the window whose button asked for it; null:
    // the active window) and gives it the focus back when it closes.
    void ShowVideoFormatDlg(QWidget *owner = nullptr);
    void ShowAudioFormatDlg(QWidget *owner = nullptr);
    void ShowVideoCodecDlg(QWidget *owner = nullptr);
    void ShowAudioCodecDlg(QWidget *owner = nullptr);

    // ---- player: a recording shown in place of a source (see ClipPlayer) ----
    // Opens the file halted at 0 and shows its first picture; a connected source is
    // disconnected first. Throws CaptureError with the reason when it cannot be read.
    void PlayerOpen(const QString &file);
    void PlayerClose();
    void PlayerStart();
    void PlayerStop();
    // 0 when taken; -1 when nothing is open or the file has no frames yet.
    int PlayerStepOneFrame();
    int PlayerSetPos(double ms);
    double PlayerGetPos() const;
    // A file still being written is measured further at each call.
    qint64 PlayerGetLenMS();
    void PlayerGetVideoSize(int &width, int &height) const;
    bool playerOpen() const;
    // The player itself, for tests; its options (clock, sound) apply to the next open.
    capture::ClipPlayer *player() const { return player_.get(); }
    void setPlayerOptions(std::function<std::unique_ptr<capture::ClipPlayer>(std::function<void(capture::FramePtr)>)> make);
    // ---- live-view server (LiveViewServer.h: the protocol) ----
    // On: viewers are taken on ServerPort; reads true only while it really listens.
    // Off: no new viewers; those connected keep their streams.
    bool serverMode() const;
    void setServerMode(bool on);
    int serverPort() const;
    // A listening server moves to the new port.
    void setServerPort(int port);
    QString serverPassword() const;
    void setServerPassword(const QString &password);
    int serverQuality() const; // JPEG quality 1..100
    void setServerQuality(int quality);
    // The login policy of the viewers' door (failed tries per address).
    void setServerGuard(capture::ViewerGuard guard);
    capture::LiveViewServer &liveView();

    QSize sizeHint() const override { return QSize(320, 240); }

public slots:
    // Hands a picture to a control bound to pictures (see setPictureSource); thread-safe.
    void pushFrame(const QImage &picture);

signals:
    // The capture ended: stopped (reported queued; dropped when a new capture started
    // before it arrives), or ended by itself (write error, lost device). Its file is
    // complete by then.
    void OnCaptureEnd();
    // The source failed or delivered no picture for DeviceSilenceLimitMs; the control is
    // disconnected. A capture that was running has reported its end just before.
    void OnDeviceLost();
    // A new frame arrived (only while EnableNewFrameEvent is on).
    void OnNewFrame();
    // A live viewer gave the right password (address in dotted form); cancel refuses it.
    void OnConnectionRequest(const QString &address, bool &cancel);
    // A live viewer that was let in has gone (also when Connected turns false).
    void OnConnectionClosed(const QString &address);

protected:
    void paintEvent(QPaintEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;
    void showEvent(QShowEvent *e) override;
    void hideEvent(QHideEvent *e) override;

private:
    void openVideo(QSize size);
    void closeSources();
    void closeVideo(); // stops and drops the video source; its late reports go stale
    void startVideo();
    void startAudio();
    void reopenVideo(QSize size);
    void handleDeviceLost();
    void checkPictures();
    // Ends the capture, if any, and completes its file; true when there was one.
    bool finishCapture();
    void sourceLost(bool audio, quint64 gen);
    void handleRecorderEnded(quint64 id);
    void updatePreviewTarget();
    // The frame size while connected; empty otherwise.
    QSize sourceSize() const;
    void pollPictureSource();
    capture::AudioFormat audioFormat() const;

    std::shared_ptr<capture::CaptureCore> core_;
    std::unique_ptr<capture::VideoSource> video_;
    std::unique_ptr<capture::AudioSource> audio_;
    std::shared_ptr<capture::Recorder> recorder_;
    quint64 captureId_ = 0;
    // Count the openings of each source; a loss report carries the count of its own.
    quint64 videoGen_ = 0;
    quint64 audioGen_ = 0;

    bool connected_ = false;
    int videoDevice_ = 0;
    bool pictureMode_ = false;
    std::function<QImage()> pictureSource_;
    QTimer pictureTimer_;
    QTimer watchdog_;
    quint64 watchedSerial_ = 0;
    QElapsedTimer lastPictureSeen_;
    QElapsedTimer lastCheck_; // the watch's previous look
    double lastBytesPerSecond_ = 0;
    qint64 lastPictureKey_ = 0;
    int videoInput_ = 0;
    int audioDevice_ = -1;
    int audioInput_ = 0;
    bool captureAudio_ = false;
    int videoCodec_ = 0;
    int audioCodec_ = 0;
    double captureRate_ = 15.0;
    QString capFilename_;
    bool preview_ = false;
    bool previewScale_ = false;
    bool previewAudio_ = false;
    bool useVMR9_ = false;
    QSize wantedSize_;
    int audioRate_ = 22050;
    int audioChannels_ = 1;
    QImage lastFrameImage_;
    quint64 lastFrameSerial_ = 0;
    std::unique_ptr<capture::FrameConverter> bmpConverter_; // the GUI thread's
    std::unique_ptr<capture::ClipPlayer> player_;
    std::function<std::unique_ptr<capture::ClipPlayer>(std::function<void(capture::FramePtr)>)> makePlayer_;
    std::unique_ptr<capture::LiveViewServer> liveView_;     // made when first used
};

} // namespace platform
