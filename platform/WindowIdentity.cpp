#include "WindowIdentity.h"
#include "Namespace.h"

#include <QMetaObject>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

bool makeAddress(const QByteArray &path, sockaddr_un &addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.isEmpty() || static_cast<size_t>(path.size()) >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.constData(), static_cast<size_t>(path.size()));
    return true;
}

} // namespace

QString WindowIdentity::socketPath(const QString &title)
{
    const QString dir = runtimeDir();
    if (dir.isEmpty() || title.isEmpty() || title.contains('/'))
        return {};
    return dir + "/win." + title;
}

WindowIdentity::WindowIdentity(QObject *parent) : QObject(parent) {}

WindowIdentity::~WindowIdentity() { release(); }

bool WindowIdentity::claim(const QString &title, QString *error)
{
    release();
    QString dirError;
    const QString dir = runtimeDir(&dirError);
    if (dir.isEmpty()) {
        if (error)
            *error = dirError;
        return false;
    }
    if (title.isEmpty() || title.contains('/')) {
        if (error)
            *error = QStringLiteral("\"%1\" cannot name a window").arg(title);
        return false;
    }
    const QString sp = socketPath(title);
    sockaddr_un addr;
    if (!makeAddress(sp.toLocal8Bit(), addr)) {
        if (error)
            *error = QStringLiteral("the socket path %1 is longer than the %2 bytes a socket address holds")
                         .arg(sp)
                         .arg(sizeof addr.sun_path - 1);
        return false;
    }
    const QByteArray path = sp.toLocal8Bit();
    // The lock beside the socket makes the claim exclusive: only its holder may remove
    // and rebind the socket, so two claimants never both win.
    const QByteArray lockPath = path + ".lock";
    const int lfd = open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lfd < 0) {
        if (error)
            *error = QStringLiteral("cannot open %1: %2").arg(QString::fromLocal8Bit(lockPath), QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    if (flock(lfd, LOCK_EX | LOCK_NB) != 0) {
        close(lfd);
        if (error)
            *error = QStringLiteral("the window \"%1\" exists").arg(title);
        return false;
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        close(lfd);
        if (error)
            *error = QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    unlink(path.constData()); // a socket left by an owner that died
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if (error)
            *error = QStringLiteral("cannot bind %1: %2").arg(sp, QString::fromLocal8Bit(strerror(errno)));
        close(fd);
        close(lfd);
        return false;
    }
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        if (error)
            *error = QStringLiteral("cannot start the reader of %1: %2").arg(sp, QString::fromLocal8Bit(strerror(errno)));
        unlink(path.constData());
        close(fd);
        close(lfd);
        return false;
    }
    fd_ = fd;
    lockFd_ = lfd;
    wakeFd_ = wake;
    title_ = title;
    path_ = path;
    const unsigned generation = ++generation_;
    reader_ = std::thread([this, fd, wake, generation] { readerLoop(fd, wake, generation); });
    return true;
}

void WindowIdentity::release()
{
    if (fd_ < 0)
        return;
    ++generation_;
    const uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
    if (reader_.joinable())
        reader_.join();
    unlink(path_.constData());
    close(fd_);
    close(lockFd_);
    close(wakeFd_);
    fd_ = lockFd_ = wakeFd_ = -1;
    title_.clear();
    path_.clear();
}

void WindowIdentity::readerLoop(int fd, int wakeFd, unsigned generation)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return; // released
        for (;;) {
            unsigned char buf[64];
            const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                break; // EAGAIN: drained
            }
            if (n != 12)
                continue; // not one of ours
            const int msg = qFromLittleEndian<qint32>(buf);
            const int w = qFromLittleEndian<qint32>(buf + 4);
            const int l = qFromLittleEndian<qint32>(buf + 8);
            // Queued on the owner's thread in arrival order; dropped by Qt when the
            // owner is destroyed first.
            QMetaObject::invokeMethod(this, [this, generation, msg, w, l] { deliver(generation, msg, w, l); },
                                      Qt::QueuedConnection);
        }
    }
}

void WindowIdentity::deliver(unsigned generation, int msg, int wParam, int lParam)
{
    if (generation != generation_)
        return; // read for a claim that was released since
    emit messageReceived(msg, wParam, lParam);
    if (msg == WM_SYSCOMMAND && wParam == SC_CLOSE) {
        emit closeRequested();
        if (window_)
            QMetaObject::invokeMethod(window_, "close", Qt::QueuedConnection);
    }
}

bool WindowIdentity::find(const QString &title)
{
    const QString sp = socketPath(title);
    sockaddr_un addr;
    if (sp.isEmpty() || !makeAddress(sp.toLocal8Bit(), addr))
        return false;
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool live = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return live;
}

bool WindowIdentity::post(const QString &title, int32_t msg, int32_t wParam, int32_t lParam)
{
    const QString sp = socketPath(title);
    sockaddr_un addr;
    if (sp.isEmpty() || !makeAddress(sp.toLocal8Bit(), addr))
        return false;
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    unsigned char buf[12];
    qToLittleEndian<qint32>(msg, buf);
    qToLittleEndian<qint32>(wParam, buf + 4);
    qToLittleEndian<qint32>(lParam, buf + 8);
    const ssize_t n = sendto(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_NOSIGNAL,
                             reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    close(fd);
    return n == static_cast<ssize_t>(sizeof buf);
}

} // namespace platform
