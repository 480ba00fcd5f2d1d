#pragma once
// A host that opens many connections to a door and sends nothing on them: sockets bound
// to one loopback address (127.0.0.x; Linux answers every such address on loopback).
#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <memory>
#include <vector>

#include "support/TestSupport.h"

namespace testsupport {

struct IdleCrowd {
    IdleCrowd(int count, quint16 port, const QHostAddress &from)
    {
        for (int i = 0; i < count; ++i) {
            auto s = std::make_unique<QTcpSocket>();
            s->bind(from);
            s->connectToHost(QHostAddress::LocalHost, port);
            sockets.push_back(std::move(s));
        }
        // Every one connected; those the door refuses may be closed again already.
        waitFor([this] {
            for (auto &s : sockets)
                if (s->state() == QAbstractSocket::ConnectingState || s->state() == QAbstractSocket::HostLookupState)
                    return false;
            return true;
        });
    }
    // Connections the door still holds open.
    int open()
    {
        QCoreApplication::processEvents();
        int n = 0;
        for (auto &s : sockets) {
            s->readAll(); // a banner, if any
            n += s->state() == QAbstractSocket::ConnectedState ? 1 : 0;
        }
        return n;
    }
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
};

} // namespace testsupport

namespace testsupport {

// Hosts that keep a share of silent connections open at a door: every connection that
// the door closes is opened again at once, from the same address. Bounded: `perAddress`
// sockets for each of `from`.
struct RestlessCrowd {
    RestlessCrowd(int perAddress, quint16 port, const QList<QHostAddress> &from) : port_(port)
    {
        for (const QHostAddress &a : from)
            for (int i = 0; i < perAddress; ++i) {
                auto s = std::make_unique<QTcpSocket>();
                QTcpSocket *raw = s.get();
                QObject::connect(raw, &QTcpSocket::readyRead, raw, [raw] { raw->readAll(); });
                QObject::connect(raw, &QTcpSocket::disconnected, raw, [this, raw, a] {
                    ++reconnects;
                    QTimer::singleShot(20, raw, [this, raw, a] { open(raw, a); });
                });
                QObject::connect(raw, &QTcpSocket::errorOccurred, raw, [this, raw, a](QAbstractSocket::SocketError) {
                    if (raw->state() == QAbstractSocket::UnconnectedState)
                        QTimer::singleShot(20, raw, [this, raw, a] { open(raw, a); });
                });
                open(raw, a);
                sockets.push_back(std::move(s));
            }
    }
    ~RestlessCrowd()
    {
        for (auto &s : sockets) {
            s->disconnect();
            s->abort();
        }
    }
    int open()
    {
        QCoreApplication::processEvents();
        int n = 0;
        for (auto &s : sockets)
            n += s->state() == QAbstractSocket::ConnectedState ? 1 : 0;
        return n;
    }
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    int reconnects = 0;

private:
    void open(QTcpSocket *s, const QHostAddress &from)
    {
        if (s->state() != QAbstractSocket::UnconnectedState)
            return;
        s->bind(from);
        s->connectToHost(QHostAddress::LocalHost, port_);
    }
    quint16 port_;
};

} // namespace testsupport

#include <QByteArray>
#include <QList>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

// Hosts that keep their share of silent connections open at a door and open a new one
// the moment one is closed or refused, as fast as the door lets them. They run on a
// thread of their own with plain sockets, so they go on at full speed while the test
// waits for its own clients; meant for a door in another process.
struct RushingCrowd {
    // `from`: loopback addresses ("127.0.0.20"), each with `perAddress` connections.
    RushingCrowd(quint16 port, int perAddress, const QList<QByteArray> &from) : port_(port)
    {
        for (const QByteArray &a : from)
            for (int i = 0; i < perAddress; ++i)
                slots_.push_back(Slot{a, -1});
        thread_ = std::thread([this] { run(); });
    }
    ~RushingCrowd()
    {
        stop_ = true;
        thread_.join();
    }
    // Connections opened so far.
    quint64 connects() const { return connects_; }

private:
    struct Slot {
        QByteArray from;
        int fd;
    };
    void open(int epoll, size_t i)
    {
        Slot &s = slots_[i];
        s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, s.from.constData(), &local.sin_addr);
        ::bind(s.fd, reinterpret_cast<sockaddr *>(&local), sizeof local);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(s.fd, reinterpret_cast<sockaddr *>(&to), sizeof to); // completes later, or fails
        epoll_event e{};
        e.events = EPOLLIN | EPOLLRDHUP;
        e.data.u64 = i;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, s.fd, &e);
        ++connects_;
    }
    void run()
    {
        const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
        for (size_t i = 0; i < slots_.size(); ++i)
            open(epoll, i);
        epoll_event events[64];
        while (!stop_) {
            const int n = ::epoll_wait(epoll, events, 64, 20);
            for (int k = 0; k < n; ++k) {
                const size_t i = events[k].data.u64;
                char buffer[512];
                const ssize_t got = ::recv(slots_[i].fd, buffer, sizeof buffer, 0);
                if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
                    continue; // a banner: read and forgotten
                // Closed or refused: a new one at once.
                ::epoll_ctl(epoll, EPOLL_CTL_DEL, slots_[i].fd, nullptr);
                ::close(slots_[i].fd);
                open(epoll, i);
            }
        }
        for (Slot &s : slots_)
            ::close(s.fd);
        ::close(epoll);
    }
    quint16 port_;
    std::vector<Slot> slots_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<quint64> connects_{0};
};

} // namespace testsupport

