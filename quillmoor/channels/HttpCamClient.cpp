#include "HttpCamClient.h"
#include "DrawArea.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <curl/curl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "MjpegParser.h"
#include "platform/capture/FrameImages.h"

#include <chrono>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

namespace qm::netcam {

// What the workers of all clients report reaches the GUI thread through one outbox, in
// the order it was posted. Stream pictures that come less than a period after the last
// batch wait for the next one, taken by a timer that runs only while they keep coming:
// sixteen cameras of ten pictures a second then wake the GUI thread 25 times a second
// instead of 160, and their tiles are painted together, while one camera's pictures go
// on at once. Every picture is still handed on, each through its own event, a period
// late at most. The rest (a body beginning or ending, a request's end) goes at once,
// with whatever came before it.
//
// Paced (the main window): the ticks that show and store pictures take what waits as
// they begin (deliverPosted), so stream pictures wake no one. They reach the channels
// in the same pass of the event loop as those ticks, as early as their use; one that
// waited a whole pace (no tick came) goes on at once.
class HttpCamClient::Outbox : public QObject {
public:
    // On the GUI thread.
    static Outbox *instance()
    {
        static QPointer<Outbox> box;
        if (!box)
            box = new Outbox(QCoreApplication::instance());
        return box;
    }

    // On a worker.
    void post(HttpCamClient *client, std::function<void()> fn, bool now)
    {
        bool flush = false, arm = false;
        {
            std::lock_guard lock(mutex_);
            const auto t = Clock::now();
            if (queue_.empty())
                firstWaiting_ = t;
            if (!now) {
                // A stream picture: only the newest dozen of a client wait (far more than
                // the ticks leave waiting, a few at most). After a stall (the process
                // stopped while the camera kept sending) a burst of pictures would
                // otherwise wait here decoded, all at once, and the pools would keep their
                // memory; the channel shows and stores only the newest.
                int waiting = 0;
                for (auto it = queue_.rbegin(); it != queue_.rend(); ++it)
                    if (it->first == client && it->picture && ++waiting >= MaxWaitingPictures) {
                        queue_.erase(std::next(it).base());
                        break;
                    }
                if (queue_.empty())
                    firstWaiting_ = t;
            }
            queue_.push_back({client, std::move(fn), !now});
            if (!flushPosted_) {
                if (paced_)
                    flush = now || t - firstWaiting_ >= Pace;
                else if (now || (!armed_ && t - lastDrain_ >= Period))
                    flush = true;
                else if (!armed_)
                    armed_ = arm = true;
                flushPosted_ = flush;
            }
        }
        if (flush)
            QMetaObject::invokeMethod(this, [this] { drain(Drain::Flush); }, Qt::QueuedConnection);
        if (arm)
            QMetaObject::invokeMethod(this, [this] { timer_.start(); }, Qt::QueuedConnection);
    }

    // On the GUI thread: what the workers posted is handed on now.
    void pull() { drain(Drain::Pull); }

    // On the GUI thread: from now on the owner's ticks pull (see above).
    void setPaced(bool paced)
    {
        std::lock_guard lock(mutex_);
        paced_ = paced;
    }

    // On the GUI thread, for a client going away: nothing more reaches it.
    void forget(HttpCamClient *client)
    {
        {
            std::lock_guard lock(mutex_);
            std::erase_if(queue_, [client](const auto &e) { return e.first == client; });
        }
        for (Batch *batch : draining_)
            for (auto &e : *batch)
                if (e.first == client)
                    e.first = nullptr;
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        HttpCamClient *first;
        std::function<void()> second;
        bool picture; // a stream picture (posted to wait for the next batch)
    };
    using Batch = std::vector<Entry>;
    static constexpr int MaxWaitingPictures = 12;
    static constexpr std::chrono::milliseconds Period{40};
    static constexpr std::chrono::milliseconds Pace{250};
    enum class Drain { Flush, Timer, Pull };

    explicit Outbox(QObject *parent) : QObject(parent)
    {
        timer_.setInterval(Period);
        timer_.setTimerType(Qt::PreciseTimer);
        connect(&timer_, &QTimer::timeout, this, [this] { drain(Drain::Timer); });
    }

