// Network-camera channels: starting one from its profile, driving and watching its HTTP
// client, taking its pictures into the channel, and the lost and restored lines.
#include "core/FormMain.h"

#include <QFileInfo>
#include <QTimer>

#include "Align.h"
#include "Channel.h"
#include "HttpCamClient.h"
#include "IpCamTab.h"
#include "TImage.h"
#include "common/CameraProfile.h"
#include "common/PanelColors.h"
#include "common/ParseInt.h"
#include "platform/capture/TVideoCapX.h"

using platform::TPanel;
using platform::TVideoCapX;
using qm::netcam::HttpCamClient;
using qm::netcam::Picture;

namespace {

// The watchdog gives up on a request, or on a body that brings no picture, after this
// many ticks: the time after which a camera without pictures counts as lost.
constexpr int TICKS_TO_ABORT = 14;
// Bad parts in a row before the camera counts as lost.
constexpr int BAD_PARTS_LOST = 25;
// The shortest frame interval: a tick without pause would take the GUI thread.
constexpr int MIN_FRAME_INTERVAL = 40;
constexpr int DEFAULT_FRAME_INTERVAL = 200;

} // namespace

int TFormMain::frameInterval(const QString &text)
{
    const auto v = qm::parseInt(text);
    if (!v)
        return DEFAULT_FRAME_INTERVAL;
    return std::max(MIN_FRAME_INTERVAL, *v);
}

HttpCamClient &TFormMain::httpClient(int n)
{
    NetCamState &s = channel(n).NetCam;
    if (!s.HTTP) {
        s.HTTP = std::make_unique<HttpCamClient>();
        s.HTTP->setObjectName("HTTP" + QString::number(n));
        s.HTTP->setPictureDoor(channel(n).V->pictureDoor());
        HttpCamClient *c = s.HTTP.get();
        connect(c, &HttpCamClient::docBegin, this, [this, c](quint64) { HTTP0DocBegin(c); });
        connect(c, &HttpCamClient::part, this, [this, c](quint64 id, const Picture &p) { HTTP0DocData(c, id, p); });
        connect(c, &HttpCamClient::docEnd, this, [this, c](quint64) { HTTP0DocEnd(c); });
        connect(c, &HttpCamClient::requestDone, this,
                [this, c](quint64 id, int status, const Picture &p) { HTTP0RequestDone(c, id, status, p); });
    }
    return *s.HTTP;
}

void TFormMain::startIpCamRequest(int n)
{
    // The close has stopped every client; none starts again.
    if (closing())
        return;
    NetCamState &s = channel(n).NetCam;
    HttpCamClient::Request r;
    r.url = s.URL;
    r.user = s.Username;
    r.password = s.Password;
    r.stream = s.IpCamMode == QLatin1String("1");
    r.referer = s.Reference;
    httpClient(n).get(r);
    s.Tag = 1;
    s.GivenUpFor.clear();
    s.IdleTicks = 0;
    s.LastParts = 0;
    if (TimeOut && !TimeOut->isActive())
        TimeOut->start();
}

void TFormMain::StopIpCam(int n)
{
    NetCamState &s = channel(n).NetCam;
    if (s.HTTP)
        s.HTTP->cancel();
    s.Tag = 0;
    channel(n).T_Frame->stop();
}

// ---------------------------------------------------------------------------------------
// Starting a network-camera channel

