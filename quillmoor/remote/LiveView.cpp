/*
 * Runs each connected channel's live-view server for remote viewers. attach gives every control a
 * viewer door backed by the shared LoginGuard and forwards its connection events to the given
 * callbacks. RemoteViewOn binds ports upward from FirstPort and returns "port:title;" entries.
 * When a viewer leaves, connectionClosed switches that server off and starts its channel's
 * single-shot timer, and restart switches it on again after RestartMs. codeChanged pushes the
 * authorisation code to servers that already have a port.
 */
#include "LiveView.h"

#include <QTimer>

#include "RemoteServer.h"
#include "platform/capture/LiveViewServer.h"
#include "platform/capture/TVideoCapX.h"

namespace qm::remote {

RemoteLiveView::RemoteLiveView(Host host, LoginGuard &guard, QObject *parent)
    : QObject(parent), host_(std::move(host)), guard_(guard)
{
    // One timer per channel, at the same index as host_.control(n), so that channelOf's result can
    // select a channel's timer.
    for (int n = 0; n < CHANNEL_COUNT; ++n) {
        auto *t = new QTimer(this);
        t->setSingleShot(true);
        t->setInterval(RestartMs);
        connect(t, &QTimer::timeout, this, [this, n] { restart(n); });
        restart_[std::size_t(n)] = t;
    }
}

void RemoteLiveView::attach(const std::function<void(platform::TVideoCapX *, const QString &, bool &)> &request,
                            const std::function<void(platform::TVideoCapX *, const QString &)> &closed)
{
    // Channels without a control get no door and no event forwarding.
    for (int n = 0; n < CHANNEL_COUNT; ++n) {
        platform::TVideoCapX *v = host_.control(n);
        if (!v)
            continue;
        platform::capture::ViewerGuard door;
        door.refused = [this](const QString &key) { return guard_.lockedOut(key); };
        door.failed = [this, v](const QString &key) {
            // One line when the address is locked out; the password tried is never logged.
            if (guard_.fail(key) && v->liveView().refusals().lockout(key))
                host_.log(host_.text(QStringLiteral("log_remoteview_lockout")) + camText(v) + QStringLiteral(", ") + key,
                          3);
        };
        door.passed = [this](const QString &key) { guard_.succeed(key); };
        door.strangers = [this, v](const QString &key) {
            host_.log(host_.text(QStringLiteral("log_remoteview_strangers")) + camText(v) + QStringLiteral(", ") + key,
                      3);
        };
        v->setServerGuard(std::move(door));
        v->liveView().refusals().summary = [this, v](const platform::net::RefusalLog::Summary &s) {
            host_.log(host_.text(QStringLiteral("log_remoteview_crowd")) + camText(v) + QStringLiteral(", ") +
                          crowdCounts(s, host_.text),
                      3);
        };
        // A locked-out address loses its connections at every door that shares the guard.
        connect(&guard_, &platform::net::LoginGuard::keyLockedOut, v,
                [v](const QString &key) { v->liveView().closeUnansweredFrom(key); });
        connect(v, &platform::TVideoCapX::OnConnectionRequest, this,
                [v, request](const QString &address, bool &cancel) { request(v, address, cancel); });
        connect(v, &platform::TVideoCapX::OnConnectionClosed, this,
                [v, closed](const QString &address) { closed(v, address); });
    }
}

// A linear search over the controls; -1 when v is none of them.
int RemoteLiveView::channelOf(const platform::TVideoCapX *v) const
{
    for (int n = 0; n < CHANNEL_COUNT; ++n)
        if (host_.control(n) == v)
            return n;
    return -1;
}

QString RemoteLiveView::camText(const platform::TVideoCapX *v) const
{
    // The channel number as the control's name gives it ("V3" -> "3", "V12" -> "12").
    return QStringLiteral(" Cam") + v->objectName().mid(1, 2);
}

QString RemoteLiveView::RemoteViewOn()
{
    QString entries;
    int candidate = FirstPort;
    const QString code = host_.authCode();
    // The candidate port is shared by all channels, so ports only rise. If 10000 is taken, channel
    // 0 gets 10001 and channel 1 starts trying at 10002.
    for (int n = 0; n < CHANNEL_COUNT; ++n) {
        platform::TVideoCapX *v = host_.control(n);
        if (!v || !v->connected())
            continue;
        // A server pausing after a viewer left listens again at once.
        if (restart_[std::size_t(n)]->isActive()) {
            restart_[std::size_t(n)]->stop();
            v->setServerMode(true);
        }
        // A server that is already on keeps its port and password, and uses up no candidate.
        bool on = v->serverMode();
        // Ports are bound directly: one that is taken is skipped.
        for (; !on && candidate <= LastPort; ++candidate) {
            // The port, password and quality are set again before each try, so a failed bind
            // leaves the next try unaffected.
            v->setServerPort(candidate);
            v->setServerPassword(code);
            v->setServerQuality(Quality);
            v->setServerMode(true);
            on = v->serverMode();
        }
        // A channel for which no port up to LastPort would bind is logged and left out of the
        // entries.
        if (on)
            entries += QString::number(v->serverPort()) + QLatin1Char(':') + host_.title(n) + QLatin1Char(';');
        else
            host_.log(host_.text(QStringLiteral("log_remoteview_noport")) + camText(v), 3);
    }
    return entries;
}

void RemoteLiveView::connectionRequest(platform::TVideoCapX *v, const QString &address)
{
    host_.log(host_.text(QStringLiteral("log_remoteview_on")) + camText(v) + QStringLiteral(", ") + address, 3);
}

void RemoteLiveView::connectionClosed(platform::TVideoCapX *v, const QString &address)
{
    // The channel is looked up before the server goes off. With -1 no timer starts, and the server
    // stays off until the next RemoteViewOn.
    const int n = channelOf(v);
    v->setServerMode(false);
    host_.log(host_.text(QStringLiteral("log_remoteview_off")) + camText(v) + QStringLiteral(", ") + address, 2);
    if (n >= 0)
        restart_[std::size_t(n)]->start();
}

void RemoteLiveView::restart(int n)
{
    platform::TVideoCapX *v = host_.control(n);
    if (!v)
        return;
    // Only this one attempt is made. If it fails, the port is logged at grade 4 and the server
    // stays off.
    v->setServerMode(true);
    if (!v->serverMode())
        host_.log(host_.text(QStringLiteral("log_remoteview_restart_fail")) + QString::number(v->serverPort()) +
                      camText(v),
                  4);
}

void RemoteLiveView::codeChanged()
{
    const QString code = host_.authCode();
    // Servers with port 0 are skipped; they receive the code when RemoteViewOn binds them.
    for (int n = 0; n < CHANNEL_COUNT; ++n)
        if (platform::TVideoCapX *v = host_.control(n); v && v->serverPort() != 0)
            v->setServerPassword(code);
}

} // namespace qm::remote
