// Recording and snapshots: every started channel captures all the time, paused into its
// "~V<n>.avi" file or running into a named recording in the video folder. Starting a
// recording switches the file and resumes; stopping switches back and pauses.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTimer>

#include "common/MediaNames.h"
#include "common/PanelColors.h"
#include "common/ParseInt.h"
#include "core/FormMain.h"
#include "platform/Registry.h"
#include "platform/capture/TVideoCapX.h"
#include "station/Storage.h"

using platform::TPanel;
using platform::TVideoCapX;

namespace {

const QColor RECORDING_RED(QRgb(qm::panel::Red));
const QColor IDLE_GREY(QRgb(qm::panel::Grey));

// The XviD settings key the capture control reads its bitrate from.
const QString XVID_BITRATE = QStringLiteral("Software/GNU/XviD/bitrate");
constexpr int DEFAULT_XVID_BITRATE = 96;
constexpr int HIGH_BITRATE = 600;

// The name of the next second whose recording file does not exist yet, so a new
// recording never replaces one (a stop and a start within a second, a split).
QString freeRecordingPath(const QString &storage, int n, const QDateTime &when)
{
    for (int s = 0; s < 3600; ++s) {
        const QString path = qm::media::recordingPath(storage, n, when.addSecs(s));
        if (!QFileInfo::exists(path))
            return path;
    }
    return qm::media::recordingPath(storage, n, when);
}

} // namespace

QDateTime TFormMain::Now() const { return clock_ ? clock_() : QDateTime::currentDateTime(); }

void TFormMain::setClock(std::function<QDateTime()> clock) { clock_ = std::move(clock); }

TVideoCapX *TFormMain::captureControl(int n) const { return channel(n).V; }

QTimer *TFormMain::stopTimer(int n) const { return channel(n).Recording.T_R; }

bool TFormMain::isRecording(int n) const { return channel(n).P_rec->color() == RECORDING_RED; }

bool TFormMain::PrepareCam(TVideoCapX *v)
{
    const int n = channelNumber(v, QStringLiteral("V"));
    if (n < 0)
        return false;
    TPanel *panel = channel(n).P_rec;

    // Codec settings: only the XviD bitrate has a reader here; it is 96 unless set.
    bool ok = false;
    int bitrate = platform::Registry::value(XVID_BITRATE).toInt(&ok);
    if (!ok) {
        bitrate = DEFAULT_XVID_BITRATE;
        platform::Registry::setValue(XVID_BITRATE, bitrate);
    }
    if (bitrate >= HIGH_BITRATE && LCB_vcodec->findText(QString::fromLatin1(qm::DEFAULT_VCODEC), Qt::MatchFixedString | Qt::MatchCaseSensitive) ==
                                       v->videoCodecIndex())
        Log(LangText("log_bitrate_high") + " (" + QString::number(bitrate) + "Kbs)", 4);

    const QString paused = qm::media::pausedCapturePath(StoragePath, n);
    try {
        v->setCapFilename(paused);
    } catch (const std::exception &) {
        // A capture that runs keeps its file; a new one starts into the name above.
    }
    const bool fresh = !v->IsCapturing();
    if (!v->StartCapture()) {
        panel->setColor(IDLE_GREY);
        return false;
    }
    if (v->capFilename() == paused)
        channel(n).Recording.usePausedFile(paused);
    if (fresh)
        channel(n).Recording.EndRequested = false; // an older capture's end is dropped
    if (panel->color() == RECORDING_RED) {
        // Recording from the profile: the recording gets its name and row at once.
        if (!StartRec(v)) {
            panel->setColor(IDLE_GREY);
            v->PauseCapture();
        }
    } else {
        v->PauseCapture();
    }
    QCoreApplication::processEvents();
    return true;
}

bool TFormMain::StartRec(TVideoCapX *v)
{
    const int n = channelNumber(v, QStringLiteral("V"));
    if (n < 0)
        return false;
    QString file, reason;
    if (startRecording(v, &file, &reason))
        return true;
    Log(LangText("log_rec_start_fail") + QString::number(n) + ": " + file + " <" + reason + ">", 1);
    return false;
}

