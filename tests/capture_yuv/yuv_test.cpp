// Colour pictures to YUV 4:2:0 for the encoders: BT.601 limited-range values within one
// step of the exact ones, every pixel order alike, odd sizes, and the frame made from a
// QImage of each format.
#include "platform/capture/FrameImages.h"
#include "platform/capture/YuvConvert.h"

#include <gtest/gtest.h>

#include <QImage>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace platform::capture;

namespace {

struct Rgb {
    int r, g, b;
};

// The exact values, in floating point.
double lumaOf(Rgb c) { return 16 + (65.481 * c.r + 128.553 * c.g + 24.966 * c.b) / 255.0; }
double uOf(Rgb c) { return 128 + (-37.797 * c.r - 74.203 * c.g + 112.0 * c.b) / 255.0; }
double vOf(Rgb c) { return 128 + (112.0 * c.r - 93.786 * c.g - 18.214 * c.b) / 255.0; }

Rgb pixelAt(int x, int y) { return {(x * 37 + y * 11) & 255, (x * 5 + y * 53) & 255, (x * y * 3 + 7) & 255}; }

struct Planes {
    int w, h, cw, ch;
    std::vector<uint8_t> y, u, v;
    Planes(int width, int height)
        : w(width), h(height), cw((width + 1) / 2), ch((height + 1) / 2), y(size_t(w) * h), u(size_t(cw) * ch),
          v(size_t(cw) * ch)
    {
    }
    YuvPlanes view() { return {y.data(), u.data(), v.data(), w, cw, cw}; }
};

// The picture of pixelAt in one pixel order, rows padded to show the stride is used.
std::vector<uint8_t> packed(int w, int h, PixelOrder order, std::ptrdiff_t *stride)
{
    const int bytes = order == PixelOrder::Bgrx ? 4 : 3;
    *stride = std::ptrdiff_t(w) * bytes + 5;
    std::vector<uint8_t> out(size_t(*stride) * size_t(h), 0xEE);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Rgb c = pixelAt(x, y);
            uint8_t *p = out.data() + y * *stride + x * bytes;
            if (order == PixelOrder::Rgb) {
                p[0] = uint8_t(c.r), p[1] = uint8_t(c.g), p[2] = uint8_t(c.b);
            } else {
                p[0] = uint8_t(c.b), p[1] = uint8_t(c.g), p[2] = uint8_t(c.r);
                if (bytes == 4)
                    p[3] = 0xFF;
            }
        }
    return out;
}

} // namespace

TEST(YuvConvert, SolidColoursGiveTheStandardValues)
{
    const struct {
        Rgb c;
        int y, u, v;
    } cases[] = {
        {{0, 0, 0}, 16, 128, 128},     {{255, 255, 255}, 235, 128, 128}, {{255, 0, 0}, 81, 90, 240},
        {{0, 255, 0}, 145, 54, 34},    {{0, 0, 255}, 41, 240, 110},      {{128, 128, 128}, 126, 128, 128},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << k.c.r << "," << k.c.g << "," << k.c.b);
        QImage image(4, 4, QImage::Format_RGB32);
        image.fill(qRgb(k.c.r, k.c.g, k.c.b));
        Planes p(4, 4);
        rgbToYuv420(image.constBits(), 4, 4, image.bytesPerLine(), PixelOrder::Bgrx, p.view());
        EXPECT_NEAR(p.y[5], k.y, 1);
        EXPECT_NEAR(p.u[3], k.u, 1);
        EXPECT_NEAR(p.v[3], k.v, 1);
    }
}

