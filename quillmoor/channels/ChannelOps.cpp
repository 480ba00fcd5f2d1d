// The operations of a capture-device channel that the rest of the program calls on the
// form: starting a channel from its profile, applying the profile, zoom, the device's
// events, arming and the frame store.
#include "core/FormMain.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSignalBlocker>
#include <QTimer>

#include "Align.h"
#include "Channel.h"
#include "HttpCamClient.h"
#include "TImage.h"
#include "common/CameraProfile.h"
#include "common/PanelColors.h"
#include "common/ParseInt.h"
#include "platform/capture/TVideoCapX.h"

using platform::TPanel;
using platform::TTrackBar;
using platform::TVideoCapX;

namespace {

// The channel number after a component's name prefix; -1 when there is none.
int channelOf(const QObject *sender, const QString &prefix)
{
    if (!sender)
        return -1;
    const QString name = sender->objectName();
    if (!name.startsWith(prefix, Qt::CaseInsensitive))
        return -1;
    const QString digits = name.mid(prefix.size());
    bool ok = false;
    const int n = digits.toInt(&ok);
    return ok && n >= 0 && n < CHANNEL_COUNT && QString::number(n) == digits ? n : -1;
}

// A profile entry that must be a number and is not.
struct NotANumber {};

// The close was confirmed while a channel was being started (inside the events that
// the start lets run): the start ends where it is, and nothing more is connected, armed
// or switched on.
struct ClosingNow {};

void processPendingEvents() { QCoreApplication::processEvents(); }

} // namespace

int TFormMain::channelNumber(const QObject *sender, const QString &prefix) { return channelOf(sender, prefix); }

unsigned TFormMain::ledOffColour() const { return qm::panel::fromColorRefText(LedOffColor, qm::panel::DarkGreen); }

void TFormMain::connectChannel(Channel &c)
{
    connect(c.P_led, &TPanel::clicked, this, [this, p = c.P_led] { P_led0Click(p); });
    connect(c.P_arm, &TPanel::clicked, this, [this, p = c.P_arm] { P_arm0Click(p); });
    connect(c.TB_zoom, &QSlider::valueChanged, this, [this, t = c.TB_zoom] { TB_zoom0Change(t); });
    connect(c.V, &TVideoCapX::OnDeviceLost, this, [this, v = c.V] { V0DeviceLost(v); });
    connect(c.V, &TVideoCapX::OnNewFrame, this, [this, v = c.V] { V0NewFrame(v); });
    // A lost engine is started again while its channel stays armed; the panel turns
    // grey only when the channel gives up.
    connect(&c, &Channel::engineFailed, this, [this](int n, const QString &how) {
        Log(LangText("log_engine_fail") + QString::number(n) + " <" + how + ">", 4);
    });
    connect(&c, &Channel::engineRestarting, this, [this](int n, int attempt) {
        Log(LangText("log_engine_restart") + QString::number(n) +
                QStringLiteral(" <try %1 of %2>").arg(attempt).arg(Channel::ENGINE_RESTARTS),
            3);
    });
    connect(&c, &Channel::engineGaveUp, this, [this](int n) {
        Log(LangText("log_engine_gave_up") + QString::number(n), 5);
        channel(n).P_arm->setColor(QColor(qm::panel::Grey));
    });
}

// ---------------------------------------------------------------------------------------
// Starting a channel

void TFormMain::P_led0Click(QObject *sender)
{
    const int n = channelOf(sender, QStringLiteral("P_led"));
    // Once the close is confirmed no channel starts.
    if (n < 0 || closing())
        return;
    const QString c = QString::number(n);
    const QString file = ProfilePath + qm::cameraProfileFileName(n);
    if (!QFileInfo::exists(file))
        return;
    qm::loadCameraProfile(file, &Profile->list());
    Channel &ch = channel(n);
    bool ok;
    if (Profile->value("CAM_TYPE") == "1") {
        ok = ApplyProfileIP(ch.V, ch.L_t, file, ch.P_MapCam, ch.P_led);
        if (closing())
            return;
        if (ok) {
            Log(LangText("log_cam_ini") + c, -1);
            processPendingEvents();
        }
    } else {
        ok = ApplyProfile(ch.V, ch.L_t, file, ch.P_MapCam, ch.P_led);
        if (closing())
            return;
        if (ok) {
            Log(LangText("log_cam_ini") + c, -1);
            processPendingEvents();
            // The close may have run meanwhile: the capture is not started again.
            if (closing())
                return;
            if (!PrepareCam(ch.V))
                Log(LangText("log_prepare_cam_fail") + c, 1);
        }
    }
    if (closing())
        return;
    if (!ok && !ProfileError.isEmpty())
        Log(LangText("log_cam_ini_fail") + c + " <" + ProfileError + ">", 1);
    processPendingEvents();
}

