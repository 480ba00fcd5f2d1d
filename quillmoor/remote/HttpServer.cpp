/*
 * Runs the station's web server: it accepts TCP connections, admits each through the lockout guard
 * and the gate, reads requests with parseRequest, and answers with pages, camera pictures, switch
 * pages or files of the document folder. A request moves through readyRead, schedule, process,
 * handle, respond and send. File replies go out in pieces through pump, and finishReply either
 * closes the connection or looks for the next request. Each Connection's flags (queued, busy,
 * replying, peerDone, closeAfterReply, gone) decide what each step may do, and its single timer is
 * rearmed for the current state by armTimer. closeNow and drop are the only ways a connection
 * leaves the set, and drop is put off while a handler is busy.
 */
#include "HttpServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <exception>

#include "channels/Channel.h"
#include "common/PanelColors.h"
#include "core/FormMain.h"
#include "platform/Widgets.h"
#include "platform/capture/FrameImages.h"

namespace qm::web {

namespace {

// What a connection holds of what it received: one whole request with its body, and
// some room beyond the bounds so that an overlong head is seen as such.
constexpr qint64 InputCap = 96 * 1024;
// A file is read and written in pieces of at most this size, and only while the socket's unsent
// output is below it, so a large file never sits whole in memory.
constexpr qint64 FilePiece = 64 * 1024;

// The reason phrase for the status line and the error page's title; a status not listed gets
// "Error".
const char *reasonOf(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    }
    return "Error";
}

// The sentence in an error page's body; 400, 413, 414 and 431 have no entry of their own and get
// the last line's generic text.
const char *explanationOf(int status)
{
    switch (status) {
    case 401: return "This page needs the station's web login.";
    case 403: return "This address may not be served.";
    case 404: return "There is no such page or file here.";
    case 500: return "The page could not be made.";
    case 501: return "The station does not serve this kind of request.";
    case 505: return "The station speaks HTTP/1.0 and HTTP/1.1.";
    }
    return "The request could not be read.";
}

// Chosen by the suffix in lower case, so "Logo.PNG" gives "png" and image/png; a file with no
// suffix or an unlisted one is sent as application/octet-stream.
QByteArray contentTypeOf(const QString &file)
{
    static const QHash<QString, QByteArray> types = {
        {"htm", "text/html"},         {"html", "text/html"},          {"css", "text/css"},
        {"js", "text/javascript"},    {"txt", "text/plain"},          {"gif", "image/gif"},
        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},         {"png", "image/png"},
        {"ico", "image/x-icon"},      {"svg", "image/svg+xml"},       {"bmp", "image/bmp"},
        {"xml", "text/xml"},          {"json", "application/json"},
    };
    return types.value(QFileInfo(file).suffix().toLower(), "application/octet-stream");
}

// An invalid colour when the form has no panel of that name, which isColour never matches.
QColor colourOf(TFormMain &form, const QString &panel)
{
    if (auto *p = form.Find<platform::TPanel>(panel))
        return p->color();
    return QColor();
}

// Only the low 24 bits are compared, so alpha is ignored: 0xFFFF0000 masked gives 0xFF0000.
bool isColour(const QColor &c, unsigned rgb)
{
    return c.isValid() && (c.rgb() & 0xFFFFFF) == rgb;
}

} // namespace

// Socket and timer are both children of the connection, so deleting the connection deletes them
// too.
Connection::Connection(QTcpSocket *s, QObject *parent) : QObject(parent), socket(s), timer(new QTimer(this))
{
    socket->setParent(this);
    timer->setSingleShot(true);
}

