// The BMP reader and writer: good pictures of every supported layout, and torn or
// garbage images, which are refused without reading past their end.
#include "common/Bmp.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <vector>

using namespace qm;

namespace {

uint8_t valueAt(int x, int y, int c) { return uint8_t(x * 7 + y * 13 + c * 50); }

struct Layout {
    int width = 5;
    int height = 3;       // negative: top-down
    int bits = 24;
    uint32_t compression = 0;
    uint32_t infoSize = 40;
    bool masks = false;   // 12 mask bytes after a 40-byte header
    uint32_t maskR = 0x00FF0000, maskG = 0x0000FF00, maskB = 0x000000FF;
};

void put16(std::vector<uint8_t> &b, std::size_t at, uint32_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t> &b, std::size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}

// Builds a BMP file image by hand, independent of the writer under test.
std::vector<uint8_t> makeBmp(const Layout &l)
{
    const int h = l.height < 0 ? -l.height : l.height;
    const std::size_t rowBytes = (std::size_t(l.width) * l.bits + 31) / 32 * 4;
    const std::size_t headers = 14 + l.infoSize + (l.masks ? 12 : 0);
    std::vector<uint8_t> b(headers + rowBytes * h, 0xEE);
    std::memset(b.data(), 0, headers);
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 2, uint32_t(b.size()));
    put32(b, 10, uint32_t(headers));
    put32(b, 14, l.infoSize);
    put32(b, 18, uint32_t(l.width));
    put32(b, 22, uint32_t(l.height));
    put16(b, 26, 1);
    put16(b, 28, uint32_t(l.bits));
    put32(b, 30, l.compression);
    if (l.masks || l.infoSize >= 52) {
        put32(b, 54, l.maskR);
        put32(b, 58, l.maskG);
        put32(b, 62, l.maskB);
    }
    for (int y = 0; y < h; ++y) {
        const int fileRow = l.height < 0 ? y : h - 1 - y;
        uint8_t *row = b.data() + headers + fileRow * rowBytes;
        for (int x = 0; x < l.width; ++x)
            for (int c = 0; c < 3; ++c)
                row[x * (l.bits / 8) + c] = valueAt(x, y, c);
    }
    return b;
}