    void drain(Drain how)
    {
        Batch batch;
        {
            std::lock_guard lock(mutex_);
            if (how == Drain::Flush)
                flushPosted_ = false;
            if (queue_.empty()) {
                if (how == Drain::Timer) {
                    // Nothing came for a whole period: the timer rests.
                    armed_ = false;
                    timer_.stop();
                }
                return;
            }
            lastDrain_ = Clock::now();
            batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
            queue_.clear();
        }
        // An event may end a client (forget() then clears its later entries here), or
        // run a nested event loop that drains the next batch before this one is done.
        draining_.push_back(&batch);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (!batch[i].first)
                continue;
            auto fn = std::move(batch[i].second);
            fn();
        }
        draining_.pop_back();
    }

    std::mutex mutex_;
    std::deque<Entry> queue_;
    Clock::time_point lastDrain_;
    Clock::time_point firstWaiting_; // when the oldest entry of queue_ came
    bool paced_ = false;
    bool armed_ = false;       // the timer runs, or is being started
    bool flushPosted_ = false; // a drain at once is on its way
    std::vector<Batch *> draining_; // GUI thread: the batches being handed on
    QTimer timer_;
};

namespace {

const char USER_AGENT[] = "Mozilla/4.0 (compatible; Quillmoor)";
const char ACCEPT[] = "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*";
const char FROM[] = "From: Quillmoor Zizorodovezi";

const int registered = [] {
    qRegisterMetaType<qm::netcam::Picture>();
    return 0;
}();

} // namespace

QString urlForDisplay(const QString &url)
{
    const QUrl u(url);
    if (!u.isValid() || (u.userName().isEmpty() && u.password().isEmpty()))
        return url;
    // Only the login goes; the rest is shown as it was given.
    const qsizetype scheme = url.indexOf(QLatin1String("://"));
    const qsizetype start = scheme < 0 ? 0 : scheme + 3;
    qsizetype end = url.indexOf(QLatin1Char('/'), start);
    if (end < 0)
        end = url.size();
    const qsizetype at = url.lastIndexOf(QLatin1Char('@'), end - 1);
    if (at < start)
        return u.toString(QUrl::RemoveUserInfo);
    return url.left(start) + url.mid(at + 1);
}

struct HttpCamClient::Job {
    quint64 id = 0;
    QByteArray thread; // the worker's name: the client's
    Request request;
};

void HttpCamClient::deliverPosted()
{
    Outbox::instance()->pull();
}

void HttpCamClient::setDeliveryPaced(bool paced)
{
    Outbox::instance()->setPaced(paced);
}

HttpCamClient::HttpCamClient(QObject *parent) : QObject(parent), outbox_(Outbox::instance())
{
    worker_ = std::thread([this] { run(); });
}

HttpCamClient::~HttpCamClient()
{
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
        pending_.reset();
        abort_ = true;
    }
    shutSocket();
    wake_.notify_all();
    worker_.join();
    if (outbox_)
        outbox_->forget(this);
}

quint64 HttpCamClient::get(const Request &request)
{
    auto job = std::make_unique<Job>();
    job->id = ++nextId_;
    job->request = request;
    job->thread = objectName().toLatin1();
    current_ = job->id;
    url_ = request.url;
    bytes_ = 0;
    parts_ = 0;
    {
        std::lock_guard lock(mutex_);
        pending_ = std::move(job);
    }
    wake_.notify_all();
    return current_;
}

void HttpCamClient::shutSocket()
{
    std::lock_guard lock(mutex_);
    if (socket_ >= 0)
        ::shutdown(socket_, SHUT_RDWR);
}

void HttpCamClient::abort()
{
    if (current_ == 0)
        return;
    bool queued = false;
    {
        std::lock_guard lock(mutex_);
        if (pending_ && pending_->id == current_) {
            pending_.reset();
            queued = true;
        } else if (running_ == current_) {
            abort_ = true;
            if (socket_ >= 0)
                ::shutdown(socket_, SHUT_RDWR);
        }
    }
    if (queued) {
        // Never sent: it ends as a request without an answer.
        const quint64 id = current_;
        QMetaObject::invokeMethod(
            this,
            [this, id] {
                if (id != current_)
                    return;
                current_ = 0;
                failure_ = Failure::GivenUp;
                failureDetail_.clear();
                emit requestDone(id, 0, Picture());
            },
            Qt::QueuedConnection);
    }
}