bool TFormMain::ApplyProfileIP(TVideoCapX *control, platform::TLabel *title, const QString &file, TPanel *marker,
                               TPanel *lamp)
{
    // 1.
    const int n = channelNumber(control, QStringLiteral("V"));
    if (n < 0 || !QFileInfo::exists(file)) {
        ProfileError.clear();
        return false;
    }
    Channel &ch = channel(n);
    NetCamState &s = ch.NetCam;
    auto lamps = [lamp, marker](const QColor &colour) {
        if (lamp)
            lamp->setColor(colour);
        if (marker)
            marker->setColor(colour);
    };
    // 2. A running request or stream ends first: the new address, login or kind takes
    // effect now.
    stopForProfile(ch, control, file, lamps);
    resetIpCamEpisode(ch);

    auto text = [this](const char *key) { return Profile->value(QString::fromLatin1(key)); };
    // 3.
    try {
        // 4.
        title->setText(text("TITLE"));
        ch.CamType = text("CAM_TYPE");
        control->setVideoCodecIndex(LCB_vcodec->findText(text("VCODEC"), Qt::MatchExactly | Qt::MatchCaseSensitive));
        control->setAudioCodecIndex(LCB_acodec->findText(text("ACODEC"), Qt::MatchExactly | Qt::MatchCaseSensitive));
        control->setCaptureRate(15.0);
        // 5. to 7.
        takeIpCamProfile(ch);
        // 8.
        control->setVideoDeviceIndex(-1);
        control->setAudioInputIndex(-1);
        control->setCaptureAudio(false);
        // 9.
        applyThresholds(ch, control);
        // 10. An inactive profile leaves the client stopped.
        if (text("ACTIVE") != "True") {
            ProfileError = LangText("msg_prof_ld_inactive");
            s.Tag = 0;
            return false;
        }
        // 11.
        lamps(QColor(qm::panel::Lime));
        control->setUseVMR9(false);
        // 12.
        try {
            if (httpClient(n).ready())
                startIpCamRequest(n);
            showNetPictureInTile(ch);
        } catch (const std::exception &) {
            Log(LangText("msg_camset_connect_failed"), 5);
        }
        // 13. Armed before the first picture: the engine sees empty frames until then.
        if (text("ARMED") == "True") {
            ch.P_arm->setColor(QColor(qm::panel::Grey));
            P_arm0Click(ch.P_arm);
        } else {
            ch.P_arm->setColor(QColor(qm::panel::Blue));
            P_arm0Click(ch.P_arm);
        }
        // 14.
        ch.P_ftp->setTag(text("FTP_APPEND") == "True" ? 1 : 0);
        if (text("FTP") == "True") {
            if (auto *t = Find<QTimer>("T_ftp"))
                t->start();
            ch.P_ftp->setColor(QColor(qm::panel::Lime));
        } else {
            ch.P_ftp->setColor(QColor(qm::panel::Grey));
        }
    } catch (...) {
        ProfileError = LangText("msg_prof_ld_err");
        return false;
    }
    // 15.
    return true;
}

void TFormMain::takeIpCamProfile(Channel &ch)
{
    NetCamState &s = ch.NetCam;
    auto text = [this](const char *key) { return Profile->value(QString::fromLatin1(key)); };
    s.Username = text("IPCAM_USER");
    s.Password = text("IPCAM_PASS");
    // The two texts are joined as they are.
    if (!text("IPCAM_vidURL").isEmpty()) {
        s.URL = text("IPCAM_IP") + text("IPCAM_vidURL");
        s.IpCamMode = QStringLiteral("1");
    } else {
        s.URL = text("IPCAM_IP") + text("IPCAM_pixURL");
        s.IpCamMode = QStringLiteral("0");
    }
    ch.T_Frame->setInterval(frameInterval(text("IPCAM_FPI")));
}

void TFormMain::resetIpCamEpisode(Channel &ch)
{
    ch.CameraLost = false;
    ch.NetCam.Reference.clear();
    ch.NetCam.MjpegBadParts = 0;
}

void TFormMain::showNetPictureInTile(Channel &ch)
{
    TVideoCapX *control = ch.V;
    control->move(0, 0);
    qm::ui::setAlign(control, qm::ui::Align::None);
    control->resize(1, 1);
    ch.F->setParent(ch.P);
    qm::ui::setAlign(ch.F, qm::ui::Align::Client, Channel::BAR_HEIGHT);
    ch.F->show();
    ch.F->setStretch(true);
    ch.F->setProportional(true);
    ch.P_b->raise();
    const QString zoom = System->value("CAM_zoom_" + ch.text());
    if (const auto position = qm::parseInt(zoom); position && !zoom.isEmpty())
        ch.TB_zoom->setValue(*position);
}