// Every luma sample is its pixel's, every chroma sample the mean of the 2 x 2 pixels it
// covers (an odd last row or column: of those there are), within one step; the three
// pixel orders give the same planes; nothing is written past the planes.
TEST(YuvConvert, EveryOrderAndOddSizes)
{
    const struct {
        int w, h;
    } sizes[] = {{2, 2}, {3, 3}, {5, 2}, {2, 5}, {1, 1}, {17, 9}, {64, 48}, {641, 361}};
    for (const auto &s : sizes) {
        std::vector<uint8_t> first;
        for (PixelOrder order : {PixelOrder::Bgrx, PixelOrder::Bgr, PixelOrder::Rgb}) {
            SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " order " << int(order));
            std::ptrdiff_t stride = 0;
            const std::vector<uint8_t> pixels = packed(s.w, s.h, order, &stride);
            Planes p(s.w, s.h);
            p.y.push_back(0xEE), p.u.push_back(0xEE), p.v.push_back(0xEE); // guards
            rgbToYuv420(pixels.data(), s.w, s.h, stride, order, p.view());
            EXPECT_EQ(p.y.back(), 0xEE);
            EXPECT_EQ(p.u.back(), 0xEE);
            EXPECT_EQ(p.v.back(), 0xEE);
            int worst = 0;
            for (int y = 0; y < s.h; ++y)
                for (int x = 0; x < s.w; ++x)
                    worst = std::max(worst, int(std::abs(p.y[size_t(y * s.w + x)] - lumaOf(pixelAt(x, y))) + 0.5));
            for (int y = 0; y < p.ch; ++y)
                for (int x = 0; x < p.cw; ++x) {
                    double r = 0, g = 0, b = 0;
                    int n = 0;
                    for (int dy = 0; dy < 2; ++dy)
                        for (int dx = 0; dx < 2; ++dx) {
                            const int px = std::min(2 * x + dx, s.w - 1), py = std::min(2 * y + dy, s.h - 1);
                            const Rgb c = pixelAt(px, py);
                            r += c.r, g += c.g, b += c.b, ++n;
                        }
                    const Rgb mean{int(std::lround(r / n)), int(std::lround(g / n)), int(std::lround(b / n))};
                    worst = std::max(worst, int(std::abs(p.u[size_t(y * p.cw + x)] - uOf(mean)) + 0.5));
                    worst = std::max(worst, int(std::abs(p.v[size_t(y * p.cw + x)] - vOf(mean)) + 0.5));
                }
            EXPECT_LE(worst, 1);
            std::vector<uint8_t> all = p.y;
            all.insert(all.end(), p.u.begin(), p.u.end());
            all.insert(all.end(), p.v.begin(), p.v.end());
            if (first.empty())
                first = all;
            else
                EXPECT_EQ(all, first);
        }
    }
}

TEST(YuvConvert, FramesFromEveryImageFormat)
{
    QImage base(6, 4, QImage::Format_RGB32);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) {
            const Rgb c = pixelAt(x, y);
            base.setPixel(x, y, qRgb(c.r, c.g, c.b));
        }
    const FramePtr want = toYuv420(base);
    ASSERT_TRUE(want);
    EXPECT_EQ(want->format, AV_PIX_FMT_YUV420P);
    for (QImage::Format f : {QImage::Format_ARGB32, QImage::Format_BGR888, QImage::Format_RGB888,
                             QImage::Format_Indexed8, QImage::Format_RGB16}) {
        SCOPED_TRACE(int(f));
        const QImage converted = base.convertToFormat(f);
        const FramePtr got = toYuv420(converted);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->width, 6);
        EXPECT_EQ(got->height, 4);
        // RGB16 loses low bits; the others are exact.
        const int tolerance = f == QImage::Format_RGB16 ? 4 : 0;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 6; ++x)
                EXPECT_NEAR(got->data[0][y * got->linesize[0] + x], want->data[0][y * want->linesize[0] + x], tolerance);
    }
    EXPECT_FALSE(toYuv420(QImage()));
    EXPECT_FALSE(toYuv420(QImage(1, 5, QImage::Format_RGB32)));
}

