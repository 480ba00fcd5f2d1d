#include "VideoSource.h"

#include "FrameImages.h"

#include <QFile>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace platform::capture {

using Clock = std::chrono::steady_clock;

std::unique_ptr<VideoSource> VideoSource::openDevice(const Options &options)
{
    initFFmpeg();
    std::unique_ptr<VideoSource> src(new VideoSource);
    const VideoDevice &dev = options.device;
    AVDictionary *opts = nullptr;
    QByteArray url;
    const AVInputFormat *ifmt = nullptr;
    QSize want = options.size;
    if (dev.isTest()) {
        const QSize own = dev.onlySize.isEmpty() ? defaultTestSize() : dev.onlySize;
        if (want.isEmpty())
            want = own;
        if (!dev.onlySize.isEmpty() && want != dev.onlySize)
            throw FormatRefused(QStringLiteral("%1 refuses the format %2 x %3").arg(dev.name).arg(want.width()).arg(want.height()));
        // A moving pattern with a running clock, released at its own pace (as -re would).
        // A device that ends has a pattern of that length, and then goes quiet.
        url = QStringLiteral("testsrc2=size=%1x%2:rate=%3%4,format=yuv420p")
                  .arg(want.width())
                  .arg(want.height())
                  .arg(TEST_FRAME_RATE)
                  .arg(dev.endsAfterSeconds > 0 ? QStringLiteral(":duration=%1").arg(dev.endsAfterSeconds) : QString())
                  .toUtf8();
        ifmt = av_find_input_format("lavfi");
    } else {
        url = QFile::encodeName(dev.node);
        ifmt = av_find_input_format("video4linux2");
        if (!want.isEmpty())
            av_dict_set(&opts, "video_size", QStringLiteral("%1x%2").arg(want.width()).arg(want.height()).toUtf8().constData(), 0);
        if (options.input >= 0)
            av_dict_set_int(&opts, "channel", options.input, 0);
    }
    src->openInput(dev.name, url, ifmt, opts, AVMEDIA_TYPE_VIDEO, QStringLiteral("%1 has no video").arg(dev.name),
                   dev.isTest() ? Pacing::AtStart : Pacing::Off, dev.endsAfterSeconds > 0);

    const AVCodecParameters *par = src->streamParameters();
    const QSize got(par->width, par->height);
    if (got.isEmpty())
        throw CaptureError(QStringLiteral("%1 reports no picture size").arg(dev.name));
    if (!want.isEmpty() && got != want)
        throw FormatRefused(QStringLiteral("%1 refuses the format %2 x %3").arg(dev.name).arg(want.width()).arg(want.height()));
    src->size_ = got;
    return src;
}

std::unique_ptr<VideoSource> VideoSource::openPictureFeed()
{
    initFFmpeg();
    return std::unique_ptr<VideoSource>(new VideoSource);
}

VideoSource::~VideoSource()
{
    stop();
    sws_freeContext(sws_);
}

void VideoSource::start(FrameFn onFrame, LostFn onLost)
{
    if (running())
        return;
    onFrame_ = std::move(onFrame);
    launch(std::move(onLost), [this] {
        if (hasInput())
            readLoop();
        else
            runPictureFeed();
    });
}

QSize VideoSource::size() const
{
    std::lock_guard<std::mutex> lock(sizeMutex_);
    return size_;
}

void VideoSource::pushImage(const QImage &image)
{
    if (hasInput() || image.isNull())
        return;
    {
        std::lock_guard<std::mutex> lock(waitMutex_);
        pendingImage_ = image;
        hasPending_ = true;
        pendingNumber_ = ++pushed_;
    }
    waitCv_.notify_all();
}

void VideoSource::pushFrame(SharedFrame frame)
{
    if (hasInput() || !frame || frame->format != AV_PIX_FMT_YUV420P || frame->width < 2 || frame->height < 2 ||
        !onFrame_)
        return;
    std::lock_guard<std::mutex> delivering(deliverMutex_);
    {
        std::lock_guard<std::mutex> lock(waitMutex_);
        if (stopping_)
            return;
        // A picture still waiting to be converted is older than this one.
        pendingImage_ = QImage();
        hasPending_ = false;
        deliveredNumber_ = ++pushed_;
    }
    deliver(frame);
}

void VideoSource::deliver(const SharedFrame &frame)
{
    {
        std::lock_guard<std::mutex> lock(sizeMutex_);
        size_ = QSize(frame->width, frame->height);
    }
    bool first;
    {
        std::lock_guard<std::mutex> lock(waitMutex_);
        first = lastDelivered_ == Clock::time_point{};
        lastDelivered_ = Clock::now();
    }
    if (first)
        waitCv_.notify_all(); // the feed thread starts keeping the repeat's time
    last_ = frame;
    // The receiver gets a reference of its own; writing into it copies the planes.
    FramePtr out(av_frame_clone(frame.get()));
    if (out)
        onFrame_(std::move(out));
}

void VideoSource::onDecoded(AVFrame *decoded)
{
    {
        std::lock_guard<std::mutex> lock(sizeMutex_);
        size_ = QSize(decoded->width, decoded->height);
    }
    if (decoded->format == AV_PIX_FMT_YUV420P) {
        FramePtr out(av_frame_alloc());
        if (out && av_frame_ref(out.get(), decoded) == 0)
            onFrame_(std::move(out));
        return;
    }
    FramePtr out = allocYuvFrame(decoded->width, decoded->height);
    if (!out)
        return;
    sws_ = sws_getCachedContext(sws_, decoded->width, decoded->height, AVPixelFormat(decoded->format), out->width,
                                out->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws_)
        return;
    sws_scale(sws_, decoded->data, decoded->linesize, 0, decoded->height, out->data, out->linesize);
    out->pts = decoded->pts;
    onFrame_(std::move(out));
}

void VideoSource::runPictureFeed()
{
    while (true) {
        QImage image;
        SharedFrame frame;
        bool repeat = false;
        uint64_t number = 0;
        {
            std::unique_lock<std::mutex> lock(waitMutex_);
            // A picture to convert wakes the thread; the repeat is due a second after the
            // picture handed on last, whoever handed it on.
            while (!stopping_ && !hasPending_) {
                if (lastDelivered_ == Clock::time_point{}) {
                    waitCv_.wait(lock);
                } else if (Clock::now() >= lastDelivered_ + std::chrono::milliseconds(RepeatMs)) {
                    repeat = true;
                    break;
                } else {
                    waitCv_.wait_until(lock, lastDelivered_ + std::chrono::milliseconds(RepeatMs));
                }
            }
            if (stopping_)
                return;
            if (!repeat) {
                number = pendingNumber_;
                image = std::move(pendingImage_);
                pendingImage_ = QImage();
                hasPending_ = false;
            }
        }
        if (!repeat) {
            FramePtr converted = toYuv420(image);
            if (!converted)
                continue;
            frame = shareFrame(converted.release());
        }
        std::lock_guard<std::mutex> delivering(deliverMutex_);
        if (repeat) {
            // Nothing new for a second: the last picture again (unless one came meanwhile).
            {
                std::lock_guard<std::mutex> lock(waitMutex_);
                if (Clock::now() < lastDelivered_ + std::chrono::milliseconds(RepeatMs))
                    continue;
            }
            frame = last_;
        } else if (number < deliveredNumber_) {
            continue; // a newer picture was handed on while this one was converted
        } else {
            deliveredNumber_ = number;
        }
        if (frame)
            deliver(frame);
    }
}

} // namespace platform::capture
