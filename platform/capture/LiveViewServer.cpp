#include "LiveViewServer.h"

#include "FrameImages.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThreadPool>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <mutex>

namespace platform::capture {

namespace {

const QByteArray kBoundary = "quillmoorliveview";

// Bytes the system still has to send on the connection (not yet handed to the network).
qint64 unsentBytes(int fd)
{
    int n = 0;
    if (fd >= 0 && (ioctl(fd, SIOCOUTQNSD, &n) == 0 || ioctl(fd, SIOCOUTQ, &n) == 0))
        return n;
    return 0;
}

QByteArray reason(int status)
{
    switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 405: return "Method Not Allowed";
    default: return "Service Unavailable";
    }
}

} // namespace

// The link between the server and its encodes on the worker threads: an encode that
// ends after the server is gone reports to nobody.
struct LiveViewServer::EncodeLink {
    std::mutex mutex;
    LiveViewServer *owner = nullptr;
};

LiveViewServer::LiveViewServer(Source source, QObject *parent)
    : QObject(parent), source_(std::move(source)), server_(new QTcpServer(this)), link_(std::make_shared<EncodeLink>())
{
    link_->owner = this;
    server_->setMaxPendingConnections(MaxPending);
    net::takeInTurns(server_, this, [this] { accept(); });
    connect(&tick_, &QTimer::timeout, this, &LiveViewServer::tick);
    // Not answered in time, or pushed out by a newcomer: closed unanswered.
    gate_.expired = [this](QTcpSocket *socket) {
        if (pending_.contains(socket))
            close(socket);
    };
    gate_.evicted = gate_.expired;
}

LiveViewServer::~LiveViewServer()
{
    {
        std::lock_guard<std::mutex> lock(link_->mutex);
        link_->owner = nullptr;
    }
    for (QTcpSocket *s : findChildren<QTcpSocket *>()) {
        s->disconnect(this);
        s->abort();
    }
}

bool LiveViewServer::setListening(bool on)
{
    if (!on) {
        server_->close();
        return false;
    }
    if (server_->isListening())
        return true;
    if (port_ < 1 || port_ > 65535)
        return false;
    return server_->listen(QHostAddress::Any, quint16(port_));
}

bool LiveViewServer::listening() const { return server_->isListening(); }

void LiveViewServer::setPort(int port)
{
    if (port == port_)
        return;
    port_ = port;
    if (server_->isListening()) {
        server_->close();
        setListening(true);
    }
}

void LiveViewServer::setQuality(int quality) { quality_ = std::clamp(quality, 1, 100); }

void LiveViewServer::accept()
{
    while (QTcpSocket *socket = server_->nextPendingConnection()) {
        socket->setParent(this); // the connections outlive the listening
        const QString key = net::peerKey(socket->peerAddress());
        if (guard_.refused && guard_.refused(key)) {
            turnAway(socket, key);
            continue;
        }
        // A full door takes a newcomer in the place of a connection not yet answered
        // that gives way to it.
        if (!gate_.enter(socket, key, pending_.size() >= MaxPending)) {
            turnAway(socket, key);
            continue;
        }
        pending_ << socket;
        heads_.insert(socket, QByteArray());
        holds_.insert(socket, std::make_shared<net::ReplyHold>());
        socket->setReadBufferSize(MaxHeadBytes + 1);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readHead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { lost(socket); });
    }
}

void LiveViewServer::turnAway(QTcpSocket *socket, const QString &key)
{
    socket->abort();
    socket->deleteLater();
    stranger(key);
}

void LiveViewServer::stranger(const QString &key)
{
    if (refusals_.report(key) && guard_.strangers)
        guard_.strangers(key);
}

void LiveViewServer::lost(QTcpSocket *socket)
{
    // The client closed its sending side, or the whole connection. A refusal under way
    // is still sent on the held connection (refuse), and a viewer's stream goes on there;
    // a connection that is really gone fails at the next write.
    if (refusing_.contains(socket))
        return;
    if (Viewer *v = viewerOf(socket)) {
        const auto hold = holds_.value(socket);
        net::HeldWriter *w = hold ? hold->writer(this) : nullptr;
        if (!w) {
            dropViewer(socket, true);
            return;
        }
        holds_.remove(socket);
        v->late = w;
        connect(w, &net::HeldWriter::bytesWritten, this, [this, socket] {
            if (Viewer *viewer = viewerOf(socket))
                offer(*viewer);
        });
        connect(w, &net::HeldWriter::closed, this, [this, socket] { dropViewer(socket, true); });
        return;
    }
    stranger(net::peerKey(socket->peerAddress()));
    forget(socket);
    socket->deleteLater();
}

