#pragma once
// The remote control server: takes the connections of the main window's `Server`, greets
// each one with the banner, and judges what a client sends. A text is gathered until
// nothing new arrived for a short while and then judged whole: when its first token (the
// text before its first ";", trimmed) is the authorisation code, the command processor's
// reply goes back; otherwise "ERR 1: " and the login-failure text, after a delay. One
// text is one try: a code somewhere further on does not count. Wrong tries are counted
// per peer in the guard the live view shares; after three, no text of that peer is judged
// on any connection, its connections are closed, and it is refused for a while.
//
// A connection that has given the code stays open until the client closes it, and its
// start and end are logged. One that has not is a stranger's: it is closed when it has
// not given the code within 10 s, one address may have only four of them, and when the
// door is full a newcomer may take the place of a silent one (see ConnectionGate). A
// stranger's text is not pushed out before it is judged, and it is judged at the latest
// a second after its first byte, however slowly it comes; a newcomer that finds every
// place busy with such texts waits in line for the first that is judged, and is greeted
// then. Strangers are logged once per episode and address, not one line per connection,
// and past a few addresses a minute in one summary row for the minute.
//
// A text that arrived before the client closed or half-closed the connection is judged
// and carried out all the same; after a half-close its reply is still sent.
//
// The sockets stay children of `Server`, so switching the server off aborts them.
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
using platform::net::peerKey;

// True when the first token of `text` (what comes before its first ";", or the whole
// text without one, with blanks and control characters trimmed at both ends) is `code`;
// an empty code never matches. The time taken does not depend on the code's content.
bool firstTokenIsCode(const QByteArray &text, const QByteArray &code);

// The counts of a minute's summary row on strangers: addresses, connections and lockouts,
// each after its language text.
QString crowdCounts(const platform::net::RefusalLog::Summary &s, const std::function<QString(const QString &)> &text);

// Wrong tries per peer. One is shared by every door that takes the code; the web server,
// whose login is another, has its own.
class LoginGuard : public platform::net::LoginGuard {
    Q_OBJECT
public:
    using platform::net::LoginGuard::LoginGuard;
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
    // Newcomers that wait for a place while the door's places hold texts being judged.
    static constexpr int MaxInLine = 64;
    static constexpr int MaxStrangersPerAddress = 4; // connections yet without the code
    static constexpr int CodeDeadlineMs = 10000;     // to give the code in
    static constexpr int MaxTextBytes = 1024;
    static constexpr int GatherMs = 100; // of silence ends a text
    // A stranger's text is judged at the latest this long after its first byte.
    static constexpr int GatherLimitMs = 1000;

    RemoteServer(QTcpServer *server, Host host, LoginGuard &guard, QObject *parent = nullptr);

    // The delay before a failure is answered (1 s).
    void setFailureDelay(int ms) { failureDelayMs_ = ms; }
    // The time a connection has to give the code in; for connections made later.
    void setCodeDeadline(int ms) { gate_.setDeadline(ms); }
    // The minute over which rows on strangers are bounded (tests shorten it).
    void setLogMinute(int ms) { strangers_.setMinute(ms); }

    void ServerClientConnect(QTcpSocket *socket);
    void ServerClientDisconnect(QTcpSocket *socket);
    void ServerClientRead(QTcpSocket *socket);

private:
    void accept();
    // A newcomer has its place (at once, or after its wait in line).
    void take(QTcpSocket *socket);
    // One waiting in line is closed, or has gone.
    void dropFromLine(QTcpSocket *socket);
    void turnAway(QTcpSocket *socket, const QString &key);
    void judge(QTcpSocket *socket);
    void finish(QTcpSocket *socket);
    // Closed by the station (deadline, pushed out, locked out): never showed the code.
    void shut(QTcpSocket *socket);
    void end(QTcpSocket *socket);
    void lockOut(const QString &key);
    void stranger(const QString &key);
    QList<QTcpSocket *> clients() const;

    QTcpServer *server_;
    Host host_;
    LoginGuard &guard_;
    int failureDelayMs_ = 1000;
    platform::net::ConnectionGate gate_{MaxStrangersPerAddress, CodeDeadlineMs};
    platform::net::RefusalLog strangers_;
};

} // namespace qm::remote