HttpServer::HttpServer(TFormMain &form, QObject *parent) : QObject(parent), form_(form), server_(new QTcpServer(this))
{
    server_->setObjectName(QStringLiteral("HttpServer"));
    server_->setMaxPendingConnections(MAX_CONNECTIONS);
    platform::net::takeInTurns(server_, this, [this] { acceptConnections(); });
    // Not logged in in time, or pushed out by a newcomer: closed.
    gate_.expired = [this](QTcpSocket *socket) {
        // A socket the gate names that is no longer in the set is ignored.
        for (Connection *c : std::as_const(connections_))
            if (c->socket == socket) {
                closeNow(c);
                return;
            }
    };
    // Eviction by a newcomer ends a connection just as an expired login wait does.
    gate_.evicted = gate_.expired;
    connect(&guard_, &platform::net::LoginGuard::keyLockedOut, this, &HttpServer::lockOut);
    // The gate's refusal summary is logged at level 3, its counts worded through the form's
    // language texts.
    strangers_.summary = [this](const platform::net::RefusalLog::Summary &s) {
        form_.Log(form_.LangText(QStringLiteral("log_web_crowd")) +
                      qm::remote::crowdCounts(s, [this](const QString &key) { return form_.LangText(key); }),
                  3);
    };
    // The kind picks the panel prefix and the channel number completes the name, so Record and 2
    // give "P_rec2". No such panel does nothing; otherwise the form's click handler runs with the
    // panel as sender.
    switchOperation = [this](SwitchKind kind, int n) {
        const QString name = kind == SwitchKind::Arm ? QStringLiteral("P_arm") : kind == SwitchKind::Record ? QStringLiteral("P_rec") : QStringLiteral("P_ftp");
        QObject *panel = form_.FindComponent(name + QString::number(n));
        if (!panel)
            return;
        if (kind == SwitchKind::Arm)
            form_.P_arm0Click(panel);
        else if (kind == SwitchKind::Record)
            form_.P_rec0Click(panel);
        else
            form_.P_ftp0Click(panel);
    };
}

// Signals from sockets still open are cut, so that sockets destroyed along with their connections
// do not call back into the server while it is being destroyed.
HttpServer::~HttpServer()
{
    for (Connection *c : std::as_const(connections_))
        c->socket->disconnect(this);
}

// why and detail may be null. On success why is set to None and detail is left untouched.
bool HttpServer::start(const QString &docDir, int port, Failure *why, QString *detail)
{
    // A server that is already listening is stopped first, so start also serves as restart on a
    // new port or folder.
    stop();
    // The folder is kept even when listening fails below.
    docDir_ = docDir;
    auto failed = [&](Failure f, const QString &text) {
        if (why)
            *why = f;
        if (detail)
            *detail = text;
        return false;
    };
    // Out-of-range ports are refused before any listen is tried.
    if (port < 1 || port > 65535)
        return failed(Failure::BadPort, QStringLiteral("not a port: %1").arg(port));
    if (server_->listen(QHostAddress::AnyIPv4, quint16(port))) {
        if (why)
            *why = Failure::None;
        return true;
    }
    const auto error = server_->serverError();
    const QString text = server_->errorString();
    if (error == QAbstractSocket::AddressInUseError)
        return failed(Failure::Busy, text);
    if (error == QAbstractSocket::SocketAccessError)
        return failed(Failure::NoPermission, text);
    return failed(Failure::Other, text);
}

void HttpServer::stop()
{
    server_->close();
    // A copy is iterated, because closeNow removes connections from the set.
    const auto open = connections_;
    for (Connection *c : open) {
        // A connection whose handler is running is closed once its reply is out; the others are
        // closed at once.
        if (c->busy)
            c->closeAfterReply = true;
        else
            closeNow(c);
    }
}

bool HttpServer::isListening() const
{
    return server_->isListening();
}

quint16 HttpServer::port() const
{
    return server_->serverPort();
}

