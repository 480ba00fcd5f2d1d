#pragma once
// What the mail objects share: the program services they use, the time limits of a
// session, and a libcurl session that runs on a worker thread.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <curl/curl.h>

namespace qm::mail {

// The program services the mail objects call, all on the GUI thread.
struct Host {
    std::function<QString(const QString &)> setting; // a System value
    std::function<QString(const QString &)> text;    // a language text
    std::function<void(const QString &, int)> log;   // a line of the event log with its grade
};

// Every session has a connect limit and a limit on waiting for the server: a server that
// stops answering ends the session with an error.
struct TimeLimits {
    int connectSeconds = 30;
    int responseSeconds = 120;
};

// The protocols of the sessions; each ends its replies in its own way.
enum class Protocol { Smtp, Pop3, Ftp };

// True when line is the last line of a reply: "250 OK" ends one, "250-SIZE" does not
// (SMTP, FTP); every status line and the "." of a list end one (POP3).
bool endsReply(Protocol protocol, const QByteArray &line);

// One libcurl handle for one session on a worker thread. It sees every line that
// crosses the connection (the server's to report them, ours only to know the step) and
// gives up as soon as `abort` is set. A reply that does not end within
// REPLY_LINES_MAX lines is given up too (one that does not end within the response
// time limit ends with libcurl's time-out). Destroying it ends the connection (QUIT).
class CurlSession {
public:
    // No reply that a client of ours needs is anywhere near this long.
    static constexpr int REPLY_LINES_MAX = 500;

    CurlSession(Protocol protocol, const TimeLimits &limits, const std::atomic<bool> *abort);
    ~CurlSession();
    CurlSession(const CurlSession &) = delete;
    CurlSession &operator=(const CurlSession &) = delete;

    CURL *handle() const { return curl_; }
    bool valid() const { return curl_ != nullptr; }
    CURLcode perform();
    // The last perform() ended because a reply went on beyond REPLY_LINES_MAX lines.
    bool replyGivenUp() const { return givenUp_; }
    // On a connection made with CONNECT_ONLY: sends QUIT and waits for the answer.
    void sayQuit(int seconds);

    // Each complete line from the server (with whether it ends its reply; none after a
    // reply was given up) and each line we send, without its line end.
    std::function<void(const QByteArray &, bool last)> onServerLine;
    std::function<void(const QByteArray &)> onClientLine;
    // The body of a reply (a message header), when a request has one.
    QByteArray body;

private:
    static int debug(CURL *, curl_infotype type, char *data, size_t size, void *self);
    static size_t write(char *data, size_t size, size_t count, void *self);
    static int progress(void *self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    static void lines(QByteArray &pending, const char *data, size_t size, const std::function<void(const QByteArray &)> &to);
    void serverLine(const QByteArray &line);

    Protocol protocol_;
    CURL *curl_ = nullptr;
    const std::atomic<bool> *abort_;
    QByteArray inPending_, outPending_;
    int replyLines_ = 0; // lines of the reply under way
    bool givenUp_ = false;
};

// A row of what a server said, for the event log: one of its lines, or the note that
// the rest of a reply, or of the session, is held back.
struct ShownLine {
    enum Kind { Line, ReplyCut, SessionCut };
    Kind kind = Line;
    QByteArray line;
};

// Bounds what one session writes into the event log of its server's lines, so that a
// server that talks without end cannot flood the log, nor the GUI thread that writes
// it: at most REPLY_LINES of one reply and SESSION_LINES in all, each cut said once.
// Ordinary sessions stay well within both.
class ServerLineLog {
public:
    static constexpr int REPLY_LINES = 20;
    static constexpr int SESSION_LINES = 60;

    // What to write for the next server line (last: it ends its reply), if anything.
    std::optional<ShownLine> take(const QByteArray &line, bool last);
    // A new session (or, for FTP, a new store on the kept connection).
    void restart() { *this = ServerLineLog(); }

private:
    int replyRows_ = 0, sessionRows_ = 0;
    bool replyCut_ = false, sessionCut_ = false;
};

// The worker thread of a mail object's session, at most one at a time. The worker
// reports to its owner on the GUI thread through queued calls, which keep their order;
// calls for an owner that is gone are dropped.
class SessionWorker {
public:
    explicit SessionWorker(QObject *owner) : owner_(owner) {}
    ~SessionWorker() { stop(); }
    SessionWorker(const SessionWorker &) = delete;
    SessionWorker &operator=(const SessionWorker &) = delete;

    // Runs work on a new thread; false when no thread could be made.
    bool start(std::function<void()> work);
    // Runs call on the owner's thread, after everything posted before it.
    void post(std::function<void()> call) const { QMetaObject::invokeMethod(owner_, std::move(call), Qt::QueuedConnection); }
    // Waits for the thread (once it has posted its last call).
    void join();
    // Tells the session to give up, wakes it, and waits for the thread.
    void stop();
    const std::atomic<bool> *abortFlag() const { return &abort_; }
    bool aborted() const { return abort_; }

    // On the worker: waits until ready() holds or the session is told to give up.
    void wait(const std::function<bool()> &ready);
    // On the owner: changes what the worker waits for, and wakes it.
    void wake(const std::function<void()> &change);

private:
    QObject *owner_;
    std::thread thread_;
    std::atomic<bool> abort_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
};

// The text of a shown row: the server's line (UTF-8, or Latin-1 when it is not), or
// the note that lines were held back, in the language of the log.
QString shownText(const ShownLine &row, const std::function<QString(const QString &)> &text);
// The log's line for a reply that was given up because it did not end.
QString endlessReplyText(const std::function<QString(const QString &)> &text);

// The three digits that begin an SMTP reply line, or 0.
int replyCode(const QByteArray &line);

} // namespace qm::mail
