#include "SharedMemory.h"
#include "Namespace.h"

#include <QList>
#include <QRandomGenerator>

#include <cerrno>
#include <dirent.h>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Where the system keeps the named blocks.
QByteArray blockPath(const QByteArray &shmName) { return "/dev/shm" + shmName; }

bool sameBlock(int fd, const QByteArray &shmName)
{
    struct stat byName {}, byHandle {};
    return stat(blockPath(shmName).constData(), &byName) == 0 && fstat(fd, &byHandle) == 0
        && byName.st_dev == byHandle.st_dev && byName.st_ino == byHandle.st_ino;
}

} // namespace

QByteArray sharedMemoryName(const QString &name)
{
    return "/" + ipcNamespace().toLocal8Bit() + "." + name.toLocal8Bit();
}

namespace {

enum class Open { CreateOrOpen, CreateOnly, OpenOnly };

// Maps the block of the POSIX name shmName; *err gets errno's value of a failed create or
// open (EEXIST when CreateOnly finds the name taken), or EPERM for a block that another
// user owns.
SharedMemoryHandle mapBlock(const QByteArray &shmName, std::size_t size, void **view, bool *created, Open how,
                            int *err)
{
    *err = 0;
    bool made = true;
    int fd = -1;
    // A block whose name an ending owner removes between our open and our lock is not
    // the one that others will find: open again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        made = how != Open::OpenOnly;
        fd = made ? shm_open(shmName.constData(), O_RDWR | O_CREAT | O_EXCL, 0600) : -1;
        if (how == Open::OpenOnly || (how == Open::CreateOrOpen && fd < 0 && errno == EEXIST)) {
            made = false;
            fd = shm_open(shmName.constData(), O_RDWR, 0600);
        }
        if (fd < 0) {
            *err = errno;
            return 0;
        }
        if (fd < 3) { // keep the handle distinct from 0, the failure value
            const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            *err = errno;
            close(fd);
            if (moved < 0)
                return 0;
            fd = moved;
        }
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        flock(fd, LOCK_SH);
        if (made || sameBlock(fd, shmName))
            break;
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        *err = ENOENT;
        return 0;
    }

    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_uid != getuid()) {
        *err = EPERM;
        close(fd);
        return 0;
    }
    if (made || st.st_size == 0) {
        // A block that its creator has not sized yet is sized here too: both size it
        // the same, and a fresh region reads as zeros.
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
            *err = errno;
            close(fd);
            if (made)
                shm_unlink(shmName.constData());
            return 0;
        }
    } else if (static_cast<std::size_t>(st.st_size) < size) {
        *err = EINVAL;
        close(fd);
        return 0;
    }
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        *err = errno;
        close(fd);
        if (made)
            shm_unlink(shmName.constData());
        return 0;
    }
    // A block made by O_EXCL is new and reads as zeros already.
    *view = p;
    if (created)
        *created = made;
    return fd;
}

} // namespace

SharedMemoryHandle MapSharedMemory(const QString &name, std::size_t size, void **view, bool *created)
{
    if (view)
        *view = nullptr;
    if (created)
        *created = false;
    if (!view || size == 0)
        return 0;
    int err = 0;
    return mapBlock(sharedMemoryName(name), size, view, created, Open::CreateOrOpen, &err);
}

SharedMemoryHandle OpenSharedMemory(const QString &name, std::size_t size, void **view)
{
    if (view)
        *view = nullptr;
    if (!view || size == 0 || name.isEmpty())
        return 0;
    int err = 0;
    return mapBlock(sharedMemoryName(name), size, view, nullptr, Open::OpenOnly, &err);
}