void HttpServer::acceptConnections()
{
    while (QTcpSocket *socket = server_->nextPendingConnection()) {
        // The same key drives the lockout, the gate and the stranger counts.
        const QString key = platform::net::peerKey(socket->peerAddress());
        if (guard_.lockedOut(key)) {
            turnAway(socket, key);
            continue;
        }
        // File descriptors are shared with recordings and the database: a bounded number.
        // A full door takes a newcomer in the place of a connection not logged in that
        // gives way to it.
        if (!gate_.enter(socket, key, connections_.size() >= MAX_CONNECTIONS)) {
            turnAway(socket, key);
            continue;
        }
        // The connection takes over the socket as its parent.
        auto *c = new Connection(socket, this);
        c->address = platform::net::dottedAddress(socket->peerAddress());
        c->key = key;
        connections_.insert(c);
        // The socket buffers at most InputCap, the same bound process reads up to.
        socket->setReadBufferSize(InputCap);
        connect(socket, &QTcpSocket::readyRead, this, [this, c] {
            c->hold.take(c->socket); // a close right after the request loses nothing
            // schedule runs process later, once, however many readyRead signals arrive first.
            schedule(c);
        });
        // While a reply is going out, each write restarts the stall timer and lets pump feed the
        // next file piece.
        connect(socket, &QTcpSocket::bytesWritten, this, [this, c] {
            if (c->replying) {
                armTimer(c);
                pump(c);
            }
        });
        connect(socket, &QTcpSocket::disconnected, this, [this, c] {
            // keepAnswering returning true keeps the connection alive to answer what the peer sent
            // before it closed.
            if (!keepAnswering(c))
                drop(c);
        });
        connect(c->timer, &QTimer::timeout, this, [this, c] { closeNow(c); });
        // The first arming is the idle timeout, since no head has started yet.
        armTimer(c);
    }
}

void HttpServer::turnAway(QTcpSocket *socket, const QString &key)
{
    // Refused sockets are aborted and deleted later; the refusal is counted for the stranger log.
    socket->abort();
    socket->deleteLater();
    stranger(key);
}

void HttpServer::stranger(const QString &key)
{
    // The refusal log decides whether this refusal is worth a line; when it is, the address key is
    // logged.
    if (strangers_.report(key))
        form_.Log(form_.LangText(QStringLiteral("log_web_strangers")) + key, 3);
}

void HttpServer::lockOut(const QString &key)
{
    const auto open = connections_;
    for (Connection *c : open) {
        // Skipped: the connection whose failed try caused the lockout (set by login), and
        // connections already going.
        if (c->key != key || c == judging_ || c->gone)
            continue;
        if (c->busy)
            c->closeAfterReply = true; // its request is under way; closed after the reply
        else
            closeNow(c);
    }
}

// Called on disconnect. It returns false, so the caller drops the connection, when the peer had
// already ended, the connection is going, nothing is held, or no request is pending or in
// progress. Otherwise it marks peerDone and either finishes a file reply or schedules the held
// request, so every further reply goes through sendLate.
bool HttpServer::keepAnswering(Connection *c)
{
    if (c->peerDone || c->gone || !c->hold.held())
        return false;
    // Bytes of the request that the socket still holds.
    if (c->in.size() < InputCap)
        c->in += c->socket->read(InputCap - c->in.size());
    if (!c->busy && !c->replying && !c->queued && c->in.isEmpty())
        return false;
    c->peerDone = true;
    if (c->replying) {
        // The rest of a file being sent goes out on the held connection.
        Reply rest;
        // The reply carries no head, only the open file and the count still unsent.
        rest.file = std::move(c->file);
        rest.fileLeft = c->fileLeft;
        c->replying = false;
        send(c, std::move(rest));
    } else if (!c->busy) {
        schedule(c);
    }
    return true;
}

// peerDone replies come here from send: at most 16 MiB of the remaining file is read in one go and
// added to the bytes, then the connection is dropped.
void HttpServer::sendLate(Connection *c, Reply reply)
{
    // The client sends no more: this answer is the last, written whole on the held
    // connection, which then closes.
    QByteArray bytes = std::move(reply.bytes);
    if (reply.file && reply.fileLeft > 0)
        bytes += reply.file->read(std::min<qint64>(reply.fileLeft, 16 * 1024 * 1024));
    c->hold.sendLast(bytes, this);
    c->replying = false;
    c->file.reset();
    drop(c);
}

