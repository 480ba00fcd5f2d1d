#include "YuvConvert.h"

#include <algorithm>
#include <cstring>

namespace platform::capture {

namespace {

// Fixed point, 8 fraction bits. Every intermediate stays within 0..65535 for inputs
// 0..255, so the sums are kept in 16 bits, which lets the compiler take eight pixels a
// step.
inline uint8_t luma(uint16_t r, uint16_t g, uint16_t b)
{
    return uint8_t((uint16_t(uint16_t(r * 66) + uint16_t(g * 129) + uint16_t(b * 25) + 128) >> 8) + 16);
}
inline uint8_t chromaU(uint16_t r, uint16_t g, uint16_t b)
{
    return uint8_t(uint16_t(uint16_t(b * 112) + 32896 - uint16_t(r * 38) - uint16_t(g * 74)) >> 8);
}
inline uint8_t chromaV(uint16_t r, uint16_t g, uint16_t b)
{
    return uint8_t(uint16_t(uint16_t(r * 112) + 32896 - uint16_t(g * 94) - uint16_t(b * 18)) >> 8);
}

template <int P, int R, int G, int B>
void lumaRow(const uint8_t *__restrict src, uint8_t *__restrict dst, int width)
{
    for (int x = 0; x < width; ++x) {
        const uint8_t *p = src + x * P;
        dst[x] = luma(p[R], p[G], p[B]);
    }
}

// One chroma row from two pixel rows; `pairs` whole pairs of columns.
template <int P, int R, int G, int B>
void chromaRow(const uint8_t *__restrict a, const uint8_t *__restrict b, uint8_t *__restrict u,
               uint8_t *__restrict v, int pairs)
{
    for (int x = 0; x < pairs; ++x) {
        const uint8_t *p = a + 2 * x * P, *q = b + 2 * x * P;
        const unsigned r = (p[R] + p[P + R] + q[R] + q[P + R] + 2) >> 2;
        const unsigned g = (p[G] + p[P + G] + q[G] + q[P + G] + 2) >> 2;
        const unsigned bl = (p[B] + p[P + B] + q[B] + q[P + B] + 2) >> 2;
        u[x] = chromaU(r, g, bl);
        v[x] = chromaV(r, g, bl);
    }
}

// The chroma of four-byte pixels: each pixel is read as a whole word, and red and blue
// are summed side by side in one word (each sum of four fits in ten bits).
inline uint32_t word(const uint8_t *p)
{
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

void chromaRowBgrx(const uint8_t *__restrict a, const uint8_t *__restrict b, uint8_t *__restrict u,
                   uint8_t *__restrict v, int pairs)
{
    for (int x = 0; x < pairs; ++x) {
        const uint32_t p0 = word(a + 8 * x), p1 = word(a + 8 * x + 4), q0 = word(b + 8 * x), q1 = word(b + 8 * x + 4);
        const uint32_t rb = (p0 & 0xFF00FF) + (p1 & 0xFF00FF) + (q0 & 0xFF00FF) + (q1 & 0xFF00FF) + 0x20002;
        const uint32_t g = ((p0 >> 8) & 255) + ((p1 >> 8) & 255) + ((q0 >> 8) & 255) + ((q1 >> 8) & 255) + 2;
        const unsigned r = (rb >> 18) & 255, bl = (rb >> 2) & 255, gr = g >> 2;
        u[x] = chromaU(r, gr, bl);
        v[x] = chromaV(r, gr, bl);
    }
}

void convertBgrx(const uint8_t *pixels, int width, int height, std::ptrdiff_t stride, const YuvPlanes &out)
{
    const int pairs = width / 2;
    for (int y = 0; y < height; y += 2) {
        const uint8_t *a = pixels + std::ptrdiff_t(y) * stride;
        const uint8_t *b = y + 1 < height ? a + stride : a;
        lumaRow<4, 2, 1, 0>(a, out.y + std::ptrdiff_t(y) * out.yStride, width);
        if (y + 1 < height)
            lumaRow<4, 2, 1, 0>(b, out.y + std::ptrdiff_t(y + 1) * out.yStride, width);
        uint8_t *u = out.u + std::ptrdiff_t(y / 2) * out.uStride;
        uint8_t *v = out.v + std::ptrdiff_t(y / 2) * out.vStride;
        chromaRowBgrx(a, b, u, v, pairs);
        if (width & 1) {
            const uint8_t *p = a + (width - 1) * 4, *q = b + (width - 1) * 4;
            const unsigned r = (p[2] + q[2] + 1) >> 1, g = (p[1] + q[1] + 1) >> 1, bl = (p[0] + q[0] + 1) >> 1;
            u[pairs] = chromaU(r, g, bl);
            v[pairs] = chromaV(r, g, bl);
        }
    }
}

template <int P, int R, int G, int B>
void convert(const uint8_t *pixels, int width, int height, std::ptrdiff_t stride, const YuvPlanes &out)
{
    const int pairs = width / 2;
    for (int y = 0; y < height; y += 2) {
        const uint8_t *a = pixels + std::ptrdiff_t(y) * stride;
        const uint8_t *b = y + 1 < height ? a + stride : a;
        lumaRow<P, R, G, B>(a, out.y + std::ptrdiff_t(y) * out.yStride, width);
        if (y + 1 < height)
            lumaRow<P, R, G, B>(b, out.y + std::ptrdiff_t(y + 1) * out.yStride, width);
        uint8_t *u = out.u + std::ptrdiff_t(y / 2) * out.uStride;
        uint8_t *v = out.v + std::ptrdiff_t(y / 2) * out.vStride;
        chromaRow<P, R, G, B>(a, b, u, v, pairs);
        if (width & 1) {
            // The last column alone.
            const uint8_t *p = a + (width - 1) * P, *q = b + (width - 1) * P;
            const unsigned r = (p[R] + q[R] + 1) >> 1, g = (p[G] + q[G] + 1) >> 1, bl = (p[B] + q[B] + 1) >> 1;
            u[pairs] = chromaU(r, g, bl);
            v[pairs] = chromaV(r, g, bl);
        }
    }
}

} // namespace

void rgbToYuv420(const uint8_t *pixels, int width, int height, std::ptrdiff_t stride, PixelOrder order,
                 const YuvPlanes &out)
{
    if (!pixels || width <= 0 || height <= 0)
        return;
    switch (order) {
    case PixelOrder::Bgrx:
        convertBgrx(pixels, width, height, stride, out);
        break;
    case PixelOrder::Bgr:
        convert<3, 2, 1, 0>(pixels, width, height, stride, out);
        break;
    case PixelOrder::Rgb:
        convert<3, 0, 1, 2>(pixels, width, height, stride, out);
        break;
    }
}

// A plain loop in 32-bit lanes, built a second time for AVX2, where it vectorises.
[[gnu::target_clones("avx2", "default")]] void yuvToRgb32(uint32_t *__restrict dst, const uint8_t *__restrict y,
                                                         const uint8_t *__restrict u, const uint8_t *__restrict v,
                                                         int n)
{
    for (int x = 0; x < n; ++x) {
        const int c = 298 * (int(y[x]) - 16) + 128, d = int(u[x]) - 128, e = int(v[x]) - 128;
        const int r = std::clamp((c + 409 * e) >> 8, 0, 255);
        const int g = std::clamp((c - 100 * d - 208 * e) >> 8, 0, 255);
        const int b = std::clamp((c + 516 * d) >> 8, 0, 255);
        dst[x] = 0xFF000000u | uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b);
    }
}

void sampledYuvRowToRgb32(uint32_t *dst, const uint8_t *yRow, const uint8_t *uRow, const uint8_t *vRow,
                          const int *cols, int n, uint8_t *__restrict by, uint8_t *__restrict bu,
                          uint8_t *__restrict bv)
{
    // The samples first (a gather the compiler leaves scalar), then converted in one go.
    for (int x = 0; x < n; ++x) {
        const int sx = cols[x];
        by[x] = yRow[sx];
        bu[x] = uRow[sx >> 1];
        bv[x] = vRow[sx >> 1];
    }
    yuvToRgb32(dst, by, bu, bv, n);
}

} // namespace platform::capture