void HttpCamClient::cancel()
{
    {
        std::lock_guard lock(mutex_);
        pending_.reset();
        if (running_ != 0) {
            abort_ = true;
            if (socket_ >= 0)
                ::shutdown(socket_, SHUT_RDWR);
        }
    }
    current_ = 0;
}

void HttpCamClient::run()
{
    while (true) {
        std::unique_ptr<Job> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return quit_ || pending_; });
            if (quit_)
                return;
            job = std::move(pending_);
            abort_ = false;
            if (!job->thread.isEmpty())
                pthread_setname_np(pthread_self(), job->thread.left(15).constData());
            running_ = job->id;
        }
        perform(*job);
        std::lock_guard lock(mutex_);
        running_ = 0;
    }
}

namespace {

struct Transfer {
    HttpCamClient *client;
    CURL *curl;
    quint64 id;
    bool stream;
    std::atomic<bool> *abort;
    std::atomic<quint64> *bytes;
    long status = 0;
    bool begun = false;
    bool tooBig = false;
    QByteArray body;
    std::unique_ptr<MjpegParser> parser;
};

// Why a transfer that brought no complete answer ended, from libcurl's result and the
// system's error number, with the system's own words.
std::pair<HttpCamClient::Failure, QString> failureOf(CURLcode result, int osError, bool aborted)
{
    using F = HttpCamClient::Failure;
    QString detail = QString::fromUtf8(curl_easy_strerror(result));
    if (osError != 0)
        detail += QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(osError));
    if (aborted)
        return {F::GivenUp, detail};
    switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
        return {F::HostNotFound, detail};
    case CURLE_COULDNT_CONNECT:
        if (osError == ECONNREFUSED)
            return {F::Refused, detail};
        if (osError == ENETUNREACH || osError == EHOSTUNREACH)
            return {F::Unreachable, detail};
        if (osError == ETIMEDOUT)
            return {F::TimedOut, detail};
        return {F::Other, detail};
    case CURLE_OPERATION_TIMEDOUT:
        return {F::TimedOut, detail};
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return {F::BadAddress, detail};
    case CURLE_GOT_NOTHING:
        return {F::Closed, detail};
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_OK: // a stream, or a picture, whose body ended early
        return {F::BrokenOff, detail};
    case CURLE_WEIRD_SERVER_REPLY:
        return {F::NotHttp, detail};
    case CURLE_TOO_MANY_REDIRECTS:
        return {F::TooManyRedirects, detail};
    default:
        return {F::Other, detail};
    }
}

} // namespace

void HttpCamClient::setTileArea(const qm::ui::DrawArea &area)
{
    const quint64 w = quint64(std::clamp(area.size.width(), 0, 0xFFFF));
    const quint64 h = quint64(std::clamp(area.size.height(), 0, 0xFFFF));
    tileArea_.store(w | h << 16 | quint64(area.stretch) << 32 | quint64(area.proportional) << 33,
                    std::memory_order_relaxed);
}

Picture HttpCamClient::decode(const char *jpeg, std::size_t size)
{
    // Decoded once, here, with its YUV frame for the capture control, which records it
    // as it comes, and drawn for the tile when it shows it smaller.
    const quint64 packed = tileArea_.load(std::memory_order_relaxed);
    const qm::ui::DrawArea tile{QSize(int(packed & 0xFFFF), int(packed >> 16 & 0xFFFF)), bool(packed >> 32 & 1),
                                bool(packed >> 33 & 1)};
    Picture picture = decodeJpegWithFrame(jpeg, size, &tile);
    if (picture.ok() && picture.frame && !abort_)
        door_.push(picture.frame);
    return picture;
}

