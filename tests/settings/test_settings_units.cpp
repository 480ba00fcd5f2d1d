// The settings file's cipher, the entry-field checks, the autostart entry and the volumes,
// without a main form.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "ReferenceCipher.h"
#include "core/Autostart.h"
#include "core/EntryChecks.h"
#include "core/SettingsFile.h"
#include "core/Volumes.h"
#include "platform/Registry.h"

namespace {

// Pins the cipher twice: once to a fixed one-block answer and once to an independent reference
// implementation, so any change in padding, key handling or hex output shows up as a mismatch.
TEST(SettingsCipher, KnownAnswerAndRoundTrip)
{
    // One block: "A=B" CR LF and three NUL bytes under the key "Vorpelni".
    const auto hex = SettingsFile::encipher("A=B\r\n", "Vorpelnix");
    ASSERT_TRUE(hex);
    // A single 8-byte DES block always comes out as exactly 16 upper-case hex digits.
    EXPECT_EQ(*hex, QByteArray("66DAA2571B02931D"));

    const QByteArray text = "E_pop=mail.example.com\r\nE_pass1=p=q\r\nCB_jpg=True\r\n";
    const auto many = SettingsFile::encipher(text, "Vorpelnix");
    ASSERT_TRUE(many);
    EXPECT_EQ(*many, reference::encipher(text));
    // Output is whole blocks only, so its length is a multiple of 16 hex digits whatever the text
    // length; here the 50-byte text is padded to 56 bytes, giving 112 digits.
    EXPECT_EQ(many->size() % 16, 0);
    // The hex is written as one unbroken run, with no line breaks inserted between blocks.
    EXPECT_FALSE(many->contains('\n'));
    const auto back = SettingsFile::decipher(*many, "Vorpelnix");
    ASSERT_TRUE(back);
    // The round trip gives back the exact text, so the NUL padding added when enciphering is
    // stripped again when deciphering.
    EXPECT_EQ(*back, text);
}

TEST(SettingsCipher, KeyTextToDesKey)
{
    // desKeyBytes keeps only the first 8 bytes of the key text.
    EXPECT_EQ(SettingsFile::desKeyBytes("Vorpelnix"), QByteArray("Vorpelni"));
    // A key shorter than 8 bytes is padded with NUL bytes, so "abc" becomes "abc" followed by five
    // zero bytes.
    EXPECT_EQ(SettingsFile::desKeyBytes("abc"), QByteArray("abc\0\0\0\0\0", 8));
    // Only the first 8 bytes count.
    EXPECT_EQ(*SettingsFile::encipher("A=B\r\n", "VorpelniANYTHING"), QByteArray("66DAA2571B02931D"));
    // A short key is padded with NUL bytes.
    EXPECT_EQ(*SettingsFile::encipher("A=B\r\n", "abc"), reference::encipher("A=B\r\n", "abc"));
}

TEST(SettingsCipher, Refusals)
{
    // The same error string is reused by the calls below; each refusal overwrites it.
    QString error;
    // Text ending in a NUL byte is refused; the padding itself is made of NUL bytes.
    EXPECT_FALSE(SettingsFile::encipher(QByteArray("A=B\0", 4), "Vorpelnix", &error));
    EXPECT_EQ(error, "Error: the last char is NULL char.");
    // A weak DES key (all bytes 0x01, parity set) is refused both ways.
    const QByteArray weak(8, '\x01');
    // A weak key is checked before any block is processed, whether enciphering or deciphering.
    EXPECT_FALSE(SettingsFile::encipher("A=B\r\n", weak, &error));
    EXPECT_FALSE(SettingsFile::decipher("66DAA2571B02931D", weak, &error));
    // Empty text is not a refusal: it yields an engaged optional holding an empty array, which is
    // distinct from nullopt.
    EXPECT_TRUE(SettingsFile::encipher("", "Vorpelnix").has_value());
    EXPECT_EQ(*SettingsFile::encipher("", "Vorpelnix"), QByteArray());
}

TEST(SettingsCipher, ReadingRules)
{
    const struct {
        const char *name;
        QByteArray hex;
        // std::nullopt marks input that decipher must refuse, and every refusal here must carry
        // the same message. The accepted cases show what is tolerated: lower-case digits, one odd
        // trailing digit, a lone line feed, and an incomplete final block, which is dropped.
        std::optional<QByteArray> plain;
    } cases[] = {
        {"upper case", "66DAA2571B02931D", QByteArray("A=B\r\n")},
        {"lower case", "66daa2571b02931d", QByteArray("A=B\r\n")},
        {"odd final character", "66DAA2571B02931D7", QByteArray("A=B\r\n")},
        {"lone line feed at the end", "66DAA2571B02931D\n", QByteArray("A=B\r\n")},
        {"incomplete last block", "66DAA2571B02931D0102", QByteArray("A=B\r\n")},
        {"line-break tail", "66DAA2571B02931D\r\n", std::nullopt},
        {"not hexadecimal", "66DAA2571B02931G", std::nullopt},
        {"blank inside", "66DAA257 1B02931D", std::nullopt},
        {"empty", "", QByteArray()},
    };
    for (const auto &c : cases) {
        QString error;
        const auto plain = SettingsFile::decipher(c.hex, "Vorpelnix", &error);
        EXPECT_EQ(plain, c.plain) << c.name;
        if (!c.plain) {
            EXPECT_EQ(error, "Error: not a Hex String") << c.name;
        }
    }
}

TEST(SettingsCipher, SettingsTextAndKeyFromTheRegistry)
{
    // Settings text must be empty or end in CR LF, and must contain no NUL byte.
    EXPECT_TRUE(SettingsFile::isSettingsText(""));
    EXPECT_TRUE(SettingsFile::isSettingsText("A=B\r\n"));
    EXPECT_FALSE(SettingsFile::isSettingsText("A=B"));
    EXPECT_FALSE(SettingsFile::isSettingsText(QByteArray("A\0B\r\n", 5)));

    QTemporaryDir tmp;
    // Points the registry at a file in the temporary folder, so the test neither reads nor changes
    // the user's real one.
    qputenv("QUILLMOOR_REGISTRY", (tmp.path() + "/registry.ini").toLocal8Bit());
    // When nothing is stored, cipherKey falls back to the built-in key.
    EXPECT_EQ(SettingsFile::cipherKey(), QByteArray("Vorpelnix"));
    // A value stored under KEY_SETTING takes precedence over the built-in key.
    platform::Registry::setValue(SettingsFile::KEY_SETTING, "Other key");
    EXPECT_EQ(SettingsFile::cipherKey(), QByteArray("Other key"));
    // The file holding the key is the owner's alone.
    EXPECT_EQ(QFile::permissions(tmp.path() + "/registry.ini") & (QFile::ReadGroup | QFile::ReadOther), 0);
    // Unset so that later tests see the default registry again.
    qunsetenv("QUILLMOOR_REGISTRY");
}

// keepAside renames the file out of the way and never overwrites an earlier copy.
TEST(SettingsCipher, KeepAsideNeverReplaces)
{
    QTemporaryDir tmp;
    const QString path = tmp.path() + "/system.dat";
    auto write = [](const QString &p, const QByteArray &b) {
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(b);
    };
    auto read = [](const QString &p) {
        QFile f(p);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    };
    write(path, "first");
    EXPECT_EQ(SettingsFile::keepAside(path), path + ".bad");
    write(path, "second");
    // ".bad" is already taken, so a numeric suffix is added and the first copy survives untouched.
    EXPECT_EQ(SettingsFile::keepAside(path), path + ".bad.1");
    // The original is moved, not copied, so it no longer exists at its old path.
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(read(path + ".bad"), "first");
    EXPECT_EQ(read(path + ".bad.1"), "second");
    // When there is no file to move, keepAside returns an empty path.
    EXPECT_TRUE(SettingsFile::keepAside(path).isEmpty()); // nothing to move
}

// completeRows salvages the leading complete key=value rows of a cut-off plaintext. It returns
// nullopt when the text is already whole, has no complete row, or contains a line that does not
// look like a row.
TEST(SettingsCipher, CompleteRowsOfACutFile)
{
    const struct {
        const char *name;
        QByteArray plain;
        const char *rows; // nullptr: nothing to keep
    } cases[] = {
        {"cut mid-row", "A=1\r\nE_pop=mail\r\nE_sm", "A=1\r\nE_pop=mail\r\n"},
        {"cut mid-line-break", "A=1\r\nB=2\r", nullptr}, // ends in a line break: whole as far as rows go
        {"marker keys and the empty row", "=\r\nP_MapCam3.left=5\r\nx", "=\r\nP_MapCam3.left=5\r\n"},
        {"whole text", "A=1\r\n", nullptr},
        {"no complete row", "A=1", nullptr},
        {"a line that is no row", "A=1\r\nrandom\r\nB", nullptr},
        {"a key of other characters", "A=1\r\n\xe9\x01k=2\r\nB", nullptr},
        {"control bytes", QByteArray("A=1\r\nB=\0\x07\r\nC", 12), nullptr},
    };
    for (const auto &c : cases) {
        const auto rows = SettingsFile::completeRows(c.plain);
        if (c.rows) {
            ASSERT_TRUE(rows.has_value()) << c.name;
            EXPECT_EQ(*rows, QByteArray(c.rows)) << c.name;
        } else {
            EXPECT_FALSE(rows.has_value()) << c.name;
        }
    }
    // Bytes of the wrong key are never taken for rows.
    const QByteArray whole = "CB_remote_tcp=True\r\nE_remote_tcp_port=45125\r\nE_auth_code=secret\r\n";
    // With "Vorpelni" the key equals the first 8 bytes of the default key, so the text deciphers
    // intact and is refused as a whole text rather than as noise.
    for (const char *key : {"Another!", "12345678", "Vorpelni"}) {
        const auto plain = SettingsFile::decipher(reference::encipher(whole, key), "Vorpelnix");
        ASSERT_TRUE(plain.has_value());
        EXPECT_FALSE(SettingsFile::completeRows(*plain).has_value()) << key;
    }
}

// check takes a field name and the text typed into it. It returns the text to keep, whether it
// changed, whether to beep, and whether focus goes back to the field.
TEST(EntryChecks, FieldsAndInputs)
{
    struct Case {
        const char *field;
        const char *input;
        const char *result;
        bool beep;
        bool focusBack;
    };
    // A bad entry is replaced by the field's own default value, e.g. "abc" in E_web_port becomes
    // "80". E_web_fps and E_ftp_interval instead clamp out-of-range numbers silently.
    const Case cases[] = {
        // any whole number; anything else gets the field's value, a beep and the focus
        {"E_web_port", "abc", "80", true, true},
        {"E_web_port", "8080", "8080", false, false},
        {"E_web_port", "", "80", true, true},
        {"E_web_port", "  81", "  81", false, false},     // leading blanks pass
        {"E_web_port", "81 ", "80", true, true},          // trailing blanks do not
        {"E_web_port", "$1F", "$1F", false, false},       // hexadecimal passes as typed
        {"E_web_port", "0x1F", "0x1F", false, false},
        {"E_web_port", "-5", "-5", false, false},         // no port range here
        {"E_web_port", "99999999999", "80", true, true},  // beyond 32 bits
        {"E_motion_rec_length", "x!", "15", true, true},
        {"E_email_size", "big", "1000", true, true},
        {"E_ftp_size", "big", "5000", true, true},
        {"E_net_port", "p", "8080", true, true},
        {"E_ftp_port", "p", "21", true, true},
        {"E_remote_tcp_port", "p", "9999", true, true},
        {"E_split_size", "2.5", "2", true, true},
        {"E_pop_port", "p", "110", true, true},
        {"E_smtp_port", "p", "25", true, true},
        // at least 5
        {"E_mail_chkinterval", "3", "60", true, true},
        {"E_mail_chkinterval", "5", "5", false, false},
        {"E_mail_chkinterval", "abc", "60", true, true},
        // at least 10: a small number is raised silently, a letter keeps the focus
        {"E_ftp_interval", "7", "10", false, false},
        {"E_ftp_interval", "a", "10", false, true},
        {"E_ftp_interval", "10", "10", false, false},
        // 1 to 25
        {"E_web_fps", "40", "25", false, false},
        {"E_web_fps", "0", "1", false, false},
        {"E_web_fps", "-3", "1", false, false},
        {"E_web_fps", "12", "12", false, false},
        {"E_web_fps", "", "5", true, true},
    };
    for (const Case &c : cases) {
        const auto o = EntryChecks::check(c.field, c.input);
        ASSERT_TRUE(o) << c.field;
        EXPECT_EQ(o->text, QString::fromLatin1(c.result)) << c.field << " " << c.input;
        // changed is derived: it is true exactly when the result differs from the input, e.g. "7"
        // raised to "10".
        EXPECT_EQ(o->changed, QString::fromLatin1(c.result) != QString::fromLatin1(c.input)) << c.field << " " << c.input;
        EXPECT_EQ(o->beep, c.beep) << c.field << " " << c.input;
        EXPECT_EQ(o->focusBack, c.focusBack) << c.field << " " << c.input;
    }
    // One entry for each of the 13 fields listed in the cases above.
    EXPECT_EQ(EntryChecks::fields().size(), 13);
    // An unknown field yields nullopt, so the caller leaves that entry alone.
    EXPECT_FALSE(EntryChecks::check("E_pop", "abc"));
    EXPECT_TRUE(EntryChecks::check("e_WEB_port", "abc")); // names without regard to case
}

TEST(Autostart, EntryIsWrittenAndRemoved)
{
    QTemporaryDir tmp;
    qputenv("XDG_CONFIG_HOME", tmp.path().toLocal8Bit());
    // Redirecting XDG_CONFIG_HOME places the autostart entry under the temporary folder.
    EXPECT_EQ(Autostart::entryPath(), tmp.path() + "/autostart/quillmoor.desktop");
    // The path contains a space, so the Exec line must quote it.
    ASSERT_TRUE(Autostart::enable("/opt/Quill moor/quillmoor"));
    QFile f(Autostart::entryPath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray entry = f.readAll();
    EXPECT_TRUE(entry.startsWith("[Desktop Entry]\n"));
    EXPECT_TRUE(entry.contains("\nExec=\"/opt/Quill moor/quillmoor\"\n"));
    EXPECT_TRUE(Autostart::disable());
    EXPECT_FALSE(QFile::exists(Autostart::entryPath()));
    // Removing an entry that is already gone still counts as success.
    EXPECT_TRUE(Autostart::disable());
    qunsetenv("XDG_CONFIG_HOME");

    // Characters that the Exec line would otherwise read as its own.
    EXPECT_EQ(Autostart::execArgument("/a/b$c\"d`e"), "\"/a/b\\\\$c\\\\\"d\\\\`e\"");
    // % is doubled so it is not read as a field code, and a backslash becomes four.
    EXPECT_EQ(Autostart::execArgument("/a%b\\c"), "\"/a%%b\\\\\\\\c\"");
    // A line break cannot be expressed in an Exec line, so an empty result signals refusal.
    EXPECT_TRUE(Autostart::execArgument("/a\nb").isEmpty());
}

TEST(Volumes, RootIsTheSystemVolume)
{
    // Reads the real machine's mounts, so only properties that hold on any host are checked.
    const auto volumes = Volumes::mountedVolumes();
    ASSERT_FALSE(volumes.isEmpty());
    EXPECT_EQ(std::count_if(volumes.begin(), volumes.end(), [](const Volumes::Volume &v) { return v.system; }), 1);
    for (const auto &v : volumes) {
        EXPECT_TRUE(v.root.endsWith('/'));
        // Pseudo filesystems under /proc, /sys and /dev are left out of the list.
        EXPECT_FALSE(v.root.startsWith("/proc") || v.root.startsWith("/sys") || v.root.startsWith("/dev"));
        EXPECT_GT(v.totalBytes, 0);
    }
    EXPECT_TRUE(Volumes::isSystemVolume("/"));
    // A path that does not exist resolves to the nearest existing mount, here the root's.
    EXPECT_EQ(Volumes::volumeRoot("/no/such/folder/below/root"), Volumes::volumeRoot("/"));
    EXPECT_GE(Volumes::freeBytes(QDir::tempPath()), 0);
    // megabytes rounds down and maps negatives to 0: 1048575 bytes is just under 1 MiB, giving 0,
    // and 3 MiB plus 5 bytes gives 3.
    EXPECT_EQ(Volumes::megabytes(-1), 0);
    EXPECT_EQ(Volumes::megabytes(1048575), 0);
    EXPECT_EQ(Volumes::megabytes(3 * 1048576 + 5), 3);
}

} // namespace
