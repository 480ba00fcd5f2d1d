#include "RemoteServer.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <sys/socket.h>

namespace qm::remote {

bool firstTokenIsCode(const QByteArray &text, const QByteArray &code)
{
    if (code.isEmpty())
        return false;
    qsizetype b = 0, e = text.indexOf(';');
    if (e < 0)
        e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= 0x20)
        ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20)
        --e;
    // Every character of the code is compared, whatever the token holds.
    unsigned diff = e - b == code.size() ? 0u : 1u;
    for (qsizetype k = 0; k < code.size(); ++k) {
        const unsigned char t = b + k < e ? static_cast<unsigned char>(text[b + k]) : 0;
        diff |= t ^ static_cast<unsigned char>(code[k]);
    }
    return diff == 0;
}

namespace {

const char *const kStateProperty = "qmRemoteClientState";

// What the server keeps per connection; a child of its socket, found by a property.
class ClientState : public QObject {
public:
    ClientState(QTcpSocket *s, const QString &address, const QString &key)
        : gather(new QTimer(this)), address(address), key(key)
    {
        gather->setSingleShot(true);
        gather->setInterval(RemoteServer::GatherMs);
        socket = s;
        setParent(s);
        s->setProperty(kStateProperty, QVariant::fromValue<QObject *>(this));
    }
    // An answer: on the connection, or, once the client sends no more, kept for the end.
    void say(const QByteArray &bytes)
    {
        if (peerDone)
            outbox += bytes;
        else if (socket->state() == QAbstractSocket::ConnectedState) {
            socket->write(bytes);
            socket->flush(); // handed to the system at once, in case the client ends its data
        }
    }
    QTcpSocket *socket = nullptr;
    QByteArray outbox;     // answers after the client closed its sending side
    QByteArray text;       // received, not yet judged
    QElapsedTimer textClock; // since its first byte
    QTimer *gather;
    bool busy = false;     // a text is being judged or answered
    bool shown = false;    // the code was given on it
    bool peerDone = false; // the client sends no more: answered on the held connection at the end
    bool closing = false;  // closes once the answer under way is sent
    QString address;       // dotted
    QString key;           // what the peer is counted by
    platform::net::ReplyHold hold;
};

ClientState *stateOf(QTcpSocket *socket)
{
    return static_cast<ClientState *>(socket->property(kStateProperty).value<QObject *>());
}

void gather(ClientState *state)
{
    // Judged once nothing new came for a while; a stranger's text at the latest a while
    // after its first byte, so that one sent a byte at a time still counts as a try.
    int wait = RemoteServer::GatherMs;
    if (!state->shown)
        wait = int(std::clamp<qint64>(RemoteServer::GatherLimitMs - state->textClock.elapsed(), 0, wait));
    state->gather->start(wait);
}

} // namespace

RemoteServer::RemoteServer(QTcpServer *server, Host host, LoginGuard &guard, QObject *parent)
    : QObject(parent), server_(server), host_(std::move(host)), guard_(guard)
{
    server_->setMaxPendingConnections(MaxConnections);
    platform::net::takeInTurns(server_, this, [this] { accept(); });
    // No code in time, or pushed out by a newcomer: closed.
    gate_.expired = [this](QTcpSocket *socket) { shut(socket); };
    gate_.evicted = [this](QTcpSocket *socket) { shut(socket); };
    // A full door keeps a newcomer in line while its places hold texts being judged.
    gate_.setLine(MaxInLine);
    gate_.full = [this] { return clients().size() >= MaxConnections; };
    gate_.admitted = [this](QTcpSocket *socket) {
        socket->disconnect(this); // its wait in line is over
        take(socket);
    };
    connect(&guard_, &platform::net::LoginGuard::keyLockedOut, this, &RemoteServer::lockOut);
    strangers_.summary = [this](const platform::net::RefusalLog::Summary &s) {
        host_.log(host_.text(QStringLiteral("log_remote_crowd")) + crowdCounts(s, host_.text), 3);
    };
}

