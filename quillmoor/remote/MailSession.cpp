#include "MailSession.h"

#include <QDeadlineTimer>
#include <QStringDecoder>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <system_error>

namespace qm::mail {

namespace {
void globalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}
} // namespace

CurlSession::CurlSession(Protocol protocol, const TimeLimits &limits, const std::atomic<bool> *abort)
    : protocol_(protocol), abort_(abort)
{
    globalInit();
    curl_ = curl_easy_init();
    if (!curl_)
        return;
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, long(limits.connectSeconds));
    curl_easy_setopt(curl_, CURLOPT_SERVER_RESPONSE_TIMEOUT, long(limits.responseSeconds));
    // A transfer that stalls (less than one byte a second) for as long also ends.
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, long(limits.responseSeconds));
    // TLS when the server offers it; a certificate that cannot be verified does not
    // stop a session that would otherwise run in the clear.
    curl_easy_setopt(curl_, CURLOPT_USE_SSL, long(CURLUSESSL_TRY));
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl_, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl_, CURLOPT_DEBUGFUNCTION, &CurlSession::debug);
    curl_easy_setopt(curl_, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &CurlSession::write);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &CurlSession::progress);
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, this);
}

CurlSession::~CurlSession()
{
    if (!curl_)
        return;
    // Leaving at the program's end: do not wait long for the server's farewell.
    if (abort_ && abort_->load())
        curl_easy_setopt(curl_, CURLOPT_SERVER_RESPONSE_TIMEOUT, 1L);
    curl_easy_cleanup(curl_);
}

CURLcode CurlSession::perform()
{
    body.clear();
    replyLines_ = 0;
    givenUp_ = false;
    return curl_easy_perform(curl_);
}

void CurlSession::sayQuit(int seconds)
{
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(curl_, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD)
        return;
    static const char quit[] = "QUIT\r\n";
    size_t sent = 0;
    QDeadlineTimer deadline(qint64(seconds) * 1000);
    while (sent < sizeof quit - 1) {
        size_t n = 0;
        const CURLcode rc = curl_easy_send(curl_, quit + sent, sizeof quit - 1 - sent, &n);
        if (rc == CURLE_AGAIN) {
            pollfd p{socket, POLLOUT, 0};
            if (deadline.hasExpired() || ::poll(&p, 1, 100) < 0)
                return;
            continue;
        }
        if (rc != CURLE_OK)
            return;
        sent += n;
    }
    // The farewell; its words do not matter.
    char buffer[512];
    while (!deadline.hasExpired() && !(abort_ && abort_->load())) {
        size_t n = 0;
        const CURLcode rc = curl_easy_recv(curl_, buffer, sizeof buffer, &n);
        if (rc == CURLE_AGAIN) {
            pollfd p{socket, POLLIN, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        if (rc != CURLE_OK || n == 0 || memchr(buffer, '\n', n))
            return;
    }
}

void CurlSession::lines(QByteArray &pending, const char *data, size_t size,
                        const std::function<void(const QByteArray &)> &to)
{
    pending.append(data, qsizetype(size));
    int nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
        QByteArray line = pending.left(nl);
        pending.remove(0, nl + 1);
        if (line.endsWith('\r'))
            line.chop(1);
        if (to)
            to(line);
    }
}

void CurlSession::serverLine(const QByteArray &line)
{
    // libcurl reads on until the progress check sees the flag; nothing more is reported.
    if (givenUp_)
        return;
    const bool last = endsReply(protocol_, line);
    if (last) {
        replyLines_ = 0;
    } else if (++replyLines_ > REPLY_LINES_MAX) {
        givenUp_ = true;
        return;
    }
    if (onServerLine)
        onServerLine(line, last);
}

int CurlSession::debug(CURL *, curl_infotype type, char *data, size_t size, void *self)
{
    auto *s = static_cast<CurlSession *>(self);
    if (type == CURLINFO_HEADER_IN)
        s->lines(s->inPending_, data, size, [s](const QByteArray &line) { s->serverLine(line); });
    else if (type == CURLINFO_HEADER_OUT)
        s->lines(s->outPending_, data, size, s->onClientLine);
    return 0;
}

size_t CurlSession::write(char *data, size_t size, size_t count, void *self)
{
    auto *s = static_cast<CurlSession *>(self);
    // A header is all we ask for; a server that sends far more is cut off.
    if (s->body.size() > 4 * 1024 * 1024)
        return 0;
    s->body.append(data, qsizetype(size * count));
    return size * count;
}

int CurlSession::progress(void *self, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto *s = static_cast<CurlSession *>(self);
    return s->givenUp_ || (s->abort_ && s->abort_->load()) ? 1 : 0;
}

bool SessionWorker::start(std::function<void()> work)
{
    join();
    abort_ = false;
    try {
        thread_ = std::thread(std::move(work));
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

void SessionWorker::join()
{
    if (thread_.joinable())
        thread_.join();
}

void SessionWorker::stop()
{
    wake([this] { abort_ = true; });
    join();
}

void SessionWorker::wait(const std::function<bool()> &ready)
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return abort_ || ready(); });
}

void SessionWorker::wake(const std::function<void()> &change)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        change();
    }
    changed_.notify_all();
}

bool endsReply(Protocol protocol, const QByteArray &line)
{
    if (protocol == Protocol::Pop3)
        return line.startsWith('+') || line.startsWith("-ERR") || line == ".";
    // "250 OK", or the bare code; a continuation line is "250-..." or any other text.
    return replyCode(line) != 0 && (line.size() == 3 || line.at(3) == ' ');
}

std::optional<ShownLine> ServerLineLog::take(const QByteArray &line, bool last)
{
    std::optional<ShownLine> out;
    if (!sessionCut_) {
        if (sessionRows_ >= SESSION_LINES) {
            sessionCut_ = true;
            out = ShownLine{ShownLine::SessionCut, {}};
        } else if (!replyCut_) {
            if (replyRows_ >= REPLY_LINES) {
                replyCut_ = true;
                out = ShownLine{ShownLine::ReplyCut, {}};
            } else {
                ++replyRows_;
                out = ShownLine{ShownLine::Line, line};
            }
            ++sessionRows_;
        }
    }
    if (last) {
        replyRows_ = 0;
        replyCut_ = false;
    }
    return out;
}

QString shownText(const ShownLine &row, const std::function<QString(const QString &)> &text)
{
    switch (row.kind) {
    case ShownLine::ReplyCut:
        return text(QStringLiteral("log_reply_cut"));
    case ShownLine::SessionCut:
        return text(QStringLiteral("log_session_cut"));
    case ShownLine::Line:
        break;
    }
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString line = utf8(row.line);
    return utf8.hasError() ? QString::fromLatin1(row.line) : line;
}

QString endlessReplyText(const std::function<QString(const QString &)> &text)
{
    return text(QStringLiteral("log_reply_endless")) + QString::number(CurlSession::REPLY_LINES_MAX);
}

int replyCode(const QByteArray &line)
{
    if (line.size() < 3)
        return 0;
    for (int i = 0; i < 3; ++i)
        if (line[i] < '0' || line[i] > '9')
            return 0;
    return line.left(3).toInt();
}

} // namespace qm::mail