// Picture buffers come from pools: a picture still held is never handed out again (its
// pixels stay as they are), and one let go is reused, for frames and images alike.
TEST(PictureBuffers, HeldOnesStayTheirsAndFreedOnesAreReused)
{
    FramePtr a = allocYuvFrame(642, 362); // odd chroma width, rows padded
    ASSERT_TRUE(a);
    EXPECT_GE(a->linesize[0], 642);
    EXPECT_GE(a->linesize[1], 321);
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < (p ? 181 : 362); ++y)
            memset(a->data[p] + y * a->linesize[p], 10 + p, p ? 321 : 642);
    SharedFrame held = shareFrame(a.release());
    FramePtr b = allocYuvFrame(642, 362);
    ASSERT_TRUE(b);
    EXPECT_NE(b->data[0], held->data[0]);
    for (int p = 0; p < 3; ++p)
        memset(b->data[p], 99, std::size_t(b->linesize[p]) * (p ? 181 : 362));
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < (p ? 181 : 362); ++y)
            for (int x = 0; x < (p ? 321 : 642); ++x)
                ASSERT_EQ(held->data[p][y * held->linesize[p] + x], 10 + p) << p << " " << x << "," << y;
    const uint8_t *heldPixels = held->data[0];
    held.reset();
    FramePtr c = allocYuvFrame(642, 362);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->data[0], heldPixels);
    // A frame of another size takes a buffer of its own size.
    FramePtr d = allocYuvFrame(16, 16);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->width, 16);

    QImage first = pooledImage(QSize(320, 240), QImage::Format_BGR888);
    ASSERT_FALSE(first.isNull());
    first.fill(Qt::red);
    const uchar *bits = first.constBits();
    QImage copy = first; // a copy keeps the pixels alive
    first = QImage();
    QImage second = pooledImage(QSize(320, 240), QImage::Format_BGR888);
    EXPECT_NE(second.constBits(), bits);
    EXPECT_EQ(copy.pixel(319, 239), qRgb(255, 0, 0));
    copy = QImage();
    QImage third = pooledImage(QSize(320, 240), QImage::Format_BGR888);
    EXPECT_EQ(third.constBits(), bits);
    EXPECT_TRUE(pooledImage(QSize(0, 5), QImage::Format_RGB32).isNull());

    // A frame shared with another holder is copied before it is written into; the other
    // holder's planes stay as they were.
    {
        FramePtr original = allocYuvFrame(32, 16);
        ASSERT_TRUE(original);
        for (int p = 0; p < 3; ++p)
            memset(original->data[p], 50 + p, std::size_t(original->linesize[p]) * (p ? 8 : 16));
        original->pts = 1234;
        SharedFrame other = shareFrame(av_frame_clone(original.get()));
        ASSERT_TRUE(makeWritable(original));
        EXPECT_NE(original->data[0], other->data[0]);
        EXPECT_EQ(original->pts, 1234);
        for (int p = 0; p < 3; ++p)
            EXPECT_EQ(original->data[p][3], 50 + p);
        memset(original->data[0], 0, std::size_t(original->linesize[0]) * 16);
        EXPECT_EQ(other->data[0][5 * other->linesize[0] + 7], 50);
        const uint8_t *own = original->data[0];
        ASSERT_TRUE(makeWritable(original)); // its own already: left as it is
        EXPECT_EQ(original->data[0], own);
    }

    // A source whose size keeps changing: every size is served (past the bound of pools,
    // by buffers of their own), each picture whole and apart from the others.
    std::vector<FramePtr> many;
    for (int k = 0; k < 100; ++k) {
        many.push_back(allocYuvFrame(64 + 2 * k, 48));
        ASSERT_TRUE(many.back());
        memset(many.back()->data[0], k, std::size_t(many.back()->linesize[0]) * 48);
    }
    for (int k = 0; k < 100; ++k)
        EXPECT_EQ(many[std::size_t(k)]->data[0][many[std::size_t(k)]->linesize[0] * 47 + 63], k);
}
