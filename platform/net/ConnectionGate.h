#pragma once
// What every door of the station that takes connections from the network (the TCP control
// server, the web server, the live-view servers) shares about strangers.
//
// A connection that has not yet shown that it may stay (given the code, logged in, been
// answered) waits in the door's gate. One address may have only a few connections
// waiting, and a connection that waits longer than the deadline is handed back to its
// door to be closed. When the door is full, a newcomer takes the place of a waiting
// connection of the address that has the most of them waiting (its oldest): strangers
// that reconnect at once push out each other, never a newcomer from an address with
// fewer, and never a connection that has shown it may stay.
//
// Addresses are counted by their key: an IPv4 address as it is, an IPv6 address by its
// /64 network, since one host may hold all the addresses of its /64.
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTcpSocket>

#include <functional>

class QSocketNotifier;
class QTimer;

namespace platform::net {

// The peer's address in dotted form: an IPv4 peer of a dual-stack server is shown as
// "127.0.0.1", not "::ffff:127.0.0.1".
QString dottedAddress(const QHostAddress &address);

// The key a peer is counted and judged by: the dotted IPv4 address, or the IPv6 /64
// network ("fd00:0:0:1::/64").
QString peerKey(const QHostAddress &address);

class ConnectionGate : public QObject {
public:
    ConnectionGate(int share, int deadlineMs, QObject *parent = nullptr);

    // Connections of one address that may wait at the same time.
    int share() const { return share_; }
    void setShare(int share) { share_ = share; }
    // How long a connection may wait; applies to connections that enter later.
    int deadline() const { return deadlineMs_; }
    void setDeadline(int ms) { deadlineMs_ = ms; }

    // Lets the connection wait, counted against `key` and timed from now. False when the
    // key has its share waiting already: the door refuses the connection.
    bool enter(QTcpSocket *socket, const QString &key);
    // The door is full: the oldest waiting connection of the key with the most waiting
    // leaves and is handed to `evicted`. False when none waits.
    bool makeRoom();
    // The connection has shown it may stay, has been answered, or is gone: it is no
    // longer counted or timed. Nothing happens for one that is not waiting.
    void leave(QTcpSocket *socket);
    bool isWaiting(const QTcpSocket *socket) const { return waiting_.contains(socket); }
    int waitingFrom(const QString &key) const { return perKey_.value(key); }
    int waitingCount() const { return int(waiting_.size()); }

    // Called with a connection that waited past the deadline, or that made room for a
    // newcomer, once it has left the gate; the door closes it its own way.
    std::function<void(QTcpSocket *)> expired;
    std::function<void(QTcpSocket *)> evicted;

private:
    struct Waiting {
        QString key;
        QTimer *timer = nullptr;
        quint64 order = 0; // of entering
    };
    void forget(const QObject *socket);

    int share_;
    int deadlineMs_;
    quint64 entered_ = 0;
    QHash<const QObject *, Waiting> waiting_;
    QHash<QString, int> perKey_;
};

// Wrong tries per key, shared by the doors that take the same secret. After three the
// key is refused; a key's tries are forgotten once the lockout time has passed since its
// last wrong try, so the owner who mistypes now and then is never locked out, and a
// refused key is let in again after that time.
class LoginGuard : public QObject {
    Q_OBJECT
public:
    static constexpr int MaxFailures = 3;
    using QObject::QObject;
    void setLockout(qint64 ms) { lockoutMs_ = ms; }
    qint64 lockout() const { return lockoutMs_; }
    // True while the key is refused.
    bool lockedOut(const QString &key);
    // Counts a wrong try; true when this try has locked the key out (lockedOut is
    // emitted first, so every door closes the key's connections).
    bool fail(const QString &key);
    void succeed(const QString &key) { entries_.remove(key); }

signals:
    // The key has just been refused: no more of its texts are judged anywhere.
    void keyLockedOut(const QString &key);

private:
    struct Entry {
        int failures = 0;
        QElapsedTimer last; // since the last wrong try
    };
    // The entry of the key, or null when it has none or its tries have expired.
    Entry *current(const QString &key);

    QHash<QString, Entry> entries_;
    qint64 lockoutMs_ = 60000;
};

// Connections of strangers (those that never gave the code or logged in: refused, closed
// at the deadline, pushed out, locked out) worth a line in the log: the first of an
// episode, then again only after a quiet while, so that a host that keeps knocking
// cannot flood the log. An episode is the strangers of one key less than `quietMs` apart.
class RefusalLog {
public:
    explicit RefusalLog(qint64 quietMs = 60000) : quietMs_(quietMs) {}
    // True when this one starts an episode: log it.
    bool report(const QString &key);

private:
    QHash<QString, QElapsedTimer> last_;
    qint64 quietMs_;
};

// What a connection received before its peer closed its sending side is still answered.
// A QTcpSocket closes itself, and with it the connection, as soon as it reads the end of
// the peer's data. A second descriptor of the connection, taken while something received
// is still to be answered, keeps the connection; the answer is written on it by a
// HeldWriter, which never reads.
class HeldWriter;
class ReplyHold {
public:
    ReplyHold() = default;
    ReplyHold(const ReplyHold &) = delete;
    ReplyHold &operator=(const ReplyHold &) = delete;
    ~ReplyHold() { release(); }
    // Holds the socket's connection; nothing when held already.
    void take(const QTcpSocket *socket);
    // Lets go: the connection closes when its socket does (or has).
    void release();
    bool held() const { return fd_ >= 0; }
    // A writer on the held connection; the hold passes to it. Null when nothing is held.
    HeldWriter *writer(QObject *parent);
    // The last bytes on the held connection, which closes once they are sent (its writer
    // then goes by itself). Nothing when nothing is held.
    void sendLast(const QByteArray &bytes, QObject *parent);

private:
    int fd_ = -1;
};

// Writes on a held connection without ever reading from it. It closes when told to and
// everything is sent, when the peer has gone (a write fails), or when nothing could be
// sent for 30 s; then `closed` is emitted once.
class HeldWriter : public QObject {
    Q_OBJECT
public:
    HeldWriter(int fd, QObject *parent);
    ~HeldWriter() override;
    void write(const QByteArray &bytes);
    qint64 bytesToWrite() const { return buffer_.size(); }
    int descriptor() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    // Closes once everything written is sent.
    void closeWhenSent();
    // Closes at once.
    void abort();

signals:
    void bytesWritten(qint64 bytes);
    void closed();

private:
    void flush();
    void finish();

    int fd_;
    QByteArray buffer_;
    bool closeWhenSent_ = false;
    QSocketNotifier *notifier_ = nullptr;
    QTimer *stall_ = nullptr;
};

} // namespace platform::net
