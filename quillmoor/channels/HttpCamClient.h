#pragma once
// The HTTP client of one network-camera channel: GET requests on a worker thread of its
// own with libcurl (HTTP/1.0, Basic login sent up front and kept to the first host and
// port, at most 5 redirects, no proxy). The worker cuts a stream into parts and decodes
// every picture, in order; the GUI thread receives each result as a signal carrying the
// request's number, so that results of a request it gave up are told apart (stream
// pictures of all clients in batches, at most 40 ms late, or paced by the owner's ticks;
// see Outbox).
#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "JpegDecode.h"
#include "platform/capture/TVideoCapX.h" // PictureDoor

namespace qm::netcam {

class HttpCamClient : public QObject {
    Q_OBJECT
public:
    struct Request {
        QString url;
        QString user, password;
        bool stream = false;     // an MJPEG stream; otherwise one picture
        QString referer;         // sent as the Referer when not empty
    };

    explicit HttpCamClient(QObject *parent = nullptr);
    ~HttpCamClient() override;

    // No request in progress (or the running one was given up).
    bool ready() const { return current_ == 0; }
    // Starts a GET and returns its number. A request given up before is closed first.
    quint64 get(const Request &request);
    // Ends the running request: its requestDone follows.
    void abort();
    // Ends the running request and drops whatever it still reports; ready() at once.
    void cancel();
    // The running request's number (0: none).
    quint64 current() const { return current_; }
    // Body bytes received by the running request so far.
    quint64 bytesReceived() const { return bytes_.load(); }
    // Stream parts the running request's body was cut into so far, good or bad (the
    // watchdog gives up a body that brings none).
    quint64 partsCut() const { return parts_.load(); }
    // The URL of the last request (as given, login included).
    const QString &url() const { return url_; }
    // Why a request ended without a complete answer (status 0).
    enum class Failure {
        None,
        Refused,          // the camera's host refused the connection
        TimedOut,         // no connection within the connect limit
        HostNotFound,     // the host name could not be resolved
        Unreachable,      // no route to the host or its network
        BadAddress,       // the address is no usable http(s) URL
        Closed,           // the connection closed before a complete answer
        BrokenOff,        // the connection broke off (reset, a body cut short)
        NotHttp,          // what came back is no HTTP answer
        TooManyRedirects, // more than 5 redirections
        GivenUp,          // abort(): the owner gave the request up
        Other,
    };
    // GUI thread: why the last request that ended reported status 0 (None for any other
    // status), and the system's own words for it.
    Failure failure() const { return failure_; }
    const QString &failureDetail() const { return failureDetail_; }
    // Where the worker hands each decoded picture, as YUV 4:2:0, the moment it is
    // decoded: the channel's capture control, which takes it only while it is bound to
    // pictures. Set once, before the first request.
    void setPictureDoor(platform::PictureDoor door) { door_ = std::move(door); }
    // How the channel's tile draws now: the worker draws each picture it decodes for it
    // when the tile shows it smaller (Picture::drawn). Any thread; taken at the next picture.
    void setTileArea(const qm::ui::DrawArea &area);

    // GUI thread. The results all clients' workers posted so far are handed on now.
    static void deliverPosted();
    // GUI thread. Paced: stream pictures wait for the owner's next deliverPosted() (a
    // quarter of a second at most) instead of waking the GUI thread themselves.
    static void setDeliveryPaced(bool paced);

signals:
    // A 200 answer's body begins.
    void docBegin(quint64 id);
    // A stream part: decoded (with its YUV frame), or bad (null image).
    void part(quint64 id, const qm::netcam::Picture &picture);
    // A 200 answer's body ended.
    void docEnd(quint64 id);
    // The request is over: its status (0 when there was no complete answer) and, for a
    // single picture with status 200, the decoded picture.
    void requestDone(quint64 id, int status, const qm::netcam::Picture &picture);

private:
    struct Job;
    class Outbox;
    void run();
    void perform(Job &job);
    // On the worker: decodes a picture and hands it to the door.
    Picture decode(const char *jpeg, std::size_t size);
    void shutSocket();

    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::unique_ptr<Job> pending_;
    bool quit_ = false;
    std::atomic<bool> abort_{false};
    std::atomic<quint64> running_{0}; // the request the worker performs
    int socket_ = -1;                 // its connection (under mutex_)
    std::atomic<quint64> bytes_{0};
    std::atomic<quint64> parts_{0};
    std::atomic<quint64> tileArea_{0}; // width, height (16 bits each), stretch, proportional
    quint64 current_ = 0; // GUI thread: the request whose results count
    Failure failure_ = Failure::None; // GUI thread: of the last request that ended
    QString failureDetail_;
    quint64 nextId_ = 0;
    QString url_;
    platform::PictureDoor door_;
    Outbox *outbox_; // shared by all clients; lives as long as the application
};

// The URL without the user and password it may hold, for log lines and boxes.
QString urlForDisplay(const QString &url);

} // namespace qm::netcam

Q_DECLARE_METATYPE(qm::netcam::Picture)