bool TFormMain::startRecording(TVideoCapX *v, QString *file, QString *reason)
{
    const int n = channelNumber(v, QStringLiteral("V"));
    if (n < 0)
        return false;
    const QDateTime when = Now();
    storage_->prepareFolder(StoragePath);
    *file = freeRecordingPath(StoragePath, n, when);
    reason->clear();
    // The file a running capture closes by the switch.
    const QString before = v->IsCapturing() ? v->capFilename() : QString();
    if (v->IsCapturing()) {
        const bool running = isRecording(n);
        try {
            // From the paused state the file is switched before the capture resumes, so
            // a failed switch leaves it paused.
            v->setCapFilename(*file);
            if (!running)
                v->ResumeCapture();
        } catch (const std::exception &e) {
            *reason = QString::fromUtf8(e.what());
        }
    } else {
        try {
            v->setCapFilename(*file);
        } catch (const std::exception &e) {
            *reason = QString::fromUtf8(e.what());
        }
        if (reason->isEmpty() && !v->StartCapture())
            *reason = QStringLiteral("the capture did not start");
    }
    if (!reason->isEmpty())
        return false;
    if (!before.isEmpty() && before != v->capFilename())
        recordingClosed(n, before);
    // A restart owed to a continuous recording stays owed: a motion recording that starts
    // first ends with its stop timer, and the continuous one goes on then. Whoever starts
    // the continuous recording (its restart, a click, the profile) drops it.
    storage_->noteWritten(v->capFilename());
    AlarmLogAt(QString::number(n), QStringLiteral("M"), v->capFilename(), when);
    return true;
}

void TFormMain::StopRec(TVideoCapX *v)
{
    const int n = channelNumber(v, QStringLiteral("V"));
    if (n < 0)
        return;
    // The file a running capture closes by going back to the paused one.
    const QString file = v->IsCapturing() ? v->capFilename() : QString();
    try {
        const QString paused = qm::media::pausedCapturePath(StoragePath, n);
        v->setCapFilename(paused);
        channel(n).Recording.usePausedFile(paused);
        v->PauseCapture();
        recordingClosed(n, file);
    } catch (const std::exception &e) {
        // No way back to the paused file: the capture ends, so the recording is
        // finished rather than running on with nothing to stop it.
        Log(LangText("log_rec_pause_fail") + QString::number(n) + " <" + QString::fromUtf8(e.what()) + ">", 1);
        channel(n).Recording.EndRequested = true;
        v->StopCapture();
        recordingClosed(n, file);
    }
    v->setPreviewAudio(false);
}

bool TFormMain::recordingClosed(int n, const QString &file)
{
    // The paused capture file is no recording and has no row.
    if (file.isEmpty() || QFileInfo(file).fileName().startsWith(QLatin1Char('~')))
        return true;
    using Media = qm::storage::Storage::Media;
    if (QFileInfo::exists(file)) {
        storage_->noteMediaWritten(Media::Recording);
        return true;
    }
    dropCameraRow(QString::number(n), QStringLiteral("M"), file);
    storage_->noteMediaLost(Media::Recording, LangText("log_rec_no_picture") + QString::number(n) + ": " + file);
    return false;
}

void TFormMain::P_rec0Click(QObject *sender)
{
    auto *panel = qobject_cast<TPanel *>(sender);
    const int n = channelNumber(panel, QStringLiteral("P_rec"));
    if (n < 0)
        return;
    TVideoCapX *v = captureControl(n);
    if (!v || !v->connected()) {
        panel->setColor(IDLE_GREY);
        return;
    }
    // A click decides anew: a restart still owed after a recording that ended by itself
    // is dropped, and so is a motion alarm's hold without a recording.
    channel(n).Recording.RestartWanted = false;
    channel(n).Recording.RestartNoted = false;
    if (channel(n).Recording.AlarmWithoutRecording) {
        channel(n).Recording.AlarmWithoutRecording = false;
        stopTimer(n)->stop();
    }
    QString key;
    if (panel->color() != RECORDING_RED) {
        if (!StartRec(v)) {
            panel->setColor(IDLE_GREY);
            return;
        }
        panel->setColor(RECORDING_RED);
        key = QStringLiteral("log_rec_start");
    } else {
        // A motion recording stopped by hand loses its stop timer: its clip is not queued.
        if (QTimer *t = stopTimer(n))
            t->stop();
        StopRec(v);
        panel->setColor(IDLE_GREY);
        key = QStringLiteral("log_rec_stop");
    }
    Log(LangText(key) + QString::number(n) + channel(n).Recording.Reason, -1);
}

