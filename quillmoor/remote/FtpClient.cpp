#include "FtpClient.h"

#include <QFile>
#include <QMetaObject>
#include <QThread>
#include <QUrl>

#include <curl/curl.h>

#include <cstdio>
#include <mutex>

namespace {

void globalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Server lines arrive in pieces; complete lines are collected here. The first refusal
// (a reply of 400 or more) of a rename command is kept as the rename's failure.
struct Transcript {
    QByteArray partial;
    QStringList lines;
    QByteArray lastCommand;
    long renameFailure = 0;
    void sent(const char *data, size_t size) { lastCommand = QByteArray(data, qsizetype(size)).left(4).toUpper(); }
    void reply(const QByteArray &line)
    {
        bool isNumber = false;
        const int code = line.left(3).toInt(&isNumber);
        if (isNumber && line.size() >= 4 && line.at(3) == ' ' && code >= 400 && renameFailure == 0 &&
            (lastCommand == "RNFR" || lastCommand == "RNTO"))
            renameFailure = code;
    }
    void add(const char *data, size_t size)
    {
        partial.append(data, qsizetype(size));
        qsizetype end;
        while ((end = partial.indexOf('\n')) >= 0) {
            QByteArray line = partial.left(end);
            partial.remove(0, end + 1);
            if (line.endsWith('\r'))
                line.chop(1);
            reply(line);
            if (!line.isEmpty())
                lines << QString::fromLatin1(line);
        }
    }
    QStringList take()
    {
        if (!partial.isEmpty())
            lines << QString::fromLatin1(partial);
        partial.clear();
        QStringList out;
        out.swap(lines);
        return out;
    }
};

int onDebug(CURL *, curl_infotype type, char *data, size_t size, void *user)
{
    if (type == CURLINFO_HEADER_IN)
        static_cast<Transcript *>(user)->add(data, size);
    else if (type == CURLINFO_HEADER_OUT)
        static_cast<Transcript *>(user)->sent(data, size);
    return 0;
}

int onProgress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<std::atomic_bool *>(user)->load() ? 1 : 0;
}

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

class FtpWorker : public QObject {
    Q_OBJECT
public:
    explicit FtpWorker(std::shared_ptr<std::atomic_bool> abort) : abort_(std::move(abort)) {}
    ~FtpWorker() override
    {
        if (handle_)
            curl_easy_cleanup(handle_);
    }

