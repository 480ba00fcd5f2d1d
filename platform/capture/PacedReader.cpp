/*
 * Opens one stream of a libav input in non-blocking mode, with an interrupt hook tied to
 * `stopping_`, and opens a single-threaded decoder for it. `openInput` must come before `launch`,
 * since `readLoop` relies on `fmt_`, `streamIndex_` and the decoder. `launch` runs the derived
 * class's body on a new thread. `readLoop` reads packets, holds each one back until its timestamp
 * is due when pacing is on, decodes it and passes each frame to `onDecoded`. `stop` wakes any wait
 * and joins the thread.
 */
#include "PacedReader.h"

namespace platform::capture {

using Clock = std::chrono::steady_clock;

int PacedReader::interruptCallback(void *opaque)
{
    // A nonzero result makes libav abandon the call under way, so `stop()` also ends a blocking
    // open or read.
    return static_cast<PacedReader *>(opaque)->stopping_.load() ? 1 : 0;
}

PacedReader::~PacedReader()
{
    // The thread still uses `fmt_`, so it is joined before the input is closed.
    stop();
    if (fmt_)
        avformat_close_input(&fmt_);
}

void PacedReader::openInput(const QString &name, const QByteArray &url, const AVInputFormat *ifmt,
                            AVDictionary *options, AVMediaType kind, const QString &noStream, Pacing pacing,
                            bool quietAtEnd)
{
    if (!ifmt) {
        av_dict_free(&options);
        throw CaptureError(QStringLiteral("The input kind for %1 is not available").arg(name));
    }
    AVFormatContext *fmt = avformat_alloc_context();
    if (!fmt) {
        av_dict_free(&options);
        throw CaptureError(QStringLiteral("Out of memory"));
    }
    // Reads return at once when nothing is there, so the thread can always be stopped.
    fmt->flags |= AVFMT_FLAG_NONBLOCK;
    fmt->interrupt_callback.callback = &PacedReader::interruptCallback;
    fmt->interrupt_callback.opaque = this;
    int r = avformat_open_input(&fmt, url.constData(), ifmt, &options);
    // On failure libav frees the context itself, so there is nothing to close here.
    av_dict_free(&options);
    if (r < 0)
        throw CaptureError(QStringLiteral("Cannot open %1: %2").arg(name, avErrorText(r)));
    // `fmt_` is set only once the input is open; after a later throw in this method the destructor
    // still closes it.
    fmt_ = fmt;
    pacing_ = pacing;
    quietAtEnd_ = quietAtEnd;

    r = av_find_best_stream(fmt, kind, -1, -1, nullptr, 0);
    if (r < 0)
        throw CaptureError(noStream);
    streamIndex_ = r;
    const AVCodecParameters *par = fmt->streams[r]->codecpar;
    const AVCodec *codec = avcodec_find_decoder(par->codec_id);
    if (!codec)
        throw CaptureError(QStringLiteral("%1 delivers a format that cannot be decoded").arg(name));
    dec_.reset(avcodec_alloc_context3(codec));
    if (!dec_ || avcodec_parameters_to_context(dec_.get(), par) < 0)
        throw CaptureError(QStringLiteral("Out of memory"));
    dec_->thread_count = 1; // decoded on the reading thread itself
    if ((r = avcodec_open2(dec_.get(), codec, nullptr)) < 0)
        throw CaptureError(QStringLiteral("Cannot decode %1: %2").arg(name, avErrorText(r)));
}

const AVCodecParameters *PacedReader::streamParameters() const
{
    return fmt_ && streamIndex_ >= 0 ? fmt_->streams[streamIndex_]->codecpar : nullptr;
}

void PacedReader::launch(LostFn onLost, std::function<void()> body)
{
    onLost_ = std::move(onLost);
    // Cleared so that a reader that was stopped can be launched again.
    stopping_ = false;
    thread_ = std::thread(std::move(body));
}

void PacedReader::stop()
{
    {
        // Set under the wait mutex so that a thread between checking the predicate and sleeping
        // cannot miss the notification.
        std::lock_guard<std::mutex> lock(waitMutex_);
        stopping_ = true;
    }
    waitCv_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

bool PacedReader::waitUntil(Clock::time_point t)
{
    std::unique_lock<std::mutex> lock(waitMutex_);
    waitCv_.wait_until(lock, t, [this] { return stopping_.load(); });
    return !stopping_;
}

void PacedReader::readLoop()
{
    PacketPtr pkt(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    if (!pkt || !frame) {
        onLost_(QStringLiteral("Out of memory"));
        return;
    }
    const AVRational tb = fmt_->streams[streamIndex_]->time_base;
    int64_t firstPts = AV_NOPTS_VALUE;
    Clock::time_point origin;
    while (!stopping_) {
        int r = av_read_frame(fmt_, pkt.get());
        // Nothing has arrived yet: the reader polls again after 5 ms, a wait that `stop` cuts
        // short.
        if (r == AVERROR(EAGAIN)) {
            if (!waitUntil(Clock::now() + std::chrono::milliseconds(5)))
                break;
            continue;
        }
        if (r == AVERROR_EOF && quietAtEnd_)
            break; // nothing more comes, and nothing is reported
        if (r < 0) {
            if (!stopping_)
                onLost_(avErrorText(r));
            break;
        }
        if (pkt->stream_index != streamIndex_) {
            av_packet_unref(pkt.get());
            continue;
        }
        // Release times are offsets from the first timestamped packet. For example, with time base
        // 1/48000, a first pts of 1000, pts 49000 and duration 1024 under AtEnd, ticks = 49024, so
        // the packet is released about 1.021 s after `origin`.
        if (pacing_ != Pacing::Off && pkt->pts != AV_NOPTS_VALUE) {
            if (firstPts == AV_NOPTS_VALUE) {
                firstPts = pkt->pts;
                origin = Clock::now();
            }
            int64_t ticks = pkt->pts - firstPts;
            if (pacing_ == Pacing::AtEnd)
                ticks += pkt->duration;
            const double offset = double(ticks) * av_q2d(tb);
            const auto due = origin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(offset));
            if (!waitUntil(due)) {
                av_packet_unref(pkt.get());
                break;
            }
        }
        r = avcodec_send_packet(dec_.get(), pkt.get());
        av_packet_unref(pkt.get());
        if (r < 0 && r != AVERROR(EAGAIN))
            continue; // a damaged packet: skip it
        // One packet may yield several frames, or none.
        while (avcodec_receive_frame(dec_.get(), frame.get()) == 0) {
            onDecoded(frame.get());
            av_frame_unref(frame.get());
        }
        // Called after every packet that reaches the decoder, even when no frame came out.
        afterPacket();
    }
}

} // namespace platform::capture
