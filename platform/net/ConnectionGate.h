#pragma once
// What every door of the station that takes connections from the network (the TCP control
// server, the web server, the live-view servers) shares about strangers.
//
// A connection that has not yet shown that it may stay (given the code, logged in, been
// answered) waits in the door's gate. One address may have only a few connections
// waiting, and a connection that waits longer than the deadline is handed back to its
// door to be closed. When the door is full, a newcomer may take the place of a silent
// waiting connection of an address that has more waiting than the newcomer's own; of
// those, the address with the most waiting gives way first, then the one that opened
// the most connections lately (the restless one), and of its connections the oldest.
// So strangers that reconnect at once push out each other: the owner, who opens a
// connection now and then and says what he has to say at once, is not pushed out. A
// connection whose text or request the door is judging is not pushed out either (it is
// judged within moments, and a wrong one counts towards the lockout), nor one that has
// shown it may stay. A newcomer that is refused has pushed nobody out.
//
// A door may keep a line: when its places are held by connections whose texts are being
// judged, and one of them would give way to the newcomer once judged, the newcomer waits
// in line instead of being refused (up to the line's length). Judging ends within
// moments, so a place comes free at once: then the one in line whose address holds the
// fewest waiting, of those the least restless and then the oldest, takes it, in the
// place of the judged connection or in a place the door has free. A crowd of strangers
// that keeps every place busy with texts being judged, each from an address of its own,
// so keeps the owner waiting a moment, not out. A connection in line is counted against
// its address's share and timed by the same deadline. At such a door a connection that
// has just come in and has not been read yet is not pushed out by a newcomer that can
// wait in line instead, for a moment (SpeakMs): the door may take the owner's connection
// before his code has arrived on it.
//
// Addresses are counted by their key: an IPv4 address as it is, an IPv6 address by its
// /64 network, since one host may hold all the addresses of its /64.
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

#include <cmath>
#include <functional>
#include <memory>

class QSocketNotifier;
class QTcpServer;

namespace platform::net {

// Hands a door the new connections of its server a batch at a time, from the event loop:
// `take` runs once for those that arrived meanwhile (at most the server's
// maxPendingConnections; it takes them with nextPendingConnection), and everything else
// on the thread has its turn between batches. A QTcpServer left to itself accepts for as
// long as the system holds connections for it, and hosts that reconnect the moment they
// are refused keep it doing so: the texts, requests and timers of the connections let
// in would wait meanwhile.
//
// It also has the system hold up to ListenBacklog connections for the server rather
// than Qt's 50, from its next listen (the owner of a server that listens already sets
// it before): the connections a crowd keeps on their way wait there, and the owner's
// does not find the queue full (its first knock dropped, and knocked again only after
// a second).
constexpr int ListenBacklog = 1024;
void takeInTurns(QTcpServer *server, QObject *door, std::function<void()> take);

// The peer's address in dotted form: an IPv4 peer of a dual-stack server is shown as
// "127.0.0.1", not "::ffff:127.0.0.1".
QString dottedAddress(const QHostAddress &address);

// The key a peer is counted and judged by: the dotted IPv4 address, or the IPv6 /64
// network ("fd00:0:0:1::/64").
QString peerKey(const QHostAddress &address);

class ConnectionGate : public QObject {
public:
    // An address's openings count half after this long.
    static constexpr qint64 RestlessHalfLifeMs = 10000;
    // At a door with a line, a connection that has just come in has this long to be read
    // before it gives way to a newcomer that could wait in line instead: the owner's
    // code is on its way even when the door takes the connection before it arrives.
    static constexpr qint64 SpeakMs = 1000;

    ConnectionGate(int share, int deadlineMs, QObject *parent = nullptr);

    // How a newcomer fares: it waits in the door, waits in line for a place, or is refused.
    enum class Entry { Refused, Waits, InLine };

    // Connections of one address that may wait at the same time.
    int share() const { return share_; }
    void setShare(int share) { share_ = share; }
    // How long a connection may wait; applies to connections that enter later.
    int deadline() const { return deadlineMs_; }
    void setDeadline(int ms) { deadlineMs_ = ms; }

    // A newcomer from `key` (every one is counted as an opening of its address): true
    // when it waits, counted against the key and timed from now. At a door with no free
    // place (`doorFull`) it waits only where a waiting connection gives way to it; that
    // one has left the gate and been handed to `evicted` by then. False, with nobody
    // pushed out, when the key has its share waiting already or nobody gives way: the
    // door refuses the newcomer. (At a door with a line, true for one in line as well.)
    bool enter(QTcpSocket *socket, const QString &key, bool doorFull = false) { return arrive(socket, key, doorFull) != Entry::Refused; }
    // The same, telling a newcomer that waits in line (only with a line, setLine) apart:
    // the door takes it when it is `admitted`.
    Entry arrive(QTcpSocket *socket, const QString &key, bool doorFull);