// Returns whether the request carries the configured login; closed tells the caller the connection
// was closed because its address is locked out and must not be touched again. The login and
// password are read from the settings on every request.
bool HttpServer::login(Connection *c, const Request &request, bool &closed)
{
    closed = false;
    if (guard_.lockedOut(c->key)) {
        closeNow(c);
        closed = true;
        return false;
    }
    const QString name = form_.System->value(QStringLiteral("E_web_login"));
    if (authorized(request, name, form_.System->value(QStringLiteral("E_web_pass")))) {
        guard_.succeed(c->key);
        if (!c->loggedIn) {
            c->loggedIn = true;
            // The gate releases the connection only once, at its first good login.
            gate_.leave(c->socket); // the owner's: the keep-alive limits apply from now on
        }
        return true;
    }
    // No credentials is the browser asking what to send, and without a login name
    // nothing can be guessed: neither is a try.
    if (name.isEmpty() || request.header("Authorization").isNull())
        return false;
    // The lockout closes the address's other connections; this one is answered first.
    judging_ = c;
    const bool locked = guard_.fail(c->key);
    judging_ = nullptr;
    // The lockout is logged only when the refusal log agrees to report it.
    if (locked && strangers_.lockout(c->key))
        form_.Log(form_.LangText(QStringLiteral("log_web_lockout")) + c->key, 3);
    return false;
}

// Picks the timeout for the connection's state: none while busy, the stall limit while replying,
// and what is left of the head limit once a request has begun. For example headMs 10000 and 12000
// ms elapsed give 0, so it fires at once. Otherwise the idle limit applies. A connection that is
// going is left alone.
void HttpServer::armTimer(Connection *c)
{
    if (c->gone)
        return;
    if (c->busy) {
        c->timer->stop();
    } else if (c->replying) {
        c->timer->start(timeouts_.stallMs);
    } else if (c->headStarted) {
        c->timer->start(int(std::max<qint64>(0, timeouts_.headMs - c->headClock.elapsed())));
    } else {
        c->timer->start(timeouts_.idleMs);
    }
}

// The queued flag keeps at most one process call pending. The QPointer lets the queued call skip a
// connection deleted before it runs.
void HttpServer::schedule(Connection *c)
{
    if (c->queued || c->gone)
        return;
    c->queued = true;
    QPointer<Connection> p(c);
    QMetaObject::invokeMethod(
        this,
        [this, p] {
            if (!p)
                return;
            p->queued = false;
            process(p);
        },
        Qt::QueuedConnection);
}

void HttpServer::process(Connection *c)
{
    // A connection that is busy or replying is not read again; finishReply schedules it when the
    // reply is done.
    if (c->gone || c->busy || c->replying)
        return;
    // After peerDone, keepAnswering has already taken the socket's last bytes.
    if (c->in.size() < InputCap && !c->peerDone)
        c->in += c->socket->read(InputCap - c->in.size());
    // No input: a peer that has ended gets its connection closed; a live one releases what is held
    // and waits under the idle timer.
    if (c->in.isEmpty()) {
        if (c->peerDone) {
            c->closeAfterReply = true; // nothing more will come
            finishReply(c);
            return;
        }
        c->hold.release();
        armTimer(c);
        return;
    }
    // The head clock starts at the first byte of a request and runs across reads until that
    // request is parsed or refused.
    if (!c->headStarted) {
        c->headStarted = true;
        c->headClock.start();
    }
    const ParseResult r = parseRequest(c->in);
    switch (r.kind) {
    case ParseResult::NeedMore:
        if (c->peerDone) {
            closeNow(c); // the rest of the request will never come
            return;
        }
        armTimer(c);
        return;
    // The bad input is discarded and the error is answered with Connection: close. The version is
    // fixed because the request's own may not have been read.
    case ParseResult::Fail:
        c->in.clear();
        c->headStarted = false;
        send(c, errorReply("HTTP/1.1", r.status, true));
        return;
    case ParseResult::Complete:
        // Only the request's bytes are removed; a 300-byte request followed by 50 bytes of the
        // next leaves those 50 for the next process call.
        c->in.remove(0, r.consumed);
        c->headStarted = false;
        handle(c, r.request);
        return;
    }
}

