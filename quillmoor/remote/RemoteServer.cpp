#include "RemoteServer.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace qm::remote {

bool containsCode(const QByteArray &text, const QByteArray &code)
{
    if (code.isEmpty())
        return false;
    unsigned found = 0;
    const qsizetype n = code.size();
    // Every offset is compared in full; a text shorter than the code is compared
    // against itself so that it costs the same and never matches.
    const qsizetype last = std::max<qsizetype>(text.size() - n, 0);
    for (qsizetype i = 0; i <= last; ++i) {
        unsigned diff = text.size() < n ? 1u : 0u;
        for (qsizetype k = 0; k < n; ++k) {
            const qsizetype j = i + k;
            const unsigned char t = j < text.size() ? static_cast<unsigned char>(text[j]) : 0;
            diff |= t ^ static_cast<unsigned char>(code[k]);
        }
        found |= diff == 0 ? 1u : 0u;
    }
    return found != 0;
}

bool LoginGuard::lockedOut(const QString &address)
{
    auto it = entries_.find(address);
    if (it == entries_.end() || !it->lockedSince.isValid())
        return false;
    if (it->lockedSince.elapsed() < lockoutMs_)
        return true;
    entries_.erase(it); // the lockout is over: a fresh count
    return false;
}

bool LoginGuard::fail(const QString &address)
{
    Entry &e = entries_[address];
    if (++e.failures >= MaxFailures && !e.lockedSince.isValid())
        e.lockedSince.start();
    return e.lockedSince.isValid();
}

namespace {

const char *const kStateProperty = "qmRemoteClientState";

// What the server keeps per connection; a child of its socket, found by a property.
class ClientState : public QObject {
public:
    explicit ClientState(QTcpSocket *socket)
        : QObject(socket), gather(new QTimer(this))
    {
        socket->setProperty(kStateProperty, QVariant::fromValue<QObject *>(this));
        gather->setSingleShot(true);
        gather->setInterval(RemoteServer::GatherMs);
    }
    QByteArray text;
    QTimer *gather;
    bool busy = false; // a text is being judged or answered
    QString address;
};

ClientState *stateOf(QTcpSocket *socket)
{
    return static_cast<ClientState *>(socket->property(kStateProperty).value<QObject *>());
}

} // namespace

RemoteServer::RemoteServer(QTcpServer *server, Host host, LoginGuard &guard, QObject *parent)
    : QObject(parent), server_(server), host_(std::move(host)), guard_(guard)
{
    server_->setMaxPendingConnections(MaxConnections);
    connect(server_, &QTcpServer::newConnection, this, &RemoteServer::accept);
    // No code in time: closed (the disconnect line follows).
    gate_.expired = [](QTcpSocket *socket) { socket->abort(); };
}

void RemoteServer::accept()
{
    while (QTcpSocket *socket = server_->nextPendingConnection()) {
        const QString address = dottedAddress(socket->peerAddress());
        int open = 0;
        for (auto *s : server_->findChildren<QTcpSocket *>(QString(), Qt::FindDirectChildrenOnly))
            if (stateOf(s))
                ++open;
        if (guard_.lockedOut(address)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        if (open >= MaxConnections) {
            turnAway(socket, QStringLiteral("*"), address); // one line for a full door
            continue;
        }
        if (!gate_.enter(socket, address)) {
            turnAway(socket, address, address);
            continue;
        }
        auto *state = new ClientState(socket);
        state->address = address;
        connect(state->gather, &QTimer::timeout, this, [this, socket] { judge(socket); });
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { ServerClientRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { ServerClientDisconnect(socket); });
        ServerClientConnect(socket);
    }
}

void RemoteServer::turnAway(QTcpSocket *socket, const QString &key, const QString &address)
{
    socket->abort();
    socket->deleteLater();
    if (refusals_.report(key))
        host_.log(host_.text(QStringLiteral("log_remote_crowded")) + address, 3);
}

void RemoteServer::ServerClientConnect(QTcpSocket *socket)
{
    socket->write(host_.banner().toUtf8());
    host_.log(host_.text(QStringLiteral("log_remote_connected")) + stateOf(socket)->address, 3);
}

void RemoteServer::ServerClientDisconnect(QTcpSocket *socket)
{
    ClientState *state = stateOf(socket);
    if (!state)
        return;
    host_.log(host_.text(QStringLiteral("log_remote_disconnected")) + state->address, 2);
    gate_.leave(socket);
    state->gather->stop();
    socket->setProperty(kStateProperty, QVariant());
    state->deleteLater();
    socket->deleteLater();
}

void RemoteServer::ServerClientRead(QTcpSocket *socket)
{
    ClientState *state = stateOf(socket);
    if (!state)
        return;
    state->text += socket->readAll();
    if (state->text.size() > MaxTextBytes) {
        // No command text is this long; a long text could try many codes at once.
        state->text.clear();
        socket->abort();
        return;
    }
    if (!state->busy)
        state->gather->start(); // judged once nothing new came for a while
}

void RemoteServer::judge(QTcpSocket *socket)
{
    ClientState *state = stateOf(socket);
    if (!state || state->busy || state->text.isEmpty())
        return;
    const QByteArray text = std::exchange(state->text, {});
    const QString address = state->address;
    state->busy = true;
    QPointer<QTcpSocket> alive(socket);
    if (containsCode(text, host_.authCode().toUtf8())) {
        guard_.succeed(address);
        gate_.leave(socket); // the owner's: open until the client closes it
        // The commands may process events; the connection may be gone when they return.
        const QString reply = host_.process(QString::fromUtf8(text));
        if (alive && alive->state() == QAbstractSocket::ConnectedState)
            alive->write(reply.toUtf8());
        if (alive)
            finish(alive);
        return;
    }
    const bool locked = guard_.fail(address);
    host_.log(host_.text(QStringLiteral("log_remote_login_fail")) + address, 3);
    QTimer::singleShot(failureDelayMs_, this, [this, alive, locked] {
        if (!alive || alive->state() != QAbstractSocket::ConnectedState)
            return;
        alive->write(("ERR 1: " + host_.text(QStringLiteral("msg_login_fail"))).toUtf8());
        if (locked) {
            alive->disconnectFromHost();
            return;
        }
        finish(alive);
    });
}

void RemoteServer::finish(QTcpSocket *socket)
{
    ClientState *state = stateOf(socket);
    if (!state)
        return;
    state->busy = false;
    // What arrived meanwhile is judged next.
    if (!state->text.isEmpty())
        state->gather->start();
}

} // namespace qm::remote
