#pragma once
// One video source of a capture control, read on a thread of its own: a V4L2 camera, a
// test device (a lavfi picture paced to wall time) or pictures handed in by code. Every
// picture leaves it as a YUV 4:2:0 frame.
#include "CaptureDevices.h"
#include "PacedReader.h"

#include <QImage>
#include <QSize>

#include <functional>
#include <memory>
#include <mutex>

struct SwsContext;

namespace platform::capture {

class VideoSource : public PacedReader {
public:
    struct Options {
        VideoDevice device;
        QSize size;     // wanted picture size; empty = the device's own
        int input = -1; // video input to select; -1 leaves the device's
    };
    // A new picture, YUV 4:2:0, that the receiver may write into after
    // av_frame_make_writable.
    using FrameFn = std::function<void(FramePtr)>;

    // Opens a device. Throws CaptureError when it cannot be opened or when it does not
    // give the wanted size (FormatRefused).
    static std::unique_ptr<VideoSource> openDevice(const Options &options);
    // A source whose pictures come from pushImage.
    static std::unique_ptr<VideoSource> openPictureFeed();

    ~VideoSource() override;

    void start(FrameFn onFrame, LostFn onLost);

    // The size the source delivers (for a picture feed: of the last picture).
    QSize size() const;
    bool isPictureFeed() const { return !hasInput(); }
    // Hands a picture to a picture feed; the newest one waiting wins. A feed that gets
    // nothing new hands its last picture on again once a second, so that its time stamp
    // moves and the picture is not taken for a lost device's.
    void pushImage(const QImage &image);
    // The same with a ready YUV 4:2:0 frame, which is taken as it is (never written into)
    // and handed on at once on the caller's thread: the feed's own thread is woken only
    // for pictures to convert and for the repeat. Not before start().
    void pushFrame(SharedFrame frame);
    static constexpr int RepeatMs = 1000;

    class FormatRefused : public CaptureError {
    public:
        using CaptureError::CaptureError;
    };

private:
    VideoSource() = default;
    void runPictureFeed();
    // Hands a picture on (under deliverMutex_): its size, the feed's last picture, a
    // reference of the receiver's own.
    void deliver(const SharedFrame &frame);
    void onDecoded(AVFrame *decoded) override;

    FrameFn onFrame_;

    mutable std::mutex sizeMutex_;
    QSize size_;

    // picture feed: a picture to convert, handed over under waitMutex_
    QImage pendingImage_;
    bool hasPending_ = false;
    uint64_t pushed_ = 0;        // pictures handed in so far
    uint64_t pendingNumber_ = 0; // the waiting one's number
    uint64_t deliveredNumber_ = 0; // the newest handed on (under deliverMutex_)
    std::chrono::steady_clock::time_point lastDelivered_{}; // when a picture was handed on last

    // One picture handed on at a time, in order, by the feed thread or pushFrame's caller.
    std::mutex deliverMutex_;
    SharedFrame last_; // the picture handed on last

    SwsContext *sws_ = nullptr;
};

} // namespace platform::capture