namespace testsupport {

// A crowd that rotates through many addresses: `workers` connections at once, each from
// the next address of `from` in turn, each sending a byte the moment it is connected and
// then one every `everyMs`, so that the door always has a text of theirs to judge. A
// connection that the door closes or refuses is opened again at once, from the next
// address. It runs on a thread of its own with plain sockets, bounded by the workers.
struct RotatingCrowd {
    RotatingCrowd(quint16 port, int workers, const QList<QByteArray> &from, int everyMs = 400)
        : port_(port), from_(from), everyMs_(everyMs), slots_(size_t(workers))
    {
        thread_ = std::thread([this] { run(); });
    }
    ~RotatingCrowd()
    {
        stop_ = true;
        thread_.join();
    }
    // Connections opened so far.
    quint64 connects() const { return connects_; }

private:
    struct Slot {
        int fd = -1;
        bool connected = false;
    };
    void open(int epoll, size_t i)
    {
        Slot &s = slots_[i];
        const QByteArray &a = from_[qsizetype(next_++ % quint64(from_.size()))];
        s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        s.connected = false;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, a.constData(), &local.sin_addr);
        ::bind(s.fd, reinterpret_cast<sockaddr *>(&local), sizeof local);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(s.fd, reinterpret_cast<sockaddr *>(&to), sizeof to); // completes later, or fails
        epoll_event e{};
        e.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
        e.data.u64 = i;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, s.fd, &e);
        ++connects_;
    }
    void reopen(int epoll, size_t i)
    {
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, slots_[i].fd, nullptr);
        ::close(slots_[i].fd);
        open(epoll, i);
    }
    void run()
    {
        const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
        for (size_t i = 0; i < slots_.size(); ++i)
            open(epoll, i);
        auto last = std::chrono::steady_clock::now();
        epoll_event events[64];
        while (!stop_) {
            const int n = ::epoll_wait(epoll, events, 64, 20);
            for (int k = 0; k < n; ++k) {
                const size_t i = events[k].data.u64;
                Slot &s = slots_[i];
                if (events[k].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
                    reopen(epoll, i);
                    continue;
                }
                if ((events[k].events & EPOLLOUT) && !s.connected) {
                    // Connected: a byte at once, then wait for what comes back.
                    s.connected = true;
                    epoll_event e{};
                    e.events = EPOLLIN | EPOLLRDHUP;
                    e.data.u64 = i;
                    ::epoll_ctl(epoll, EPOLL_CTL_MOD, s.fd, &e);
                    if (::send(s.fd, "x", 1, MSG_NOSIGNAL) != 1) {
                        reopen(epoll, i);
                        continue;
                    }
                }
                if (events[k].events & EPOLLIN) {
                    char buffer[512];
                    const ssize_t got = ::recv(s.fd, buffer, sizeof buffer, 0);
                    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                        reopen(epoll, i); // closed or refused: a new one at once
                }
            }
            const auto now = std::chrono::steady_clock::now();
            if (now - last >= std::chrono::milliseconds(everyMs_)) {
                last = now;
                for (size_t i = 0; i < slots_.size(); ++i)
                    if (slots_[i].connected && ::send(slots_[i].fd, "x", 1, MSG_NOSIGNAL) != 1)
                        reopen(epoll, i);
            }
        }
        for (Slot &s : slots_)
            ::close(s.fd);
        ::close(epoll);
    }
    quint16 port_;
    QList<QByteArray> from_;
    int everyMs_;
    std::vector<Slot> slots_;
    quint64 next_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<quint64> connects_{0};
};

} // namespace testsupport
