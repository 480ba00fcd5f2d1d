#pragma once
// A host that opens many connections to a door and sends nothing on them: sockets bound
// to one loopback address (127.0.0.x; Linux answers every such address on loopback).
#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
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

namespace testsupport {

// Hosts that keep a share of silent connections open at a door: every connection that
// the door closes is opened again at once, from the same address. Bounded: `perAddress`
// sockets for each of `from`.
struct RestlessCrowd {
    RestlessCrowd(int perAddress, quint16 port, const QList<QHostAddress> &from) : port_(port)
    {
        for (const QHostAddress &a : from)
            for (int i = 0; i < perAddress; ++i) {
                auto s = std::make_unique<QTcpSocket>();
                QTcpSocket *raw = s.get();
                QObject::connect(raw, &QTcpSocket::readyRead, raw, [raw] { raw->readAll(); });
                QObject::connect(raw, &QTcpSocket::disconnected, raw, [this, raw, a] {
                    ++reconnects;
                    QTimer::singleShot(20, raw, [this, raw, a] { open(raw, a); });
                });
                QObject::connect(raw, &QTcpSocket::errorOccurred, raw, [this, raw, a](QAbstractSocket::SocketError) {
                    if (raw->state() == QAbstractSocket::UnconnectedState)
                        QTimer::singleShot(20, raw, [this, raw, a] { open(raw, a); });
                });
                open(raw, a);
                sockets.push_back(std::move(s));
            }
    }
    ~RestlessCrowd()
    {
        for (auto &s : sockets) {
            s->disconnect();
            s->abort();
        }
    }
    int open()
    {
        QCoreApplication::processEvents();
        int n = 0;
        for (auto &s : sockets)
            n += s->state() == QAbstractSocket::ConnectedState ? 1 : 0;
        return n;
    }
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    int reconnects = 0;

private:
    void open(QTcpSocket *s, const QHostAddress &from)
    {
        if (s->state() != QAbstractSocket::UnconnectedState)
            return;
        s->bind(from);
        s->connectToHost(QHostAddress::LocalHost, port_);
    }
    quint16 port_;
};

} // namespace testsupport
