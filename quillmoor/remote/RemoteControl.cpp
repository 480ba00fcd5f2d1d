// The main window's remote control: the command processor acting on the window's panels
// and channels, the TCP control server's set-up, and the Remote page's TCP options.
#include "core/FormMain.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>

#include "CommandMail.h"
#include "CommandProcessor.h"
#include "LiveView.h"
#include "RemoteServer.h"
#include "channels/Channel.h"
#include "common/ParseInt.h"
#include "core/MiscUtils.h"
#include "platform/capture/TVideoCapX.h"

using platform::TLabel;
using platform::TPanel;

namespace {

// The commands act on the main window as its panels' clicks would.
class FormStation final : public qm::remote::Station {
public:
    explicit FormStation(TFormMain &form) : form_(form) {}

    QString authCode() const override { return form_.System->value(QStringLiteral("E_auth_code")); }
    QString text(const QString &key) const override { return form_.LangText(key); }
    void log(const QString &text, int grade) override { form_.Log(text, grade); }

    long long panelColour(const QString &panel) const override
    {
        const auto *p = form_.Find<TPanel>(panel);
        return p ? static_cast<long long>(p->color().rgb() & 0xFFFFFF) : -1;
    }
    void setPanelColour(const QString &panel, unsigned rgb) override
    {
        if (auto *p = form_.Find<TPanel>(panel))
            p->setColor(QColor(QRgb(rgb)));
    }
    void click(const QString &panel) override
    {
        auto *p = form_.Find<TPanel>(panel);
        if (!p)
            return;
        if (panel.startsWith(QLatin1String("P_ftp")))
            form_.P_ftp0Click(p);
        else if (panel.startsWith(QLatin1String("P_arm")))
            form_.P_arm0Click(p);
        else if (panel.startsWith(QLatin1String("P_rec")))
            form_.P_rec0Click(p);
    }
    void setRecordReason(int n, const QString &reason) override { form_.channel(n).Recording.Reason = reason; }

    void mailPicture(int n) override
    {
        platform::TVideoCapX *v = form_.captureControl(n);
        if (!v)
            return;
        // Written under a hidden name and then given its own, so the mail queue never
        // takes a half-written picture.
        const QString folder = form_.CachePath + QStringLiteral("email/");
        const QString name = QStringLiteral("CAM") + QString::number(n) + QLatin1Char('_') +
                             form_.Now().toString(QStringLiteral("yyMMdd_HHmmss")) + QStringLiteral(".jpg");
        const QString part = folder + QLatin1String(MiscUtils::PARTIAL_PREFIX) + name;
        if (!v->SaveFrameJPG(part, 80)) {
            QFile::remove(part);
            return; // no picture: no mail for this channel
        }
        if (!MiscUtils::CopyFileNoOverwrite(part, folder + name))
            form_.Log(QStringLiteral("Cache Error (email)! ") + folder + name, 4);
        QFile::remove(part);
    }

    QString remoteViewOn() override { return form_.RemoteViewOn(); }

    void sendReport() override { form_.SB_SendReportClick(); }

    int playAlarm(int index, const QString &kind) override { return form_.PlayAlarm(index, kind); }

private:
    TFormMain &form_;
};

} // namespace

QString TFormMain::ProcCmd(const QString &text)
{
    FormStation station(*this);
    return qm::remote::processCommands(text, station);
}

void TFormMain::setupRemote()
{
    loginGuard_ = std::make_unique<qm::remote::LoginGuard>();
    if (const auto ms = qm::parseInt(qEnvironmentVariable("QUILLMOOR_REMOTE_LOCKOUT_MS")); ms && *ms >= 0)
        loginGuard_->setLockout(*ms);

    qm::remote::RemoteServer::Host host;
    // The banner quotes the about page's product and version captions.
    host.banner = [this] {
        return Find<TLabel>(QStringLiteral("SText_product"))->text() + QLatin1Char(' ') +
               Find<TLabel>(QStringLiteral("SText_version"))->text() + QStringLiteral(" Remote Control");
    };
    host.authCode = [this] { return System->value(QStringLiteral("E_auth_code")); };
    host.process = [this](const QString &text) { return ProcCmd(text); };
    host.text = [this](const QString &key) { return LangText(key); };
    host.log = [this](const QString &text, int grade) { Log(text, grade); };
    // A child of Server: it goes before the connections, whose ends then log nothing
    // while the window is being destroyed.
    remote_ = new qm::remote::RemoteServer(Server, host, *loginGuard_, Server);

    // The channels' live-view servers; their viewers count against the same guard.
    qm::remote::RemoteLiveView::Host view;
    view.control = [this](int n) { return captureControl(n); };
    view.title = [this](int n) {
        const auto *title = Find<TLabel>(QStringLiteral("L_t") + QString::number(n));
        return title ? title->text() : QString();
    };
    view.authCode = host.authCode;
    view.text = host.text;
    view.log = host.log;
    liveView_ = new qm::remote::RemoteLiveView(std::move(view), *loginGuard_, this);
    liveView_->attach(
        [this](platform::TVideoCapX *v, const QString &address, bool &cancel) { V0ConnectionRequest(v, address, cancel); },
        [this](platform::TVideoCapX *v, const QString &address) { V0ConnectionClosed(v, address); });

    // Command mail runs its subjects through the same processor.
    commandMail_->setProcessor([this](const QString &subject) { return ProcCmd(subject); });

    if (auto *box = Find<platform::TCheckBox>(QStringLiteral("CB_remote_tcp")))
        connect(box, &QCheckBox::toggled, this, &TFormMain::CB_remote_tcpClick);
    CB_remote_tcpClick();
}

void TFormMain::CB_remote_tcpClick()
{
    const auto *box = Find<platform::TCheckBox>(QStringLiteral("CB_remote_tcp"));
    if (auto *port = Find<QWidget>(QStringLiteral("E_remote_tcp_port")))
        port->setEnabled(box && box->isChecked());
}

QString TFormMain::RemoteViewOn() { return liveView_->RemoteViewOn(); }

void TFormMain::V0ConnectionRequest(QObject *sender, const QString &address, bool &cancel)
{
    // Not refused here: the control has checked the password.
    cancel = false;
    if (auto *v = qobject_cast<platform::TVideoCapX *>(sender))
        liveView_->connectionRequest(v, address);
}

void TFormMain::V0ConnectionClosed(QObject *sender, const QString &address)
{
    if (auto *v = qobject_cast<platform::TVideoCapX *>(sender))
        liveView_->connectionClosed(v, address);
}

void TFormMain::LiveViewCodeChanged() { liveView_->codeChanged(); }
