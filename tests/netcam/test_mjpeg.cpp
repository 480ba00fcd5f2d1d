// The MJPEG parser and the JPEG decode over byte fixtures: every way of cutting a stream
// into blocks gives the same pictures, and bad parts are told apart from good ones.
#include <gtest/gtest.h>

#include <QByteArray>
#include <vector>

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