void LiveViewServer::forget(QTcpSocket *socket, bool keepHold)
{
    gate_.leave(socket);
    pending_.removeAll(socket);
    heads_.remove(socket);
    refusing_.remove(socket);
    if (!keepHold)
        holds_.remove(socket); // let go: the connection closes with its socket
}

void LiveViewServer::close(QTcpSocket *socket)
{
    const QString key = net::peerKey(socket->peerAddress());
    forget(socket);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    stranger(key);
}

void LiveViewServer::closeUnansweredFrom(const QString &key)
{
    for (QTcpSocket *s : QList<QTcpSocket *>(pending_))
        if (!refusing_.contains(s) && net::peerKey(s->peerAddress()) == key)
            close(s);
}

void LiveViewServer::readHead(QTcpSocket *socket)
{
    auto it = heads_.find(socket);
    if (it == heads_.end()) {
        socket->readAll(); // a viewer's or an answered request's further bytes
        return;
    }
    // Held from the first byte, so that a close right after the request ends nothing.
    if (const auto hold = holds_.value(socket))
        hold->take(socket);
    QByteArray &head = it.value();
    head += socket->read(MaxHeadBytes + 1 - head.size());
    const qsizetype end = viewerHeadEnd(head);
    if (end >= 0 && end <= MaxHeadBytes) {
        const QByteArray complete = head.left(end);
        heads_.erase(it); // judged once
        gate_.setJudging(socket, true); // not pushed out while it is answered
        answer(socket, complete);
    } else if (head.size() > MaxHeadBytes) {
        close(socket);
    }
}

void LiveViewServer::answer(QTcpSocket *socket, const QByteArray &head)
{
    const QString address = dottedAddress(socket->peerAddress());
    const QString key = net::peerKey(socket->peerAddress());
    if (guard_.refused && guard_.refused(key)) {
        close(socket);
        return;
    }
    const ViewerRequest request = parseViewerRequest(head);
    if (request.kind == ViewerRequest::Malformed) {
        refuse(socket, 400);
        return;
    }
    if (request.kind != ViewerRequest::Get) {
        refuse(socket, 405, "Allow: GET\r\n");
        return;
    }
    if (!request.authorization) {
        refuse(socket, 401, "WWW-Authenticate: Basic realm=\"Live view\"\r\n"); // a browser asks for one now
        return;
    }
    if (!passwordMatches(request.password, password_)) {
        // Answered after a while; the connection waits in the gate until then.
        refuseLater(socket);
        if (guard_.failed)
            guard_.failed(key);
        return;
    }
    if (guard_.passed)
        guard_.passed(key);
    if (!source_.running() || viewers_.size() >= MaxViewers) {
        refuse(socket, 503);
        return;
    }
    bool cancel = false;
    QPointer<QTcpSocket> alive(socket);
    emit connectionRequest(address, cancel);
    if (!alive)
        return;
    if (alive->state() != QAbstractSocket::ConnectedState) {
        close(socket);
        return;
    }
    if (cancel) {
        refuse(socket, 403);
        return;
    }
    startStream(socket, address);
}

void LiveViewServer::refuseLater(QTcpSocket *socket)
{
    gate_.setJudging(socket, false); // judged: it waits for its refusal like any stranger
    refusing_.insert(socket);
    QTimer::singleShot(failureDelayMs_, socket, [this, socket] {
        if (refusing_.contains(socket))
            refuse(socket, 401, "WWW-Authenticate: Basic realm=\"Live view\"\r\n");
    });
}

void LiveViewServer::refuse(QTcpSocket *socket, int status, const QByteArray &extraHeaders)
{
    // Those that never gave the password are strangers.
    if (status == 400 || status == 401 || status == 405)
        stranger(net::peerKey(socket->peerAddress()));
    const QByteArray body = QByteArray::number(status) + ' ' + reason(status) + "\r\n";
    const QByteArray answer = "HTTP/1.0 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n" + extraHeaders +
                              "Content-Type: text/plain\r\nContent-Length: " + QByteArray::number(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
    if (socket->state() != QAbstractSocket::ConnectedState) {
        // The client closed its sending side meanwhile: answered on the held connection.
        if (const auto hold = holds_.value(socket))
            hold->sendLast(answer, this);
        forget(socket);
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
        return;
    }
    forget(socket);
    socket->disconnect(this);
    socket->write(answer);
    socket->flush(); // handed to the system now: a socket drops what it holds when the peer ends its data
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // A peer that does not take the answer is dropped after a while.
    QTimer::singleShot(5000, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    socket->disconnectFromHost();
}

void LiveViewServer::startStream(QTcpSocket *socket, const QString &address)
{
    forget(socket, true); // held while it watches
    viewers_.append(Viewer{socket, address, 0});
    socket->write("HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=" + kBoundary +
                  "\r\nCache-Control: no-cache\r\nPragma: no-cache\r\nConnection: close\r\n\r\n");
    socket->flush();
    connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] {
        if (Viewer *v = viewerOf(socket))
            offer(*v);
    });
    tick();
}

