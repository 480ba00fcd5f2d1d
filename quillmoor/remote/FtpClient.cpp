/*
 * Carries out FTP stores on a worker thread. FtpClient owns the thread and an FtpWorker, hands one
 * store at a time to it through a queued call, and relays the worker's server lines and outcome
 * back to the GUI thread through queued signals. The worker keeps one CurlSession and its easy
 * handle for its whole life. Each run reapplies the settings, optionally renames the server's
 * earlier copy through quote commands, then uploads the local file. failed() sorts errors into
 * those that only cost this file and those that mean the session is down. A shared abort flag lets
 * the destructor stop a request in progress.
 */
#include "FtpClient.h"

#include <QFile>
#include <QMetaObject>
#include <QThread>
#include <QUrl>

#include <curl/curl.h>

#include "MailSession.h"

#include <cstdio>

namespace {

// Feeds the upload from the open file; a return of 0 at end of file ends the transfer.
size_t onRead(char *buffer, size_t size, size_t count, void *user)
{
    return std::fread(buffer, size, count, static_cast<FILE *>(user));
}

// Neither a CR nor a LF may reach a command line of the session.
bool oneLine(const QString &s)
{
    return !s.contains(QLatin1Char('\r')) && !s.contains(QLatin1Char('\n'));
}

} // namespace

// Runs each store synchronously on the client's thread; the persistent session lets a store reuse
// the control connection the previous one left open.
class FtpWorker : public QObject {
    Q_OBJECT
public:
    // The abort flag is shared with FtpClient, whose destructor sets it to end a request in
    // progress.
    explicit FtpWorker(std::shared_ptr<std::atomic_bool> abort) : abort_(std::move(abort)) {}

