#pragma once
// Turning captured frames into pictures and picture files.
#include "FFmpegUtil.h"

#include <QImage>
#include <QRect>
#include <QString>

#include <cstddef>
#include <cstdint>

struct SwsContext;

namespace platform::capture {

// Converts YUV 4:2:0 frames to QImages; one per thread.
class FrameConverter {
public:
    FrameConverter() = default;
    ~FrameConverter();
    FrameConverter(const FrameConverter &) = delete;
    FrameConverter &operator=(const FrameConverter &) = delete;
    // The whole frame, 24 bits a pixel.
    QImage toRgb888(const AVFrame *frame);
    // The frame scaled to `target`, written as a 24-bit BMP file image into dst, its rows
    // top-down (in memory order: writing upwards through a block costs about a fifth
    // more); the image's byte count, or 0 (nothing written) when it does not fit in
    // `capacity`.
    std::size_t toBmp24(const AVFrame *frame, QSize target, uint8_t *dst, std::size_t capacity);
    // The whole frame as a BMP file image in dst, halved until it fits in `capacity`
    // (how many times in *halvings); 0 when it cannot be written.
    std::size_t toBmp24Fitting(const AVFrame *frame, uint8_t *dst, std::size_t capacity, int *halvings = nullptr);
    // The whole frame, 24 bits a pixel in the byte order of a BMP file's rows (blue,
    // green, red: QImage::Format_BGR888), so that a BMP file image of it is its rows as
    // they are. The pixels come from the picture buffer pools.
    QImage toBgr888(const AVFrame *frame);
    // The part `source` of the frame, scaled to `target`, 32 bits a pixel.
    QImage toRgb32(const AVFrame *frame, QRect source, QSize target);

private:
    // The whole frame converted into `out` (of the frame's size), in the swscale pixel
    // format `format`; null when `out` is.
    QImage whole(const AVFrame *frame, QImage out, int format, int flags);
    // sws_scale into one packed plane, with the vector registers' upper halves cleared
    // first: its conversions are SSE code (see platform/VectorState.h).
    void scale(const uint8_t *const src[], const int srcStride[], int height, uint8_t *dst, int dstStride);
    SwsContext *sws_ = nullptr;
};

// A new 32- or 24-bit image whose pixels come from the picture buffer pools (see
// allocYuvFrame) and go back when its last copy ends. A null image when there is no memory.
QImage pooledImage(QSize size, QImage::Format format);

// The picture as a new YUV 4:2:0 frame (limited range, see YuvConvert.h); null for a
// picture of less than 2 x 2 pixels or when there is no memory.
FramePtr toYuv420(const QImage &image);

// Writes data as the whole of `file` (replacing it), synced to the disk before it takes
// its name; on any failure nothing new is left under either name and false is returned.
bool writeFileDurably(const QString &file, const QByteArray &data);
// A 24-bit BMP file; nothing is left behind on failure.
bool writeBmp24(const QImage &image, const QString &file);
// A JPEG file through libjpeg; nothing is left behind on failure.
bool writeJpeg(const QImage &image, const QString &file, int quality);
// The JPEG data alone.
QByteArray encodeJpeg(const QImage &image, int quality);

} // namespace platform::capture
