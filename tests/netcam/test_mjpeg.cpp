// The MJPEG parser and the JPEG decode over byte fixtures: every way of cutting a stream
// into blocks gives the same pictures, and bad parts are told apart from good ones.
#include <gtest/gtest.h>

#include <QByteArray>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

#include "platform/capture/FrameImages.h"

#include "NetcamTestSupport.h"
#include "quillmoor/channels/JpegDecode.h"
#include "quillmoor/channels/MjpegParser.h"

using namespace qm::netcam;
using netcamtest::jpegOf;
using netcamtest::levelOf;

namespace {

// Levels that stay distinct after JPEG coding and the fast decode.
constexpr int A = 40, B = 128, C = 210;

int nearest(int level)
{
    int best = A;
    for (int l : {A, B, C})
        if (std::abs(l - level) < std::abs(best - level))
            best = l;
    return best;
}

// What the parser gave: the grey level of each decoded part, -1 for a bad one.
std::vector<int> parse(const QByteArray &stream, const std::vector<int> &cuts)
{
    std::vector<int> out;
    MjpegParser parser([&](const char *jpeg, std::size_t size) {
        if (!jpeg) {
            out.push_back(-1);
            return;
        }
        const Picture p = decodeJpeg(jpeg, size);
        out.push_back(p.ok() ? nearest(levelOf(p.image)) : -1);
    });
    qsizetype from = 0;
    for (int cut : cuts) {
        parser.feed(stream.constData() + from, std::size_t(cut - from));
        from = cut;
    }
    parser.feed(stream.constData() + from, std::size_t(stream.size() - from));
    return out;
}

QByteArray part(const QByteArray &boundary, const QByteArray &jpeg, const QByteArray &header = "default")
{
    QByteArray h = header == "default"
                       ? "Content-Type: image/jpeg\r\nContent-Length: " + QByteArray::number(jpeg.size()) + "\r\n\r\n"
                       : header;
    return boundary + "\r\n" + h + jpeg + "\r\n";
}

struct Case {
    const char *name;
    QByteArray stream;
    std::vector<int> pictures; // what any cutting gives
};

std::vector<Case> cases()
{
    const QByteArray a = jpegOf(A), b = jpegOf(B), c = jpegOf(C);
    const QByteArray bd = "--myboundary";
    const QByteArray three = part(bd, a) + part(bd, b) + part(bd, c) + bd + "--\r\n";
    QByteArray truncated = a.left(a.size() / 2);
    std::vector<Case> out;
    out.push_back({"three parts", three, {A, B, C}});
    out.push_back({"blank lines before the boundary", "\r\n\r\n" + three, {A, B, C}});
    // The one-line form: boundary and part header on one line.
    {
        const QByteArray vb = "--video boundary--";
        QByteArray s;
        for (const QByteArray &j : {a, b, c})
            s += vb + "Content-length: " + QByteArray::number(j.size()) + "\r\n\r\n" + j + "\r\n";
        s += vb;
        out.push_back({"one-line part header", s, {A, B, C}});
    }
    {
        QByteArray longHeader = "Content-Type: image/jpeg\r\nX-Padding: " + QByteArray(300, 'x') + "\r\n\r\n";
        out.push_back({"header over 128 bytes", part(bd, a, longHeader) + part(bd, b, longHeader) + bd, {A, B}});
    }
    out.push_back({"parts without header lines", part(bd, a, "") + part(bd, b, "") + part(bd, c, "") + bd, {A, B, C}});
    {
        const QByteArray s1 = jpegOf(A, 8, 8), s2 = jpegOf(B, 8, 8), s3 = jpegOf(C, 8, 8);
        EXPECT_LE(s1.size(), 3000);
        out.push_back({"small parts", part(bd, s1) + part(bd, s2) + part(bd, s3) + bd, {A, B, C}});
    }
    out.push_back({"truncated picture", part(bd, a) + part(bd, truncated) + part(bd, c) + bd, {A, -1, C}});
    out.push_back({"garbage part", part(bd, a) + part(bd, "<html>not a picture</html>") + part(bd, c) + bd,
                   {A, -1, C}});
    {
        QByteArray huge = a;
        huge.append(QByteArray(int(MAX_PICTURE_BYTES), '\x11'));
        out.push_back({"part over the cap", part(bd, a) + part(bd, huge) + part(bd, c) + bd, {A, -1, C}});
    }
    return out;
}

} // namespace