QString crowdCounts(const platform::net::RefusalLog::Summary &s, const std::function<QString(const QString &)> &text)
{
    return text(QStringLiteral("log_crowd_addresses")) + QString::number(s.addresses) +
           text(QStringLiteral("log_crowd_connections")) +
           QString::number(s.connections) + text(QStringLiteral("log_crowd_lockouts")) + QString::number(s.lockouts);
}

QList<QTcpSocket *> RemoteServer::clients() const
{
    QList<QTcpSocket *> out;
    for (auto *s : server_->findChildren<QTcpSocket *>(QString(), Qt::FindDirectChildrenOnly))
        if (stateOf(s))
            out << s;
    return out;
}

void RemoteServer::accept()
{
    while (QTcpSocket *socket = server_->nextPendingConnection()) {
        const QString key = peerKey(socket->peerAddress());
        if (guard_.lockedOut(key)) {
            turnAway(socket, key);
            continue;
        }
        // A full door takes a newcomer in the place of a stranger that gives way to it,
        // or keeps it in line for the place of a text being judged; one full of clients
        // that gave the code refuses.
        switch (gate_.arrive(socket, key, clients().size() >= MaxConnections)) {
        case platform::net::ConnectionGate::Entry::Refused: turnAway(socket, key); break;
        case platform::net::ConnectionGate::Entry::InLine:
            // Greeted when it has its place; a client that gives up meanwhile is gone.
            // What it sends meanwhile is held up to the size of a text.
            socket->setReadBufferSize(MaxTextBytes + 1);
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] { dropFromLine(socket); });
            break;
        case platform::net::ConnectionGate::Entry::Waits: take(socket); break;
        }
    }
}