// The login is checked before anything else. busy stops the timer and makes drop wait while
// respond runs, and any exception from respond becomes a 500 with close.
void HttpServer::handle(Connection *c, const Request &request)
{
    bool closed = false;
    const bool loggedIn = login(c, request, closed);
    if (closed)
        return;
    c->busy = true;
    armTimer(c);
    QPointer<Connection> guard(c);
    Reply reply;
    try {
        reply = respond(request, loggedIn);
    } catch (const std::exception &) {
        reply = errorReply(request.version, 500, true);
    } catch (...) {
        reply = errorReply(request.version, 500, true);
    }
    // A switch operation may have run the event loop: the connection may be gone.
    if (!guard)
        return;
    c->busy = false;
    // Dropped during respond: drop returned early then and now completes the removal.
    if (c->gone) {
        drop(c);
        return;
    }
    // The try that locked the address out is answered, and then the connection closes.
    if (!request.keepAlive() || guard_.lockedOut(c->key))
        reply.close = true;
    send(c, std::move(reply));
}

// After the peer has ended, the whole reply goes through sendLate. Otherwise the head is written
// now and the file, if any, goes out through pump.
void HttpServer::send(Connection *c, Reply reply)
{
    if (c->peerDone) {
        sendLate(c, std::move(reply));
        return;
    }
    c->replying = true;
    if (reply.close)
        c->closeAfterReply = true;
    c->file = std::move(reply.file);
    c->fileLeft = reply.fileLeft;
    c->socket->write(reply.bytes);
    // Handed to the system at once: a socket drops what it holds when the peer ends its data.
    c->socket->flush();
    armTimer(c);
    pump(c);
}

// Each further piece waits for pending output to fall below FilePiece, which bytesWritten signals.
// finishReply runs once the file is used up and nothing is left to write.
void HttpServer::pump(Connection *c)
{
    while (c->file && c->fileLeft > 0 && c->socket->bytesToWrite() < FilePiece) {
        const QByteArray piece = c->file->read(std::min(c->fileLeft, FilePiece));
        if (piece.isEmpty()) {
            // The file shrank or failed while being sent: the reply cannot be completed.
            closeNow(c);
            return;
        }
        c->fileLeft -= piece.size();
        c->socket->write(piece);
        c->socket->flush();
    }
    // The file is closed as soon as its last byte is handed over.
    if (c->file && c->fileLeft <= 0)
        c->file.reset();
    if (!c->file && c->socket->bytesToWrite() == 0)
        finishReply(c);
}

// A closing connection disconnects gracefully, so pending output still goes out. It is dropped
// here only when already unconnected; otherwise the disconnected signal drops it, since
// keepAnswering refuses a connection that is going.
void HttpServer::finishReply(Connection *c)
{
    c->replying = false;
    if (c->closeAfterReply) {
        c->gone = true;
        c->timer->stop();
        c->hold.release();
        c->socket->disconnectFromHost();
        if (c->socket->state() == QAbstractSocket::UnconnectedState)
            drop(c);
        return;
    }
    armTimer(c);
    // Pipelined or held input is processed next; with none, the held bytes are released.
    if (!c->in.isEmpty() || c->peerDone || c->socket->bytesAvailable() > 0)
        schedule(c);
    else
        c->hold.release();
}

// abort discards output not yet sent, unlike the graceful close in finishReply.
void HttpServer::closeNow(Connection *c)
{
    c->gone = true;
    c->timer->stop();
    c->hold.release(); // so that the connection really closes
    c->socket->abort();
    drop(c);
}

