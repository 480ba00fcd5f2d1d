#pragma once
// The remote control server: takes the connections of the main window's `Server`, greets
// each one with the banner, and judges what a client sends. A text is gathered until
// nothing new arrived for a short while and then judged whole: with the authorisation
// code in it, the command processor's reply goes back; without, "ERR 1: " and the
// login-failure text, after a delay. Failed tries are counted per peer address; after
// three the connection is closed and the address is refused for a while.
//
// A connection that has given the code stays open until the client closes it. One that
// has not is a stranger's: it is closed when it has not given the code within 10 s, and
// one address may have only four of them open, so a host that connects and sends nothing
// keeps nobody out for long.
//
// The sockets stay children of `Server`, so switching the server off aborts them.
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

#include "platform/capture/LiveViewServer.h"
#include "platform/net/ConnectionGate.h"

class QTcpServer;
class QTcpSocket;
class QTimer;

namespace qm::remote {

// The peer's address in dotted form ("127.0.0.1", not "::ffff:127.0.0.1").
using platform::capture::dottedAddress;

// True when `text` contains `code`; an empty code never matches. The time taken does not
// depend on where or whether the code matches.
bool containsCode(const QByteArray &text, const QByteArray &code);

// Failed login tries per peer address. One is shared by every door that takes the code;
// the web server, whose login is another, has its own.
class LoginGuard {
public:
    static constexpr int MaxFailures = 3;
    void setLockout(qint64 ms) { lockoutMs_ = ms; }
    qint64 lockout() const { return lockoutMs_; }
    // True while the address is refused.
    bool lockedOut(const QString &address);
    // Counts a failure; true when the address is now refused.
    bool fail(const QString &address);
    void succeed(const QString &address) { entries_.remove(address); }

private:
    struct Entry {
        int failures = 0;
        QElapsedTimer lockedSince; // valid while locked out
    };
    QHash<QString, Entry> entries_;
    qint64 lockoutMs_ = 60000;
};

class RemoteServer : public QObject {
    Q_OBJECT
public:
    struct Host {
        std::function<QString()> banner;
        std::function<QString()> authCode;
        std::function<QString(const QString &)> process; // the command processor
        std::function<QString(const QString &)> text;    // language texts
        std::function<void(const QString &, int)> log;
    };
    static constexpr int MaxConnections = 16;
    static constexpr int MaxStrangersPerAddress = 4; // connections yet without the code
    static constexpr int CodeDeadlineMs = 10000;     // to give the code in
    static constexpr int MaxTextBytes = 1024;
    static constexpr int GatherMs = 100;

    RemoteServer(QTcpServer *server, Host host, LoginGuard &guard, QObject *parent = nullptr);

    // The delay before a failure is answered (1 s).
    void setFailureDelay(int ms) { failureDelayMs_ = ms; }
    // The time a connection has to give the code in; for connections made later.
    void setCodeDeadline(int ms) { gate_.setDeadline(ms); }

    void ServerClientConnect(QTcpSocket *socket);
    void ServerClientDisconnect(QTcpSocket *socket);
    void ServerClientRead(QTcpSocket *socket);

private:
    void accept();
    void turnAway(QTcpSocket *socket, const QString &key, const QString &address);
    void judge(QTcpSocket *socket);
    void finish(QTcpSocket *socket);

    QTcpServer *server_;
    Host host_;
    LoginGuard &guard_;
    int failureDelayMs_ = 1000;
    platform::net::ConnectionGate gate_{MaxStrangersPerAddress, CodeDeadlineMs};
    platform::net::RefusalLog refusals_;
};

} // namespace qm::remote
