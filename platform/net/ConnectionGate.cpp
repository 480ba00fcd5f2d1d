#include "ConnectionGate.h"

#include <QTcpSocket>
#include <QTimer>

namespace platform::net {

QString dottedAddress(const QHostAddress &address)
{
    bool v4 = false;
    const quint32 ip = address.toIPv4Address(&v4);
    return v4 ? QHostAddress(ip).toString() : address.toString();
}

ConnectionGate::ConnectionGate(int share, int deadlineMs, QObject *parent)
    : QObject(parent), share_(share), deadlineMs_(deadlineMs)
{
}

bool ConnectionGate::enter(QTcpSocket *socket, const QString &address)
{
    if (waiting_.contains(socket))
        return true;
    int &held = perAddress_[address];
    if (held >= share_) {
        if (held == 0)
            perAddress_.remove(address);
        return false;
    }
    ++held;
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, socket] {
        leave(socket);
        if (expired)
            expired(socket);
    });
    timer->start(deadlineMs_);
    waiting_.insert(socket, Waiting{address, timer});
    // A connection deleted without leaving is forgotten all the same.
    const QObject *key = socket;
    connect(socket, &QObject::destroyed, this, [this, key] { forget(key); });
    return true;
}

void ConnectionGate::leave(QTcpSocket *socket)
{
    if (!waiting_.contains(socket))
        return;
    socket->disconnect(this);
    forget(socket);
}

void ConnectionGate::forget(const QObject *socket)
{
    const auto it = waiting_.find(socket);
    if (it == waiting_.end())
        return;
    const Waiting w = it.value();
    waiting_.erase(it);
    w.timer->stop();
    w.timer->deleteLater();
    if (--perAddress_[w.address] <= 0)
        perAddress_.remove(w.address);
}

bool RefusalLog::report(const QString &key)
{
    auto it = last_.find(key);
    if (it != last_.end() && it->elapsed() < quietMs_) {
        it->restart(); // the run goes on
        return false;
    }
    // Runs that ended long ago are of no more use.
    if (last_.size() > 256)
        last_.removeIf([this](const auto &entry) { return entry.value().elapsed() >= quietMs_; });
    last_[key].start();
    return true;
}

} // namespace platform::net
