#pragma once
#include <QObject>
#include <QPointer>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

namespace platform {

// Window messages that cross between the programs.
constexpr int32_t WM_SYSCOMMAND = 274;
constexpr int32_t SC_CLOSE = 61536;
constexpr int32_t WM_USER = 1024;

// A titled window: the Unix datagram socket <runtime>/win.<title>. Its owner receives
// posted messages on the Qt event loop. A datagram is three little-endian 32-bit
// signed integers: message, wParam, lParam.
// A reader thread drains the socket as datagrams arrive and queues each message on the
// owner's event loop, so a busy owner thread does not make the socket's short queue
// (about ten datagrams) overflow and its senders' posts fail.
class WindowIdentity : public QObject {
    Q_OBJECT
public:
    explicit WindowIdentity(QObject *parent = nullptr);
    ~WindowIdentity() override;

    // Binds the title exclusively; a socket left by an owner that died is replaced.
    // False when a live owner holds the title or the socket cannot be made, with the
    // reason in *error.
    bool claim(const QString &title, QString *error = nullptr);
    void release();
    bool isClaimed() const { return fd_ >= 0; }
    QString title() const { return title_; }

    // The window that WM_SYSCOMMAND/SC_CLOSE closes (its close() slot is invoked). Without one, closeRequested()
    // is all that happens.
    void setWindow(QObject *w) { window_ = w; }

    // Whether a live owner of the title exists.
    static bool find(const QString &title);
    // Sends one message without blocking. False when nobody owns the title or the
    // owner's queue is full.
    static bool post(const QString &title, int32_t msg, int32_t wParam, int32_t lParam);

    static QString socketPath(const QString &title);

signals:
    // Every message received, the close request included, in arrival order.
    void messageReceived(int msg, int wParam, int lParam);
    void closeRequested();

private:
    void readerLoop(int fd, int wakeFd, unsigned generation);
    void deliver(unsigned generation, int msg, int wParam, int lParam);

    int fd_ = -1;
    int lockFd_ = -1;
    int wakeFd_ = -1; // an eventfd that ends the reader thread
    std::thread reader_;
    // Bumped by every claim and release: messages read for an earlier claim are dropped.
    std::atomic<unsigned> generation_{0};
    QString title_;
    QByteArray path_;
    QPointer<QObject> window_;
};

} // namespace platform
