#pragma once
// What the mail objects share: the program services they use, the time limits of a
// session, and a libcurl session that runs on a worker thread.
#include <QByteArray>
#include <QString>
#include <atomic>
#include <functional>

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

// One libcurl handle for one session on a worker thread. It sees every line that
// crosses the connection (the server's to report them, ours only to know the step) and
// gives up as soon as `abort` is set. Destroying it ends the connection (QUIT).
class CurlSession {
public:
    CurlSession(const TimeLimits &limits, const std::atomic<bool> *abort);
    ~CurlSession();
    CurlSession(const CurlSession &) = delete;
    CurlSession &operator=(const CurlSession &) = delete;

    CURL *handle() const { return curl_; }
    bool valid() const { return curl_ != nullptr; }
    CURLcode perform();
    // On a connection made with CONNECT_ONLY: sends QUIT and waits for the answer.
    void sayQuit(int seconds);

    // Each complete line from the server and each line we send, without its line end.
    std::function<void(const QByteArray &)> onServerLine;
    std::function<void(const QByteArray &)> onClientLine;
    // The body of a reply (a message header), when a request has one.
    QByteArray body;

private:
    static int debug(CURL *, curl_infotype type, char *data, size_t size, void *self);
    static size_t write(char *data, size_t size, size_t count, void *self);
    static int progress(void *self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    void lines(QByteArray &pending, const char *data, size_t size, const std::function<void(const QByteArray &)> &to);

    CURL *curl_ = nullptr;
    const std::atomic<bool> *abort_;
    QByteArray inPending_, outPending_;
};

// The three digits that begin an SMTP reply line, or 0.
int replyCode(const QByteArray &line);

} // namespace qm::mail
