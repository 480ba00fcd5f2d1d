/*
 * Reads and writes uncompressed BMP pictures, accessing every field little-endian. layBmp checks a
 * buffer's headers against its size and yields a BmpLayout. Its top pointer and signed stride walk
 * the rows from the top of the picture, whatever order they are stored in. copyBmp turns that
 * layout into packed three-byte pixels, and readBmp does both steps. The writers make 24-bit
 * files: bmp24FileSize sizes them, writeBmp24Header fills the 54 header bytes, and writeRows
 * stores the rows bottom row first, packing BGR or BGRX input and zero-padding each row.
 */
#include "Bmp.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

namespace qm {

namespace {

// The file header is 14 bytes and the info header 40, so pixel data normally starts at 54. The
// three 4-byte masks end at 66.
constexpr std::size_t FILE_HEADER = 14;
constexpr std::size_t INFO_HEADER = 40;
constexpr std::size_t MASKS_END = FILE_HEADER + INFO_HEADER + 12; // red, green, blue masks
constexpr uint32_t BI_RGB = 0;
constexpr uint32_t BI_BITFIELDS = 3;

// Bytes are assembled least significant first, whatever the host's byte order.
uint16_t u16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t u32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
// Reinterpreting the unsigned value keeps negative heights, which mark top-down rows.
int32_t i32(const uint8_t *p) { return static_cast<int32_t>(u32(p)); }

void put16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

bool fail(QString *error, const QString &why)
{
    if (error)
        *error = why;
    return false;
}

} // namespace

bool layBmp(const uint8_t *data, std::size_t size, BmpLayout *out, QString *error)
{
    if (!data || !out)
        return fail(error, QStringLiteral("no picture"));
    // At least 54 bytes must be present before any field is read.
    if (size < FILE_HEADER + INFO_HEADER)
        return fail(error, QStringLiteral("%1 bytes are too few for a BMP picture").arg(size));
    if (data[0] != 'B' || data[1] != 'M')
        return fail(error, QStringLiteral("not a BMP picture"));
    // Every field is read once into a local: the bytes may be changing under us (a frame
    // block that is being rewritten), and every later step uses only the checked values.
    const uint32_t fileSize = u32(data + 2);
    const uint32_t pixelOffset = u32(data + 10);
    const uint32_t infoSize = u32(data + 14);
    const int32_t width = i32(data + 18);
    const int32_t rawHeight = i32(data + 22);
    const uint16_t planes = u16(data + 26);
    const uint16_t bits = u16(data + 28);
    const uint32_t compression = u32(data + 30);

    // A buffer longer than the stated file size is accepted; only a shorter one fails.
    if (fileSize > size)
        return fail(error, QStringLiteral("the picture is cut short: %1 of %2 bytes").arg(size).arg(fileSize));
    // size is at least 54 here, so size - FILE_HEADER cannot wrap.
    if (infoSize < INFO_HEADER || infoSize > size - FILE_HEADER)
        return fail(error, QStringLiteral("unsupported BMP header of %1 bytes").arg(infoSize));
    // INT32_MIN is refused because negating it below would overflow.
    if (width <= 0 || rawHeight == 0 || rawHeight == INT32_MIN)
        return fail(error, QStringLiteral("bad picture size %1 x %2").arg(width).arg(rawHeight));
    if (planes != 1)
        return fail(error, QStringLiteral("bad plane count %1").arg(planes));
    if (bits != 24 && bits != 32)
        return fail(error, QStringLiteral("%1 bits per pixel are not supported").arg(bits));
    std::size_t headerEnd = FILE_HEADER + infoSize;
    // Bitfields are accepted only for 32 bits, and only with masks 0x00FF0000, 0x0000FF00 and
    // 0x000000FF for red, green and blue. That is the same byte layout as uncompressed 32-bit
    // rows.
    if (compression == BI_BITFIELDS && bits == 32) {
        // The three masks lie at offset 54, after a 40-byte header or inside a larger
        // one; a header of 41 to 51 bytes ends inside them. Either way the headers end
        // after them.
        headerEnd = std::max(headerEnd, MASKS_END);
        if (headerEnd > size)
            return fail(error, QStringLiteral("the colour masks are cut short"));
        if (u32(data + 54) != 0x00FF0000u || u32(data + 58) != 0x0000FF00u || u32(data + 62) != 0x000000FFu)
            return fail(error, QStringLiteral("unsupported colour masks"));
    } else if (compression != BI_RGB) {
        return fail(error, QStringLiteral("compressed BMP pictures are not supported"));
    }
    const bool topDown = rawHeight < 0;
    const int32_t height = topDown ? -rawHeight : rawHeight;
    // Rows are padded to a multiple of 4 bytes. Width 641 at 24 bits gives (15384 + 31) / 32 * 4 =
    // 1924 bytes, one more than the 1923 used.
    const uint64_t rowBytes = (uint64_t(uint32_t(width)) * bits + 31) / 32 * 4;
    const uint64_t pixelBytes = rowBytes * uint64_t(uint32_t(height));
    // The pixels must start after the headers, masks included, and end within the buffer.
    if (pixelOffset < headerEnd || uint64_t(pixelOffset) + pixelBytes > size)
        return fail(error, QStringLiteral("the pixel data is cut short or misplaced (%1 bytes from %2 in %3)")
                               .arg(pixelBytes).arg(pixelOffset).arg(size));
    // The pixel data lies within the buffer, so the picture's size is bounded by it.
    out->width = width;
    out->height = height;
    out->bytesPerPixel = bits / 8;
    const std::ptrdiff_t stride = std::ptrdiff_t(rowBytes);
    // A bottom-up file stores the top row last. With height 480 and rows of 1920 bytes, top lies
    // 479 * 1920 = 919680 bytes past pixelOffset, and stride is -1920.
    out->top = data + pixelOffset + (topDown ? 0 : std::size_t(height - 1) * std::size_t(rowBytes));
    out->stride = topDown ? stride : -stride;
    return true;
}

void copyBmp(const BmpLayout &bmp, BgrImage *out)
{
    // The destination is packed: width * 3 bytes per row, with no padding.
    out->pixels.resize(std::size_t(bmp.width) * 3 * std::size_t(bmp.height));
    out->width = bmp.width;
    out->height = bmp.height;
    for (int y = 0; y < bmp.height; ++y) {
        const uint8_t *src = bmp.row(y);
        uint8_t *dst = out->row(y);
        // 24-bit rows are copied whole; 32-bit rows drop each pixel's fourth byte.
        if (bmp.bytesPerPixel == 3) {
            std::memcpy(dst, src, std::size_t(bmp.width) * 3);
        } else {
            for (int x = 0; x < bmp.width; ++x) {
                dst[3 * x] = src[4 * x];
                dst[3 * x + 1] = src[4 * x + 1];
                dst[3 * x + 2] = src[4 * x + 2];
            }
        }
    }
}

bool readBmp(const uint8_t *data, std::size_t size, BgrImage *out, QString *error)
{
    if (!out)
        return fail(error, QStringLiteral("no picture"));
    BmpLayout bmp;
    // On failure out is left unchanged, and error holds layBmp's reason.
    if (!layBmp(data, size, &bmp, error))
        return false;
    copyBmp(bmp, out);
    return true;
}

std::size_t bmp24FileSize(int width, int height)
{
    if (width <= 0 || height <= 0)
        return 0;
    // This is the same padding rule as layBmp's. 640 x 480 gives 1920-byte rows and 54 + 921600 =
    // 921654 bytes.
    const uint64_t rowBytes = (uint64_t(width) * 24 + 31) / 32 * 4;
    const uint64_t total = FILE_HEADER + INFO_HEADER + rowBytes * uint64_t(height);
    // The header's size field has 32 bits, so a larger file is refused as 0.
    if (total > UINT32_MAX)
        return 0;
    return std::size_t(total);
}

std::size_t writeBmp24Header(int width, int height, uint8_t *dst, std::size_t capacity, RowOrder order)
{
    const std::size_t total = bmp24FileSize(width, height);
    // A return of 0 means nothing was written: there was no buffer, the size was unusable, or the
    // buffer is smaller than the whole file.
    if (!dst || total == 0 || total > capacity)
        return 0;
    const std::size_t rowBytes = (std::size_t(width) * 3 + 3) / 4 * 4;
    uint8_t *h = dst;
    // Zeroing the 54 bytes leaves the resolution, palette and important-colour fields at 0.
    std::memset(h, 0, FILE_HEADER + INFO_HEADER);
    h[0] = 'B';
    h[1] = 'M';
    put32(h + 2, uint32_t(total));
    put32(h + 10, uint32_t(FILE_HEADER + INFO_HEADER));
    put32(h + 14, uint32_t(INFO_HEADER));
    put32(h + 18, uint32_t(width));
    // Top-down order stores the height negated, e.g. 480 as -480 in two's complement.
    put32(h + 22, order == RowOrder::TopDown ? uint32_t(-int64_t(height)) : uint32_t(height));
    put16(h + 26, 1);
    put16(h + 28, 24);
    put32(h + 30, BI_RGB);
    // The image-size field counts pixel bytes only, headers excluded.
    put32(h + 34, uint32_t(rowBytes * std::size_t(height)));
    return total;
}

namespace {

// The header, then each row of the picture as `pack` writes its `width` pixels, bottom
// row first, padded with zeros.
template <typename Pack>
std::size_t writeRows(const uint8_t *pixels, int width, int height, std::ptrdiff_t stride, uint8_t *dst,
                      std::size_t capacity, Pack pack)
{
    // A null source returns 0 before dst is touched.
    if (!pixels)
        return 0;
    const std::size_t total = writeBmp24Header(width, height, dst, capacity);
    if (total == 0)
        return 0;
    const std::size_t rowBytes = (std::size_t(width) * 3 + 3) / 4 * 4;
    uint8_t *rows = dst + FILE_HEADER + INFO_HEADER;
    const std::size_t used = std::size_t(width) * 3;
    for (int y = 0; y < height; ++y) {
        // Source row y goes to file row height - 1 - y, so the first source row is stored last.
        uint8_t *row = rows + std::size_t(height - 1 - y) * rowBytes;
        pack(row, pixels + y * stride);
        // Padding bytes are zeroed; width 641 leaves one such byte per row.
        std::memset(row + used, 0, rowBytes - used);
    }
    return total;
}

static_assert(std::endian::native == std::endian::little, "the pixel words below are read little-endian");

} // namespace

std::size_t writeBmp24(const uint8_t *bgr, int width, int height, std::ptrdiff_t stride, uint8_t *dst,
                       std::size_t capacity)
{
    const std::size_t used = std::size_t(width) * 3;
    return writeRows(bgr, width, height, stride, dst, capacity,
                     [used](uint8_t *row, const uint8_t *src) { std::memcpy(row, src, used); });
}

namespace {

// A plain loop the compiler vectorises: dropping every fourth byte takes a byte shuffle
// (SSSE3 and later), so the baseline build is cloned for those processors and the right
// copy is picked at load.
__attribute__((target_clones("avx2", "ssse3", "default")))
void packBgrxRow(uint8_t *__restrict row, const uint8_t *__restrict src, int width)
{
    // Each pixel's first three bytes are kept and the fourth is dropped.
    for (int x = 0; x < width; ++x) {
        row[3 * x] = src[4 * x];
        row[3 * x + 1] = src[4 * x + 1];
        row[3 * x + 2] = src[4 * x + 2];
    }
}

} // namespace

std::size_t writeBmp24FromBgrx(const uint8_t *bgrx, int width, int height, std::ptrdiff_t stride, uint8_t *dst,
                               std::size_t capacity)
{
    return writeRows(bgrx, width, height, stride, dst, capacity,
                     [width](uint8_t *row, const uint8_t *src) { packBgrxRow(row, src, width); });
}

QByteArray writeBmp24(const BgrImage &image)
{
    const std::size_t total = bmp24FileSize(image.width, image.height);
    // The pixel buffer must hold stride * height bytes, or an empty array is returned.
    if (total == 0 || image.pixels.size() < std::size_t(image.stride()) * std::size_t(image.height))
        return {};
    // Uninitialized memory is enough, because the header's 54 bytes are zeroed and set and every
    // row is written with its padding.
    QByteArray bytes(qsizetype(total), Qt::Uninitialized);
    writeBmp24(image.pixels.data(), image.width, image.height, image.stride(),
               reinterpret_cast<uint8_t *>(bytes.data()), total);
    return bytes;
}

} // namespace qm
