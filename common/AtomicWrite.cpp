/*
 * Replaces a file only by a complete, synced copy. replaceFile resolves a symbolic link to the
 * file it names and creates a hidden temporary file beside it. A caller's fill callback writes to
 * that file's descriptor; replaceFile then fsyncs and closes it, renames it over the target and
 * fsyncs the folder. writeFileAtomically and copyFileReplacing are the two fills, one from a byte
 * array and one from a source descriptor, and both write through writeAll. Each failure returns
 * false and puts strerror text into the optional error string.
 */
#include "AtomicWrite.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace {

QString reasonOf(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// fsync, where a descriptor that cannot be synced (EINVAL: no such support) counts as done.
bool syncDescriptor(int fd)
{
    // Interrupted calls are retried. EINVAL and EROFS count as success; any other error returns
    // false and leaves errno for the caller to report.
    while (::fsync(fd) != 0) {
        if (errno == EINTR)
            continue;
        return errno == EINVAL || errno == EROFS;
    }
    return true;
}

// The file that a write to path replaces: the target of a symbolic link, else path.
QString targetOf(const QString &path)
{
    const QFileInfo info(path);
    if (info.isSymLink()) {
        const QString target = info.symLinkTarget();
        // A link whose target comes back empty falls back to the link's own absolute path.
        if (!target.isEmpty())
            return target;
    }
    return info.absoluteFilePath();
}

} // namespace

bool writeAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        // Each call asks for at most 2^30 bytes, so a 3 GiB buffer takes at least three calls.
        // After a short write the loop moves on by what was written.
        const ssize_t n = ::write(fd, data, size_t(std::min<qint64>(size, qint64(1) << 30)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A write that takes nothing would loop forever, so it ends the loop as a full disk, with
        // errno set for the caller's message.
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

bool syncFolder(const QString &folder, QString *error)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = reasonOf(errno);
        return false;
    }
    const bool ok = syncDescriptor(fd);
    // errno is saved before close, which may change it.
    const int err = errno;
    ::close(fd);
    if (!ok && error)
        *error = reasonOf(err);
    return ok;
}

bool replaceFile(const QString &path, const std::function<bool(int fd, QString *error)> &fill, bool ownerOnly,
                 QString *error)
{
    auto failed = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    const QString target = targetOf(path);
    const QString folder = QFileInfo(target).absolutePath();
    const QByteArray targetName = QFile::encodeName(target);

    // The old file's permissions go to the new one, unless it is to be private.
    struct stat old {};
    // A failing stat counts as no old file, so the new file keeps the mode it was created with.
    const bool existed = ::stat(targetName.constData(), &old) == 0;
    // A folder at the target fails before any temporary file is made.
    if (existed && S_ISDIR(old.st_mode))
        return failed(reasonOf(EISDIR));

    // A hidden name of our own in the same folder, so the rename stays on one file system.
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray temp;
    int fd = -1;
    // Up to 100 random eight-character names from 62 letters are tried. O_EXCL makes an existing
    // name fail with EEXIST, and only that error leads to another try.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        QByteArray suffix(8, 'x');
        for (char &c : suffix)
            c = letters[QRandomGenerator::global()->bounded(int(sizeof letters - 1))];
        temp = QFile::encodeName(folder) + '/' + PARTIAL_PREFIX + suffix;
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ownerOnly ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST)
            return failed(reasonOf(errno));
    }
    if (fd < 0)
        return failed(QStringLiteral("no free temporary name in ") + folder);

    QString why;
    bool ok = true;
    // The old file's mode bits, setuid, setgid and sticky included, are set before any content is
    // written. ownerOnly skips this step and keeps the 0600 creation mode.
    if (!ownerOnly && existed && ::fchmod(fd, old.st_mode & 07777) != 0) {
        ok = false;
        why = reasonOf(errno);
    }
    // fill's reason lands in why. A fill that fails without giving one is reported as "write
    // failed" below.
    if (ok && !fill(fd, &why))
        ok = false;
    // The content is synced before the rename, so the name never points at unsynced data.
    if (ok && !syncDescriptor(fd)) {
        ok = false;
        why = reasonOf(errno);
    }
    // A close can report what a delayed write met (a network file system).
    if (::close(fd) != 0 && ok) {
        ok = false;
        why = reasonOf(errno);
    }
    // rename replaces the target in one step. The temporary file lies in the target's own folder,
    // so both names are on one file system.
    if (ok && ::rename(temp.constData(), targetName.constData()) != 0) {
        ok = false;
        why = reasonOf(errno);
    }
    // Every failure before the rename ends here: the temporary file is removed and the target has
    // not been touched.
    if (!ok) {
        ::unlink(temp.constData());
        return failed(why.isEmpty() ? QStringLiteral("write failed") : why);
    }
    // The new name is durable only with its folder.
    if (!syncFolder(folder, &why))
        return failed(QStringLiteral("written, but its folder could not be synced: ") + why);
    return true;
}

bool writeFileAtomically(const QString &path, const QByteArray &bytes, QString *error, bool ownerOnly)
{
    // fill runs inside replaceFile before it returns, so bytes is captured by reference.
    return replaceFile(
        path,
        [&bytes](int fd, QString *why) {
            if (writeAll(fd, bytes.constData(), bytes.size()))
                return true;
            *why = reasonOf(errno);
            return false;
        },
        ownerOnly, error);
}

bool copyFileReplacing(const QString &from, const QString &to, QString *error, bool ownerOnly)
{
    // The source is opened before anything is created, so a missing source leaves the target
    // untouched. The descriptor is closed after replaceFile, whatever its outcome.
    const int in = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        if (error)
            *error = reasonOf(errno);
        return false;
    }
    const bool ok = replaceFile(
        to,
        [in](int fd, QString *why) {
            // The buffer is 64 KiB on the stack. A read of 0 marks the end of the source and ends
            // fill with success.
            char buffer[1 << 16];
            for (;;) {
                const ssize_t n = ::read(in, buffer, sizeof buffer);
                if (n == 0)
                    return true;
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    *why = reasonOf(errno);
                    return false;
                }
                if (!writeAll(fd, buffer, n)) {
                    *why = reasonOf(errno);
                    return false;
                }
            }
        },
        ownerOnly, error);
    ::close(in);
    return ok;
}

} // namespace qm