TEST(MjpegParser, EveryCuttingGivesTheSamePictures)
{
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.stream, {}), c.pictures) << "fed whole";
        if (c.stream.size() > 100000) {
            // Large fixtures: blocks of a few sizes, so that boundaries fall everywhere.
            for (int step : {4096, 65536, 1000003}) {
                std::vector<int> cuts;
                for (int at = step; at < c.stream.size(); at += step)
                    cuts.push_back(at);
                EXPECT_EQ(parse(c.stream, cuts), c.pictures) << "blocks of " << step;
            }
            continue;
        }
        std::vector<int> bytes;
        for (int at = 1; at < c.stream.size(); ++at)
            bytes.push_back(at);
        EXPECT_EQ(parse(c.stream, bytes), c.pictures) << "byte by byte";
        for (int at = 1; at < c.stream.size(); ++at) {
            const auto got = parse(c.stream, {at});
            if (got != c.pictures) {
                ADD_FAILURE() << "cut at " << at;
                break;
            }
        }
        // Two and three parts in one block, a boundary split across two.
        const qsizetype second = c.stream.indexOf("--", 2);
        if (second > 0)
            EXPECT_EQ(parse(c.stream, {int(second + 3)}), c.pictures) << "boundary split";
    }
}

TEST(JpegDecode, RefusesWhatIsNoWholePicture)
{
    const QByteArray good = jpegOf(B, 320, 240);
    const Picture p = decodeJpeg(good);
    ASSERT_TRUE(p.ok()) << p.error.toStdString();
    EXPECT_EQ(p.image.size(), QSize(320, 240));
    EXPECT_EQ(p.jpeg, good);
    EXPECT_EQ(nearest(levelOf(p.image)), B);

    // A header that claims 30000 x 30000 pixels is refused before any memory is taken.
    QByteArray huge = good;
    const qsizetype sof = huge.indexOf("\xFF\xC0");
    ASSERT_GT(sof, 0);
    huge[sof + 5] = char(0x75), huge[sof + 6] = char(0x30); // height 30000
    huge[sof + 7] = char(0x75), huge[sof + 8] = char(0x30); // width 30000
    struct Bad {
        const char *name;
        QByteArray bytes;
    } bad[] = {{"empty", QByteArray()},
               {"html", "<html><body>Unauthorized</body></html>"},
               {"cut in half", good.left(good.size() / 2)},
               {"header only", good.left(sof + 20)},
               {"too many pixels", huge}};
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.name);
        const Picture r = decodeJpeg(b.bytes);
        EXPECT_FALSE(r.ok());
        EXPECT_FALSE(r.error.isEmpty());
    }
}

namespace {

// A busy RGB picture: gradients in every channel and sharp edges.
QImage busyPicture(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgb((x * 255) / w, (y * 255) / h, ((x / 8 + y / 8) % 2) ? 220 : 30));
    return image;
}

// A JPEG of the picture with the chroma sampled as given (2 x 2: 4:2:0, 1 x 1: 4:4:4).
QByteArray jpegSampled(const QImage &picture, int chromaStep)
{
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB888);
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char *out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(rgb.width());
    c.image_height = JDIMENSION(rgb.height());
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = chromaStep;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<uchar *>(rgb.constScanLine(int(c.next_scanline)));
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    QByteArray bytes(reinterpret_cast<const char *>(out), qsizetype(size));
    std::free(out);
    return bytes;
}

// The mean absolute difference of two planes of w x h samples.
double planeDifference(const uint8_t *a, int aStride, const uint8_t *b, int bStride, int w, int h)
{
    double sum = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            sum += std::abs(int(a[y * aStride + x]) - int(b[y * bStride + x]));
    return sum / (double(w) * h);
}

} // namespace

