// Files dropped into the outgoing queues: copies that never overwrite, also on a FAT file
// system (no hard links), and the listing that every queue walker takes files from.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/vfs.h>

#include "core/MiscUtils.h"
#include "support/TestSupport.h"

namespace {

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A FAT file system in an image file, mounted through FUSE for the test's life.
class FatMount {
public:
    FatMount()
    {
        const QString mkfs = QStandardPaths::findExecutable("mkfs.vfat", {"/usr/sbin", "/sbin", "/usr/bin"});
        const QString fusefat = QStandardPaths::findExecutable("fusefat");
        if (mkfs.isEmpty() || fusefat.isEmpty()) {
            reason = "mkfs.vfat or fusefat is not installed (scripts/install-deps.sh)";
            return;
        }
        if (!QFile::exists("/dev/fuse")) {
            reason = "no /dev/fuse";
            return;
        }
        image = tmp.filePath("fat.img");
        dir = tmp.filePath("mnt");
        QDir().mkpath(dir);
        QFile img(image);
        if (!img.open(QIODevice::WriteOnly) || !img.resize(16 * 1024 * 1024)) {
            reason = "cannot make the image";
            return;
        }
        img.close();
        if (QProcess::execute(mkfs, {"-n", "QMTEST", image}) != 0) {
            reason = "mkfs.vfat failed";
            return;
        }
        if (QProcess::execute(fusefat, {"-o", "rw+", image, dir}) != 0) {
            reason = "fusefat could not mount (no FUSE rights here?)";
            return;
        }
        mounted = testsupport::waitFor([this] {
            struct statfs st {};
            return statfs(QFile::encodeName(dir).constData(), &st) == 0 && st.f_type == 0x65735546; // FUSE
        }, 10000);
        if (!mounted)
            reason = "the FUSE mount did not appear";
    }
    ~FatMount()
    {
        if (mounted)
            QProcess::execute("fusermount", {"-u", dir});
    }
    QTemporaryDir tmp;
    QString image, dir, reason;
    bool mounted = false;
};

TEST(QueueFiles, CopyOntoAFileSystemWithoutHardLinks)
{
    FatMount fat;
    if (!fat.mounted)
        GTEST_SKIP() << fat.reason.toStdString();
    // The file system really has no hard links.
    writeFile(fat.dir + "/probe", "p");
    ASSERT_NE(::link(QFile::encodeName(fat.dir + "/probe").constData(), QFile::encodeName(fat.dir + "/probe2").constData()), 0);
    QFile::remove(fat.dir + "/probe");

    QTemporaryDir src;
    const QByteArray picture(300000, 'j');
    writeFile(src.filePath("snap.jpg"), picture);
    QDir().mkpath(fat.dir + "/ftp");
    const QString target = fat.dir + "/ftp/CAM3_SNAP_080609140509.jpg";
    ASSERT_TRUE(MiscUtils::CopyFileNoOverwrite(src.filePath("snap.jpg"), target));
    EXPECT_EQ(readFile(target), picture);

    // An existing name is never replaced, and nothing is left behind.
    writeFile(src.filePath("other.jpg"), "other");
    EXPECT_FALSE(MiscUtils::CopyFileNoOverwrite(src.filePath("other.jpg"), target));
    EXPECT_EQ(readFile(target), picture);
    EXPECT_EQ(QDir(fat.dir + "/ftp").entryList(QDir::Files | QDir::Hidden), QStringList({"CAM3_SNAP_080609140509.jpg"}));
    EXPECT_EQ(MiscUtils::QueueFiles(fat.dir + "/ftp", {"*.jpg", "*.avi"}), QStringList({"CAM3_SNAP_080609140509.jpg"}));
}

TEST(QueueFiles, WalkersSkipWhatACrashLeaves)
{
    QTemporaryDir q;
    writeFile(q.filePath("V3_080622_140509.avi"), "clip");
    writeFile(q.filePath("CAM3_SNAP_080609140509.JPG"), "picture");
    writeFile(q.filePath(QString::fromLatin1(MiscUtils::PARTIAL_PREFIX) + "a1B2c3"), "half a cop"); // a crash mid-copy
    writeFile(q.filePath(".hidden.jpg"), "x");
    writeFile(q.filePath("claimed.jpg"), ""); // a name claimed, not yet filled
    writeFile(q.filePath("notes.txt"), "t");
    QDir(q.path()).mkdir("sub.jpg");

    EXPECT_EQ(MiscUtils::QueueFiles(q.path(), {"*.jpg", "*.avi"}),
              QStringList({"CAM3_SNAP_080609140509.JPG", "V3_080622_140509.avi"}));
    EXPECT_EQ(MiscUtils::QueueFiles(q.path()), QStringList({"CAM3_SNAP_080609140509.JPG", "V3_080622_140509.avi", "notes.txt"}));
    EXPECT_TRUE(MiscUtils::IsPartialName(QString::fromLatin1(MiscUtils::PARTIAL_PREFIX) + "zzzzzz"));
    EXPECT_FALSE(MiscUtils::IsPartialName("V3_080622_140509.avi"));

    // A copy's own temporary name is one of those names.
    writeFile(q.filePath("src.bin"), QByteArray(70000, 's'));
    QDir().mkpath(q.filePath("out"));
    ASSERT_TRUE(MiscUtils::CopyFileNoOverwrite(q.filePath("src.bin"), q.filePath("out/x.jpg")));
    EXPECT_EQ(QDir(q.filePath("out")).entryList(QDir::Files | QDir::Hidden), QStringList({"x.jpg"}));
}

} // namespace
