#pragma once
// BMP file images, as the frame blocks carry them: "BM" file header, info header, pixel
// rows. The reader takes uncompressed 24- and 32-bit pictures, stored bottom-up or
// top-down, and checks every header field against the bytes that are actually there, so
// a torn or garbage image is refused and never read past its end.
#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qm {

// A picture with rows from the top down, three bytes per pixel (blue, green, red), no
// row padding.
struct BgrImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;

    bool isEmpty() const { return width <= 0 || height <= 0; }
    std::ptrdiff_t stride() const { return std::ptrdiff_t(width) * 3; }
    uint8_t *row(int y) { return pixels.data() + y * stride(); }
    const uint8_t *row(int y) const { return pixels.data() + y * stride(); }
    void clear() { width = height = 0; pixels.clear(); }
};

// Where the pixels of a BMP file image lie in its bytes: its rows from the top down are
// `stride` bytes apart from `top` (a negative stride for the usual bottom-up order), each
// of `width` pixels of blue, green, red (and an unused byte at 4 bytes a pixel).
struct BmpLayout {
    int width = 0;
    int height = 0;
    int bytesPerPixel = 0; // 3 or 4
    const uint8_t *top = nullptr;
    std::ptrdiff_t stride = 0;

    const uint8_t *row(int y) const { return top + std::ptrdiff_t(y) * stride; }
};

// Checks the header of the BMP file image in data[0 .. size) as readBmp does and says
// where its pixels are, without copying them. On failure *error says why.
bool layBmp(const uint8_t *data, std::size_t size, BmpLayout *out, QString *error = nullptr);

// Copies the pixels of a laid-out BMP into *out, top row first, 3 bytes a pixel (its
// buffer is reused when it is large enough).
void copyBmp(const BmpLayout &bmp, BgrImage *out);

// Decodes the BMP file image in data[0 .. size). On success *out holds the picture (its
// buffer is reused when it is large enough); on failure *out is left as it was and
// *error says why.
bool readBmp(const uint8_t *data, std::size_t size, BgrImage *out, QString *error = nullptr);
inline bool readBmp(const QByteArray &bytes, BgrImage *out, QString *error = nullptr)
{
    return readBmp(reinterpret_cast<const uint8_t *>(bytes.constData()), std::size_t(bytes.size()), out, error);
}

// The byte count of a 24-bit BMP file image of that size: 54 header bytes plus the rows,
// each padded to a multiple of 4 bytes. 0 for a size that is not a picture or does not
// fit 32 bits.
std::size_t bmp24FileSize(int width, int height);

// The order of a BMP image's rows: the usual last row first, or first row first (the
// header's height is then negative).
enum class RowOrder { BottomUp, TopDown };

// Writes the 54 header bytes of a 24-bit BMP file image of that size into dst and returns
// the whole image's byte count; 0 (nothing written) when the size is not a picture or the
// image would not fit in `capacity` bytes. The rows follow at dst + 54 in that order,
// each padded to a multiple of 4 bytes.
std::size_t writeBmp24Header(int width, int height, uint8_t *dst, std::size_t capacity,
                             RowOrder order = RowOrder::BottomUp);

// Writes a bottom-up 24-bit BMP file image of the picture whose top row starts at `bgr`
// (rows `stride` bytes apart) into dst. Returns the bytes written, or 0 when the picture
// is empty or dst holds fewer than bmp24FileSize(width, height) bytes (nothing is
// written then).
std::size_t writeBmp24(const uint8_t *bgr, int width, int height, std::ptrdiff_t stride, uint8_t *dst,
                       std::size_t capacity);
QByteArray writeBmp24(const BgrImage &image);
// The same from a picture of four bytes a pixel (blue, green, red, unused), as a 32-bit
// QImage holds it in memory.
std::size_t writeBmp24FromBgrx(const uint8_t *bgrx, int width, int height, std::ptrdiff_t stride, uint8_t *dst,
                               std::size_t capacity);

} // namespace qm