void HttpCamClient::perform(Job &job)
{
    const quint64 id = job.id;
    // Results reach the GUI thread in order; those of a request given up are dropped.
    // Stream pictures go in the next batch, the rest at once.
    auto deliver = [this, id](auto &&fn, bool now = true) {
        outbox_->post(
            this,
            [this, id, fn = std::forward<decltype(fn)>(fn)] {
                if (id == current_)
                    fn();
            },
            now);
    };

    CURL *curl = curl_easy_init();
    if (!curl) {
        deliver([this, id] {
            current_ = 0;
            failure_ = Failure::Other;
            failureDetail_ = QStringLiteral("no HTTP client");
            emit requestDone(id, 0, Picture());
        });
        return;
    }
    Transfer t{this, curl, id, job.request.stream, &abort_, &bytes_};
    if (t.stream)
        t.parser = std::make_unique<MjpegParser>([&](const char *jpeg, std::size_t size) {
            ++parts_;
            Picture picture = jpeg ? decode(jpeg, size) : Picture{{}, {}, QStringLiteral("a bad part"), {}, {}};
            deliver([this, id, picture = std::move(picture)] { emit part(id, picture); }, false);
        });

    const QByteArray url = job.request.url.toUtf8();
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_0));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, USER_AGENT);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    const QByteArray user = job.request.user.toUtf8(), password = job.request.password.toUtf8();
    if (!user.isEmpty() || !password.isEmpty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, password.constData());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
    curl_slist *headers = nullptr;
    headers = curl_slist_append(headers, ACCEPT);
    headers = curl_slist_append(headers, "Pragma: no-cache");
    headers = curl_slist_append(headers, "Cache-Control: no-cache");
    headers = curl_slist_append(headers, FROM);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    const QByteArray referer = job.request.referer.toUtf8();
    if (!referer.isEmpty())
        curl_easy_setopt(curl, CURLOPT_REFERER, referer.constData());

    // The connection is known, so that abort() can shut it from the GUI thread.
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION,
                     +[](void *self, curlsocktype, curl_sockaddr *a) -> curl_socket_t {
                         auto *c = static_cast<HttpCamClient *>(self);
                         const int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
                         std::lock_guard lock(c->mutex_);
                         c->socket_ = fd;
                         if (fd >= 0 && c->abort_)
                             ::shutdown(fd, SHUT_RDWR);
                         return fd < 0 ? CURL_SOCKET_BAD : fd;
                     });
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, +[](void *self, curl_socket_t fd) -> int {
        auto *c = static_cast<HttpCamClient *>(self);
        std::lock_guard lock(c->mutex_);
        if (c->socket_ == fd)
            c->socket_ = -1;
        return ::close(fd);
    });
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION,
                     +[](void *p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                         return static_cast<Transfer *>(p)->abort->load() ? 1 : 0;
                     });
    std::function<void()> begin = [&] {
        t.begun = true;
        deliver([this, id] { emit docBegin(id); });
    };
    struct Ctx {
        Transfer *t;
        std::function<void()> *begin;
    } ctx{&t, &begin};
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ctx);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char *data, size_t, size_t n, void *p) -> size_t {
        auto *ctx = static_cast<Ctx *>(p);
        Transfer &t = *ctx->t;
        if (t.abort->load())
            return 0;
        if (!t.begun) {
            curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
            // An error answer's page is not read: it starts no stream.
            if (t.status != 200)
                return 0;
            (*ctx->begin)();
        }
        *t.bytes += n;
        if (t.stream) {
            t.parser->feed(data, n);
        } else {
            if (std::size_t(t.body.size()) + n > MAX_PICTURE_BYTES) {
                t.tooBig = true;
                return 0;
            }
            t.body.append(data, qsizetype(n));
        }
        return n;
    });

    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    long osError = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osError);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);

    if (status == 200 && !t.begun && (result == CURLE_OK || t.stream))
        begin();
    if (t.begun)
        deliver([this, id] { emit docEnd(id); });
    Picture picture;
    int reported = int(status);
    if (status == 200 && !t.stream) {
        if (result == CURLE_OK)
            picture = decode(t.body.constData(), std::size_t(t.body.size()));
        else if (t.tooBig)
            picture.error = QStringLiteral("the picture is larger than %1 bytes").arg(MAX_PICTURE_BYTES);
        else
            reported = 0; // the body broke off: no complete answer
    }
    if (status == 200 && t.stream && !t.begun)
        reported = 0;
    const auto [why, detail] = reported == 0 ? failureOf(result, int(osError), abort_.load())
                                             : std::pair{Failure::None, QString()};
    deliver([this, id, reported, why, detail, picture = std::move(picture)] {
        current_ = 0;
        failure_ = why;
        failureDetail_ = detail;
        emit requestDone(id, reported, picture);
    });
}

} // namespace qm::netcam