void TFormMain::startSavedIpCam(int n)
{
    if (closing())
        return;
    Channel &ch = channel(n);
    NetCamState &s = ch.NetCam;
    TVideoCapX *control = ch.V;
    const QString url = s.URL, mode = s.IpCamMode, user = s.Username, password = s.Password;
    // Whether the client asks (or waits to ask again) with what it had before.
    const bool asking = s.HTTP && (!s.HTTP->ready() || s.Tag != 0);
    takeIpCamProfile(ch);
    const bool same = asking && s.URL == url && s.IpCamMode == mode && s.Username == user && s.Password == password;
    if (!same) {
        // Another camera than the one asked so far, or none asked yet (a camera entered
        // without its preview, or a capture device until now): it starts afresh, as a
        // channel does from its profile.
        StopIpCam(n);
        resetIpCamEpisode(ch);
        if (control->IsCapturing())
            ch.Recording.EndRequested = true; // the end of this capture is no failure
        ch.Recording.RestartWanted = false;
        ch.setLampWorking();
    }
    // The capture of the channel that asks that camera already goes on (its recording with
    // it). Otherwise the control is let go: the device it captured, or the page's preview
    // binding; the first frame tick binds it to the pictures as a started channel's, with
    // the saved time stamp and recording.
    if (!same || !control->IsCapturing()) {
        control->setConnected(false);
        control->setVideoDeviceIndex(-1);
        control->setAudioInputIndex(-1);
        control->setCaptureAudio(false);
        control->setUseVMR9(false);
    }
    try {
        if (httpClient(n).ready() && s.Tag == 0)
            startIpCamRequest(n);
        showNetPictureInTile(ch);
    } catch (const std::exception &) {
        Log(LangText("msg_camset_connect_failed"), 5);
    }
}

// ---------------------------------------------------------------------------------------
// The client's events

namespace {

int clientChannel(const QObject *sender) { return TFormMain::channelNumber(sender, QStringLiteral("HTTP")); }

} // namespace

void TFormMain::HTTP0DocBegin(QObject *sender)
{
    const int n = clientChannel(sender);
    if (n < 0)
        return;
    NetCamState &s = channel(n).NetCam;
    s.Tag = 0;
    // A stream's start clears the error marker. It restores nothing: a camera is restored
    // by its first picture, since a stream that starts and brings nothing is no camera.
    if (s.IpCamMode == QLatin1String("1"))
        s.Reference.clear();
}

void TFormMain::takePicture(int n, quint64 request, const Picture &p)
{
    Channel &ch = channel(n);
    NetCamState &s = ch.NetCam;
    // A lost camera whose pictures come back is restored, whatever made it lost.
    if (ch.CameraLost)
        CameraRestored(n);
    s.MjpegBadParts = 0;
    ch.takeNetPicture(p);
    if (auto *preview = ipCamPreview())
        preview->pictureArrived(n, request);
}

void TFormMain::badPicture(int n, const QString &why)
{
    NetCamState &s = channel(n).NetCam;
    s.BadPictureWhy = why;
    if (++s.MjpegBadParts >= BAD_PARTS_LOST)
        CameraLost(n, 900002);
}

void TFormMain::HTTP0DocData(QObject *sender, quint64 request, const Picture &part)
{
    const int n = clientChannel(sender);
    if (n < 0)
        return;
    Channel &ch = channel(n);
    if (ch.NetCam.IpCamMode != QLatin1String("1"))
        return;
    if (!part.ok()) {
        badPicture(n, part.error);
        return;
    }
    takePicture(n, request, part);
    if (!ch.T_Frame->isActive()) {
        ch.T_Frame->start();
        fillTileWithPicture(ch);
    }
}

void TFormMain::fillTileWithPicture(Channel &ch)
{
    qm::ui::setAlign(ch.F, qm::ui::Align::Client, Channel::BAR_HEIGHT);
    ch.F->setCenter(true);
}

void TFormMain::HTTP0DocEnd(QObject *sender)
{
    const int n = clientChannel(sender);
    if (n < 0)
        return;
    Channel &ch = channel(n);
    ch.T_Frame->stop();
    if (ch.NetCam.IpCamMode == QLatin1String("1"))
        CameraLost(n, 90001);
}