// Can be called more than once: removal from the set is the sign of the first real drop, and later
// calls return there.
void HttpServer::drop(Connection *c)
{
    c->gone = true;
    if (c->busy)
        return; // deleted when its handler returns
    if (!connections_.remove(c))
        return;
    c->timer->stop();
    c->hold.release();
    gate_.leave(c->socket);
    if (!c->loggedIn)
        stranger(c->key); // never logged in: summed per episode
    c->socket->disconnect(this);
    c->file.reset();
    // Deleted later, since drop often runs inside one of the socket's own signals.
    c->deleteLater();
}

// ------------------------------------------------------------------ replies

HttpServer::Reply HttpServer::errorReply(const QByteArray &version, int status, bool close, bool headOnly)
{
    // The body is built even for HEAD so that Content-Length states the size a GET would receive.
    const QByteArray reason = reasonOf(status);
    const QByteArray body = "<HTML><HEAD><TITLE>" + QByteArray::number(status) + " " + reason +
                            "</TITLE></HEAD><BODY><H1>" + QByteArray::number(status) + " " + reason + "</H1><P>" +
                            explanationOf(status) + "</P></BODY></HTML>\r\n";
    Reply r;
    r.bytes = version + " " + QByteArray::number(status) + " " + reason + "\r\n";
    // The challenge makes browsers ask for the login.
    if (status == 401)
        r.bytes += "WWW-Authenticate: Basic realm=\"" + Realm + "\"\r\n";
    r.bytes += "Content-Type: text/html\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    if (close)
        r.bytes += "Connection: close\r\n";
    r.bytes += "\r\n";
    // HEAD keeps the head, Content-Length included, and leaves out the body.
    if (!headOnly)
        r.bytes += body;
    r.close = close;
    return r;
}

HttpServer::Reply HttpServer::html(const Request &request, const QString &page)
{
    // Pages declare ISO-8859-1; htmlText turns characters outside ASCII into references, so
    // Latin-1 loses nothing in escaped text.
    const QByteArray body = page.toLatin1();
    Reply r;
    r.bytes = request.version + " 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
              QByteArray::number(body.size()) + "\r\n\r\n" + body;
    return r;
}

// Order matters: an unlogged request gets 401 whatever its method, before the 501 for unknown
// methods. HEAD is answered only as a document lookup, even for routed paths, and POST always gets
// 404.
HttpServer::Reply HttpServer::respond(const Request &request, bool loggedIn)
{
    // The login first, whatever the method.
    const bool head = request.method == "HEAD";
    if (!loggedIn)
        return errorReply(request.version, 401, false, head);
    if (request.method != "GET" && !head && request.method != "POST")
        return errorReply(request.version, 501, false);
    if (head)
        return document(request, true);
    if (request.method == "POST")
        return errorReply(request.version, 404, false);
    return respondGet(request);
}

HttpServer::Reply HttpServer::respondGet(const Request &request)
{
    const Params params = Params::fromQuery(request.query);
    QByteArray path = request.path;
    // "/" and "/i" are aliases for the camera and thumbnail views.
    if (path == "/")
        path = "/viewcameras";
    if (path == "/i")
        path = "/viewthumbnails";
    Reply reply;
    if (routed(request, path, params, reply))
        return reply;
    return document(request, false);
}