SharedMemoryHandle CreateUniqueSharedMemory(const QString &name, std::size_t size, void **view, QString *uniqueName,
                                            QString *error)
{
    if (view)
        *view = nullptr;
    if (uniqueName)
        uniqueName->clear();
    if (!view || size == 0) {
        if (error)
            *error = QStringLiteral("no block of 0 bytes");
        return 0;
    }
    int err = 0;
    for (int attempt = 0; attempt < UNIQUE_NAME_TRIES; ++attempt) {
        const quint64 r = QRandomGenerator::system()->generate64();
        const QString unique = name + QLatin1Char('.') + QStringLiteral("%1").arg(r, 16, 16, QLatin1Char('0'));
        const SharedMemoryHandle h = mapBlock(sharedMemoryName(unique), size, view, nullptr, Open::CreateOnly, &err);
        if (h != 0) {
            if (uniqueName)
                *uniqueName = unique;
            return h;
        }
        if (err != EEXIST)
            break;
    }
    if (error)
        *error = err == EEXIST ? QStringLiteral("every name tried for %1 was taken already").arg(name)
                               : QStringLiteral("%1: %2").arg(name, QString::fromLocal8Bit(std::strerror(err)));
    return 0;
}

int removeUnusedSharedMemory(const std::function<bool(const QString &)> &matches)
{
    const QByteArray prefix = ipcNamespace().toLocal8Bit() + ".";
    DIR *dir = opendir("/dev/shm");
    if (!dir)
        return 0;
    QList<QByteArray> names;
    while (const dirent *e = readdir(dir)) {
        const QByteArray entry(e->d_name);
        if (entry.startsWith(prefix) && matches(QString::fromLocal8Bit(entry.mid(prefix.size()))))
            names << entry;
    }
    closedir(dir);
    int removed = 0;
    for (const QByteArray &entry : names) {
        const QByteArray shmName = "/" + entry;
        struct stat byName {};
        // Only this user's plain blocks; another account's names are left alone (and could
        // not be removed from the sticky folder anyway).
        if (lstat(blockPath(shmName).constData(), &byName) != 0 || !S_ISREG(byName.st_mode) ||
            byName.st_uid != getuid())
            continue;
        const int fd = open(blockPath(shmName).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st {};
        // A block that some process maps holds its shared lock: it is in use, not stale.
        if (fstat(fd, &st) == 0 && st.st_uid == getuid() && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            sameBlock(fd, shmName) && shm_unlink(shmName.constData()) == 0)
            ++removed;
        close(fd);
    }
    return removed;
}

bool sharedMemoryIsCurrent(const QString &name, SharedMemoryHandle handle)
{
    return handle > 0 && sameBlock(int(handle), sharedMemoryName(name));
}

void clearSharedMemory(void *view, std::size_t size)
{
    if (!view || size == 0)
        return;
    auto *bytes = static_cast<unsigned char *>(view);
    const long page = sysconf(_SC_PAGESIZE);
    const std::size_t whole = page > 0 ? size / std::size_t(page) * std::size_t(page) : 0;
    // The view starts on a page boundary (mmap); MADV_REMOVE frees the pages of a
    // shared-memory block, which then read as zeros in every process that maps it.
    std::size_t done = 0;
    if (whole > 0 && madvise(bytes, whole, MADV_REMOVE) == 0)
        done = whole;
    std::memset(bytes + done, 0, size - done);
}

void releaseSharedMemory(const QString &name, SharedMemoryHandle &handle, void *&view, std::size_t size,
                         ReleaseMode mode)
{
    if (view)
        munmap(view, size);
    view = nullptr;
    if (handle <= 0) {
        handle = 0;
        return;
    }
    const int fd = int(handle);
    handle = 0;
    const QByteArray shmName = sharedMemoryName(name);
    bool unlinkName = false;
    if (mode == ReleaseMode::UnlinkAlways)
        unlinkName = true;
    else if (mode == ReleaseMode::UnlinkIfUnused)
        unlinkName = flock(fd, LOCK_EX | LOCK_NB) == 0; // nobody else holds its shared lock
    if (unlinkName && sameBlock(fd, shmName))
        shm_unlink(shmName.constData());
    close(fd);
}

} // namespace platform
