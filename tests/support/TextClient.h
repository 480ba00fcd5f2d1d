#pragma once
// A plain TCP text client on loopback for tests of the control server, in the test's
// process or in an installed program: what arrives is gathered until the peer is quiet.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>

#include "support/TestSupport.h"

namespace testsupport {

struct TextClient {
    // `from`: the loopback address to connect from (127.0.0.x); the system's choice when null.
    explicit TextClient(quint16 port, const QHostAddress &from = {})
    {
        if (!from.isNull())
            socket.bind(from);
        socket.connectToHost(QHostAddress::LocalHost, port);
        // A refused connection may be closed before it is seen open.
        waitFor([this] { return socket.state() == QAbstractSocket::ConnectedState; }, 3000);
    }
    // What arrives until nothing new came for `quietMs`.
    QByteArray read(int quietMs = 400, int limitMs = 10000)
    {
        QByteArray got;
        QElapsedTimer quiet, total;
        quiet.start();
        total.start();
        while (total.elapsed() < limitMs && (got.isEmpty() || quiet.elapsed() < quietMs)) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            socket.waitForReadyRead(10);
            const QByteArray more = socket.readAll();
            if (!more.isEmpty()) {
                got += more;
                quiet.restart();
            }
            if (socket.state() != QAbstractSocket::ConnectedState && socket.bytesAvailable() == 0)
                break;
        }
        return got + socket.readAll();
    }
    // Writes a text and reads the answer.
    QByteArray send(const QByteArray &text)
    {
        socket.write(text);
        socket.flush();
        return read();
    }
    bool closed(int ms = 5000)
    {
        return waitFor(
            [this] {
                socket.waitForReadyRead(10);
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            ms);
    }
    QTcpSocket socket;
};

} // namespace testsupport