void TFormMain::HTTP0RequestDone(QObject *sender, quint64 request, int status, const Picture &picture)
{
    const int n = clientChannel(sender);
    if (n < 0)
        return;
    Channel &ch = channel(n);
    NetCamState &s = ch.NetCam;
    const bool single = s.IpCamMode != QLatin1String("1");
    if (single && status == 200) {
        if (picture.ok()) {
            // A camera lost before is restored by its picture (takePicture).
            s.Reference.clear();
            takePicture(n, request, picture);
            if (!ch.T_Frame->isActive()) {
                T_Frame0Timer(ch.T_Frame);
                ch.T_Frame->start();
                fillTileWithPicture(ch);
            }
            startIpCamRequest(n);
        } else {
            // An answer that is no picture is asked again at the next tick. A run of them
            // marks the camera as an error answer does, so the next good picture logs
            // the restored line.
            badPicture(n, picture.error);
            if (ch.CameraLost)
                s.Reference = QStringLiteral("ERR");
            s.Tag = -TICKS_TO_ABORT - 1;
        }
        return;
    }
    if (status != 0 && status != 200) {
        CameraLost(n, status);
        s.Reference = QStringLiteral("ERR");
        s.Tag = -1;
        return;
    }
    // No answer, refused, no address, or cut off: the camera is lost, whether it ever
    // sent a picture or not; the retries that follow say nothing more.
    if (status == 0) {
        CameraLost(n, 0);
        s.Reference = QStringLiteral("ERR");
    }
    s.Tag = -TICKS_TO_ABORT - 1;
}

// ---------------------------------------------------------------------------------------
// The request watchdog