    void run(const FtpSettings &s, const FtpStore &job)
    {
        FtpOutcome out;
        // What the log may show is bounded for each store.
        shown_.restart();
        // The session is created on the first store only, so its TimeLimits come from that store's
        // stallSeconds; configure applies each store's own timeouts to the handle.
        if (!session_) {
            session_ = std::make_unique<qm::mail::CurlSession>(
                qm::mail::Protocol::Ftp, qm::mail::TimeLimits{s.stallSeconds, s.stallSeconds}, abort_.get());
            session_->onServerLine = [this](const QByteArray &line, bool last) { serverLine(line, last); };
            // The first four characters of each command sent, upper-cased, let serverLine tell
            // RNFR and RNTO replies from the rest.
            session_->onClientLine = [this](const QByteArray &line) { lastCommand_ = line.left(4).toUpper(); };
            handle_ = session_->handle();
        }
        // A session that could not be set up is reported as down, so the caller stops its run
        // instead of failing file after file.
        if (!session_->valid()) {
            out.code = CURLE_FAILED_INIT;
            out.sessionDown = true;
            emit done(job, out);
            return;
        }
        if (!oneLine(job.remotePath) || !oneLine(job.renameFrom) || !oneLine(job.renameTo)) {
            out.code = CURLE_URL_MALFORMAT;
            emit done(job, out);
            return;
        }
        // Settings are applied on every store because the handle is reused and the settings may
        // change between ticks.
        configure(s);
        // ":[]" stay unencoded so an IPv6 literal such as "[::1]" remains a valid host; the
        // trailing "/" is the root that urlPath's path follows.
        const QByteArray base = "ftp://" + QUrl::toPercentEncoding(s.host, ":[]") + ":" + QByteArray::number(s.port) + "/";

        if (!job.renameFrom.isEmpty()) {
            const QByteArray from = "*RNFR " + job.renameFrom.toUtf8();
            const QByteArray to = "*RNTO " + job.renameTo.toUtf8();
            curl_slist *quote = curl_slist_append(nullptr, from.constData());
            quote = curl_slist_append(quote, to.constData());
            // A URL with no file plus NOBODY makes this request log in and run the quote commands
            // only, with no transfer.
            curl_easy_setopt(handle_, CURLOPT_URL, base.constData());
            curl_easy_setopt(handle_, CURLOPT_UPLOAD, 0L);
            curl_easy_setopt(handle_, CURLOPT_NOBODY, 1L);
            curl_easy_setopt(handle_, CURLOPT_QUOTE, quote);
            // With "*" a refused command does not end the request; the replies tell.
            renameFailure_ = 0;
            const CURLcode rc = session_->perform();
            // The quote list is taken off the reused handle before it is freed, so the upload
            // below and later stores neither repeat the renames nor read freed memory.
            curl_easy_setopt(handle_, CURLOPT_QUOTE, static_cast<curl_slist *>(nullptr));
            curl_slist_free_all(quote);
            emit lines(takeLines());
            if (rc != CURLE_OK) {
                failed(rc, out);
                emit done(job, out);
                return;
            }
            // A refused RNFR, for example when the server holds no earlier copy, is reported here,
            // and the store still goes on.
            out.renameCode = renameFailure_;
        }

        // A local file that cannot be opened is a read error for this store only; sessionDown
        // stays false.
        FILE *file = std::fopen(QFile::encodeName(job.localFile).constData(), "rb");
        if (!file) {
            out.code = CURLE_READ_ERROR;
            emit done(job, out);
            return;
        }
        std::fseek(file, 0, SEEK_END);
        // The size is found by seeking to the end; a failed ftell gives -1, which is passed to
        // libcurl as an unknown size.
        const long size = std::ftell(file);
        std::fseek(file, 0, SEEK_SET);
        const QByteArray url = base + FtpClient::urlPath(job.remotePath);
        curl_easy_setopt(handle_, CURLOPT_URL, url.constData());
        curl_easy_setopt(handle_, CURLOPT_NOBODY, 0L);
        curl_easy_setopt(handle_, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(handle_, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(handle_, CURLOPT_READDATA, file);
        curl_easy_setopt(handle_, CURLOPT_INFILESIZE_LARGE, curl_off_t(size < 0 ? -1 : size));
        const CURLcode rc = session_->perform();
        std::fclose(file);
        // Upload mode and the read data are reset because the file is closed and the next request
        // on the handle may be a rename.
        curl_easy_setopt(handle_, CURLOPT_UPLOAD, 0L);
        curl_easy_setopt(handle_, CURLOPT_READDATA, static_cast<void *>(nullptr));
        emit lines(takeLines());
        if (rc == CURLE_OK)
            out.ok = true;
        else
            failed(rc, out);
        emit done(job, out);
    }

signals:
    void lines(const QList<qm::mail::ShownLine> &rows);
    void done(const FtpStore &job, const FtpOutcome &outcome);

private:
    void configure(const FtpSettings &s)
    {
        CURL *h = handle_;
        // libcurl copies string options when they are set, so these local buffers may end with the
        // function.
        const QByteArray user = s.user.toUtf8(), pass = s.password.toUtf8();
        curl_easy_setopt(h, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(h, CURLOPT_PASSWORD, pass.constData());
        // NOCWD sends the whole path in one command instead of changing directory first, which is
        // why urlPath must mark an absolute path.
        curl_easy_setopt(h, CURLOPT_FTP_FILEMETHOD, long(CURLFTPMETHOD_NOCWD));
        // TLS when the server offers it (the session's rule), asked for as AUTH TLS.
        curl_easy_setopt(h, CURLOPT_FTPSSLAUTH, long(CURLFTPAUTH_TLS));
        // Passive whenever a proxy is used; a null FTPPORT selects passive mode, and "-" selects
        // active mode on the control connection's address.
        const bool passive = s.passive || s.useProxy;
        curl_easy_setopt(h, CURLOPT_FTPPORT, passive ? static_cast<const char *>(nullptr) : "-");
        if (s.useProxy) {
            const QByteArray proxy = "http://" + s.proxyHost.toUtf8() + ":" + QByteArray::number(s.proxyPort);
            curl_easy_setopt(h, CURLOPT_PROXY, proxy.constData());
            curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
        } else {
            // Not the environment's proxy: only the settings choose one.
            curl_easy_setopt(h, CURLOPT_PROXY, "");
            curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 0L);
        }
        // Zero or negative stall seconds become 1 s. With stallSeconds 30, a transfer below 1
        // byte/s for 30 s, a connect, a reply or an active data accept taking over 30 s each end
        // the request.
        const long limit = std::max(1, s.stallSeconds);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limit);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, limit);
        curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, limit);
        curl_easy_setopt(h, CURLOPT_ACCEPTTIMEOUT_MS, limit * 1000);
    }

    void failed(CURLcode rc, FtpOutcome &out)
    {
        // A reply that never ended leaves the connection in an unknown state, so the session
        // counts as down.
        if (session_->replyGivenUp()) {
            out.code = CURLE_WEIRD_SERVER_REPLY;
            out.sessionDown = true;
            out.replyEndless = true;
            return;
        }
        long reply = 0;
        curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &reply);
        // A code of 400 or more means the server answered, for example 550 for a missing folder;
        // the session stays usable and the next file is tried. Otherwise the libcurl error is
        // reported and the session counts as down.
        if (reply >= 400) {
            out.code = reply;
        } else {
            out.code = rc;
            out.sessionDown = true;
        }
        // A refused login ends the run even though the server gave a reply code.
        if (rc == CURLE_LOGIN_DENIED)
            out.sessionDown = true;
    }

    // The server's lines of the current request; the first refusal (400 or more) of a
    // rename command is the rename's failure.
    void serverLine(const QByteArray &line, bool last)
    {
        const int code = qm::mail::replyCode(line);
        // Only the last line of a reply carries its final code, and only the first refusal is
        // kept, so an RNTO refused after a refused RNFR keeps RNFR's code.
        if (last && code >= 400 && renameFailure_ == 0 && (lastCommand_ == "RNFR" || lastCommand_ == "RNTO"))
            renameFailure_ = code;
        // Empty lines still reach the code test above but are never shown.
        if (line.isEmpty())
            return;
        if (auto row = shown_.take(line, last))
            lines_ << *row;
    }
    // The swap hands out the rows of the request just performed and leaves the buffer empty for
    // the next one.
    QList<qm::mail::ShownLine> takeLines()
    {
        QList<qm::mail::ShownLine> out;
        out.swap(lines_);
        return out;
    }

    std::shared_ptr<std::atomic_bool> abort_;
    std::unique_ptr<qm::mail::CurlSession> session_;
    CURL *handle_ = nullptr;
    qm::mail::ServerLineLog shown_;
    QList<qm::mail::ShownLine> lines_;
    QByteArray lastCommand_;
    long renameFailure_ = 0;
};