void TFormMain::stopForProfile(Channel &ch, TVideoCapX *control, const QString &file,
                               const std::function<void(const QColor &)> &lamps)
{
    qm::loadCameraProfile(file, &Profile->list());
    StopIpCam(ch.number());
    ch.T_Frame->stop();
    if (control->IsCapturing())
        ch.Recording.EndRequested = true; // the end of this capture is no failure
    // The profile decides anew whether the channel records.
    ch.Recording.RestartWanted = false;
    control->setConnected(false);
    lamps(QColor(QRgb(ledOffColour())));
}

// ---------------------------------------------------------------------------------------
// Applying a capture-device profile

bool TFormMain::ApplyProfile(TVideoCapX *control, platform::TLabel *title, const QString &file, TPanel *marker,
                             TPanel *lamp)
{
    // 1.
    const int n = channelOf(control, QStringLiteral("V"));
    if (n < 0 || !QFileInfo::exists(file)) {
        ProfileError.clear();
        return false;
    }
    Channel &ch = channel(n);
    const QColor off = QColor(QRgb(ledOffColour()));
    auto lamps = [lamp, marker](const QColor &colour) {
        if (lamp)
            lamp->setColor(colour);
        if (marker)
            marker->setColor(colour);
    };

    // 2. A network camera's client that ran on this channel ends too: its pictures no
    // longer reach the channel.
    stopForProfile(ch, control, file, lamps);

    auto text = [this](const char *key) { return Profile->value(QString::fromLatin1(key)); };
    auto number = [this](const QString &key) {
        const auto v = qm::parseInt(Profile->value(key));
        if (!v)
            throw NotANumber{};
        return *v;
    };
    // Pending events run at a few steps; a close confirmed among them ends the start.
    auto pump = [this] {
        processPendingEvents();
        if (closing())
            throw ClosingNow{};
    };
    auto refuse = [&](const char *key) {
        ProfileError = LangText(QString::fromLatin1(key));
        // A refusal after the device connected leaves it closed and the channel off.
        if (control->connected())
            control->setConnected(false);
        lamps(off);
        return false;
    };

    // 3. Everything up to the end under one guard.
    try {
        // 4.
        title->setText(text("TITLE"));
        ch.CamType = text("CAM_TYPE");
        // 5.
        control->setVideoCodecIndex(LCB_vcodec->findText(text("VCODEC"), Qt::MatchExactly | Qt::MatchCaseSensitive));
        control->setAudioCodecIndex(LCB_acodec->findText(text("ACODEC"), Qt::MatchExactly | Qt::MatchCaseSensitive));
        control->setCaptureRate(15.0);
        // 6. Below 0 is no device (-2 would bind the control to a picture).
        const int device = number("V_DEV");
        if (device < 0 || device >= control->GetVideoDeviceCount())
            return refuse("msg_prof_ld_err");
        // 7.
        control->setVideoDeviceIndex(device);
        control->setVideoInputIndex(number("V_PRT"));
        // 8.
        if (text("CAP_AUDIO") == "True") {
            control->setAudioDeviceIndex(number("A_DEV"));
            control->setAudioInputIndex(number("A_PRT"));
            control->setCaptureAudio(true);
        } else {
            control->setCaptureAudio(false);
            control->setAudioDeviceIndex(-1);
            control->setAudioInputIndex(-1);
        }
        // 9.
        applyThresholds(ch, control);
        // 10.
        if (text("ACTIVE") != "True")
            return refuse("msg_prof_ld_inactive");
        // 11.
        lamps(QColor(qm::panel::Lime));
        pump();
        control->setUseVMR9(false);
        // 12.
        try {
            control->setConnected(true);
            control->setPreview(true);
        } catch (const std::exception &) {
            Log(LangText("msg_camset_connect_failed"), 5);
            control->setConnected(false);
        }
        // 13.
        if (!text("Video_Width").isEmpty() && !text("Video_Height").isEmpty()) {
            const int w = number("Video_Width");
            const int h = number("Video_Height");
            try {
                control->SetVideoFormat(w, h);
            } catch (const std::exception &) {
                control->SetVideoFormat(320, 240);
            }
            pump();
        }
        // 14. The control keeps its time stamp across a disconnect: clear it too.
        if (text("TIME_STAMP") == "True")
            control->SetTextOverlay(0, "TIME", 0, 0, "Arial", 9, 0xFFFFFF, 0xFF0000);
        else
            control->SetTextOverlay(0, QString(), 0, 0, "Arial", 9, 0xFFFFFF, 0xFF0000);
        // 15.
        if (control->connected()) {
            for (int k : {0, 1, 2, 3, 4, 5, 7, 9}) {
                const QString key = "Filter" + QString::number(k);
                if (text(key.toLatin1().constData()).isEmpty())
                    continue;
                const int value = number(key);
                if (control->SetVideoProcAmp(k, value) == -1)
                    control->SetVideoProcAmp(k + 100, value);
            }
            qm::ui::setAlign(ch.F, qm::ui::Align::None);
            ch.F->setGeometry(0, 0, 1, 1);
            ch.F->hide();
            ch.V->show();
            ch.setFillMode(System->value("CB_scale") == "True", QSize(320, 240));
            const QString zoom = System->value("CAM_zoom_" + QString::number(n));
            if (const auto position = qm::parseInt(zoom)) {
                // Applied even when the slider stands there already: the video size may
                // have changed since.
                {
                    const QSignalBlocker block(ch.TB_zoom);
                    ch.TB_zoom->setValue(*position);
                }
                TB_zoom0Change(ch.TB_zoom);
                if (closing())
                    throw ClosingNow{};
            }
        }
        // 16.
        const bool connected = control->connected();
        if (connected && text("ARMED") == "True") {
            ch.P_arm->setColor(QColor(qm::panel::Grey));
            P_arm0Click(ch.P_arm);
        } else if (text("ARMED") != "True") {
            ch.P_arm->setColor(QColor(qm::panel::Blue));
            P_arm0Click(ch.P_arm);
        }
        // 17.
        ch.P_ftp->setTag(text("FTP_APPEND") == "True" ? 1 : 0);
        if (connected && text("FTP") == "True") {
            if (auto *t = Find<QTimer>("T_ftp"))
                t->start();
            ch.P_ftp->setColor(QColor(qm::panel::Lime));
        } else if (text("FTP") != "True") {
            ch.P_ftp->setColor(QColor(qm::panel::Grey));
        }
        if (connected && text("RECORD") == "True")
            ch.P_rec->setColor(QColor(qm::panel::Red));
    } catch (const ClosingNow &) {
        // The close has stopped and disconnected every channel, this one too.
        ProfileError.clear();
        return false;
    } catch (...) {
        return refuse("msg_prof_ld_err");
    }
    // A channel that is not running shows the off colour: the device did not open, or
    // it dropped while the format changed.
    if (!control->connected())
        lamps(off);
    // 18.
    return true;
}

