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

ConnectionGate::Entry ConnectionGate::arrive(QTcpSocket *socket, const QString &key, bool doorFull)
{
    if (const auto it = waiting_.constFind(socket); it != waiting_.cend())
        return it->inLine ? Entry::InLine : Entry::Waits;
    opened(key);
    // A newcomer that cannot stay pushes nobody out: its share is checked first.
    const int mine = perKey_.value(key);
    if (mine >= share_)
        return Entry::Refused;
    bool inLine = false;
    if (doorFull) {
        const bool canWait = inLine_ < lineLength_;
        const QObject *victim = givesWay(key, mine, canWait ? Yield::Spoken : Yield::Now);
        if (!victim && canWait && givesWay(key, mine, Yield::OnceJudged)) {
            // A place held by a text being judged comes free within moments.
            inLine = true;
        } else if (!victim) {
            victim = givesWay(key, mine);
        }
        if (victim) {
            // The gate only ever holds sockets.
            auto *out = static_cast<QTcpSocket *>(const_cast<QObject *>(victim));
            leave(out);
            if (evicted)
                evicted(out);
        } else if (!inLine) {
            return Entry::Refused;
        }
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
    Waiting w{key, timer, ++entered_};
    w.inLine = inLine;
    w.since = clock_.elapsed();
    waiting_.insert(socket, w);
    if (inLine)
        ++inLine_;
    // A connection deleted without leaving is forgotten all the same.
    const QObject *key_ = socket;
    connect(socket, &QObject::destroyed, this, [this, key_] { forget(key_); });
    return inLine ? Entry::InLine : Entry::Waits;
}

const QObject *ConnectionGate::givesWay(const QString &key, int mine, Yield yield) const
{
    // Only an address with more waiting than the newcomer's gives way: trading a place
    // between addresses that hold alike gains nobody anything.
    const QObject *victim = nullptr;
    int most = 0;
    int restless = 0;
    quint64 oldest = 0;
    const qint64 now = clock_.elapsed();
    for (auto it = waiting_.cbegin(); it != waiting_.cend(); ++it) {
        if (it->inLine || it->key == key)
            continue;
        bool yields = false;
        switch (yield) {
        case Yield::Now: yields = !it->judging; break;
        case Yield::Spoken:
        case Yield::ToLine: yields = !it->judging && !fresh(*it, now); break;
        case Yield::OnceJudged: yields = it->judging || it->judged; break;
        }
        if (!yields)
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

const QObject *ConnectionGate::nextInLine() const
{
    const QObject *next = nullptr;
    int fewest = 0;
    int restless = 0;
    quint64 oldest = 0;
    for (auto it = waiting_.cbegin(); it != waiting_.cend(); ++it) {
        if (!it->inLine)
            continue;
        const int held = perKey_.value(it->key);
        const int r = restlessness(it->key);
        const bool before = !next || held < fewest ||
                            (held == fewest && (r < restless || (r == restless && it->order < oldest)));
        if (before) {
            next = it.key();
            fewest = held;
            restless = r;
            oldest = it->order;
        }
    }
    return next;
}

QList<QTcpSocket *> ConnectionGate::line() const
{
    QList<std::pair<quint64, QTcpSocket *>> in;
    for (auto it = waiting_.cbegin(); it != waiting_.cend(); ++it)
        if (it->inLine)
            in.append({it->order, static_cast<QTcpSocket *>(const_cast<QObject *>(it.key()))});
    std::sort(in.begin(), in.end());
    QList<QTcpSocket *> out;
    for (const auto &p : in)
        out << p.second;
    return out;
}

void ConnectionGate::serveLineLater()
{
    // On the next turn of the event loop: the door has then finished with the connection
    // that made the change (one judged right has left the gate, one closed is gone).
    if (serving_ || inLine_ == 0)
        return;
    serving_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            serving_ = false;
            serveLine();
        },
        Qt::QueuedConnection);
}

void ConnectionGate::serveLine()
{
    while (inLine_ > 0) {
        const QObject *next = nextInLine();
        if (!next)
            return;
        const Waiting w = waiting_.value(next);
        // Its own place in line does not count against it.
        const int mine = perKey_.value(w.key) - 1;
        const QObject *victim = nullptr;
        if (!full || full()) {
            victim = givesWay(w.key, mine, Yield::ToLine);
            if (!victim) {
                // Not yet: the next judged text or freed place serves the line, or the end
                // of a silent newcomer's time to speak.
                if (!again_) {
                    again_ = new QTimer(this);
                    again_->setSingleShot(true);
                    connect(again_, &QTimer::timeout, this, [this] { serveLineLater(); });
                }
                if (!again_->isActive())
                    again_->start(int(SpeakMs));
                return;
            }
        }
        auto *socket = static_cast<QTcpSocket *>(const_cast<QObject *>(next));
        waiting_[next].inLine = false;
        waiting_[next].since = clock_.elapsed();
        --inLine_;
        if (victim) {
            auto *out = static_cast<QTcpSocket *>(const_cast<QObject *>(victim));
            leave(out);
            if (evicted)
                evicted(out);
        }
        // (the door may have let it go meanwhile)
        if (admitted && waiting_.contains(socket) && !waiting_.value(socket).inLine)
            admitted(socket);
    }
}

void ConnectionGate::setJudging(QTcpSocket *socket, bool judging)
{
    const auto it = waiting_.find(socket);
    if (it == waiting_.end())
        return;
    if (it->judging && !judging)
        it->judged = true;
    it->judging = judging;
    if (!judging)
        serveLineLater(); // judged: it may give way to one in line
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
    if (w.inLine)
        --inLine_;
    else
        serveLineLater(); // a place in the door may have come free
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
        // Many keys that tried once long ago are of no more use; looked for once the table
        // has doubled, so that many new addresses cost little each.
        if (entries_.size() >= pruneAt_) {
            entries_.removeIf([this](const auto &entry) { return entry.value().last.elapsed() >= lockoutMs_; });
            pruneAt_ = std::max<qsizetype>(4096, 2 * entries_.size());
        }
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

RefusalLog::RefusalLog(qint64 quietMs, qint64 minuteMs)
    : quietMs_(quietMs), minute_(std::make_unique<QTimer>()), minuteMs_(minuteMs)
{
    minute_->setSingleShot(true);
    QObject::connect(minute_.get(), &QTimer::timeout, minute_.get(), [this] { endMinute(); });
}

bool RefusalLog::report(const QString &key)
{
    saw(key);
    ++seen_.connections;
    auto it = last_.find(key);
    if (it != last_.end() && it->elapsed() < quietMs_) {
        it->restart(); // the episode goes on
        return false;
    }
    // Episodes that ended long ago are of no more use; looked for once the table has
    // doubled, so that many new addresses cost little each.
    if (last_.size() >= pruneAt_) {
        last_.removeIf([this](const auto &entry) { return entry.value().elapsed() >= quietMs_; });
        pruneAt_ = std::max<qsizetype>(256, 2 * last_.size());
    }
    last_[key].start();
    return row();
}

bool RefusalLog::lockout(const QString &key)
{
    saw(key);
    ++seen_.lockouts;
    return row();
}

void RefusalLog::saw(const QString &key)
{
    if (!minute_->isActive())
        beginMinute(false);
    // Counted by hash: a key is a few bytes here however long it is (and past a million
    // a minute, the count says "at least").
    if (keys_.size() < (1 << 20))
        keys_.insert(qHash(key));
    seen_.addresses = keys_.size();
}

bool RefusalLog::row()
{
    ++rows_;
    if (rows_ > RowsPerMinute)
        crowded_ = true;
    return !crowded_;
}

void RefusalLog::beginMinute(bool crowded)
{
    crowded_ = crowded;
    rows_ = 0;
    seen_ = Summary{};
    keys_.clear();
    minute_->start(int(minuteMs_));
}

void RefusalLog::endMinute()
{
    if (!crowded_)
        return; // every row was written; the next minute begins with the next stranger
    const bool goesOn = rows_ > RowsPerMinute;
    if (seen_.connections > 0 || seen_.lockouts > 0) {
        if (summary)
            summary(seen_);
    }
    // While the crowd goes on, the next minute is summed up from its start.
    if (goesOn)
        beginMinute(true);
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