// Returns true with reply filled, or false so that respondGet falls back to a file of the document
// folder; a bad sensor or switch number falls back, while a bad picture number gets 404.
bool HttpServer::routed(const Request &request, const QByteArray &path, const Params &params, Reply &reply)
{
    auto page = [&](const QString &content) {
        reply = html(request, pageFromTemplate(readTemplate(docDir_ + QStringLiteral("Quillmoor.htm")), content));
        return true;
    };
    auto notFound = [&] {
        reply = errorReply(request.version, 404, false);
        return true;
    };
    // A valid channel is 0 to CHANNEL_COUNT − 1; a missing number fails.
    auto channel = [](std::optional<int> n) { return n && *n >= 0 && *n < qm::CHANNEL_COUNT; };

    if (path == "/viewcameras")
        return page(cameraView(params, form_.LayoutCount, [this](int n) { return form_.channel(n).currentPictureSize(); }));
    if (path == "/viewthumbnails")
        return page(thumbnailView(params, form_.LayoutCount));
    // "/viewsinglecam" has 14 characters, so the digits start at 15: "/viewsinglecam03" gives 3,
    // and no number gives 0.
    if (path.startsWith("/viewsinglecam"))
        return page(singleCameraView(params, numberAt(path, 15, 2).value_or(0)));
    if (path == "/SystemStatusLED") {
        reply = html(request, systemStatusPage(isColour(colourOf(form_, QStringLiteral("P_arm")), qm::panel::Red)));
        return true;
    }
    if (path.startsWith("/SensorLED")) {
        // "/SensorLED" has 10 characters, so its single digit is the 11th: "/SensorLED4" gives 4.
        const auto d = numberAt(path, 11, 1);
        auto *panel = d ? form_.Find<platform::TPanel>(QStringLiteral("P_sen") + QString::number(*d)) : nullptr;
        if (!d || *d < 0 || *d >= qm::SENSOR_COUNT || !panel)
            return false;
        const QColor c = panel->color();
        // Exact colour equality; any colour other than the form's off and triggered colours shows
        // as normal.
        const SensorShow show = c == form_.SensorOffColor         ? SensorShow::Off
                                : c == form_.SensorTriggeredColor ? SensorShow::Triggered
                                                                  : SensorShow::Normal;
        reply = html(request, sensorPage(panel->caption(), show));
        return true;
    }
    if (path.startsWith("/frame")) {
        // "/frame" has 6 characters: "/frame12" gives channel 12.
        const auto n = numberAt(path, 7, 2);
        if (!channel(n))
            return notFound();
        reply = pictureReply(*n, false);
        return true;
    }
    // Matched anywhere in the path, while the number is read at positions 9 and 10 of the whole
    // path: "/cframe_05" gives 5.
    if (path.contains("/cframe_")) {
        const int n = numberAt(path, 9, 2).value_or(0);
        if (!channel(n))
            return notFound();
        const QString title = form_.channel(n).L_t ? form_.channel(n).L_t->text() : QString();
        reply = html(request, cameraFrame(readTemplate(docDir_ + QStringLiteral("cframe.htm")), params, n,
                                          form_.WebFrameInterval, title));
        return true;
    }
    if (path.contains("/tframe_")) {
        const int n = numberAt(path, 9, 2).value_or(0);
        reply = html(request, thumbnailFrame(readTemplate(docDir_ + QStringLiteral("tframe.htm")), params, n,
                                             form_.WebFrameInterval));
        return true;
    }
    // "/thumb" has 6 characters, digits at 7 and 8, as for "/frame".
    if (path.startsWith("/thumb")) {
        const auto n = numberAt(path, 7, 2);
        if (!channel(n))
            return notFound();
        reply = pictureReply(*n, true);
        return true;
    }
    for (SwitchKind kind : {SwitchKind::Arm, SwitchKind::Record, SwitchKind::Ftp}) {
        if (!path.startsWith(switchPath(kind).toLatin1()))
            continue;
        // The channel digits are read at positions 14 and 15 of the path, whatever the prefix of
        // the kind.
        const auto n = numberAt(path, 14, 2);
        if (!channel(n))
            return false;
        reply = switchReply(request, kind, *n, params);
        return true;
    }
    return false;
}

// ACT=0 switches only what is on and ACT=1 only what is off, so a repeated request changes
// nothing; any other value only shows the state, which is read again after switching.
HttpServer::Reply HttpServer::switchReply(const Request &request, SwitchKind kind, int n, const Params &params)
{
    const QString panel =
        (kind == SwitchKind::Arm ? QStringLiteral("P_arm") : kind == SwitchKind::Record ? QStringLiteral("P_rec") : QStringLiteral("P_ftp")) +
        QString::number(n);
    const unsigned onColour = kind == SwitchKind::Arm ? qm::panel::Blue : kind == SwitchKind::Record ? qm::panel::Red : qm::panel::Lime;
    auto on = [&] { return isColour(colourOf(form_, panel), onColour); };
    const QString act = params.value(QStringLiteral("ACT"));
    // Only our own pages switch: a page of another site that embeds the address shows
    // the state and changes nothing.
    if (sameSiteRequest(request)) {
        if (act == QLatin1String("0") && on())
            switchOperation(kind, n);
        else if (act == QLatin1String("1") && !on())
            switchOperation(kind, n);
    }
    return html(request, switchPage(kind, n, on()));
}