    void run(const FtpSettings &s, const FtpStore &job)
    {
        FtpOutcome out;
        if (!handle_) {
            globalInit();
            handle_ = curl_easy_init();
        }
        if (!handle_) {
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
        configure(s);
        const QByteArray base = "ftp://" + QUrl::toPercentEncoding(s.host, ":[]") + ":" + QByteArray::number(s.port) + "/";

        if (!job.renameFrom.isEmpty()) {
            const QByteArray from = "*RNFR " + job.renameFrom.toUtf8();
            const QByteArray to = "*RNTO " + job.renameTo.toUtf8();
            curl_slist *quote = curl_slist_append(nullptr, from.constData());
            quote = curl_slist_append(quote, to.constData());
            curl_easy_setopt(handle_, CURLOPT_URL, base.constData());
            curl_easy_setopt(handle_, CURLOPT_UPLOAD, 0L);
            curl_easy_setopt(handle_, CURLOPT_NOBODY, 1L);
            curl_easy_setopt(handle_, CURLOPT_QUOTE, quote);
            // With "*" a refused command does not end the request; the replies tell.
            transcript_.renameFailure = 0;
            const CURLcode rc = curl_easy_perform(handle_);
            curl_easy_setopt(handle_, CURLOPT_QUOTE, static_cast<curl_slist *>(nullptr));
            curl_slist_free_all(quote);
            emit lines(transcript_.take());
            if (rc != CURLE_OK) {
                failed(rc, out);
                emit done(job, out);
                return;
            }
            out.renameCode = transcript_.renameFailure;
        }

        FILE *file = std::fopen(QFile::encodeName(job.localFile).constData(), "rb");
        if (!file) {
            out.code = CURLE_READ_ERROR;
            emit done(job, out);
            return;
        }
        std::fseek(file, 0, SEEK_END);
        const long size = std::ftell(file);
        std::fseek(file, 0, SEEK_SET);
        const QByteArray url = base + FtpClient::urlPath(job.remotePath);
        curl_easy_setopt(handle_, CURLOPT_URL, url.constData());
        curl_easy_setopt(handle_, CURLOPT_NOBODY, 0L);
        curl_easy_setopt(handle_, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(handle_, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(handle_, CURLOPT_READDATA, file);
        curl_easy_setopt(handle_, CURLOPT_INFILESIZE_LARGE, curl_off_t(size < 0 ? -1 : size));
        const CURLcode rc = curl_easy_perform(handle_);
        std::fclose(file);
        curl_easy_setopt(handle_, CURLOPT_UPLOAD, 0L);
        curl_easy_setopt(handle_, CURLOPT_READDATA, static_cast<void *>(nullptr));
        emit lines(transcript_.take());
        if (rc == CURLE_OK)
            out.ok = true;
        else
            failed(rc, out);
        emit done(job, out);
    }

signals:
    void lines(const QStringList &lines);
    void done(const FtpStore &job, const FtpOutcome &outcome);

private:
    void configure(const FtpSettings &s)
    {
        CURL *h = handle_;
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, onDebug);
        curl_easy_setopt(h, CURLOPT_DEBUGDATA, &transcript_);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, abort_.get());
        const QByteArray user = s.user.toUtf8(), pass = s.password.toUtf8();
        curl_easy_setopt(h, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(h, CURLOPT_PASSWORD, pass.constData());
        curl_easy_setopt(h, CURLOPT_FTP_FILEMETHOD, long(CURLFTPMETHOD_NOCWD));
        // TLS when the server offers it; the clear session is kept when it does not.
        curl_easy_setopt(h, CURLOPT_USE_SSL, long(CURLUSESSL_TRY));
        curl_easy_setopt(h, CURLOPT_FTPSSLAUTH, long(CURLFTPAUTH_TLS));
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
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
        const long limit = std::max(1, s.stallSeconds);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limit);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, limit);
        curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, limit);
        curl_easy_setopt(h, CURLOPT_ACCEPTTIMEOUT_MS, limit * 1000);
    }

    void failed(CURLcode rc, FtpOutcome &out)
    {
        long reply = 0;
        curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &reply);
        if (reply >= 400) {
            out.code = reply;
        } else {
            out.code = rc;
            out.sessionDown = true;
        }
        if (rc == CURLE_LOGIN_DENIED)
            out.sessionDown = true;
    }

    std::shared_ptr<std::atomic_bool> abort_;
    CURL *handle_ = nullptr;
    Transcript transcript_;
};

FtpClient::FtpClient(const QString &name, QObject *parent) : QObject(parent)
{
    static const int registered = [] {
        qRegisterMetaType<FtpStore>();
        qRegisterMetaType<FtpOutcome>();
        return 0;
    }();
    Q_UNUSED(registered);
    setObjectName(name);
    abort_ = std::make_shared<std::atomic_bool>(false);
    thread_ = new QThread(this);
    thread_->setObjectName(name);
    worker_ = new FtpWorker(abort_);
    worker_->moveToThread(thread_);
    connect(thread_, &QThread::finished, worker_, &QObject::deleteLater);
    connect(worker_, &FtpWorker::lines, this, &FtpClient::serverLines, Qt::QueuedConnection);
    connect(worker_, &FtpWorker::done, this, [this](const FtpStore &job, const FtpOutcome &outcome) {
        busy_ = false;
        emit storeDone(job, outcome);
    }, Qt::QueuedConnection);
    thread_->start();
}

FtpClient::~FtpClient()
{
    abort_->store(true);
    thread_->quit();
    thread_->wait();
}

bool FtpClient::store(const FtpSettings &settings, const FtpStore &job)
{
    if (busy_)
        return false;
    busy_ = true;
    FtpWorker *w = worker_;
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