FtpClient::FtpClient(const QString &name, QObject *parent) : QObject(parent)
{
    // The registrations run once per process; they let the queued connections below carry these
    // types across threads.
    static const int registered = [] {
        qRegisterMetaType<FtpStore>();
        qRegisterMetaType<FtpOutcome>();
        qRegisterMetaType<QList<qm::mail::ShownLine>>();
        return 0;
    }();
    Q_UNUSED(registered);
    setObjectName(name);
    abort_ = std::make_shared<std::atomic_bool>(false);
    thread_ = new QThread(this);
    thread_->setObjectName(name);
    // The worker has no parent so that it can move to the thread; it is deleted on that thread
    // when the thread finishes.
    worker_ = new FtpWorker(abort_);
    worker_->moveToThread(thread_);
    connect(thread_, &QThread::finished, worker_, &QObject::deleteLater);
    connect(worker_, &FtpWorker::lines, this, &FtpClient::serverLines, Qt::QueuedConnection);
    // busy_ is cleared on the GUI thread before storeDone is emitted, so a handler of storeDone
    // can start the next store at once.
    connect(worker_, &FtpWorker::done, this, [this](const FtpStore &job, const FtpOutcome &outcome) {
        busy_ = false;
        emit storeDone(job, outcome);
    }, Qt::QueuedConnection);
    thread_->start();
}

FtpClient::~FtpClient()
{
    // The abort is set before quit so that a request in progress ends and the thread can return to
    // its event loop; wait blocks until it has.
    abort_->store(true);
    thread_->quit();
    thread_->wait();
}

bool FtpClient::store(const FtpSettings &settings, const FtpStore &job)
{
    // busy_ is only read and written on the GUI thread; one store at a time keeps the single
    // handle to one request.
    if (busy_)
        return false;
    busy_ = true;
    FtpWorker *w = worker_;
    // settings and job are copied into the lambda, which runs on the worker thread when it next
    // returns to its event loop.
    QMetaObject::invokeMethod(w, [w, settings, job] { w->run(settings, job); }, Qt::QueuedConnection);
    return true;
}

QByteArray FtpClient::urlPath(const QString &remotePath)
{
    // With no change of directory libcurl sends the URL's path after its first "/"; an
    // absolute path therefore starts with an encoded "/".
    if (remotePath.startsWith(QLatin1Char('/')))
        return "%2F" + QUrl::toPercentEncoding(remotePath.mid(1), "/");
    return QUrl::toPercentEncoding(remotePath, "/");
}

#include "FtpClient.moc"