HttpServer::Reply HttpServer::pictureReply(int n, bool thumbnail)
{
    Channel &ch = form_.channel(n);
    Cached &cache = thumbnail ? thumbs_[std::size_t(n)] : frames_[std::size_t(n)];
    // The serial first: a picture newer than its serial is only encoded once more.
    const quint64 serial = ch.pictureSerial();
    // Serial 0 is never served from the cache. A thumbnail is scaled to 96×72 regardless of
    // aspect, and an empty picture gives an empty body with Content-Length 0.
    if (!cache.valid || cache.serial != serial || serial == 0) {
        QImage picture = ch.currentPicture();
        if (thumbnail && picture.width() > 0)
            picture = picture.scaled(96, 72, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        else if (thumbnail)
            picture = QImage();
        cache.jpeg = picture.isNull() ? QByteArray() : platform::capture::encodeJpeg(picture, 90);
        if (!picture.isNull())
            ++encodes_;
        cache.serial = serial;
        cache.valid = true;
    }
    Reply r;
    // The status line is HTTP/1.1 whatever the request's version.
    r.bytes = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " + QByteArray::number(cache.jpeg.size()) +
              "\r\n\r\n" + cache.jpeg;
    return r;
}

// Checks in order: the decoded path, the canonical root, existence, the canonical target,
// index.html for a folder, containment in the root, a regular file, and opening. Any refusal after
// the root is known is 403, except for absence, which is 404.
HttpServer::Reply HttpServer::document(const Request &request, bool headOnly)
{
    const auto path = documentPath(request.path);
    if (!path)
        return errorReply(request.version, 403, false, headOnly);
    const QString root = QFileInfo(docDir_).canonicalFilePath();
    if (root.isEmpty())
        return errorReply(request.version, 404, false, headOnly);
    QFileInfo info(root + QString::fromUtf8(*path));
    if (!info.exists())
        return errorReply(request.version, 404, false, headOnly);
    // Symbolic links are followed, and what they lead to must lie in the folder too.
    QString target = info.canonicalFilePath();
    if (QFileInfo(target).isDir()) {
        info = QFileInfo(target + QStringLiteral("/index.html"));
        if (!info.exists())
            return errorReply(request.version, 404, false, headOnly);
        target = info.canonicalFilePath();
    }
    // The slash keeps a sibling folder out: with root "/srv/docs", "/srv/docs2/a" does not start
    // with "/srv/docs/".
    if (target.isEmpty() || !target.startsWith(root + QLatin1Char('/')))
        return errorReply(request.version, 403, false, headOnly);
    const QFileInfo resolved(target);
    if (!resolved.isFile())
        return errorReply(request.version, 403, false, headOnly);
    auto file = std::make_unique<QFile>(target);
    if (!file->open(QIODevice::ReadOnly))
        return errorReply(request.version, 403, false, headOnly);
    Reply r;
    // The size is taken when the file is opened; should the file shrink while it is sent, pump
    // closes the connection.
    const qint64 size = file->size();
    r.bytes = request.version + " 200 OK\r\nContent-Type: " + contentTypeOf(target) +
              "\r\nContent-Length: " + QByteArray::number(size) + "\r\n\r\n";
    if (!headOnly) {
        // HEAD keeps the file's Content-Length but sends no file.
        r.file = std::move(file);
        r.fileLeft = size;
    }
    return r;
}

} // namespace qm::web