    // Newcomers that may wait in line for a place; 0 (the default): none, a full door
    // refuses where nobody gives way. A door with a line tells the gate whether it is
    // full (`full`), takes a connection from the line in `admitted`, and calls
    // placeFreed when a connection the gate does not hold (one that showed it may stay)
    // has gone.
    void setLine(int length) { lineLength_ = length; }
    int lineLength() const { return lineLength_; }
    std::function<bool()> full;
    std::function<void(QTcpSocket *)> admitted;
    void placeFreed() { serveLineLater(); }
    int inLineCount() const { return inLine_; }
    bool isInLine(const QTcpSocket *socket) const { return waiting_.value(socket).inLine; }
    // The connections waiting in line, oldest first.
    QList<QTcpSocket *> line() const;
    // The connection has shown it may stay, has been answered, or is gone: it is no
    // longer counted or timed. Nothing happens for one that is not waiting.
    void leave(QTcpSocket *socket);
    // The door has the connection's text or whole request and is judging it: meanwhile
    // it is not pushed out (the deadline still holds). Nothing for one not waiting.
    void setJudging(QTcpSocket *socket, bool judging);
    bool isJudging(const QTcpSocket *socket) const { return waiting_.value(socket).judging; }
    bool isWaiting(const QTcpSocket *socket) const { return waiting_.contains(socket); }
    int waitingFrom(const QString &key) const { return perKey_.value(key); }
    // Waiting in the door (not in line).
    int waitingCount() const { return int(waiting_.size()) - inLine_; }
    // How restless the key is: the doublings of the connections it opened lately (0 for
    // none or one, 1 for two or three, 2 for four to seven ...), so that addresses that
    // open about as many count alike.
    int restlessness(const QString &key) const;

    // Called with a connection that waited past the deadline (in the door or in line),
    // or that made room for a newcomer, once it has left the gate; the door closes it
    // its own way.
    std::function<void(QTcpSocket *)> expired;
    std::function<void(QTcpSocket *)> evicted;

private:
    struct Waiting {
        QString key;
        QTimer *timer = nullptr;
        quint64 order = 0; // of entering
        bool judging = false;
        bool judged = false; // a text of it has been judged
        bool inLine = false; // waits for a place, not in the door yet
        qint64 since = 0;    // ms of clock_: entered, or taken from the line
    };
    // Who may give way. To a newcomer: a connection not being judged (Now); at a door with
    // a line, not one that came in less than SpeakMs ago and has not been read yet, while
    // the newcomer can wait in line instead (Spoken). To one in line: a connection whose
    // text has been judged, or that has been silent for SpeakMs since it came in (ToLine).
    // Whether a newcomer may wait in line: a connection being judged, or judged (OnceJudged).
    enum class Yield { Now, Spoken, ToLine, OnceJudged };
    bool fresh(const Waiting &w, qint64 now) const { return !w.judging && !w.judged && now - w.since < SpeakMs; }
    struct Openings {
        double count = 0; // decayed to `at`
        qint64 at = 0;    // ms of clock_
        // The count as it has decayed by `now` (ms of clock_).
        double decayed(qint64 now) const { return count * std::exp2(-double(now - at) / double(RestlessHalfLifeMs)); }
    };
    void opened(const QString &key);
    double openings(const QString &key) const;
    // The connection waiting in the door that gives way to a newcomer of `key` whose
    // address has `mine` waiting already, or null.
    const QObject *givesWay(const QString &key, int mine, Yield yield = Yield::Now) const;
    void forget(const QObject *socket);
    // The one in line to take the next place.
    const QObject *nextInLine() const;
    void serveLineLater();
    void serveLine();

    int share_;
    int deadlineMs_;
    quint64 entered_ = 0;
    QHash<const QObject *, Waiting> waiting_;
    QHash<QString, int> perKey_;
    QElapsedTimer clock_;
    QHash<QString, Openings> openings_;
    qsizetype pruneAt_ = 4096;
    int lineLength_ = 0;
    int inLine_ = 0;
    bool serving_ = false; // the line is served on the next turn of the event loop
    QTimer *again_ = nullptr; // serves the line once a silent newcomer's time to speak is up
};

// Wrong tries per key, shared by the doors that take the same secret. After three the
// key is refused; a key's tries are forgotten once the lockout time has passed since its
// last wrong try, so the owner who mistypes now and then is never locked out, and a
// refused key is let in again after that time.
class LoginGuard : public QObject {
    Q_OBJECT
public:
    static constexpr int MaxFailures = 3;
    using QObject::QObject;
    void setLockout(qint64 ms) { lockoutMs_ = ms; }
    qint64 lockout() const { return lockoutMs_; }
    // True while the key is refused.
    bool lockedOut(const QString &key);
    // Counts a wrong try; true when this try has locked the key out (lockedOut is
    // emitted first, so every door closes the key's connections).
    bool fail(const QString &key);
    void succeed(const QString &key) { entries_.remove(key); }

signals:
    // The key has just been refused: no more of its texts are judged anywhere.
    void keyLockedOut(const QString &key);

private:
    struct Entry {
        int failures = 0;
        QElapsedTimer last; // since the last wrong try
    };
    // The entry of the key, or null when it has none or its tries have expired.
    Entry *current(const QString &key);

