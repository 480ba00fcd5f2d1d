#pragma once
// Small helpers around the libav* C API shared by the capture sources, the recorder and
// the frame snapshots.
#include <QByteArray>
#include <QString>

#include <cstddef>

#include <memory>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

namespace platform {

// Raised by the capture control when a source or a format is refused.
class CaptureError : public std::runtime_error {
public:
    explicit CaptureError(const QString &what) : std::runtime_error(what.toStdString()) {}
};

namespace capture {

// Registers the devices once and keeps the libraries' own log down to errors, written
// whole lines at a time so that lines of several threads do not interleave.
void initFFmpeg();

QString avErrorText(int err);

struct FrameDeleter {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct CodecContextDeleter {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;

// A picture shared read-only between the source, the recorder, the preview and the
// snapshots. Its planes may be referenced by several holders: never write into one.
using SharedFrame = std::shared_ptr<const AVFrame>;
SharedFrame shareFrame(AVFrame *frame); // takes ownership

// A new YUV 4:2:0 picture with buffers of its own. The buffers come from a process-wide
// pool per size and go back to it when the last reference to them ends, so a stream of
// pictures reuses the same memory instead of having the system map and zero new pages
// for every picture (which, at 160 pictures a second, cost more than decoding them).
FramePtr allocYuvFrame(int width, int height);

// Makes the frame's planes its own to write into: a YUV 4:2:0 frame shared with others
// is copied into pooled buffers (as av_frame_make_writable does into new ones). False
// when there is no memory.
bool makeWritable(FramePtr &frame);

// A picture buffer of `bytes` bytes from the same pools, 64-byte aligned; released with
// av_buffer_unref. Null when there is no memory.
AVBufferRef *pooledBuffer(std::size_t bytes);

// The codec list's Xvid entry: MPEG-4 Part 2 at the Xvid bitrate, tagged XVID, written
// by FFmpeg's MPEG-4 encoder (see AviWriter). Other entries name FFmpeg encoders.
inline constexpr char XVID_ENTRY[] = "xvid";
// The FFmpeg encoder that writes a codec list entry.
QByteArray ffmpegVideoEncoder(const QByteArray &entry);

// Creating a libxvid encoder sets up tables that every libxvid encoder of the process
// reads, so a creation damages the pictures that other channels encode meanwhile. One
// process-wide lock keeps them apart: a creation holds it alone, an encode or flush
// shares it. Waiting creations go first, so a busy station cannot hold one off. A gate
// that is not engaged (an encoder other than libxvid) does nothing.
class XvidGate {
public:
    enum Mode { Creating, Encoding };
    XvidGate(Mode mode, bool engaged);
    ~XvidGate();
    XvidGate(const XvidGate &) = delete;
    XvidGate &operator=(const XvidGate &) = delete;

private:
    bool engaged_;
};

} // namespace capture
} // namespace platform