// The decode that gives the capture control's frame: whichever way a picture goes
// (straight from the decoder's planes, or decoded to RGB and converted), the frame and
// the image (the decoder's, or else the frame's conversion) show the same picture as the
// plain decode and its conversion.
TEST(JpegDecode, FrameAndImageAgreeWithThePlainDecode)
{
    struct Case {
        const char *name;
        QByteArray jpeg;
        bool frameOnly; // straight from the decoder's planes, no image made
    } cases[] = {
        {"4:2:0, 640 x 480", jpegSampled(busyPicture(640, 480), 2), true},
        {"4:2:0, 48 x 20 (part of a row of blocks)", jpegSampled(busyPicture(48, 20), 2), true},
        {"4:2:0, 42 x 22 (part of a block wide)", jpegSampled(busyPicture(42, 22), 2), false},
        {"4:2:0, odd sizes", jpegSampled(busyPicture(37, 21), 2), false},
        {"4:2:0, odd height", jpegSampled(busyPicture(38, 21), 2), false},
        {"4:2:0, odd width", jpegSampled(busyPicture(37, 22), 2), false},
        {"4:2:0 from Qt's writer", [] {
             QByteArray bytes;
             QBuffer buffer(&bytes);
             buffer.open(QIODevice::WriteOnly);
             busyPicture(320, 240).save(&buffer, "JPG", 85);
             return bytes;
         }(), true},
        {"4:4:4", jpegSampled(busyPicture(96, 64), 1), false},
        {"grey", [] {
             QByteArray bytes;
             QBuffer buffer(&bytes);
             buffer.open(QIODevice::WriteOnly);
             busyPicture(64, 48).convertToFormat(QImage::Format_Grayscale8).save(&buffer, "JPG", 90);
             return bytes;
         }(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Picture plain = decodeJpeg(c.jpeg);
        ASSERT_TRUE(plain.ok()) << plain.error.toStdString();
        const Picture both = decodeJpegWithFrame(c.jpeg.constData(), std::size_t(c.jpeg.size()));
        ASSERT_TRUE(both.ok()) << both.error.toStdString();
        ASSERT_TRUE(both.frame);
        EXPECT_EQ(both.jpeg, c.jpeg);
        // A camera's usual picture comes as its frame alone; any other with its image too.
        EXPECT_EQ(both.image.isNull(), c.frameOnly);
        ASSERT_EQ(QSize(both.frame->width, both.frame->height), plain.image.size());
        EXPECT_EQ(both.frame->format, AV_PIX_FMT_YUV420P);
        QImage image = both.image;
        if (image.isNull()) {
            platform::capture::FrameConverter converter;
            image = converter.toBgr888(both.frame.get());
        }
        EXPECT_EQ(image.format(), QImage::Format_BGR888);
        ASSERT_EQ(image.size(), plain.image.size());

        // The image: within a few levels of the plain decode's, pixel by pixel on average.
        const QImage a = image.convertToFormat(QImage::Format_RGB888);
        const QImage b = plain.image.convertToFormat(QImage::Format_RGB888);
        EXPECT_LT(planeDifference(a.constBits(), int(a.bytesPerLine()), b.constBits(), int(b.bytesPerLine()),
                                  a.width() * 3, a.height()),
                  3.0);
        // The frame: within a few levels of the plain decode's conversion, in every plane
        // (limited range, so a full-range frame would be far off).
        const platform::capture::FramePtr expected = platform::capture::toYuv420(plain.image);
        ASSERT_TRUE(expected);
        const int w = both.frame->width, h = both.frame->height;
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        for (int plane = 0; plane < 3; ++plane) {
            SCOPED_TRACE(plane);
            EXPECT_LT(planeDifference(both.frame->data[plane], both.frame->linesize[plane], expected->data[plane],
                                      expected->linesize[plane], plane ? cw : w, plane ? ch : h),
                      3.0);
        }
    }
}

TEST(JpegDecode, TheDecodeWithItsFrameRefusesWhatIsNoWholePicture)
{
    const QByteArray good = jpegSampled(busyPicture(320, 240), 2);
    const qsizetype sof = good.indexOf("\xFF\xC0");
    ASSERT_GT(sof, 0);
    struct Bad {
        const char *name;
        QByteArray bytes;
    } bad[] = {{"empty", QByteArray()},
               {"html", "<html><body>Unauthorized</body></html>"},
               {"cut in half", good.left(good.size() / 2)},
               {"cut before its end", good.left(good.size() - 40)},
               {"header only", good.left(sof + 20)}};
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.name);
        const Picture r = decodeJpegWithFrame(b.bytes.constData(), std::size_t(b.bytes.size()));
        EXPECT_FALSE(r.ok());
        EXPECT_FALSE(r.frame);
        EXPECT_FALSE(r.error.isEmpty());
    }
}
