#include "NamedMutex.h"
#include "Namespace.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

namespace {

LockResult fail(LockResult::State state, const QString &reason, QString *error)
{
    if (error)
        *error = reason;
    return {state, reason};
}

QString systemError(int err) { return QString::fromLocal8Bit(strerror(err)); }

// Takes an exclusive lock on an open descriptor and keeps the descriptor open for the
// rest of the process: the lock lives as long as the process.
LockResult lockDescriptor(int fd, const QString &heldText, const QString &what, QString *error)
{
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        close(fd);
        if (err == EWOULDBLOCK)
            return fail(LockResult::HeldByAnother, heldText, error);
        return fail(LockResult::CannotMake, QStringLiteral("cannot lock %1: %2").arg(what, systemError(err)), error);
    }
    if (error)
        error->clear();
    return {LockResult::Acquired, {}};
}

} // namespace

LockResult acquireNamedMutex(const QString &name, QString *error)
{
    QString why;
    const QString dir = runtimeDir(&why);
    if (dir.isEmpty())
        return fail(LockResult::CannotMake, why, error);
    const QString path = dir + "/" + name + ".lock";
    const int fd = open(path.toLocal8Bit().constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return fail(LockResult::CannotMake, QStringLiteral("cannot open %1: %2").arg(path, systemError(errno)), error);
    return lockDescriptor(fd, QStringLiteral("%1 is held by another process").arg(name), path, error);
}

LockResult lockProgramFolder(const QString &folder, QString *error)
{
    const int fd = open(folder.toLocal8Bit().constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(LockResult::CannotMake, QStringLiteral("cannot open %1: %2").arg(folder, systemError(errno)), error);
    return lockDescriptor(fd, QStringLiteral("the program folder %1 is in use by another copy").arg(folder), folder, error);
}

} // namespace platform