void TFormMain::applyThresholds(Channel &ch, TVideoCapX *control)
{
    auto number = [this](const char *key) {
        const auto v = qm::parseInt(Profile->value(QString::fromLatin1(key)));
        if (!v)
            throw NotANumber{};
        return *v;
    };
    const int threshold = number("M_SEN");
    control->setTag(threshold);
    ch.SensWindow.Threshold = threshold;
    if (Profile->value("M_SEN1active") == "True") {
        ch.SensWindow.Threshold1 = number("M_SEN1");
        ch.SensWindow.StartTime = number("M_SEN1start");
        ch.SensWindow.EndTime = number("M_SEN1end");
    } else {
        ch.SensWindow.Threshold1 = 0;
    }
}

// ---------------------------------------------------------------------------------------
// Zoom

void TFormMain::TB_zoom0Change(QObject *sender)
{
    auto *slider = qobject_cast<TTrackBar *>(sender);
    const int n = channelOf(sender, QStringLiteral("TB_zoom"));
    if (!slider || n < 0)
        return;
    Channel &ch = channel(n);
    const qint64 p = slider->value();
    const qint64 m = std::max(1, slider->maximum());
    auto backToZero = [slider] {
        const QSignalBlocker block(slider);
        slider->setValue(0);
    };
    // The sizes below are the exact values of step = (W / M) * 2/3 and ratio = H / W,
    // truncated toward zero.
    if (ch.isNetworkCamera()) {
        const QSize picture = ch.F->pictureSize();
        if (picture.isEmpty()) {
            backToZero();
            return;
        }
        const qint64 w = picture.width(), h = picture.height();
        qm::ui::setAlign(ch.F, qm::ui::Align::None);
        if (p == 0) {
            ch.F->setGeometry(0, 0, int(w), int(h));
            return;
        }
        const qint64 width = w * (3 * m + 2 * p) / (3 * m);
        const qint64 height = width * h / w;
        ch.F->setGeometry(int((ch.P->width() - width) / 2), int((ch.P->height() - height) / 2), int(width), int(height));
    } else {
        if (!ch.V->connected()) {
            backToZero();
            return;
        }
        const qint64 w = ch.V->videoWidth(), h = ch.V->videoHeight();
        // A video of no width is shown whole, as at position 0.
        if (p == 0 || w <= 0 || h <= 0) {
            ch.V->SetZoom(0, 0, 0, 0);
            return;
        }
        ch.V->SetZoom(int(w * p / (3 * m)), int(h * p / (3 * m)), int(w * (3 * m - 2 * p) / (3 * m)),
                      int(h * (3 * m - 2 * p) / (3 * m)));
    }
    processPendingEvents();
}

