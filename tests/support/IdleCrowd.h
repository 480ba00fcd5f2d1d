#pragma once
// A host that opens many connections to a door and sends nothing on them: sockets bound
// to one loopback address (127.0.0.x; Linux answers every such address on loopback).
#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpSocket>
#include <memory>
#include <vector>

#include "support/TestSupport.h"

namespace testsupport {

struct IdleCrowd {
    IdleCrowd(int count, quint16 port, const QHostAddress &from)
    {
        for (int i = 0; i < count; ++i) {
            auto s = std::make_unique<QTcpSocket>();
            s->bind(from);
            s->connectToHost(QHostAddress::LocalHost, port);
            sockets.push_back(std::move(s));
        }
        // Every one connected; those the door refuses may be closed again already.
        waitFor([this] {
            for (auto &s : sockets)
                if (s->state() == QAbstractSocket::ConnectingState || s->state() == QAbstractSocket::HostLookupState)
                    return false;
            return true;
        });
    }
    // Connections the door still holds open.
    int open()
    {
        QCoreApplication::processEvents();
        int n = 0;
        for (auto &s : sockets) {
            s->readAll(); // a banner, if any
            n += s->state() == QAbstractSocket::ConnectedState ? 1 : 0;
        }
        return n;
    }
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
};

} // namespace testsupport
