#pragma once
// A client on a plain socket for what QTcpSocket cannot do: send and then close the
// connection, or close only its sending side (a half-close), as scripts do. It never
// blocks the event loop, so the door may run in the test's own process.
#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

struct RawClient {
    // `from`: a loopback address to connect from (127.0.0.x).
    RawClient(quint16 port, const char *from = "127.0.0.1")
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The system completes a loopback connection without the door's help.
        connected = ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
        fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    ~RawClient() { closeAll(); }
    bool send(const QByteArray &text) { return ::send(fd, text.constData(), size_t(text.size()), MSG_NOSIGNAL) == text.size(); }
    void halfClose() { ::shutdown(fd, SHUT_WR); }
    void closeAll()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    // What arrives until the door closes the connection (or `limitMs`); `eof` tells which.
    QByteArray readToEnd(int limitMs = 10000)
    {
        QByteArray got;
        QElapsedTimer t;
        t.start();
        eof = false;
        while (fd >= 0 && t.elapsed() < limitMs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                got.append(buffer, n);
            } else if (n == 0) {
                eof = true;
                break;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                eof = true; // reset
                break;
            } else {
                pollfd p{fd, POLLIN, 0};
                ::poll(&p, 1, 5);
            }
        }
        return got;
    }
    int fd = -1;
    bool connected = false;
    bool eof = false;
};

} // namespace testsupport
