// The network-camera tab (Tab_camtype_ip): its form, the model list, the path fields,
// the frame-interval slider and the preview.
#include "IpCamTab.h"

#include <QEvent>
#include <QHash>
#include <QKeyEvent>
#include <QLineEdit>

#include "Channel.h"
#include "HttpCamClient.h"
#include "core/FormMain.h"
#include "platform/Prompt.h"
#include "platform/capture/TVideoCapX.h"
#include "ui_IpCamTab.h"

using platform::TEdit;

namespace {

// Key releases of the two path fields, for typing: a release calls the field's handler
// only when the key changed the field's text since it went down in that field (a letter,
// Backspace, a paste). Tab, Shift+Tab, the arrows, a key on a read-only field and a
// release that arrives with the focus (its press went to another control) change
// nothing, so they leave the other path as it is.
class KeyUpFilter : public QObject {
public:
    KeyUpFilter(TFormMain *form, QObject *parent) : QObject(parent), form_(form) {}
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *edit = qobject_cast<QLineEdit *>(watched);
        if (!edit)
            return false;
        switch (event->type()) {
        case QEvent::KeyPress:
            // The text before the first key held down in this field.
            if (!before_.contains(edit))
                before_.insert(edit, edit->text());
            break;
        case QEvent::KeyRelease: {
            const auto it = before_.constFind(edit);
            if (it == before_.constEnd())
                break;
            const bool typed = *it != edit->text();
            before_.erase(it);
            if (!typed)
                break;
            if (edit->objectName() == QLatin1String("E_ipcam_pixURL"))
                form_->E_ipcam_pixURLKeyUp();
            else if (edit->objectName() == QLatin1String("E_ipcam_vidURL"))
                form_->E_ipcam_vidURLKeyUp();
            break;
        }
        case QEvent::FocusOut:
            // A key whose release goes elsewhere (Tab) is forgotten here.
            before_.remove(edit);
            break;
        default:
            break;
        }
        return false;
    }

private:
    TFormMain *form_;
    QHash<const QLineEdit *, QString> before_;
};

} // namespace

void TFormMain::buildIpCamTab()
{
    TimeOut = makeTimer(QStringLiteral("TimeOut"), 1000);
    connect(TimeOut, &QTimer::timeout, this, &TFormMain::TimeOutTimer);
    for (int n = 0; n < CHANNEL_COUNT; ++n) {
        QTimer *t = channel(n).T_Frame;
        connect(t, &QTimer::timeout, this, [this, t] { T_Frame0Timer(t); });
    }
    auto *preview = ipCamPreview_ = new IpCamPreview(this);
    preview->setObjectName(QStringLiteral("IpCamPreview"));

    auto *pages = Find<platform::TPageControl>(QStringLiteral("PGC_camtype"));
    // The page control's own empty page of that name gives way to the form.
    int index = pages ? pages->count() : 0;
    if (pages) {
        for (int i = 0; i < pages->count(); ++i)
            if (pages->widget(i)->objectName() == QLatin1String("Tab_camtype_ip")) {
                QWidget *old = pages->widget(i);
                pages->removeTab(i);
                delete old;
                index = i;
                break;
            }
    }
    auto *tab = new platform::TTabSheet(pages);
    Ui::IpCamTab ui;
    ui.setupUi(tab);
    if (pages) {
        pages->insertTab(index, tab, tab->caption());
        // The tab is made after the rest of the camera page: Tab reaches its controls
        // right after the page control's tabs, as it reads.
        QWidget *before = pages->tabBar();
        for (QWidget *w : std::initializer_list<QWidget *>{ui.CB_IPcamModel, ui.E_ipcam_addr, ui.E_ipcam_vidURL,
                                                           ui.E_ipcam_pixURL, ui.E_ipcam_user, ui.E_ipcam_pass,
                                                           ui.TB_ipcam_FPI, ui.SB_IPcamPreview}) {
            QWidget::setTabOrder(before, w);
            before = w;
        }
    }
    nameCache_.clear();
    CB_IPcamModel = ui.CB_IPcamModel;
    connect(ui.CB_IPcamModel, &QComboBox::currentIndexChanged, this, [this] { CB_IPcamModelChange(); });
    connect(ui.TB_ipcam_FPI, &QSlider::valueChanged, this, [this] { TB_ipcam_FPIChange(); });
    // The slider's number beside it: the interval in milliseconds.
    QLabel *fpiValue = ui.L_ipcam_fpi_value;
    fpiValue->setText(QString::number(ui.TB_ipcam_FPI->value()));
    connect(ui.TB_ipcam_FPI, &QSlider::valueChanged, fpiValue, [fpiValue](int v) { fpiValue->setText(QString::number(v)); });
    connect(ui.SB_IPcamPreview, &QPushButton::clicked, this, [this] { SB_IPcamPreviewClick(); });
    auto *keys = new KeyUpFilter(this, tab);
    ui.E_ipcam_pixURL->installEventFilter(keys);
    ui.E_ipcam_vidURL->installEventFilter(keys);
    // Closing the page cancels a running preview.
    if (pages)
        pages->installEventFilter(preview);
}

IpCamPreview *TFormMain::ipCamPreview() const { return ipCamPreview_; }

int TFormMain::camsetChannel() const
{
    if (auto *list = Find<QComboBox>(QStringLiteral("CB_camlist")); list && list->currentIndex() >= 0)
        return list->currentIndex() < CHANNEL_COUNT ? list->currentIndex() : -1;
    return channelNumber(Find<QObject>(CamsetControl), QStringLiteral("V"));
}

