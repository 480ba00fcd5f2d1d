#pragma once
// A real volume of a set size mounted at a folder, for tests of a full disk or a power cut:
// a tmpfs, or an ext4 file system in an image file on a loop device. Mounting needs root;
// unavailable() says why it cannot be done here (the test then skips with that reason).
// The volume is unmounted when the object goes.
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <unistd.h>

namespace testsupport {

// Runs a program with its arguments to its end; the output when it fails.
inline bool runTool(const QString &program, const QStringList &args, QString *error = nullptr, int ms = 120000)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    const bool ok = p.waitForFinished(ms) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!ok && error)
        *error = program + " " + args.join(' ') + ": " + QString::fromLocal8Bit(p.readAll()).trimmed();
    return ok;
}

class MountedVolume {
public:
    MountedVolume() = default;
    ~MountedVolume() { unmount(); }
    MountedVolume(const MountedVolume &) = delete;
    MountedVolume &operator=(const MountedVolume &) = delete;

    // Why no volume can be mounted here; empty when it can.
    static QString unavailable(bool loop)
    {
        if (geteuid() != 0)
            return QStringLiteral("mounting a volume needs root");
        if (loop && !QFileInfo::exists(QStringLiteral("/dev/loop-control")))
            return QStringLiteral("no loop devices (/dev/loop-control)");
        return QString();
    }

    bool mountTmpfs(const QString &folder, qint64 bytes, QString *error)
    {
        QDir().mkpath(folder);
        if (!runTool("mount", {"-t", "tmpfs", "-o", "size=" + QString::number(bytes), "tmpfs", folder}, error))
            return false;
        folder_ = folder;
        return true;
    }

    // An ext4 file system of `megabytes` made in `image`, mounted at `folder`.
    bool mountExt4Image(const QString &image, const QString &folder, int megabytes, QString *error)
    {
        QDir().mkpath(folder);
        if (!runTool("dd", {"if=/dev/zero", "of=" + image, "bs=1M", "count=" + QString::number(megabytes), "status=none"},
                     error) ||
            !runTool("mkfs.ext4", {"-q", "-F", image}, error))
            return false;
        return mountImage(image, folder, error);
    }

    // An existing image (a copy, say), mounted at `folder`.
    bool mountImage(const QString &image, const QString &folder, QString *error)
    {
        QDir().mkpath(folder);
        if (!runTool("mount", {"-o", "loop", image, folder}, error))
            return false;
        folder_ = folder;
        return true;
    }

    void unmount()
    {
        if (folder_.isEmpty())
            return;
        runTool("umount", {"-l", folder_}); // lazily: a file still open does not keep it
        folder_.clear();
    }

    QString folder() const { return folder_; }

private:
    QString folder_;
};

} // namespace testsupport
