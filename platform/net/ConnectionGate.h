#pragma once
// What every door of the station that takes connections from the network (the TCP control
// server, the web server, the live-view servers) shares about strangers.
//
// A connection that has not yet shown that it may stay (given the code, logged in, sent
// its whole request) waits in the door's gate. One address may have only a few
// connections waiting, so a host that opens many and sends nothing cannot keep anyone
// else out; and a connection that waits longer than the deadline is handed back to its
// door to be closed, so that even its own address gets in again within seconds.
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTcpSocket>

#include <functional>

class QTimer;

namespace platform::net {

// The peer's address in dotted form: an IPv4 peer of a dual-stack server is shown as
// "127.0.0.1", not "::ffff:127.0.0.1".
QString dottedAddress(const QHostAddress &address);

class ConnectionGate : public QObject {
public:
    ConnectionGate(int share, int deadlineMs, QObject *parent = nullptr);

    // Connections of one address that may wait at the same time.
    int share() const { return share_; }
    void setShare(int share) { share_ = share; }
    // How long a connection may wait; applies to connections that enter later.
    int deadline() const { return deadlineMs_; }
    void setDeadline(int ms) { deadlineMs_ = ms; }

    // Lets the connection wait, counted against `address` and timed from now. False when
    // the address has its share waiting already: the door refuses the connection.
    bool enter(QTcpSocket *socket, const QString &address);
    // The connection has shown it may stay, has been answered, or is gone: it is no
    // longer counted or timed. Nothing happens for one that is not waiting.
    void leave(QTcpSocket *socket);
    bool isWaiting(const QTcpSocket *socket) const { return waiting_.contains(socket); }
    int waitingFrom(const QString &address) const { return perAddress_.value(address); }
    int waitingCount() const { return int(waiting_.size()); }

    // Called with a connection that waited past the deadline, once it has left the gate;
    // the door closes it its own way.
    std::function<void(QTcpSocket *)> expired;

private:
    struct Waiting {
        QString address;
        QTimer *timer = nullptr;
    };
    void forget(const QObject *socket);

    int share_;
    int deadlineMs_;
    QHash<const QObject *, Waiting> waiting_;
    QHash<QString, int> perAddress_;
};

// Refusals worth a line in the log: the first of a run, then again only after a quiet
// while, so that a host that keeps knocking cannot flood the log. A run is the refusals
// of one key (an address, or a mark for "the door is full") less than `quietMs` apart.
class RefusalLog {
public:
    explicit RefusalLog(qint64 quietMs = 60000) : quietMs_(quietMs) {}
    // True when this refusal starts a run: log it.
    bool report(const QString &key);

private:
    QHash<QString, QElapsedTimer> last_;
    qint64 quietMs_;
};

} // namespace platform::net
