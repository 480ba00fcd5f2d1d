#pragma once
// A main form whose web server listens on a free loopback port with a login, and raw
// socket clients that read replies byte for byte.
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include "quillmoor/remote/HttpServer.h"
#include "recording/RecordingTestSupport.h"

namespace webtest {

const QString Login = QStringLiteral("watch");
const QString Password = QStringLiteral("p\u00e4ss:w0rd");

inline QByteArray basic(const QString &user, const QString &pass)
{
    return "Authorization: Basic " + (user + ":" + pass).toUtf8().toBase64() + "\r\n";
}
inline QByteArray auth()
{
    return basic(Login, Password);
}

inline quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::AnyIPv4, 0);
    return probe.serverPort();
}

struct WebStation : rectest::Station {
    explicit WebStation(const char *tag) : Station(tag)
    {
        EXPECT_TRUE(testsupport::copyTree(QStringLiteral(QM_TEST_APPDIR) + "/WWW", app + "/WWW"));
        f().System->setValue("E_web_login", Login);
        f().System->setValue("E_web_pass", Password);
        f().System->setValue("CB_web_enable", "True");
        start();
    }
    bool start()
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = freePort();
            f().System->setValue("E_web_port", QString::number(port));
            if (f().WebServerApply(true) == TFormMain::WebServerState::Listening)
                return true;
        }
        ADD_FAILURE() << "the web server did not start";
        return false;
    }
    qm::web::HttpServer &server() { return *f().HttpServer; }
    QByteArray hostHeader() const { return "Host: 127.0.0.1:" + QByteArray::number(port) + "\r\n"; }
    // A channel showing a picture of its own, as a network camera's last decoded one.
    void setPicture(int n, const QImage &picture)
    {
        Channel &c = f().channel(n);
        c.CamType = "1";
        c.Picture = picture;
        ++c.PictureSerial;
    }
    quint16 port = 0;
};

struct Reply {
    QByteArray head, body;
    int status() const { return head.mid(9, 3).toInt(); }
    QByteArray header(const QByteArray &name) const
    {
        for (const QByteArray &line : head.split('\n'))
            if (line.toLower().startsWith(name.toLower() + ":"))
                return line.mid(name.size() + 1).trimmed();
        return QByteArray();
    }
    QByteArray whole() const { return head + body; }
};

struct Client {
    // `from`: the loopback address to connect from (127.0.0.x); the system's choice when null.
    explicit Client(quint16 port, const QHostAddress &from = {})
    {
        if (!from.isNull())
            socket.bind(from);
        socket.connectToHost(QHostAddress::LocalHost, port);
        testsupport::waitFor([this] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000);
    }
    void send(const QByteArray &bytes)
    {
        socket.write(bytes);
        socket.flush();
    }
    // The next whole reply: its head up to the empty line and a body of Content-Length
    // bytes (none for a HEAD request). Empty when none came in time.
    Reply reply(bool headOnly = false, int ms = 10000)
    {
        Reply r;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            buffer += socket.readAll();
            const qsizetype end = buffer.indexOf("\r\n\r\n");
            if (end >= 0) {
                r.head = buffer.left(end + 4);
                const qsizetype length = headOnly ? 0 : r.header("Content-Length").toLongLong();
                if (buffer.size() >= end + 4 + length) {
                    r.body = buffer.mid(end + 4, length);
                    buffer.remove(0, end + 4 + length);
                    return r;
                }
            }
            if (socket.state() != QAbstractSocket::ConnectedState && socket.bytesAvailable() == 0)
                break;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return Reply();
    }
    Reply get(const QByteArray &target, const QByteArray &headers, const QByteArray &version = "HTTP/1.1")
    {
        send("GET " + target + " " + version + "\r\n" + headers + "\r\n");
        return reply();
    }
    bool closed(int ms = 10000)
    {
        return testsupport::waitFor(
            [this] {
                buffer += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            ms);
    }
    // Nothing more arrives within ms and the connection stays open.
    bool quiet(int ms)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            buffer += socket.readAll();
        }
        return buffer.isEmpty() && socket.state() == QAbstractSocket::ConnectedState;
    }
    QTcpSocket socket;
    QByteArray buffer;
};

} // namespace webtest
