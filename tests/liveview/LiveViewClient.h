#pragma once
// A live-view viewer for tests: sends one request on loopback, gathers what comes back,
// and splits a multipart stream into its parts.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>
#include <gtest/gtest.h>

namespace liveview {

inline QByteArray request(const QByteArray &password, const QByteArray &method = "GET")
{
    return method + " /live HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic " +
           QByteArray("viewer:" + password).toBase64() + "\r\n\r\n";
}

// A port that was free a moment ago.
inline quint16 freePort()
{
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress::Any, 0));
    return probe.serverPort();
}

struct Part {
    QByteArray type;
    qsizetype length = -1; // the Content-Length header
    QByteArray body;
};

// Complete parts at the start of `body` (the stream after the answer's head), taken out of
// it. A part that does not follow the framing sets `error`.
inline QList<Part> takeParts(QByteArray &body, QString *error)
{
    QList<Part> parts;
    for (;;) {
        const qsizetype headEnd = body.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return parts;
        const QList<QByteArray> lines = body.left(headEnd).split('\n');
        if (lines.value(0).trimmed() != "--quillmoorliveview") {
            *error = "no boundary line: " + QString::fromLatin1(lines.value(0).left(60));
            return parts;
        }
        Part p;
        for (const QByteArray &l : lines.mid(1)) {
            const qsizetype c = l.indexOf(':');
            const QByteArray name = l.left(c).trimmed().toLower(), value = l.mid(c + 1).trimmed();
            if (name == "content-type")
                p.type = value;
            else if (name == "content-length")
                p.length = value.toLongLong();
        }
        if (p.length < 0) {
            *error = "a part without Content-Length";
            return parts;
        }
        const qsizetype start = headEnd + 4;
        if (body.size() < start + p.length + 2)
            return parts; // not complete yet
        p.body = body.mid(start, p.length);
        if (body.mid(start + p.length, 2) != "\r\n") {
            *error = "a part longer than its Content-Length";
            return parts;
        }
        body.remove(0, start + p.length + 2);
        parts << p;
    }
}

// One connection to a live-view server.
struct Viewer {
    // `from`: the loopback address to connect from (127.0.0.x); the system's choice when null.
    Viewer(quint16 port, const QByteArray &text, const QHostAddress &from = {})
    {
        if (!from.isNull())
            socket.bind(from);
        socket.connectToHost(QHostAddress::LocalHost, port);
        connected = socket.waitForConnected(5000);
        if (!text.isEmpty())
            socket.write(text);
    }
    // Gathers what arrives until `done` holds, the connection ends or `ms` pass.
    bool pump(const std::function<bool()> &done, int ms = 10000)
    {
        QElapsedTimer t;
        t.start();
        for (;;) {
            data += socket.readAll();
            if (done())
                return true;
            if (t.elapsed() > ms || (socket.state() == QAbstractSocket::UnconnectedState && !socket.bytesAvailable()))
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            socket.waitForReadyRead(10);
        }
    }
    // The answer's status line, once its head has arrived.
    QByteArray status()
    {
        pump([this] { return data.contains("\r\n\r\n"); });
        return data.left(data.indexOf("\r\n"));
    }
    QByteArray head()
    {
        status();
        return data.left(data.indexOf("\r\n\r\n") + 4);
    }
    bool closed(int ms = 10000)
    {
        return pump([this] { return socket.state() == QAbstractSocket::UnconnectedState; }, ms);
    }
    // The next `n` parts of a stream.
    QList<Part> parts(int n, int ms = 15000)
    {
        if (!streaming) {
            if (!head().startsWith("HTTP/1.0 200"))
                return {};
            stream = data.mid(data.indexOf("\r\n\r\n") + 4);
            data.clear();
            streaming = true;
        }
        QList<Part> got;
        pump(
            [&] {
                stream += std::exchange(data, {});
                got += takeParts(stream, &error);
                return got.size() >= n || !error.isEmpty();
            },
            ms);
        return got;
    }
    QTcpSocket socket;
    bool connected = false;
    QByteArray data, stream;
    bool streaming = false;
    QString error;
};

} // namespace liveview
