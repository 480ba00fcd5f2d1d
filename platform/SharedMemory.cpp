#include "SharedMemory.h"
#include "Namespace.h"

#include <cerrno>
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

SharedMemoryHandle MapSharedMemory(const QString &name, std::size_t size, void **view, bool *created)
{
    if (view)
        *view = nullptr;
    if (created)
        *created = false;
    if (!view || size == 0)
        return 0;
    const QByteArray shmName = sharedMemoryName(name);
    bool made = true;
    int fd = -1;
    // A block whose name an ending owner removes between our open and our lock is not
    // the one that others will find: open again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        made = true;
        fd = shm_open(shmName.constData(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0 && errno == EEXIST) {
            made = false;
            fd = shm_open(shmName.constData(), O_RDWR, 0600);
        }
        if (fd < 0)
            return 0;
        if (fd < 3) { // keep the handle distinct from 0, the failure value
            const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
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
    if (fd < 0)
        return 0;

    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_uid != getuid()) {
        close(fd);
        return 0;
    }
    if (made || st.st_size == 0) {
        // A block that its creator has not sized yet is sized here too: both size it
        // the same, and a fresh region reads as zeros.
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
            close(fd);
            if (made)
                shm_unlink(shmName.constData());
            return 0;
        }
    } else if (static_cast<std::size_t>(st.st_size) < size) {
        close(fd);
        return 0;
    }
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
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