    QHash<QString, Entry> entries_;
    qsizetype pruneAt_ = 4096;
    qint64 lockoutMs_ = 60000;
};

// Connections of strangers (those that never gave the code or logged in: refused, closed
// at the deadline, pushed out, locked out) worth a line in the log: the first of an
// episode, then again only after a quiet while, so that a host that keeps knocking
// cannot flood the log. An episode is the strangers of one key less than `quietMs` apart.
//
// A door's rows on strangers (episodes and lockouts) are bounded as well, however many
// addresses come: past RowsPerMinute in a minute, the rest of that minute is held back and
// the minute is told in one summary row at its end (the addresses, connections and
// lockouts it saw). While the crowd goes on, every further minute is one summary row;
// rows of their own come back after a minute that had room for them.
class RefusalLog {
public:
    static constexpr int RowsPerMinute = 12;
    struct Summary {
        qint64 addresses = 0;   // keys seen
        qint64 connections = 0; // strangers' connections that ended
        qint64 lockouts = 0;
    };
    explicit RefusalLog(qint64 quietMs = 60000, qint64 minuteMs = 60000);
    // A stranger's connection has ended. True when it starts an episode and the minute
    // has room for its row: log it.
    bool report(const QString &key);
    // The key has just been locked out. True when the minute has room for the row.
    bool lockout(const QString &key);
    // The length of a "minute" (tests shorten it); from the next minute on.
    void setMinute(qint64 ms) { minuteMs_ = ms; }
    // Writes a summary row; called at the end of a minute whose rows were held back.
    std::function<void(const Summary &)> summary;

private:
    bool row();
    void saw(const QString &key);
    void beginMinute(bool crowded);
    void endMinute();

    QHash<QString, QElapsedTimer> last_;
    qint64 quietMs_;
    qsizetype pruneAt_ = 256;
    // The current minute.
    std::unique_ptr<QTimer> minute_;
    qint64 minuteMs_;
    bool crowded_ = false; // rows held back for the summary
    int rows_ = 0;         // rows asked for (written or held back)
    Summary seen_;
    QSet<size_t> keys_;    // hashes of the keys seen, for the count
};

// What a connection received before its peer closed its sending side is still answered.
// A QTcpSocket closes itself, and with it the connection, as soon as it reads the end of
// the peer's data. A second descriptor of the connection, taken while something received
// is still to be answered, keeps the connection; the answer is written on it by a
// HeldWriter, which never reads.
class HeldWriter;
class ReplyHold {
public:
    ReplyHold() = default;
    ReplyHold(const ReplyHold &) = delete;
    ReplyHold &operator=(const ReplyHold &) = delete;
    ~ReplyHold() { release(); }
    // Holds the socket's connection; nothing when held already.
    void take(const QTcpSocket *socket);
    // Lets go: the connection closes when its socket does (or has).
    void release();
    bool held() const { return fd_ >= 0; }
    // A writer on the held connection; the hold passes to it. Null when nothing is held.
    HeldWriter *writer(QObject *parent);
    // The last bytes on the held connection, which closes once they are sent (its writer
    // then goes by itself). Nothing when nothing is held.
    void sendLast(const QByteArray &bytes, QObject *parent);

private:
    int fd_ = -1;
};

// Writes on a held connection without ever reading from it. It closes when told to and
// everything is sent, when the peer has gone (a write fails), or when nothing could be
// sent for 30 s; then `closed` is emitted once.
class HeldWriter : public QObject {
    Q_OBJECT
public:
    HeldWriter(int fd, QObject *parent);
    ~HeldWriter() override;
    void write(const QByteArray &bytes);
    qint64 bytesToWrite() const { return buffer_.size(); }
    int descriptor() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    // Closes once everything written is sent.
    void closeWhenSent();
    // Closes at once.
    void abort();

signals:
    void bytesWritten(qint64 bytes);
    void closed();

private:
    void flush();
    void finish();

    int fd_;
    QByteArray buffer_;
    bool closeWhenSent_ = false;
    QSocketNotifier *notifier_ = nullptr;
    QTimer *stall_ = nullptr;
};

} // namespace platform::net
