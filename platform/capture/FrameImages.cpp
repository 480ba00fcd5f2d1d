/*
 * Turns captured frames into QImages and BMP file images, turns QImages back into pooled YUV 4:2:0
 * frames, and writes BMP and JPEG files. Each FrameConverter conversion first sets up its one
 * swscale context with sws_getCachedContext for the frame's size and format, the target and the
 * flags, then runs it through scale, so the context is rebuilt only when these change from one
 * call to the next. pooledImage and allocYuvFrame take their pixel memory from the pooledBuffer
 * pools, and it goes back when the last image or frame using it ends. The file writers build the
 * whole file in memory before handing it to writeFileDurably.
 */
#include "FrameImages.h"
#include "YuvConvert.h"

#include "platform/VectorState.h"


#include "common/AtomicWrite.h"
#include "common/Bmp.h"

#include <csetjmp>
#include <cstring>
#include <limits>
#include <cstdio>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>

extern "C" {
#include <libswscale/swscale.h>
}

namespace platform::capture {

FrameConverter::~FrameConverter() { sws_freeContext(sws_); }

FramePtr toYuv420(const QImage &image)
{
    if (image.width() < 2 || image.height() < 2)
        return nullptr;
    QImage source = image;
    PixelOrder order;
    // Format_RGB32 and ARGB32 hold each pixel as one 32-bit value, which in memory on a
    // little-endian machine is blue, green, red, then the unused or alpha byte; the alpha is
    // dropped.
    switch (image.format()) {
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
        order = PixelOrder::Bgrx;
        break;
    case QImage::Format_BGR888:
        order = PixelOrder::Bgr;
        break;
    case QImage::Format_RGB888:
        order = PixelOrder::Rgb;
        break;
    default:
        // Any other format (indexed, 16-bit, premultiplied and so on) is first converted to RGB32,
        // so rgbToYuv420 only ever sees these three byte orders.
        source = image.convertToFormat(QImage::Format_RGB32);
        order = PixelOrder::Bgrx;
        break;
    }
    FramePtr out = allocYuvFrame(source.width(), source.height());
    if (!out)
        return nullptr;
    rgbToYuv420(source.constBits(), source.width(), source.height(), source.bytesPerLine(), order,
                YuvPlanes{out->data[0], out->data[1], out->data[2], out->linesize[0], out->linesize[1],
                          out->linesize[2]});
    return out;
}

QImage FrameConverter::toRgb888(const AVFrame *frame)
{
    if (!frame || frame->width <= 0 || frame->height <= 0)
        return QImage();
    return whole(frame, QImage(frame->width, frame->height, QImage::Format_RGB888), AV_PIX_FMT_RGB24, SWS_BILINEAR);
}

QImage FrameConverter::whole(const AVFrame *frame, QImage out, int format, int flags)
{
    if (out.isNull())
        return QImage();
    // A null or differently set up context is replaced; one with the same sizes, formats and flags
    // is kept as it is.
    sws_ = sws_getCachedContext(sws_, frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                                frame->height, AVPixelFormat(format), flags, nullptr, nullptr, nullptr);
    if (!sws_)
        return QImage();
    scale(frame->data, frame->linesize, frame->height, out.bits(), int(out.bytesPerLine()));
    return out;
}

void FrameConverter::scale(const uint8_t *const src[], const int srcStride[], int height, uint8_t *dst,
                           int dstStride)
{
    uint8_t *out[4] = {dst, nullptr, nullptr, nullptr};
    const int outStride[4] = {dstStride, 0, 0, 0};
    platform::clearUpperVectorState();
    sws_scale(sws_, src, srcStride, 0, height, out, outStride);
}

std::size_t FrameConverter::toBmp24(const AVFrame *frame, QSize target, uint8_t *dst, std::size_t capacity)
{
    if (!frame || frame->width <= 0 || frame->height <= 0 || target.isEmpty())
        return 0;
    // The header is written only when the whole file image fits in `capacity`; `total` then counts
    // the header, all rows and their padding.
    const std::size_t total = qm::writeBmp24Header(target.width(), target.height(), dst, capacity, qm::RowOrder::TopDown);
    if (total == 0)
        return 0;
    // At its own size the frame takes swscale's direct conversion (the flag chooses no filter).
    const bool scaled = target != QSize(frame->width, frame->height);
    sws_ = sws_getCachedContext(sws_, frame->width, frame->height, AVPixelFormat(frame->format), target.width(),
                                target.height(), AV_PIX_FMT_BGR24, scaled ? SWS_BILINEAR : SWS_FAST_BILINEAR, nullptr,
                                nullptr, nullptr);
    if (!sws_)
        return 0;
    // The rows go top-down, in the order of the frame's rows.
    const int rowBytes = (target.width() * 3 + 3) & ~3;
    // The pixels follow the 54-byte BMP file and info headers.
    uint8_t *pixels = dst + 54;
    const int pad = rowBytes - target.width() * 3;
    // sws_scale writes only the width * 3 picture bytes of each row, so the padding bytes are
    // zeroed here.
    if (pad)
        for (int y = 0; y < target.height(); ++y)
            std::memset(pixels + std::size_t(y) * rowBytes + target.width() * 3, 0, std::size_t(pad));
    scale(frame->data, frame->linesize, frame->height, pixels, rowBytes);
    return total;
}

std::size_t FrameConverter::toBmp24Fitting(const AVFrame *frame, uint8_t *dst, std::size_t capacity, int *halvings)
{
    if (halvings)
        *halvings = 0;
    if (!frame)
        return 0;
    QSize size(frame->width, frame->height);
    int halved = 0;
    // Each pass halves both sides: a 1920 x 1080 frame needs 5760 * 1080 + 54 = 6,220,854 bytes;
    // with a capacity of 2,000,000 it becomes 960 x 540 (1,555,254 bytes), and halvings is 1.
    while (!size.isEmpty() && qm::bmp24FileSize(size.width(), size.height()) > capacity) {
        size /= 2;
        ++halved;
    }
    if (halvings)
        *halvings = halved;
    return size.isEmpty() ? 0 : toBmp24(frame, size, dst, capacity);
}

QImage pooledImage(QSize size, QImage::Format format)
{
    int depth = 0;
    switch (format) {
    case QImage::Format_RGB888:
    case QImage::Format_BGR888:
        depth = 3;
        break;
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
        depth = 4;
        break;
    default:
        return QImage();
    }
    if (size.isEmpty() || size.width() > 32768 || size.height() > 32768)
        return QImage();
    // Each row is rounded up to 64 bytes: 1000 pixels of 3 bytes (3000) take 3008.
    const qsizetype bytesPerLine = (qsizetype(size.width()) * depth + 63) / 64 * 64;
    AVBufferRef *buf = pooledBuffer(std::size_t(bytesPerLine) * std::size_t(size.height()));
    if (!buf)
        return QImage();
    // The QImage uses the pool buffer as its pixels and owns the reference: the cleanup function
    // below unrefs it once the last copy sharing this data ends.
    return QImage(
        buf->data, size.width(), size.height(), bytesPerLine, format,
        [](void *info) {
            auto *b = static_cast<AVBufferRef *>(info);
            av_buffer_unref(&b);
        },
        buf);
}

QImage FrameConverter::toBgr888(const AVFrame *frame)
{
    if (!frame || frame->width <= 0 || frame->height <= 0)
        return QImage();
    return whole(frame, pooledImage(QSize(frame->width, frame->height), QImage::Format_BGR888), AV_PIX_FMT_BGR24,
                 SWS_FAST_BILINEAR);
}

QImage FrameConverter::toRgb32(const AVFrame *frame, QRect source, QSize target)
{
    if (!frame || target.isEmpty())
        return QImage();
    const QRect whole(0, 0, frame->width, frame->height);
    source = source.isEmpty() ? whole : source.intersected(whole);
    // Chroma is shared by 2 x 2 pixels: the cut starts on an even pixel.
    source.setLeft(source.left() & ~1);
    source.setTop(source.top() & ~1);
    if (source.width() < 2 || source.height() < 2)
        return QImage();
    QImage out = pooledImage(target, QImage::Format_RGB32);
    if (out.isNull())
        return QImage();
    sws_ = sws_getCachedContext(sws_, source.width(), source.height(), AVPixelFormat(frame->format), target.width(),
                                target.height(), AV_PIX_FMT_RGB32, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws_)
        return QImage();
    // The plane pointers start at the cut's corner while the strides stay the frame's; the chroma
    // planes, at half resolution, start at half the row and column.
    const uint8_t *src[4] = {
        frame->data[0] + ptrdiff_t(source.top()) * frame->linesize[0] + source.left(),
        frame->data[1] + ptrdiff_t(source.top() / 2) * frame->linesize[1] + source.left() / 2,
        frame->data[2] + ptrdiff_t(source.top() / 2) * frame->linesize[2] + source.left() / 2,
        nullptr,
    };
    scale(src, frame->linesize, source.height(), out.bits(), int(out.bytesPerLine()));
    return out;
}

namespace {

// mgr must stay the first member: libjpeg hands back only cinfo->err, a pointer to mgr, which
// jpegErrorExit casts back to the whole struct to reach the jump buffer.
struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

// libjpeg's default error exit would end the process; jumping back to the setjmp in encodeJpeg
// turns the error into an empty result.
void jpegErrorExit(j_common_ptr cinfo)
{
    longjmp(reinterpret_cast<JpegError *>(cinfo->err)->jump, 1);
}

// Warnings and error texts are not printed.
void jpegSilent(j_common_ptr) {}

} // namespace

bool writeFileDurably(const QString &file, const QByteArray &data)
{
    // The one checked write of the programs (common/AtomicWrite.h): a full volume or an
    // error leaves no file at all, and a power cut after the return finds it whole under
    // its name. Pictures are their user's alone, whatever the umask.
    return qm::writeFileAtomically(file, data, nullptr, true);
}

bool writeBmp24(const QImage &image, const QString &file)
{
    if (image.isNull())
        return false;
    // The rows are passed on as they are, so any other format is converted to blue, green, red
    // bytes first.
    const QImage img = image.format() == QImage::Format_BGR888 ? image : image.convertToFormat(QImage::Format_BGR888);
    const std::size_t total = qm::bmp24FileSize(img.width(), img.height());
    // A file past INT_MAX bytes is refused before anything is allocated.
    if (total == 0 || total > std::size_t(std::numeric_limits<int>::max()))
        return false;
    QByteArray b(qsizetype(total), Qt::Uninitialized);
    if (qm::writeBmp24(img.constBits(), img.width(), img.height(), img.bytesPerLine(),
                       reinterpret_cast<uint8_t *>(b.data()), total) != total)
        return false;
    return writeFileDurably(file, b);
}

QByteArray encodeJpeg(const QImage &image, int quality)
{
    if (image.isNull())
        return QByteArray();
    const QImage img = image.format() == QImage::Format_RGB888 ? image : image.convertToFormat(QImage::Format_RGB888);
    jpeg_compress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegErrorExit;
    err.mgr.output_message = jpegSilent;
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    // Nothing below the setjmp that longjmp could skip owns a resource besides cinfo and
    // the buffer, which are released on both paths.
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        free(buffer);
        return QByteArray();
    }
    jpeg_create_compress(&cinfo);
    // libjpeg allocates the output buffer itself and grows it as it writes; it is freed with free
    // on both paths.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = JDIMENSION(img.width());
    cinfo.image_height = JDIMENSION(img.height());
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, std::clamp(quality, 1, 100), TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        // libjpeg takes non-const rows but only reads them.
        JSAMPROW row = const_cast<JSAMPROW>(img.constScanLine(int(cinfo.next_scanline)));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    // The compressed bytes are copied into the QByteArray, so the libjpeg buffer can be freed
    // right after.
    QByteArray out(reinterpret_cast<const char *>(buffer), int(size));
    jpeg_destroy_compress(&cinfo);
    free(buffer);
    return out;
}

bool writeJpeg(const QImage &image, const QString &file, int quality)
{
    const QByteArray data = encodeJpeg(image, quality);
    // An empty result means encoding failed, and then no file is written.
    return !data.isEmpty() && writeFileDurably(file, data);
}

} // namespace platform::capture
