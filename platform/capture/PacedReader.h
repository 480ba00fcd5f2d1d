#pragma once
// The reading side shared by the capture sources: one stream of a libav input (a device
// or a lavfi test source), read and decoded on a thread of its own. Reads return at once
// when nothing is there, so the thread can always be stopped promptly. A test source
// produces as fast as it is read, so its packets are released at their timestamps, as a
// device would deliver them.
#include "FFmpegUtil.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace platform::capture {

class PacedReader {
public:
    // The source stopped by itself (device gone, read error).
    using LostFn = std::function<void(const QString &reason)>;

    PacedReader(const PacedReader &) = delete;
    PacedReader &operator=(const PacedReader &) = delete;

    // Ends the thread. Reads never block for long, so this returns promptly.
    void stop();

protected:
    // When a packet of a test source is released.
    enum class Pacing {
        Off,     // a device: packets come at the device's own pace
        AtStart, // when its timestamp is due
        AtEnd,   // when its last sample is due, as a device releases a block
    };

    PacedReader() = default;
    // A derived class stops the thread in its own destructor, before its members go.
    virtual ~PacedReader();

    // Opens `url` as an input of kind `ifmt` with `options` (always freed), picks its best
    // stream of `kind` and opens a decoder for it. Throws CaptureError; `name` names the
    // device in the messages and `noStream` is the message when there is no such stream.
    // With `quietAtEnd` the end of the input is no loss: the source just delivers nothing
    // more, as a camera that hangs.
    void openInput(const QString &name, const QByteArray &url, const AVInputFormat *ifmt, AVDictionary *options,
                   AVMediaType kind, const QString &noStream, Pacing pacing, bool quietAtEnd = false);
    bool hasInput() const { return fmt_ != nullptr; }
    const AVCodecParameters *streamParameters() const;

    bool running() const { return thread_.joinable(); }
    // Runs `body` on the reading thread; `onLost` is kept for readLoop.
    void launch(LostFn onLost, std::function<void()> body);

    // Reads the stream until stopped or lost: every decoded frame goes to onDecoded, and
    // afterPacket follows each packet that was decoded.
    void readLoop();
    virtual void onDecoded(AVFrame *frame) = 0;
    virtual void afterPacket() {}

    bool waitUntil(std::chrono::steady_clock::time_point t); // false when stopping

    std::atomic<bool> stopping_{false};
    // Wakes the reading thread; a derived class may guard what it hands over with it.
    std::mutex waitMutex_;
    std::condition_variable waitCv_;
    LostFn onLost_;

private:
    static int interruptCallback(void *opaque);

    AVFormatContext *fmt_ = nullptr;
    CodecContextPtr dec_;
    int streamIndex_ = -1;
    Pacing pacing_ = Pacing::Off;
    bool quietAtEnd_ = false;
    std::thread thread_;
};

} // namespace platform::capture
