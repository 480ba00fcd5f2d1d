#include "ConnectionGate.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <sys/socket.h>

#include <fcntl.h>
#include <unistd.h>

namespace platform::net {

QString dottedAddress(const QHostAddress &address)
{
    bool v4 = false;
    const quint32 ip = address.toIPv4Address(&v4);
    return v4 ? QHostAddress(ip).toString() : address.toString();
}

QString peerKey(const QHostAddress &address)
{
    bool v4 = false;
    const quint32 ip = address.toIPv4Address(&v4);
    if (v4)
        return QHostAddress(ip).toString();
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return address.toString();
    Q_IPV6ADDR bytes = address.toIPv6Address();
    for (int i = 8; i < 16; ++i)
        bytes[i] = 0;
    return QHostAddress(bytes).toString() + QStringLiteral("/64");
}

void takeInTurns(QTcpServer *server, QObject *door, std::function<void()> take)
{
    server->setListenBacklogSize(ListenBacklog);
    // The server stops accepting once it holds maxPendingConnections not taken yet, and
    // goes on when the door takes one: a batch per turn of the event loop.
    auto queued = std::make_shared<bool>(false);
    QObject::connect(server, &QTcpServer::newConnection, door, [door, queued, take = std::move(take)] {
        if (*queued)
            return;
        *queued = true;
        QMetaObject::invokeMethod(
            door,
            [queued, take] {
                *queued = false;
                take();
            },
            Qt::QueuedConnection);
    });
}

ConnectionGate::ConnectionGate(int share, int deadlineMs, QObject *parent)
    : QObject(parent), share_(share), deadlineMs_(deadlineMs)
{
    clock_.start();
}

bool ConnectionGate::enter(QTcpSocket *socket, const QString &key, bool doorFull)
{
    if (waiting_.contains(socket))
        return true;
    opened(key);
    // A newcomer that cannot stay pushes nobody out: its share is checked first.
    if (perKey_.value(key) >= share_)
        return false;
    if (doorFull) {
        const QObject *victim = givesWay(key);
        if (!victim)
            return false;
        // The gate only ever holds sockets.
        auto *out = static_cast<QTcpSocket *>(const_cast<QObject *>(victim));
        leave(out);
        if (evicted)
            evicted(out);
    }
    ++perKey_[key];
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, socket] {
        leave(socket);
        if (expired)
            expired(socket);
    });
    timer->start(deadlineMs_);
    waiting_.insert(socket, Waiting{key, timer, ++entered_});
    // A connection deleted without leaving is forgotten all the same.
    const QObject *key_ = socket;
    connect(socket, &QObject::destroyed, this, [this, key_] { forget(key_); });
    return true;
}

const QObject *ConnectionGate::givesWay(const QString &key) const
{
    // Only an address with more waiting than the newcomer's gives way: trading a place
    // between addresses that hold alike gains nobody anything.
    const int mine = perKey_.value(key);
    const QObject *victim = nullptr;
    int most = 0;
    int restless = 0;
    quint64 oldest = 0;
    for (auto it = waiting_.cbegin(); it != waiting_.cend(); ++it) {
        if (it->judging)
            continue;
        const int held = perKey_.value(it->key);
        if (held <= mine)
            continue;
        const int r = restlessness(it->key);
        const bool before = !victim || held > most ||
                            (held == most && (r > restless || (r == restless && it->order < oldest)));
        if (before) {
            victim = it.key();
            most = held;
            restless = r;
            oldest = it->order;
        }
    }
    return victim;
}

void ConnectionGate::setJudging(QTcpSocket *socket, bool judging)
{
    const auto it = waiting_.find(socket);
    if (it != waiting_.end())
        it->judging = judging;
}

double ConnectionGate::openings(const QString &key) const
{
    const auto it = openings_.constFind(key);
    if (it == openings_.cend())
        return 0;
    return it->decayed(clock_.elapsed());
}

int ConnectionGate::restlessness(const QString &key) const
{
    const double n = openings(key);
    return n < 2 ? 0 : int(std::floor(std::log2(n)));
}

void ConnectionGate::opened(const QString &key)
{
    if (openings_.size() >= pruneAt_) {
        // Addresses that have been quiet for a while are of no more use; pruned once the
        // table has doubled, so that many new addresses cost little each.
        const qint64 now = clock_.elapsed();
        openings_.removeIf([now](const auto &entry) {
            return entry.value().decayed(now) < 0.5;
        });
        pruneAt_ = std::max<qsizetype>(4096, 2 * openings_.size());
    }
    const double before = openings(key);
    Openings &o = openings_[key];
    o.count = before + 1;
    o.at = clock_.elapsed();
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
    if (--perKey_[w.key] <= 0)
        perKey_.remove(w.key);
}

