#pragma once
// The channels' live-view servers as the station uses them: the command REMOTE_VIEW_ON
// hands out ports from 10000 up, one per connected channel, bound directly; the start
// and the end of each view are logged with the viewer's address; a server whose viewer
// left pauses and then listens again; the authorisation code is every server's password
// and reaches running servers as soon as it is saved. Wrong passwords count against the
// viewer's address in the same guard as the TCP control server's: a lockout there closes
// the address's connections waiting here too (viewers let in keep their streams). Lockouts and connections that
// never gave the password are logged once per episode and address.
#include <QObject>
#include <QString>

#include <array>
#include <functional>

#include "common/Constants.h"

class QTimer;

namespace platform {
class TVideoCapX;
}

namespace qm::remote {

class LoginGuard;

class RemoteLiveView : public QObject {
    Q_OBJECT
public:
    struct Host {
        std::function<platform::TVideoCapX *(int)> control; // V<n>
        std::function<QString(int)> title;                  // caption of L_t<n>
        std::function<QString()> authCode;
        std::function<QString(const QString &)> text; // language texts
        std::function<void(const QString &, int)> log;
    };
    static constexpr int FirstPort = 10000;
    static constexpr int LastPort = 65535;
    static constexpr int RestartMs = 700;
    static constexpr int Quality = 75;

    RemoteLiveView(Host host, LoginGuard &guard, QObject *parent = nullptr);

    // Gives every control the viewers' door policy and hands its events to the callbacks
    // (the main window's V0ConnectionRequest and V0ConnectionClosed).
    void attach(const std::function<void(platform::TVideoCapX *, const QString &, bool &)> &request,
                const std::function<void(platform::TVideoCapX *, const QString &)> &closed);

    // Starts the servers of the connected channels; "port:title;" per listening server.
    QString RemoteViewOn();
    void connectionRequest(platform::TVideoCapX *v, const QString &address);
    // Off at once, on again after the pause.
    void connectionClosed(platform::TVideoCapX *v, const QString &address);
    // The saved code becomes the password of every server started so far.
    void codeChanged();

private:
    int channelOf(const platform::TVideoCapX *v) const;
    QString camText(const platform::TVideoCapX *v) const; // " Cam" + n
    void restart(int n);

    Host host_;
    LoginGuard &guard_;
    std::array<QTimer *, CHANNEL_COUNT> restart_{};
};

} // namespace qm::remote