void RemoteServer::take(QTcpSocket *socket)
{
    const QString key = peerKey(socket->peerAddress());
    if (socket->state() != QAbstractSocket::ConnectedState || guard_.lockedOut(key)) {
        gate_.leave(socket);
        turnAway(socket, key);
        return;
    }
    socket->setReadBufferSize(0);
    auto *state = new ClientState(socket, dottedAddress(socket->peerAddress()), key);
    connect(state->gather, &QTimer::timeout, this, [this, state] { judge(state->socket); });
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { ServerClientRead(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { ServerClientDisconnect(socket); });
    ServerClientConnect(socket);
    // What it sent while in line is judged from now. What it has sent before it was taken
    // is read at the next turn of the event loop: judged from now, so that it is not
    // pushed out meanwhile (the owner sends his code at once).
    if (socket->bytesAvailable() > 0) {
        ServerClientRead(socket);
    } else {
        char byte;
        if (::recv(int(socket->socketDescriptor()), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
            gate_.setJudging(socket, true);
    }
}

void RemoteServer::dropFromLine(QTcpSocket *socket)
{
    const QString key = peerKey(socket->peerAddress());
    gate_.leave(socket);
    turnAway(socket, key);
}

void RemoteServer::turnAway(QTcpSocket *socket, const QString &key)
{
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    stranger(key);
}

void RemoteServer::stranger(const QString &key)
{
    if (strangers_.report(key))
        host_.log(host_.text(QStringLiteral("log_remote_strangers")) + key, 3);
}

void RemoteServer::ServerClientConnect(QTcpSocket *socket)
{
    // The connected line waits for the code: strangers are summed instead.
    socket->write(host_.banner().toUtf8());
    socket->flush();
}

void RemoteServer::ServerClientDisconnect(QTcpSocket *socket)
{
    ClientState *state = stateOf(socket);
    if (!state)
        return;
    const bool unanswered = state->busy || !state->text.isEmpty();
    if (unanswered && !state->peerDone && !state->closing && state->hold.held()) {
        // The client closed after sending: what it sent is carried out, and the answers
        // go out on the connection held for them once all is judged.
        state->peerDone = true;
        if (!state->busy) {
            state->gather->stop();
            QTimer::singleShot(0, state, [this, state] { judge(state->socket); });
        }
        return;
    }
    end(socket);
}

void RemoteServer::end(QTcpSocket *socket)
{
    ClientState *state = stateOf(socket);
    if (!state)
        return;
    gate_.leave(socket);
    state->gather->stop();
    state->hold.release();
    if (state->shown)
        host_.log(host_.text(QStringLiteral("log_remote_disconnected")) + state->address, 2);
    else
        stranger(state->key);
    socket->setProperty(kStateProperty, QVariant());
    socket->disconnect(this);
    state->deleteLater();
    socket->deleteLater();
    gate_.placeFreed();
}

void RemoteServer::shut(QTcpSocket *socket)
{
    ClientState *state = stateOf(socket);
    if (!state) {
        // Waited in line past the deadline.
        turnAway(socket, peerKey(socket->peerAddress()));
        return;
    }
    state->text.clear();
    state->hold.release(); // so that the connection really closes
    socket->abort();
    if (stateOf(socket))
        end(socket); // (when the abort did not report the end itself)
}

void RemoteServer::lockOut(const QString &key)
{
    for (QTcpSocket *s : gate_.line())
        if (gate_.waitingFrom(key) > 0 && peerKey(s->peerAddress()) == key)
            dropFromLine(s);
    for (QTcpSocket *s : clients()) {
        ClientState *state = stateOf(s);
        if (state->key != key)
            continue;
        if (state->busy)
            state->closing = true; // closes once its answer is sent
        else
            shut(s);
    }
}

void RemoteServer::ServerClientRead(QTcpSocket *socket)
{
    ClientState *state = stateOf(socket);
    if (!state || state->peerDone)
        return;
    // Held until answered, so that a close right after sending loses nothing.
    state->hold.take(socket);
    const QByteArray more = socket->readAll();
    if (more.isEmpty())
        return;
    if (state->text.isEmpty())
        state->textClock.start();
    state->text += more;
    if (state->text.size() > MaxTextBytes) {
        // No command text is this long.
        shut(socket);
        return;
    }
    // A stranger's text is not pushed out before it is judged.
    gate_.setJudging(socket, true);
    if (!state->busy)
        gather(state);
}

void RemoteServer::judge(QTcpSocket *socket)
{
    ClientState *state = stateOf(socket);
    if (!state || state->busy || state->text.isEmpty())
        return;
    if (guard_.lockedOut(state->key)) {
        // No text of a locked-out peer is judged.
        shut(socket);
        return;
    }
    const QByteArray text = std::exchange(state->text, {});
    gate_.setJudging(socket, false); // judged now: a wrong one is a try
    state->busy = true;
    QPointer<ClientState> alive(state);
    if (firstTokenIsCode(text, host_.authCode().toUtf8())) {
        guard_.succeed(state->key);
        if (!state->shown) {
            state->shown = true;
            gate_.leave(socket); // the owner's: open until the client closes it
            host_.log(host_.text(QStringLiteral("log_remote_connected")) + state->address, 3);
        }
        // The commands may process events; the connection may be gone when they return.
        const QString reply = host_.process(QString::fromUtf8(text));
        if (!alive)
            return;
        alive->say(reply.toUtf8());
        finish(alive->socket);
        return;
    }
    // Every other connection of the peer is closed by the lockout; this one is answered.
    if (guard_.fail(state->key) && strangers_.lockout(state->key))
        host_.log(host_.text(QStringLiteral("log_remote_lockout")) + state->key, 3);
    QTimer::singleShot(failureDelayMs_, this, [this, alive] {
        if (!alive)
            return;
        alive->say(("ERR 1: " + host_.text(QStringLiteral("msg_login_fail"))).toUtf8());
        finish(alive->socket);
    });
}

void RemoteServer::finish(QTcpSocket *socket)
{
    ClientState *state = stateOf(socket);
    if (!state)
        return;
    state->busy = false;
    const bool last = state->closing || guard_.lockedOut(state->key);
    if (last)
        state->text.clear();
    if (!state->text.isEmpty()) {
        gather(state); // what arrived meanwhile is judged next
    } else if (state->peerDone) {
        // All judged: the answers go out on the held connection, which then closes.
        state->hold.sendLast(std::exchange(state->outbox, {}), server_);
        end(socket);
    } else if (last) {
        state->hold.release();
        socket->disconnectFromHost(); // after the answer
    } else {
        state->hold.release();
    }
}

} // namespace qm::remote
