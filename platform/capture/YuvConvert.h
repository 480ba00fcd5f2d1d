#pragma once
// Colour pictures to YUV 4:2:0 planes, as the encoders and the frame store take them:
// BT.601 coefficients, limited range (luma 16..235, chroma 16..240), each chroma sample
// the mean of its 2 x 2 pixels. Plain loops the compiler vectorises; no library state,
// so any thread may call them at once.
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

} // namespace platform::capture
