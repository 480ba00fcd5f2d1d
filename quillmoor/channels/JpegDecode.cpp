#include "JpegDecode.h"

#include "DrawArea.h"
#include "platform/capture/FrameImages.h"
#include "platform/capture/YuvConvert.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

namespace qm::netcam {

namespace {

struct ErrorManager {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    bool truncated = false;
    char message[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void errorExit(j_common_ptr cinfo)
{
    auto *err = reinterpret_cast<ErrorManager *>(cinfo->err);
    cinfo->err->format_message(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// Warnings: a picture that ends early, or whose data breaks off at a marker, is bad (a
// half-grey picture would be taken for motion); other warnings are let through.
void emitMessage(j_common_ptr cinfo, int level)
{
    if (level >= 0)
        return;
    auto *err = reinterpret_cast<ErrorManager *>(cinfo->err);
    const int code = cinfo->err->msg_code;
    if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER)
        err->truncated = true;
}

void silent(j_common_ptr) {}

} // namespace

Picture decodeJpeg(const char *data, std::size_t size)
{
    Picture out;
    if (size > MAX_PICTURE_BYTES) {
        out.error = QStringLiteral("the picture is larger than %1 bytes").arg(MAX_PICTURE_BYTES);
        return out;
    }
    if (size < 4 || uchar(data[0]) != 0xFF || uchar(data[1]) != 0xD8) {
        out.error = QStringLiteral("not a JPEG picture");
        return out;
    }
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = errorExit;
    err.mgr.emit_message = emitMessage;
    err.mgr.output_message = silent;
    // Everything that must survive the jump lives outside it.
    QImage image;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        out.error = QString::fromLatin1(err.message);
        return out;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char *>(data), static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    const qint64 pixels = qint64(cinfo.image_width) * qint64(cinfo.image_height);
    if (cinfo.image_width == 0 || cinfo.image_height == 0 || pixels > MAX_PICTURE_PIXELS ||
        cinfo.image_width > 32767 || cinfo.image_height > 32767) {
        jpeg_destroy_decompress(&cinfo);
        out.error = QStringLiteral("the picture's size %1 x %2 is refused").arg(cinfo.image_width).arg(cinfo.image_height);
        return out;
    }
    if (cinfo.jpeg_color_space != JCS_YCbCr && cinfo.jpeg_color_space != JCS_GRAYSCALE &&
        cinfo.jpeg_color_space != JCS_RGB) {
        jpeg_destroy_decompress(&cinfo);
        out.error = QStringLiteral("the picture's colour space is not supported");
        return out;
    }
    cinfo.out_color_space = JCS_EXT_BGR; // QImage::Format_BGR888 in memory
    cinfo.dct_method = JDCT_IFAST;
    cinfo.do_fancy_upsampling = FALSE;
    cinfo.do_block_smoothing = FALSE;
    jpeg_start_decompress(&cinfo);
    image = QImage(int(cinfo.output_width), int(cinfo.output_height), QImage::Format_BGR888);
    if (image.isNull()) {
        jpeg_destroy_decompress(&cinfo);
        out.error = QStringLiteral("no memory for the picture");
        return out;
    }
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = image.scanLine(int(cinfo.output_scanline));
        jpeg_read_scanlines(&cinfo, &row, 1);
        if (err.truncated)
            break;
    }
    if (err.truncated) {
        jpeg_destroy_decompress(&cinfo);
        out.error = QStringLiteral("the picture ends early");
        return out;
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    if (err.truncated) {
        out.error = QStringLiteral("the picture ends early");
        return out;
    }
    out.image = std::move(image);
    out.jpeg = QByteArray(data, qsizetype(size));
    return out;
}

namespace {

// Full-range JPEG samples to the limited range of the recorded frames (BT.601), in 16-bit
// fixed point that the compiler vectorises: luma 16 + y * 219 / 255, chroma
// 128 + (c - 128) * 224 / 255, each less than a level off the exact value.
inline void mapLumaRow(const uint8_t *__restrict src, uint8_t *__restrict dst, int n)
{
    for (int x = 0; x < n; ++x)
        dst[x] = uint8_t(((uint16_t(src[x]) * 220u + 128u) >> 8) + 16u);
}
inline void mapChromaRow(const uint8_t *__restrict src, uint8_t *__restrict dst, int n)
{
    for (int x = 0; x < n; ++x)
        dst[x] = uint8_t((uint16_t(src[x]) * 225u + 4112u) >> 8);
}

// Decoders' scratch rows, kept per thread between pictures.
struct RawRows {
    std::vector<uint8_t> y, cb, cr;
    std::vector<int> columns;     // the tile's picture: the picture's column under each
    std::vector<uint8_t> samples; // and the samples of a drawn row
};

} // namespace

Picture decodeJpegWithFrame(const char *data, std::size_t size, const qm::ui::DrawArea *tile)
{
    namespace cap = platform::capture;
    auto converted = [](Picture p) {
        // Any other picture: decoded into the image, then converted once.
        if (p.ok())
            if (cap::FramePtr yuv = cap::toYuv420(p.image))
                p.frame = cap::shareFrame(yuv.release());
        return p;
    };
    if (size > MAX_PICTURE_BYTES || size < 4 || uchar(data[0]) != 0xFF || uchar(data[1]) != 0xD8)
        return decodeJpeg(data, size); // its refusal and reason

    jpeg_decompress_struct cinfo;
    ErrorManager err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = errorExit;
    err.mgr.emit_message = emitMessage;
    err.mgr.output_message = silent;
    cap::FramePtr frame; // lives outside the jump
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        Picture out;
        out.error = QString::fromLatin1(err.message);
        return out;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char *>(data), static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    const qint64 pixels = qint64(cinfo.image_width) * qint64(cinfo.image_height);
    const jpeg_component_info *c = cinfo.comp_info;
    const bool yuv420 = cinfo.jpeg_color_space == JCS_YCbCr && cinfo.num_components == 3 &&
                        c[0].h_samp_factor == 2 && c[0].v_samp_factor == 2 && c[1].h_samp_factor == 1 &&
                        c[1].v_samp_factor == 1 && c[2].h_samp_factor == 1 && c[2].v_samp_factor == 1;
    // Cameras give widths of whole 16-pixel blocks and even heights. Any other size takes
    // the general way: the RGB conversion writes whole 16-pixel steps (past the end of a
    // shorter row), and an odd size pairs the last row or column with itself.
    if (!yuv420 || cinfo.image_width < 16 || cinfo.image_height < 2 || (cinfo.image_width % 16) ||
        (cinfo.image_height & 1) || pixels > MAX_PICTURE_PIXELS ||
        cinfo.image_width > 32767 || cinfo.image_height > 32767) {
        jpeg_destroy_decompress(&cinfo);
        return converted(decodeJpeg(data, size));
    }
    cinfo.raw_data_out = TRUE;
    cinfo.dct_method = JDCT_IFAST;
    cinfo.do_block_smoothing = FALSE;
    jpeg_start_decompress(&cinfo);
    const int w = int(cinfo.image_width), h = int(cinfo.image_height);
    frame = cap::allocYuvFrame(w, h);
    if (!frame) {
        jpeg_destroy_decompress(&cinfo);
        Picture out;
        out.error = QStringLiteral("no memory for the picture");
        return out;
    }
    // One row of blocks at a time: 16 luma rows and 8 of each chroma plane, each as wide
    // as the decoder writes them (whole blocks).
    static thread_local RawRows rows;
    const std::size_t yw = std::size_t(c[0].width_in_blocks) * DCTSIZE, cw = std::size_t(c[1].width_in_blocks) * DCTSIZE;
    rows.y.resize(yw * 16);
    rows.cb.resize(std::size_t(c[1].width_in_blocks) * DCTSIZE * 8);
    rows.cr.resize(std::size_t(c[2].width_in_blocks) * DCTSIZE * 8);
    JSAMPROW yRows[16], cbRows[8], crRows[8];
    for (int i = 0; i < 16; ++i)
        yRows[i] = rows.y.data() + std::size_t(i) * yw;
    for (int i = 0; i < 8; ++i) {
        cbRows[i] = rows.cb.data() + std::size_t(i) * cw;
        crRows[i] = rows.cr.data() + std::size_t(i) * std::size_t(c[2].width_in_blocks) * DCTSIZE;
    }
    JSAMPARRAY planes[3] = {yRows, cbRows, crRows};
    const int cwOut = (w + 1) / 2, chOut = (h + 1) / 2;
    // The tile's picture, when it is drawn at half the size or less (a tile of a larger
    // share of the window converts whole rows and picks from them: cheaper there than
    // sampling here): its columns, and the next drawn row.
    const QSize drawnAt = tile ? qm::ui::drawnSize(QSize(w, h), *tile) : QSize();
    QImage drawn;
    if (!drawnAt.isEmpty() && 2 * drawnAt.width() <= w && 2 * drawnAt.height() <= h)
        drawn = cap::pooledImage(drawnAt, QImage::Format_RGB32);
    if (!drawn.isNull()) {
        rows.columns.resize(std::size_t(drawnAt.width()));
        for (int x = 0; x < drawnAt.width(); ++x)
            rows.columns[std::size_t(x)] = cap::pixelUnder(x, w, drawnAt.width());
        rows.samples.resize(3 * std::size_t(drawnAt.width()));
    }
    int drawnRow = 0;
    while (cinfo.output_scanline < cinfo.output_height) {
        const int top = int(cinfo.output_scanline);
        if (jpeg_read_raw_data(&cinfo, planes, 16) == 0 || err.truncated)
            break;
        for (int i = 0; i < 16 && top + i < h; ++i)
            mapLumaRow(yRows[i], frame->data[0] + std::ptrdiff_t(top + i) * frame->linesize[0], w);
        for (int i = 0; i < 8 && top / 2 + i < chOut; ++i) {
            mapChromaRow(cbRows[i], frame->data[1] + std::ptrdiff_t(top / 2 + i) * frame->linesize[1], cwOut);
            mapChromaRow(crRows[i], frame->data[2] + std::ptrdiff_t(top / 2 + i) * frame->linesize[2], cwOut);
        }
        // The drawn rows that show picture rows of this band (their chroma rows are in
        // it too).
        if (drawn.isNull())
            continue;
        const int dw = drawnAt.width(), dh = drawnAt.height();
        uint8_t *scratch = rows.samples.data();
        for (int sy; drawnRow < dh && (sy = cap::pixelUnder(drawnRow, h, dh)) < top + 16; ++drawnRow)
            cap::sampledYuvRowToRgb32(reinterpret_cast<uint32_t *>(drawn.scanLine(drawnRow)),
                                      frame->data[0] + std::ptrdiff_t(sy) * frame->linesize[0],
                                      frame->data[1] + std::ptrdiff_t(sy >> 1) * frame->linesize[1],
                                      frame->data[2] + std::ptrdiff_t(sy >> 1) * frame->linesize[2],
                                      rows.columns.data(), dw, scratch, scratch + dw, scratch + 2 * dw);
    }
    if (err.truncated || cinfo.output_scanline < cinfo.output_height) {
        jpeg_destroy_decompress(&cinfo);
        Picture out;
        out.error = QStringLiteral("the picture ends early");
        return out;
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    if (err.truncated) {
        Picture out;
        out.error = QStringLiteral("the picture ends early");
        return out;
    }
    Picture out;
    out.frame = cap::shareFrame(frame.release());
    out.drawn = std::move(drawn);
    out.jpeg = QByteArray(data, qsizetype(size));
    return out;
}

} // namespace qm::netcam