void expectPattern(const BgrImage &img, int w, int h)
{
    ASSERT_EQ(img.width, w);
    ASSERT_EQ(img.height, h);
    ASSERT_EQ(img.pixels.size(), std::size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(img.row(y)[3 * x + c], valueAt(x, y, c)) << x << "," << y << "," << c;
}

TEST(Bmp, GoodPictures)
{
    const struct {
        const char *name;
        Layout layout;
    } cases[] = {
        {"24 bits bottom-up, padded rows", {5, 3, 24}},
        {"24 bits top-down", {5, -3, 24}},
        {"24 bits, rows without padding", {4, 2, 24}},
        {"32 bits bottom-up", {6, 4, 32}},
        {"32 bits top-down", {6, -4, 32}},
        {"32 bits with bit fields after the header", {3, 2, 32, 3, 40, true}},
        {"32 bits with bit fields in a V4 header", {3, -2, 32, 3, 108}},
        {"24 bits with a V5 header", {7, 5, 24, 0, 124}},
        {"one pixel", {1, 1, 24}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = makeBmp(c.layout);
        BgrImage img;
        QString error;
        ASSERT_TRUE(readBmp(bytes.data(), bytes.size(), &img, &error)) << error.toStdString();
        expectPattern(img, c.layout.width, c.layout.height < 0 ? -c.layout.height : c.layout.height);
    }
}

TEST(Bmp, TornAndGarbageImagesAreRefused)
{
    using Edit = std::function<void(std::vector<uint8_t> &)>;
    const struct {
        const char *name;
        Layout layout;
        Edit edit;
    } cases[] = {
        {"empty", {}, [](auto &b) { b.clear(); }},
        {"shorter than the headers", {}, [](auto &b) { b.resize(53); }},
        {"no \"BM\"", {}, [](auto &b) { b[1] = 'X'; }},
        {"one pixel byte missing", {}, [](auto &b) { b.pop_back(); }},
        {"cut in half", {64, 64}, [](auto &b) { b.resize(b.size() / 2); }},
        {"file size larger than the bytes", {}, [](auto &b) { put32(b, 2, uint32_t(b.size() + 1)); }},
        {"pixel offset past the end", {}, [](auto &b) { put32(b, 10, uint32_t(b.size())); }},
        {"pixel offset inside the headers", {}, [](auto &b) { put32(b, 10, 20); }},
        {"pixel offset near 4 GB", {}, [](auto &b) { put32(b, 10, 0xFFFFFFF0u); }},
        {"info header larger than the file", {}, [](auto &b) { put32(b, 14, 1000000); }},
        {"core header", {}, [](auto &b) { put32(b, 14, 12); }},
        {"zero width", {}, [](auto &b) { put32(b, 18, 0); }},
        {"negative width", {}, [](auto &b) { put32(b, 18, uint32_t(-5)); }},
        {"zero height", {}, [](auto &b) { put32(b, 22, 0); }},
        {"smallest height", {}, [](auto &b) { put32(b, 22, 0x80000000u); }},
        {"huge width and height", {}, [](auto &b) {
             put32(b, 18, 0x7FFFFFFF);
             put32(b, 22, 0x7FFFFFFF);
         }},
        {"width larger than the data", {}, [](auto &b) { put32(b, 18, 6); }},
        {"two planes", {}, [](auto &b) { put16(b, 26, 2); }},
        {"8 bits", {}, [](auto &b) { put16(b, 28, 8); }},
        {"16 bits", {}, [](auto &b) { put16(b, 28, 16); }},
        {"run-length compression", {}, [](auto &b) { put32(b, 30, 1); }},
        {"bit fields on 24 bits", {}, [](auto &b) { put32(b, 30, 3); }},
        {"other colour masks", {3, 2, 32, 3, 40, true, 0xFF000000, 0x00FF0000, 0x0000FF00}, nullptr},
        {"bit fields without room for the masks", {1, 1, 32, 3, 40, true}, [](auto &b) {
             b.resize(58);
             put32(b, 2, 58);
             put32(b, 10, 54);
         }},
        // Headers of 41..51 bytes end inside the masks: the masks still need 66 bytes.
        {"bit fields in a 41-byte header, 55 bytes in all", {}, [](auto &b) {
             b.assign(55, 0);
             const uint8_t head[] = {0x42, 0x4d, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x29, 0, 0, 0, 1, 0, 0, 0,
                                     1, 0, 0, 0, 1, 0, 0x20, 0, 3, 0, 0, 0};
             std::memcpy(b.data(), head, sizeof head);
         }},
        {"bit fields in a 51-byte header, 65 bytes in all", {1, 1, 32, 3, 51}, [](auto &b) {
             b.resize(65);
             put32(b, 2, 65);
             put32(b, 10, 65);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = makeBmp(c.layout);
        if (c.edit)
            c.edit(bytes);
        // The exact bytes in a buffer of their own, so a read past the end is caught by
        // the address sanitizer when it is on.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + 1]);
        std::memcpy(exact.get(), bytes.data(), bytes.size());
        BgrImage img;
        img.width = 2;
        img.height = 1;
        img.pixels.assign(6, 42);
        QString error;
        EXPECT_FALSE(readBmp(exact.get(), bytes.size(), &img, &error));
        EXPECT_FALSE(error.isEmpty());
        // The previous picture is left as it was.
        EXPECT_EQ(img.width, 2);
        EXPECT_EQ(img.height, 1);
        EXPECT_EQ(img.pixels, std::vector<uint8_t>(6, 42));
    }
    BgrImage unused;
    EXPECT_FALSE(readBmp(nullptr, 100, &unused, nullptr));
}

// The masks of a header of 41..51 bytes reach past the header's end: they are read only
// when all 12 of their bytes lie inside the size given, whatever follows in memory.
TEST(Bmp, ColourMasksPastTheSizeAreNeverRead)
{
    std::vector<uint8_t> b(70, 0);
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 10, 55); // the pixels right after the 41-byte header
    put32(b, 14, 41);
    put32(b, 18, 1);
    put32(b, 22, 1);
    put16(b, 26, 1);
    put16(b, 28, 32);
    put32(b, 30, 3);
    put32(b, 54, 0x00FF0000);
    put32(b, 58, 0x0000FF00);
    put32(b, 62, 0x000000FF);
    BgrImage img;
    QString error;
    // 59 bytes hold the header and one pixel, but only part of the masks.
    EXPECT_FALSE(readBmp(b.data(), 59, &img, &error));
    EXPECT_TRUE(img.isEmpty());
    // With the masks whole, the pixels must follow them.
    put32(b, 10, 66);
    EXPECT_TRUE(readBmp(b.data(), 70, &img, &error)) << error.toStdString();
    EXPECT_EQ(img.width, 1);
}

TEST(Bmp, WriterRoundTripAndSizes)
{
    EXPECT_EQ(bmp24FileSize(320, 240), 54u + 320u * 240u * 3u); // 230454
    EXPECT_EQ(bmp24FileSize(5, 3), 54u + 16u * 3u);
    EXPECT_EQ(bmp24FileSize(800, 600), 1440054u);
    EXPECT_EQ(bmp24FileSize(0, 3), 0u);
    EXPECT_EQ(bmp24FileSize(3, -1), 0u);
    EXPECT_EQ(bmp24FileSize(INT_MAX, INT_MAX), 0u);

    BgrImage img;
    img.width = 5;
    img.height = 3;
    img.pixels.resize(45);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            for (int c = 0; c < 3; ++c)
                img.row(y)[3 * x + c] = valueAt(x, y, c);
    const QByteArray bytes = writeBmp24(img);
    ASSERT_EQ(bytes.size(), 54 + 48);
    EXPECT_TRUE(bytes.startsWith("BM"));
    // The same bytes as a hand-made 24-bit bottom-up picture (its padding aside).
    std::vector<uint8_t> expected = makeBmp({5, 3, 24});
    for (int y = 0; y < 3; ++y)
        std::memset(expected.data() + 54 + y * 16 + 15, 0, 1);
    put32(expected, 34, 48); // the writer fills in the image size
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), expected);

    BgrImage back;
    ASSERT_TRUE(readBmp(bytes, &back));
    expectPattern(back, 5, 3);

    // Into a block: too small a block is not written at all.
    std::vector<uint8_t> block(60, 0xAB);
    EXPECT_EQ(writeBmp24(img.pixels.data(), 5, 3, img.stride(), block.data(), block.size()), 0u);
    EXPECT_EQ(block, std::vector<uint8_t>(60, 0xAB));
    block.assign(200, 0xAB);
    EXPECT_EQ(writeBmp24(img.pixels.data(), 5, 3, img.stride(), block.data(), block.size()), 102u);
    EXPECT_EQ(block[102], 0xAB);
}

// Four-byte pixels give the same image as three-byte ones, whatever the width (the
// writer takes two pixels a step and writes ahead of itself), and nothing past its end.
TEST(Bmp, FourBytePixelsWriteTheSameImage)
{
    for (int width : {1, 2, 3, 4, 5, 6, 7, 8, 9, 33, 640}) {
        SCOPED_TRACE(width);
        const int height = 3;
        BgrImage img;
        img.width = width;
        img.height = height;
        img.pixels.resize(std::size_t(width) * 3 * height);
        std::vector<uint8_t> bgrx(std::size_t(width) * 4 * height + 8, 0x5A); // a row pitch with spare room
        const std::ptrdiff_t stride = std::ptrdiff_t(width) * 4 + 8 / height;
        bgrx.resize(std::size_t(stride) * height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < 3; ++c)
                    img.row(y)[3 * x + c] = bgrx[std::size_t(y * stride + 4 * x + c)] = valueAt(x, y, c);
        const QByteArray want = writeBmp24(img);
        std::vector<uint8_t> block(std::size_t(want.size()) + 16, 0xAB);
        ASSERT_EQ(writeBmp24FromBgrx(bgrx.data(), width, height, stride, block.data(), block.size()),
                  std::size_t(want.size()));
        EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + want.size()),
                  std::vector<uint8_t>(want.begin(), want.end()));
        EXPECT_EQ(std::vector<uint8_t>(block.begin() + want.size(), block.end()), std::vector<uint8_t>(16, 0xAB));
    }
}

} // namespace
