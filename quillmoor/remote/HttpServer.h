#pragma once
// The built-in web server: live pictures, camera views and the status and switch pages
// of each channel, behind the web login, on the GUI thread. Owned by the main form,
// which starts and stops it (WebServerApply).
//
// Every request carries its own credentials. A connection handles one request at a
// time: the next one is read only when the reply has been sent, so a client that never
// reads costs one reply. Requests are handled from the event loop, never inside a socket
// signal, because a switch operation processes events in the middle of its work; a
// connection that closes meanwhile is deleted only after its handler has returned.
//
// Strangers: a connection that has not yet sent a request with the web login is closed
// 10 s after it was made, one address may have only eight such connections open, and
// when the door is full a newcomer may take the place of one of them (see ConnectionGate);
// a logged-in connection is never pushed out. Wrong logins are counted per address (a
// request without credentials, the browser's first, is no try); after three the address
// is refused for a while and its open connections are closed. Its wrong tries are
// forgotten once the lockout time has passed since the last. The web login is not the
// authorisation code: these tries are the web server's own and lock no other door.
// Connections that never logged in are logged once per episode and address.
//
// A whole request is answered even when the client has closed its sending side after it
// (one request: the answer is the last on that connection).
#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <array>
#include <functional>
#include <memory>

#include "HttpRequest.h"
#include "RemoteServer.h" // LoginGuard
#include "WebPages.h"
#include "common/Constants.h"
#include "platform/net/ConnectionGate.h"

class QFile;
class QTcpServer;
class QTcpSocket;
class QTimer;
class TFormMain;

namespace qm::web {

class Connection;

class HttpServer : public QObject {
    Q_OBJECT
public:
    static constexpr int MAX_CONNECTIONS = 64;
    static constexpr int MaxStrangersPerAddress = 8; // connections not yet logged in
    static constexpr int LoginDeadlineMs = 10000;    // to send a request with the login in
    static inline const QByteArray Realm = "Quillmoor Web Access ";

    explicit HttpServer(TFormMain &form, QObject *parent = nullptr);
    ~HttpServer() override;

    // Why a start failed.
    enum class Failure { None, Busy, NoPermission, BadPort, Other };
    // Listens on all IPv4 interfaces at `port`, serving files of `docDir`. A port outside
    // 1..65535 is refused, never replaced by another one.
    bool start(const QString &docDir, int port, Failure *why = nullptr, QString *detail = nullptr);
    // Stops listening and closes every connection; one whose request is being handled
    // closes after its reply.
    void stop();
    bool isListening() const;
    quint16 port() const;
    int connectionCount() const { return int(connections_.size()); }

    // Head not complete in headMs after its first byte, a kept-alive connection idle for
    // idleMs, a reply that made no progress for stallMs: the connection is closed.
    struct Timeouts {
        int headMs = 10000;
        int idleMs = 30000;
        int stallMs = 30000;
    };
    void setTimeouts(const Timeouts &t) { timeouts_ = t; }
    const Timeouts &timeouts() const { return timeouts_; }
    // The time a connection has to log in; for connections made later.
    void setLoginDeadline(int ms) { gate_.setDeadline(ms); }
    // The wrong-login tries of the web door.
    qm::remote::LoginGuard &loginGuard() { return guard_; }

    // JPEG encodings made so far (pictures and thumbnails).
    quint64 encodeCount() const { return encodes_; }

    // The switch operations; the form's P_arm0Click, P_rec0Click and P_ftp0Click with the
    // channel's panel unless replaced (tests).
    std::function<void(SwitchKind, int)> switchOperation;

private:
    struct Reply {
        QByteArray bytes;             // status line, header and any body held in memory
        std::unique_ptr<QFile> file;  // a body sent from a file, in pieces
        qint64 fileLeft = 0;
        bool close = false;
    };

    void acceptConnections();
    void turnAway(QTcpSocket *socket, const QString &key);
    void stranger(const QString &key);
    void lockOut(const QString &key);
    // The client closed its sending side: what it sent is answered on the held connection.
    bool keepAnswering(Connection *c);
    void sendLate(Connection *c, Reply reply);
    // Whether the request carries the web login; counts a wrong one. False with `closed`
    // set when the address is refused and the connection has been closed.
    bool login(Connection *c, const Request &request, bool &closed);
    void schedule(Connection *c);
    void process(Connection *c);
    void handle(Connection *c, const Request &request);
    Reply respond(const Request &request, bool loggedIn);
    Reply respondGet(const Request &request);
    bool routed(const Request &request, const QByteArray &path, const Params &params, Reply &reply);
    Reply document(const Request &request, bool headOnly);
    Reply switchReply(const Request &request, SwitchKind kind, int n, const Params &params);
    Reply pictureReply(int n, bool thumbnail);
    void send(Connection *c, Reply reply);
    void pump(Connection *c);
    void finishReply(Connection *c);
    void closeNow(Connection *c);
    void drop(Connection *c);
    void armTimer(Connection *c);

    static Reply html(const Request &request, const QString &page);
    static Reply errorReply(const QByteArray &version, int status, bool close, bool headOnly = false);

    TFormMain &form_;
    QTcpServer *server_ = nullptr;
    QString docDir_;
    Timeouts timeouts_;
    QSet<Connection *> connections_;
    quint64 encodes_ = 0;
    platform::net::ConnectionGate gate_{MaxStrangersPerAddress, LoginDeadlineMs}; // not yet logged in
    platform::net::RefusalLog strangers_;
    qm::remote::LoginGuard guard_;
    Connection *judging_ = nullptr; // whose login is being judged

    // One JPEG and one thumbnail per channel, each for the picture of its serial.
    struct Cached {
        quint64 serial = 0;
        bool valid = false;
        QByteArray jpeg;
    };
    std::array<Cached, qm::CHANNEL_COUNT> frames_{}, thumbs_{};
};

// One client connection and its state.
class Connection : public QObject {
    Q_OBJECT
public:
    Connection(QTcpSocket *socket, QObject *parent);
    QTcpSocket *socket = nullptr;
    QTimer *timer = nullptr;
    QString address;             // the peer's, dotted
    QString key;                 // what the peer is counted by
    bool peerDone = false;       // the client sends no more; answered on the held connection
    platform::net::ReplyHold hold; // while something received is still to be answered
    bool loggedIn = false;       // a request with the web login came on it
    QByteArray in;               // received, not yet handled
    bool queued = false;         // a process() call is on its way
    bool busy = false;           // a request is being handled
    bool replying = false;       // a reply is not yet sent whole
    bool closeAfterReply = false;
    bool gone = false;           // the peer left or the connection was closed
    bool headStarted = false;
    QElapsedTimer headClock;     // since the first byte of the head being read
    std::unique_ptr<QFile> file; // the rest of a file being sent
    qint64 fileLeft = 0;
};

} // namespace qm::web