LoginGuard::Entry *LoginGuard::current(const QString &key)
{
    auto it = entries_.find(key);
    if (it == entries_.end())
        return nullptr;
    if (it->last.elapsed() >= lockoutMs_) {
        entries_.erase(it); // quiet for the lockout time: its tries are forgotten
        return nullptr;
    }
    return &it.value();
}

bool LoginGuard::lockedOut(const QString &key)
{
    const Entry *e = current(key);
    return e && e->failures >= MaxFailures;
}

bool LoginGuard::fail(const QString &key)
{
    Entry *e = current(key);
    if (!e) {
        // Many keys that tried once long ago are of no more use.
        if (entries_.size() > 4096)
            entries_.removeIf([this](const auto &entry) { return entry.value().last.elapsed() >= lockoutMs_; });
        e = &entries_[key];
    }
    if (e->failures >= MaxFailures)
        return false; // refused already; its texts are not judged
    ++e->failures;
    e->last.start();
    if (e->failures < MaxFailures)
        return false;
    emit keyLockedOut(key);
    return true;
}

bool RefusalLog::report(const QString &key)
{
    auto it = last_.find(key);
    if (it != last_.end() && it->elapsed() < quietMs_) {
        it->restart(); // the episode goes on
        return false;
    }
    // Episodes that ended long ago are of no more use.
    if (last_.size() > 256)
        last_.removeIf([this](const auto &entry) { return entry.value().elapsed() >= quietMs_; });
    last_[key].start();
    return true;
}

void ReplyHold::take(const QTcpSocket *socket)
{
    if (fd_ >= 0 || !socket)
        return;
    const qintptr fd = socket->socketDescriptor();
    if (fd < 0)
        return;
    // Not handed to the programs the station starts.
    fd_ = ::fcntl(int(fd), F_DUPFD_CLOEXEC, 0);
}

void ReplyHold::release()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

HeldWriter *ReplyHold::writer(QObject *parent)
{
    if (fd_ < 0)
        return nullptr;
    auto *w = new HeldWriter(fd_, parent);
    fd_ = -1; // the writer's now
    return w;
}

void ReplyHold::sendLast(const QByteArray &bytes, QObject *parent)
{
    if (HeldWriter *w = writer(parent)) {
        QObject::connect(w, &HeldWriter::closed, w, &QObject::deleteLater);
        w->write(bytes);
        w->closeWhenSent();
    }
}

HeldWriter::HeldWriter(int fd, QObject *parent) : QObject(parent), fd_(fd)
{
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    notifier_ = new QSocketNotifier(qintptr(fd_), QSocketNotifier::Write, this);
    notifier_->setEnabled(false);
    connect(notifier_, &QSocketNotifier::activated, this, &HeldWriter::flush);
    // A peer that takes nothing for this long is given up.
    stall_ = new QTimer(this);
    stall_->setSingleShot(true);
    stall_->setInterval(30000);
    connect(stall_, &QTimer::timeout, this, &HeldWriter::abort);
}

HeldWriter::~HeldWriter()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void HeldWriter::write(const QByteArray &bytes)
{
    if (fd_ < 0)
        return;
    buffer_ += bytes;
    notifier_->setEnabled(true);
    if (!stall_->isActive())
        stall_->start();
}

void HeldWriter::closeWhenSent()
{
    closeWhenSent_ = true;
    if (buffer_.isEmpty())
        finish();
    else
        notifier_->setEnabled(true);
}

void HeldWriter::abort()
{
    buffer_.clear();
    finish();
}

void HeldWriter::flush()
{
    if (fd_ < 0)
        return;
    qint64 sent = 0;
    while (!buffer_.isEmpty()) {
        const ssize_t n = ::send(fd_, buffer_.constData(), size_t(buffer_.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            buffer_.remove(0, n);
            sent += n;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            break;
        abort(); // the peer has gone
        return;
    }
    if (buffer_.isEmpty()) {
        notifier_->setEnabled(false);
        stall_->stop();
    } else if (sent > 0) {
        stall_->start();
    }
    if (sent > 0) {
        QPointer<HeldWriter> alive(this);
        emit bytesWritten(sent);
        if (!alive)
            return;
    }
    if (closeWhenSent_ && buffer_.isEmpty())
        finish();
}

void HeldWriter::finish()
{
    if (fd_ < 0)
        return;
    notifier_->setEnabled(false);
    stall_->stop();
    ::close(fd_);
    fd_ = -1;
    emit closed();
}

} // namespace platform::net