void TFormMain::TimeOutTimer()
{
    for (int n = 0; n < CHANNEL_COUNT; ++n) {
        NetCamState &s = channel(n).NetCam;
        if (!s.HTTP)
            continue;
        // 1. A request without an answer.
        if (s.Tag > 0) {
            ++s.Tag;
            if (s.Tag >= TICKS_TO_ABORT + 1) {
                s.GivenUpFor = QStringLiteral("log_camlost_timeout");
                s.HTTP->abort();
            }
        } else if (s.Tag == 0 && !s.HTTP->ready()) {
            // A body that brings no picture: it stopped, or its bytes make no part (no
            // boundary, another boundary, one endless part), or a single picture that
            // does not end. Parts that fail to decode are the bad-part count's.
            const quint64 parts = s.HTTP->partsCut();
            if (parts != s.LastParts) {
                s.LastParts = parts;
                s.IdleTicks = 0;
            } else if (++s.IdleTicks >= TICKS_TO_ABORT) {
                s.IdleTicks = 0;
                s.GivenUpFor = QStringLiteral("log_camlost_stalled");
                s.HTTP->abort();
            }
        }
        // 2. A retry that is due.
        if (s.Tag < 0) {
            --s.Tag;
            if (s.Tag <= -TICKS_TO_ABORT - 1) {
                if (s.HTTP->ready())
                    startIpCamRequest(n);
                else
                    s.Tag = 0;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// The frame tick

void TFormMain::T_Frame0Timer(QObject *sender)
{
    if (ShuttingDown)
        return;
    qm::netcam::HttpCamClient::deliverPosted();
    if (SettingsBusy)
        return;
    const int n = channelNumber(sender, QStringLiteral("T_Frame"));
    if (n < 0)
        return;
    try {
        Channel &ch = channel(n);
        if (!ch.hasNetPicture())
            return;
        // The tile repaints only for a new picture.
        if (ch.NetCam.FrameShown != ch.PictureSerial) {
            ch.NetCam.FrameShown = ch.PictureSerial;
            if (ch.Picture.isNull())
                ch.F->setFrame(ch.PictureFrame, ch.PictureDrawn);
            else
                ch.F->setPicture(ch.Picture);
        }
        // The client's worker draws the next pictures for the tile as it is now.
        if (ch.NetCam.HTTP)
            ch.NetCam.HTTP->setTileArea(ch.F->drawArea());
        TVideoCapX *v = ch.V;
        if (v->connected())
            return;
        // The first picture after a start binds the capture control to the pictures: the
        // client's worker hands in each next one as it decodes it, this one goes in now.
        v->setPictureSource(nullptr);
        v->setConnected(true);
        v->pictureDoor().push(ch.PictureFrame);
        v->setPreview(false);
        if (channelProfileValue(n, "TIME_STAMP") == "True")
            v->SetTextOverlay(0, "TIME", 0, 0, "Arial", 9, 0xFFFFFF, 0xFF0000);
        else
            v->SetTextOverlay(0, QString(), 0, 0, "Arial", 9, 0xFFFFFF, 0xFF0000);
        if (channelProfileValue(n, "RECORD") == "True")
            ch.P_rec->setColor(QColor(qm::panel::Red));
        // Prepared as a capture device is when it connects: a red panel records at once.
        if (!PrepareCam(v))
            Log(LangText("log_prepare_cam_fail") + QString::number(n), 1);
    } catch (...) {
        // The next tick tries again.
    }
}

QString TFormMain::channelProfileValue(int n, const char *key)
{
    qm::ValueList list;
    qm::loadCameraProfile(ProfilePath + qm::cameraProfileFileName(n), &list);
    return list.value(QString::fromLatin1(key));
}

// ---------------------------------------------------------------------------------------
// Lost and restored

void TFormMain::CameraLost(int n, int code)
{
    Channel &ch = channel(n);
    // One line for each loss: until a picture comes back, whatever else fails (the
    // retries, a stream that breaks again, more bad parts) is the same loss.
    if (ch.CameraLost)
        return;
    const QString url = qm::netcam::urlForDisplay(ch.NetCam.URL);
    Log(LangText("msg_camera_lost") + QString::number(n) + " (" + url + ") - Err " + QString::number(code) + ": " +
            lostReason(n, code),
        3);
    ch.setLamp(qm::panel::Yellow);
    ch.CameraLost = true;
    // Pending events are not processed here: the caller is inside a client's event.
}

QString TFormMain::lostReason(int n, int code) const
{
    const NetCamState &s = channel(n).NetCam;
    const auto text = [this](const char *key) { return LangText(QString::fromLatin1(key)); };
    switch (code) {
    case 90001: // the stream ended: by the camera, or given up by the watchdog
        return s.GivenUpFor.isEmpty() ? text("log_camlost_ended") : LangText(s.GivenUpFor);
    case 900002:
        return text("log_camlost_nopicture") + (s.BadPictureWhy.isEmpty() ? QString() : " (" + s.BadPictureWhy + ")");
    case 401:
        return text("log_camlost_login");
    case 403:
        return text("log_camlost_forbidden");
    case 404:
        return text("log_camlost_notfound");
    case 0:
        break;
    default:
        return text("log_camlost_http");
    }
    using Failure = HttpCamClient::Failure;
    const Failure why = s.HTTP ? s.HTTP->failure() : Failure::Other;
    const QString detail = s.HTTP ? s.HTTP->failureDetail() : QString();
    switch (why) {
    case Failure::Refused:
        return text("log_camlost_refused");
    case Failure::TimedOut:
        return text("log_camlost_timeout");
    case Failure::HostNotFound:
        return text("log_camlost_host");
    case Failure::Unreachable:
        return text("log_camlost_unreachable");
    case Failure::BadAddress:
        return text("log_camlost_address");
    case Failure::Closed:
        return text("log_camlost_closed");
    case Failure::BrokenOff:
        return text("log_camlost_broken");
    case Failure::NotHttp:
        return text("log_camlost_nothttp");
    case Failure::TooManyRedirects:
        return text("log_camlost_redirects");
    case Failure::GivenUp:
        return s.GivenUpFor.isEmpty() ? text("log_camlost_givenup") : LangText(s.GivenUpFor);
    case Failure::None:
    case Failure::Other:
        break;
    }
    return text("log_camlost_other") + (detail.isEmpty() ? QString() : " (" + detail + ")");
}

void TFormMain::CameraRestored(int n)
{
    Channel &ch = channel(n);
    Log(LangText("msg_camera_restored") + QString::number(n), 0);
    ch.CameraLost = false;
    ch.setLampWorking();
}
