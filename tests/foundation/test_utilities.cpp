// The shared file and text helpers and the one integer parser.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "common/ParseInt.h"
#include "core/MiscUtils.h"

using namespace MiscUtils;

namespace {

// The result always has 32 digits with leading zeros, and negative values show their
// two's-complement bits. For example, -1 is all ones, 0x80000000 sets only the top bit, and 0x378
// ends in 1101111000.
TEST(Utilities, IntToBinStr)
{
    const struct {
        qint32 value;
        const char *bits;
    } cases[] = {
        {5, "00000000000000000000000000000101"},
        {-1, "11111111111111111111111111111111"},
        {0, "00000000000000000000000000000000"},
        {qint32(0x80000000u), "10000000000000000000000000000000"},
        {0x378, "00000000000000000000001101111000"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(IntToBinStr(c.value), QString::fromLatin1(c.bits)) << c.value;
}

// '+' becomes a blank and %XX becomes a character; "%2b" yields '+' without turning into a blank,
// and "%2541" is decoded only once, to "%41". A NUL, "%zz" and a trailing '%' vanish, and a single
// digit ("%4") gives character 4. Both the UTF-8 pair C3 A9 and the single byte E9 give é.
TEST(Utilities, DecodeUrlText)
{
    const struct {
        const char *in;
        QString out;
    } cases[] = {
        {"a+b%41%2b", QStringLiteral("a bA+")},
        {"%00x", QStringLiteral("x")},
        {"%zzx", QStringLiteral("x")},
        {"abc%", QStringLiteral("abc")},
        {"abc%4", QStringLiteral("abc") + QChar(4)},
        {"%2541", QStringLiteral("%41")},
        {"caf%C3%A9", QStringLiteral("caf\u00e9")}, // UTF-8 from a browser
        {"caf%E9", QStringLiteral("caf\u00e9")},    // an 8-bit client
        {"", QString()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(DecodeUrlText(QString::fromLatin1(c.in)), c.out) << c.in;
}

// Accepted forms are decimal with an optional sign and leading blanks, and hex after "0x", "0X",
// "x" or "$". Empty or blank text, trailing text, a bare prefix or an inner blank give no value.
// Decimal must fit in 32 signed bits, while hex may use all 32 bits: 0xFFFFFFFF is -1, but
// 0x100000000 is refused.
TEST(Utilities, ParseIntForms)
{
    const struct {
        const char *in;
        std::optional<int> out;
    } cases[] = {
        {"888", 888}, {"0x378", 0x378}, {"0X278", 632}, {"x3bc", 956}, {"$3BC", 956},
        {"  42", 42}, {"-5", -5}, {"+7", 7}, {"", std::nullopt}, {"  ", std::nullopt},
        {"12a", std::nullopt}, {"0x", std::nullopt}, {"$", std::nullopt}, {"4 2", std::nullopt},
        {"2147483647", 2147483647}, {"2147483648", std::nullopt}, {"-2147483648", -2147483647 - 1},
        {"0xFFFFFFFF", -1}, {"0x100000000", std::nullopt},
        // A minus sign never wraps a number outside 32 bits into range.
        {"-0xFFFFFFFF", std::nullopt}, {"-xfffffffB", std::nullopt}, {"-0x80000001", std::nullopt},
        {"-$80000001", std::nullopt}, {"-0x80000000", -2147483647 - 1}, {"-0x10", -16}, {"-2147483649", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qm::parseInt(QString::fromLatin1(c.in)), c.out) << c.in;
    // Ports: 1..65535 only, so 99999 never wraps to another port.
    EXPECT_EQ(qm::parsePort("99999"), std::nullopt);
    EXPECT_EQ(qm::parsePort("0"), std::nullopt);
    EXPECT_EQ(qm::parsePort("65535"), 65535);
    EXPECT_EQ(qm::parsePort("8080"), 8080);
    // Text that parseInt refuses gives no port either.
    EXPECT_EQ(qm::parsePort("-0xFFFFFFFF"), std::nullopt);
}

// The copy must match its source byte for byte, refuse an existing target, and leave no file
// behind when it fails.
TEST(Utilities, CopyFileNoOverwrite)
{
    QTemporaryDir dir;
    const QString src = dir.filePath("a.jpg"), dst = dir.filePath("b.jpg");
    {
        QFile f(src);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(100000, 'x'));
    }
    ASSERT_TRUE(CopyFileNoOverwrite(src, dst));
    QFile out(dst);
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    EXPECT_EQ(out.readAll(), QByteArray(100000, 'x'));
    out.close();

    // An existing target is left unchanged.
    {
        QFile f(dst);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("keep");
    }
    EXPECT_FALSE(CopyFileNoOverwrite(src, dst));
    // The same QFile is reopened after close() to read the target again.
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    EXPECT_EQ(out.readAll(), QByteArray("keep"));

    // A failed copy (missing source, missing folder) leaves nothing behind.
    EXPECT_FALSE(CopyFileNoOverwrite(dir.filePath("missing"), dir.filePath("c.jpg")));
    EXPECT_FALSE(CopyFileNoOverwrite(src, dir.filePath("no/such/d.jpg")));
    // Only a.jpg and b.jpg remain. QDir::Hidden is included, so a leftover dot-named temporary
    // file would also be counted.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

TEST(Utilities, GetFileSizeOf)
{
    QTemporaryDir dir;
    QFile f(dir.filePath("empty"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // An empty file measures 0 rather than failing.
    EXPECT_EQ(GetFileSizeOf(f.fileName()), 0);
    // 64-bit: a sparse file beyond 4 GiB.
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // 5 << 30 is 5368709120 bytes, more than 32 bits can hold; resize extends the file without
    // writing the bytes.
    ASSERT_TRUE(f.resize(qint64(5) << 30));
    f.close();
    EXPECT_EQ(GetFileSizeOf(f.fileName()), qint64(5) << 30);
    // A missing file throws std::runtime_error instead of returning a size.
    EXPECT_THROW(GetFileSizeOf(dir.filePath("missing")), std::runtime_error);
}

} // namespace