void TFormMain::CB_IPcamModelChange()
{
    auto *vid = Find<TEdit>(QStringLiteral("E_ipcam_vidURL"));
    auto *pix = Find<TEdit>(QStringLiteral("E_ipcam_pixURL"));
    if (!vid || !pix || !CB_IPcamModel || CB_IPcamModel->currentIndex() < 0)
        return;
    const QString value = VE_IPcamList->value(CB_IPcamModel->currentText());
    const QStringList paths = value.split(QLatin1Char('|'));
    vid->setText(paths.value(0));
    pix->setText(paths.value(1));
    const bool editable = CB_IPcamModel->currentIndex() == 0;
    for (TEdit *e : {vid, pix}) {
        e->setReadOnly(!editable);
        QPalette pal = e->palette();
        // Read-only fields take the colour 0x00FF0080 (blue 255, green 0, red 128).
        pal.setColor(QPalette::Base, editable ? QColor(Qt::white) : QColor(128, 0, 255));
        e->setPalette(pal);
        e->setCursor(editable ? Qt::IBeamCursor : Qt::ArrowCursor);
    }
}

void TFormMain::E_ipcam_pixURLKeyUp()
{
    if (auto *vid = Find<TEdit>(QStringLiteral("E_ipcam_vidURL")))
        vid->clear();
}

void TFormMain::E_ipcam_vidURLKeyUp()
{
    if (auto *pix = Find<TEdit>(QStringLiteral("E_ipcam_pixURL")))
        pix->clear();
}

void TFormMain::TB_ipcam_FPIChange()
{
    auto *slider = Find<platform::TTrackBar>(QStringLiteral("TB_ipcam_FPI"));
    const int n = camsetChannel();
    if (!slider || n < 0)
        return;
    channel(n).T_Frame->setInterval(std::max(40, slider->value()));
}

void TFormMain::SB_IPcamPreviewClick()
{
    const int n = camsetChannel();
    if (n < 0)
        return;
    ipCamPreview()->start(n);
}

// ---------------------------------------------------------------------------------------
// The preview

IpCamPreview::IpCamPreview(TFormMain *form) : QObject(form), form_(form)
{
    settle.setSingleShot(true);
    settle.setInterval(SETTLE_MS);
    wait.setSingleShot(true);
    wait.setInterval(WAIT_MS);
    connect(&settle, &QTimer::timeout, this, &IpCamPreview::sendRequest);
    connect(&wait, &QTimer::timeout, this, &IpCamPreview::fail);
}

void IpCamPreview::start(int n)
{
    cancel();
    channel_ = n;
    Channel &ch = form_->channel(n);
    // 1.
    if (auto *c = form_->Find<platform::TVideoCapX>(form_->CamsetControl))
        c->setConnected(false);
    // 2.
    auto text = [this](const char *name) {
        auto *e = form_->Find<TEdit>(QString::fromLatin1(name));
        return e ? e->text() : QString();
    };
    NetCamState &s = ch.NetCam;
    if (!text("E_ipcam_vidURL").isEmpty()) {
        s.URL = text("E_ipcam_addr") + text("E_ipcam_vidURL");
        s.IpCamMode = QStringLiteral("1");
    } else {
        s.URL = text("E_ipcam_addr") + text("E_ipcam_pixURL");
        s.IpCamMode = QStringLiteral("0");
    }
    s.Username = text("E_ipcam_user");
    s.Password = text("E_ipcam_pass");
    form_->StopIpCam(n);
    if (form_->TimeOut && !form_->TimeOut->isActive())
        form_->TimeOut->start();
    // 3. A pause, so that the aborted request has ended.
    settle.start();
}

bool IpCamPreview::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Hide && running())
        cancel();
    return QObject::eventFilter(watched, event);
}

void IpCamPreview::cancel()
{
    settle.stop();
    wait.stop();
    channel_ = -1;
    request_ = 0;
}

void IpCamPreview::sendRequest()
{
    if (channel_ < 0)
        return;
    // 4.
    auto &client = form_->httpClient(channel_);
    if (client.ready())
        form_->startIpCamRequest(channel_);
    request_ = client.current();
    // 5.
    wait.start();
}

void IpCamPreview::pictureArrived(int n, quint64 request)
{
    if (n != channel_ || request_ == 0 || request != request_)
        return;
    // Another camera chosen on the page ends the preview.
    if (form_->camsetChannel() != n) {
        cancel();
        return;
    }
    succeed();
}

void IpCamPreview::succeed()
{
    const int n = channel_;
    cancel();
    Channel &ch = form_->channel(n);
    auto *c = form_->Find<platform::TVideoCapX>(form_->CamsetControl);
    if (c) {
        c->setPictureSource([p = &ch] { return p->currentPicture(); });
        c->setAudioDeviceIndex(-1);
        c->setCaptureAudio(false);
        try {
            c->setConnected(true);
        } catch (const std::exception &) {
        }
        c->setPreview(true);
        c->setPreviewScale(true);
    }
    if (auto *enable = form_->Find<QAbstractButton>(QStringLiteral("CB_camset_enable")))
        enable->setChecked(true);
}

void IpCamPreview::fail()
{
    const int n = channel_;
    cancel();
    if (n < 0)
        return;
    // 6.
    platform::Prompt::message(form_->LangText(QStringLiteral("msg_ipcam_fail")) +
                                  qm::netcam::urlForDisplay(form_->channel(n).NetCam.URL),
                              QString(), platform::Prompt::Error);
}
