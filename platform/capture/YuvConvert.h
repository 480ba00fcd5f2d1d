#pragma once
// Colour pictures to YUV 4:2:0 planes, as the encoders and the frame store take them:
// BT.601 coefficients, limited range (luma 16..235, chroma 16..240), each chroma sample
// the mean of its 2 x 2 pixels; and such planes back to 32-bit pixels, as a tile draws
// them. Plain loops the compiler vectorises; no library state, so any thread may call
// them at once.
#include <cstddef>
#include <cstdint>

namespace platform::capture {

// The byte order of a packed pixel in memory.
enum class PixelOrder {
    Bgrx, // 4 bytes: blue, green, red, unused (QImage RGB32 / ARGB32 on little-endian)
    Bgr,  // 3 bytes: blue, green, red (QImage BGR888)
    Rgb,  // 3 bytes: red, green, blue (QImage RGB888)
};

struct YuvPlanes {
    uint8_t *y, *u, *v;
    std::ptrdiff_t yStride, uStride, vStride;
};

// Converts the picture whose top row starts at `pixels` (rows `stride` bytes apart) into
// `out`: the luma plane width x height, the chroma planes (width + 1) / 2 x
// (height + 1) / 2. An odd last row or column is paired with itself.
void rgbToYuv420(const uint8_t *pixels, int width, int height, std::ptrdiff_t stride, PixelOrder order,
                 const YuvPlanes &out);

// n pixels of limited-range BT.601 luma and chroma (one sample of each a pixel) as 32-bit
// pixels (QImage::Format_RGB32: 0xffRRGGBB), in the 8-bit fixed point of the usual
// integer conversion.
void yuvToRgb32(uint32_t *dst, const uint8_t *y, const uint8_t *u, const uint8_t *v, int n);

// Where a picture of `pictureLength` pixels is drawn over `drawnLength` pixels, the
// picture's pixel under the centre of drawn pixel `drawn` (as Qt's drawing without
// smoothing takes it).
inline int pixelUnder(int drawn, int pictureLength, int drawnLength)
{
    return int((2 * int64_t(drawn) + 1) * pictureLength / (2 * int64_t(drawnLength)));
}

// One drawn row of a 4:2:0 picture drawn by nearest pixel: the samples of picture row
// `yRow` (its chroma rows `uRow`, `vRow`) under the picture columns cols[0 .. n), converted
// into dst. by, bu and bv hold n bytes each (scratch).
void sampledYuvRowToRgb32(uint32_t *dst, const uint8_t *yRow, const uint8_t *uRow, const uint8_t *vRow,
                          const int *cols, int n, uint8_t *by, uint8_t *bu, uint8_t *bv);

} // namespace platform::capture