LiveViewServer::Viewer *LiveViewServer::viewerOf(QTcpSocket *socket)
{
    for (Viewer &v : viewers_)
        if (v.socket == socket)
            return &v;
    return nullptr;
}

void LiveViewServer::dropViewer(QTcpSocket *socket, bool report)
{
    QString address;
    net::HeldWriter *late = nullptr;
    for (qsizetype i = 0; i < viewers_.size(); ++i)
        if (viewers_[i].socket == socket) {
            address = viewers_[i].address;
            late = viewers_[i].late;
            viewers_.removeAt(i);
            break;
        }
    holds_.remove(socket);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    if (late) {
        late->disconnect(this);
        late->abort();
        late->deleteLater();
    }
    if (viewers_.isEmpty()) {
        tick_.stop();
        part_.clear(); // a later viewer gets a fresh picture
        partSerial_ = 0;
    }
    if (report)
        emit connectionClosed(address);
}

void LiveViewServer::endStreams()
{
    const QList<Viewer> viewers = viewers_;
    for (const Viewer &v : viewers)
        dropViewer(v.socket, true);
}

void LiveViewServer::tick()
{
    if (viewers_.isEmpty()) {
        tick_.stop();
        return;
    }
    const double rate = source_.rate ? source_.rate() : 15.0;
    const int interval = std::clamp(rate > 0 ? int(1000.0 / rate) : 1000, 10, 1000);
    if (!tick_.isActive() || tick_.interval() != interval)
        tick_.start(interval);
    const auto newest = source_.newest();
    const SharedFrame &frame = newest.first;
    const quint64 serial = newest.second;
    if (frame && serial != partSerial_ && encodingSerial_ == 0) {
        // One encode per new frame, whatever the number of viewers.
        encodingSerial_ = serial;
        QThreadPool::globalInstance()->start([link = link_, frame, serial, quality = quality_] {
            static thread_local FrameConverter converter;
            const QByteArray jpeg = encodeJpeg(converter.toRgb888(frame.get()), quality);
            std::lock_guard<std::mutex> lock(link->mutex);
            if (LiveViewServer *owner = link->owner)
                QMetaObject::invokeMethod(
                    owner, [owner, serial, jpeg] { owner->pictureReady(serial, jpeg); }, Qt::QueuedConnection);
        });
    }
    // Viewers whose connection had no room at the last picture get it now.
    for (qsizetype i = 0; i < viewers_.size(); ++i)
        offer(viewers_[i]);
}

void LiveViewServer::pictureReady(quint64 serial, const QByteArray &jpeg)
{
    encodingSerial_ = 0;
    if (jpeg.isEmpty() || viewers_.isEmpty())
        return;
    part_ = "--" + kBoundary + "\r\nContent-Type: image/jpeg\r\nContent-Length: " + QByteArray::number(jpeg.size()) +
            "\r\n\r\n" + jpeg + "\r\n";
    partSerial_ = serial;
    for (qsizetype i = 0; i < viewers_.size(); ++i)
        offer(viewers_[i]);
}

void LiveViewServer::offer(Viewer &viewer)
{
    if (part_.isEmpty() || viewer.sent == partSerial_)
        return;
    // Room: nothing waits in our buffer, and less than a picture waits in the system's.
    // So the station holds less than two pictures for a viewer that does not read.
    if (net::HeldWriter *w = viewer.late) {
        if (!w->isOpen() || w->bytesToWrite() > 0 || unsentBytes(w->descriptor()) >= part_.size())
            return;
        w->write(part_);
        viewer.sent = partSerial_;
        return;
    }
    QTcpSocket *s = viewer.socket;
    if (s->state() != QAbstractSocket::ConnectedState || s->bytesToWrite() > 0 ||
        unsentBytes(int(s->socketDescriptor())) >= part_.size())
        return;
    s->write(part_);
    viewer.sent = partSerial_;
}

} // namespace platform::capture