// ---------------------------------------------------------------------------------------
// The capture control's events

void TFormMain::V0DeviceLost(QObject *sender)
{
    const int n = channelOf(sender, QStringLiteral("V"));
    if (n < 0)
        return;
    Channel &ch = channel(n);
    Log(LangText("msg_camset_connect_failed") + " - " + ch.L_t->text(), 5);
    // Lost: yellow, never the quiet lime of a running channel.
    ch.setLamp(qm::panel::Yellow);
}

void TFormMain::V0NewFrame(QObject *sender) { Q_UNUSED(sender); }

// ---------------------------------------------------------------------------------------
// Arming

void TFormMain::P_arm0Click(QObject *sender)
{
    auto *panel = qobject_cast<TPanel *>(sender);
    const int n = channelOf(sender, QStringLiteral("P_arm"));
    if (!panel || n < 0)
        return;
    Channel &ch = channel(n);
    // From the confirmed close on no engine starts; the close itself asks every engine
    // to end, so a disarm adds nothing either.
    if (panel != ch.P_arm || closing())
        return;
    const QString c = QString::number(n);
    if (panel->color() == QColor(qm::panel::Blue)) {
        ch.setLampWorking();
        panel->setColor(QColor(qm::panel::Grey));
        ch.disarmEngine();
        Log(LangText("log_arm_1") + c + LangText("log_arm_3"), -1);
    } else {
        // Without its frame blocks no picture would reach the engine: the channel is not
        // guarded, and says so rather than showing itself armed.
        QString why;
        if (!ensureFrameBlocks(n, &why)) {
            panel->setColor(QColor(qm::panel::Grey));
            ch.setLamp(qm::panel::Fuchsia);
            Log(LangText("log_arm_no_block") + c + " <" + why + ">", 5);
            return;
        }
        panel->setColor(QColor(qm::panel::Blue));
        ch.armEngine(AppPath + QStringLiteral("kinetra"));
        Log(LangText("log_arm_1") + c + LangText("log_arm_2"), -1);
    }
}

void TFormMain::SB_armClick()
{
    const QColor grey(qm::panel::Grey), blue(qm::panel::Blue);
    const QColor first = channel(0).P_arm->color();
    if (first != grey && first != blue)
        return;
    for (int n = 0; n < CHANNEL_COUNT; ++n)
        if (channel(n).P_arm->color() == first)
            P_arm0Click(channel(n).P_arm);
}

// ---------------------------------------------------------------------------------------
// Frame hand-off

void TFormMain::T_FrameStoreTimer()
{
    qm::netcam::HttpCamClient::deliverPosted();
    for (int n = 0; n < CHANNEL_COUNT; ++n) {
        Channel &ch = channel(n);
        Channel::StoreResult r;
        QString failure;
        try {
            r = ch.storeFrame(static_cast<uint8_t *>(FrameView[n]), qm::FRAME_BLOCK_SIZE,
                              static_cast<char *>(FrameSizeView[n]), qm::FRAME_SIZE_BLOCK_SIZE);
            failure = ch.storeFailure();
        } catch (const std::exception &e) {
            r = Channel::StoreResult::Failed;
            failure = QString::fromLocal8Bit(e.what());
        }
        if (r == Channel::StoreResult::Failed && ch.firstReport(failure))
            Log(LangText("log_frame_store_fail") + QString::number(n) + " <" + failure + ">", 4);
        if (r == Channel::StoreResult::Stored && ch.lastStoreHalved() && ch.firstReport(QStringLiteral("halved")))
            Log(LangText("log_frame_halved") + QString::number(n), 2);
    }
}
