#pragma once
// The capture control's live-view server. A viewer opens http://<station>:<port>/ (any
// GET path) with any user name and the server's password as Basic authentication, and
// receives the control's newest frames as one multipart/x-mixed-replace stream of JPEG
// pictures, each part with its Content-Length (curl, ffmpeg's mpjpeg reader and browsers
// read it).
//
// - A request head larger than 8 KB, or not complete within 10 s, closes the connection.
//   One address may have only two connections not yet answered; more are closed at once.
//   When the door is full, a newcomer may take the place of one of them whose request
//   has not come yet (see ConnectionGate).
// - No password: 401 at once. A wrong one: 401 after a delay, counted by the guard; an
//   address the guard refuses is closed at once, and when the guard locks an address
//   out, its connections not yet answered are closed (closeUnansweredFrom).
// - Connections that never gave the password (refused, closed, pushed out, answered
//   401) are reported to the guard once per episode and address.
// - A request is answered, and a viewer's stream goes on, when the client closes its
//   sending side after the request.
// - A right one: a viewer beyond the cap gets 503; otherwise connectionRequest is
//   emitted, and a cancel gives 403. A viewer let in is reported by connectionClosed
//   when it leaves or its stream ends.
// - Each new frame is converted and encoded once, off the GUI thread, at most at the
//   capture rate and only while someone watches; every viewer gets the newest picture
//   whenever its connection has room, so a slow viewer is never sent a backlog.
// - Switching off stops taking viewers; those connected keep their streams.
#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <utility>

#include "FFmpegUtil.h" // SharedFrame
#include "LiveViewRequest.h"
#include "platform/net/ConnectionGate.h"

class QTcpServer;
class QTcpSocket;

namespace platform::capture {

using net::dottedAddress;

// The login policy of the door, shared with the other doors that take the same code.
// Peers are named by their key (net::peerKey: the dotted IPv4 address, or the IPv6 /64).
// Unset functions refuse nothing and count nothing.
struct ViewerGuard {
    std::function<bool(const QString &key)> refused; // closed at once, unanswered
    std::function<void(const QString &key)> failed;  // a wrong password
    std::function<void(const QString &key)> passed;  // a right password
    // Connections that never gave the password; called for the first of an episode only.
    std::function<void(const QString &key)> strangers;
};

class LiveViewServer : public QObject {
    Q_OBJECT
public:
    // What the server streams; every function is called on the GUI thread.
    struct Source {
        // The newest frame and its number (the number changes with every frame).
        std::function<std::pair<SharedFrame, quint64>()> newest;
        // The source runs (the control is connected).
        std::function<bool()> running;
        // Frames a second of the source.
        std::function<double()> rate;
    };

    static constexpr int MaxViewers = 4;
    static constexpr int MaxPending = 8; // connections whose request is not yet answered
    static constexpr int MaxWaitingPerAddress = 2; // of them, from one address
    static constexpr int MaxHeadBytes = 8192;
    static constexpr int HeadTimeoutMs = 10000;
    static constexpr int FailureDelayMs = 1000;

    explicit LiveViewServer(Source source, QObject *parent = nullptr);
    ~LiveViewServer() override;

    // On: listens on port() on every interface, IPv4 and IPv6; true when it listens.
    // Off: no new viewers, the connected ones keep their streams.
    bool setListening(bool on);
    bool listening() const;
    int port() const { return port_; }
    // A listening server moves to the new port; it stops listening when that fails.
    void setPort(int port);
    QString password() const { return QString::fromUtf8(password_); }
    // Applies to the requests that come after.
    void setPassword(const QString &password) { password_ = password.toUtf8(); }
    int quality() const { return quality_; }
    void setQuality(int quality); // 1..100
    void setGuard(ViewerGuard guard) { guard_ = std::move(guard); }
    void setFailureDelay(int ms) { failureDelayMs_ = ms; }
    void setHeadTimeout(int ms) { gate_.setDeadline(ms); }

    // Ends every stream (the source stopped); the viewers let in are reported closed.
    void endStreams();
    // Closes the connections of the peer `key` that wait for their answer (it has been
    // locked out); a refusal under way is still sent. Viewers let in keep their streams.
    void closeUnansweredFrom(const QString &key);
    // Viewers receiving a stream.
    int viewerCount() const { return int(viewers_.size()); }
    // The door's rows on strangers: the guard's lockout rows go through it too, and its
    // summary row is the owner's to write.
    net::RefusalLog &refusals() { return refusals_; }

signals:
    // A viewer gave the right password; cancel refuses it (403).
    void connectionRequest(const QString &address, bool &cancel);
    // A viewer that was let in has gone.
    void connectionClosed(const QString &address);

private:
    struct Viewer {
        QTcpSocket *socket = nullptr;
        QString address;
        quint64 sent = 0; // the number of the last picture written
        net::HeldWriter *late = nullptr; // writes the stream once the viewer stopped sending
    };
    struct EncodeLink;

    void accept();
    void turnAway(QTcpSocket *socket, const QString &key);
    void stranger(const QString &key);
    void readHead(QTcpSocket *socket);
    void lost(QTcpSocket *socket);
    void refuseLater(QTcpSocket *socket);
    void forget(QTcpSocket *socket, bool keepHold = false);
    void close(QTcpSocket *socket); // at once, unanswered
    void answer(QTcpSocket *socket, const QByteArray &head);
    void refuse(QTcpSocket *socket, int status, const QByteArray &extraHeaders = {});
    void startStream(QTcpSocket *socket, const QString &address);
    void dropViewer(QTcpSocket *socket, bool report);
    void tick();
    void pictureReady(quint64 serial, const QByteArray &jpeg);
    void offer(Viewer &viewer);
    Viewer *viewerOf(QTcpSocket *socket);

    Source source_;
    QTcpServer *server_;
    QTimer tick_;
    int port_ = 0;
    QByteArray password_;
    int quality_ = 75;
    ViewerGuard guard_;
    int failureDelayMs_ = FailureDelayMs;
    net::ConnectionGate gate_{MaxWaitingPerAddress, HeadTimeoutMs}; // heads still arriving
    net::RefusalLog refusals_;
    QList<QTcpSocket *> pending_;           // connections not answered yet
    QHash<QTcpSocket *, QByteArray> heads_; // requests still arriving
    QSet<QTcpSocket *> refusing_;           // a wrong password, answered after the delay
    // Connections held so that a close of the client's sending side ends nothing.
    QHash<QTcpSocket *, std::shared_ptr<net::ReplyHold>> holds_;
    QList<Viewer> viewers_;
    // The newest picture as one part of the stream, and its frame's number.
    QByteArray part_;
    quint64 partSerial_ = 0;
    quint64 encodingSerial_ = 0; // the frame being encoded; 0 when none
    std::shared_ptr<EncodeLink> link_;
};

} // namespace platform::capture
