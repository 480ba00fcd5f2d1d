#include "JpegDecode.h"

#include <csetjmp>
#include <cstdio>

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
    cinfo.out_color_space = JCS_EXT_BGRX; // QImage::Format_RGB32 in memory
    cinfo.dct_method = JDCT_IFAST;
    cinfo.do_fancy_upsampling = FALSE;
    cinfo.do_block_smoothing = FALSE;
    jpeg_start_decompress(&cinfo);
    image = QImage(int(cinfo.output_width), int(cinfo.output_height), QImage::Format_RGB32);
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

} // namespace qm::netcam