void TFormMain::P_rec0MouseDown(QObject *sender)
{
    const int n = channelNumber(sender, QStringLiteral("P_rec"));
    if (n >= 0)
        channel(n).Recording.Reason.clear();
}

void TFormMain::SB_recordClick()
{
    auto *button = Find<platform::TShapeButton>("SB_record");
    if (!button)
        return;
    button->setTag(-button->tag());
    const bool start = button->tag() > 0;
    for (int n = 0; n < CHANNEL_COUNT; ++n) {
        // Stopping all also drops the restarts still owed.
        if (!start)
            channel(n).Recording.RestartWanted = false;
        TPanel *panel = channel(n).P_rec;
        if (!panel || (panel->color() == RECORDING_RED) == start)
            continue;
        channel(n).Recording.Reason = start ? QStringLiteral(" <START ALL>") : QStringLiteral(" <STOP ALL>");
        P_rec0Click(panel);
    }
}

void RecordingState::usePausedFile(const QString &file)
{
    if (!PausedFile.isEmpty() && PausedFile != file)
        dropPausedFile();
    PausedFile = file;
}

void RecordingState::dropPausedFile()
{
    if (PausedFile.isEmpty())
        return;
    QFile::remove(PausedFile);
    PausedFile.clear();
}

void TFormMain::V0CaptureEnd(QObject *sender)
{
    const int n = channelNumber(sender, QStringLiteral("V"));
    if (n < 0)
        return;
    RecordingState &rec = channel(n).Recording;
    // The channel's capture has ended (a new one would be capturing by now).
    if (const auto *v = captureControl(n); v && !v->IsCapturing())
        rec.dropPausedFile();
    const bool requested = rec.EndRequested;
    rec.EndRequested = false;
    if (isRecording(n) && !requested && !ShuttingDown) {
        // The capture ended by itself (a full volume, a lost device): say so, or a
        // continuous recording would stop unnoticed. A recording that got no picture
        // is gone with its row, which is said once while that lasts.
        const auto *v = captureControl(n);
        const QString file = v ? v->capFilename() : QString();
        if (recordingClosed(n, file))
            Log(LangText("log_rec_ended") + QString::number(n) + ": " + file, 5);
        if (rec.T_R->isActive()) {
            // A motion recording: it is over, so the next motion is a new alarm (its line,
            // picture and recording) rather than the extension of a recording that is gone.
            rec.T_R->stop();
        } else {
            // A continuous recording (record switch, schedule, sensor, profile, remote):
            // the system tick starts it again once there is room.
            rec.RestartWanted = true;
            rec.RestartNoted = false;
        }
        // A file cut off by a full volume gets its index once there is room for it.
        storage_->noteCutFile(file);
    }
    channel(n).P_rec->setColor(IDLE_GREY);
}

void TFormMain::P_snap0MouseDown(QObject *sender)
{
    auto *panel = qobject_cast<TPanel *>(sender);
    const int n = channelNumber(panel, QStringLiteral("P_snap"));
    if (n < 0)
        return;
    const bool bmp = System->value("CB_bmp") == "True";
    const QString file = qm::media::snapshotBasePath(StoragePath, n, Now()) + (bmp ? qm::media::BMP_EXT : qm::media::JPG_EXT);
    panel->setColor(RECORDING_RED);
    QCoreApplication::processEvents();

    bool saved = false;
    const Channel &c = channel(n);
    if (c.isNetworkCamera()) {
        saved = c.saveNetPicture(file, bmp);
    } else {
        TVideoCapX *v = captureControl(n);
        if (!v || !v->connected()) {
            panel->setColor(IDLE_GREY);
            return;
        }
        if (bmp) {
            const QImage frame = c.currentPicture();
            saved = !frame.isNull() && frame.convertToFormat(QImage::Format_RGB888).save(file, "BMP");
        } else {
            saved = v->SaveFrameJPG(file, 100) != 0;
        }
    }
    if (saved)
        Log("Cam" + QString::number(n) + " " + LangText("log_snap_saved") + file, 0);
    else
        Log(LangText("log_snap_fail") + QString::number(n) + ": " + file, 1);
}

void TFormMain::P_snap0MouseUp(QObject *sender)
{
    if (auto *panel = qobject_cast<TPanel *>(sender); panel && channelNumber(panel, QStringLiteral("P_snap")) >= 0) {
        panel->setColor(IDLE_GREY);
        QCoreApplication::processEvents();
    }
}
