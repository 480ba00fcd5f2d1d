// Motion alarms: the engines' motion messages, the actions of one alarm (picture,
// recording with its stop timer, sound, queue copies, SMS, the user's program, the
// alarm line) and the end of a motion recording, which queues its clip.
#include <QFileInfo>
#include <QProcess>
#include <QTimer>
#include <exception>

#include "common/Constants.h"
#include "common/MediaNames.h"
#include "common/PanelColors.h"
#include "common/ParseInt.h"
#include "core/FormMain.h"
#include "core/MiscUtils.h"
#include "station/Storage.h"
#include "platform/ChildProcess.h"
#include "platform/capture/TVideoCapX.h"
#include "TImage.h"
#include "station/Storage.h"

using platform::TVideoCapX;

namespace {

const QColor RECORDING_RED(QRgb(qm::panel::Red));
const QColor IDLE_GREY(QRgb(qm::panel::Grey));

// The longest interval a timer takes, in seconds.
constexpr int MAX_REC_LENGTH_S = 2147483;

} // namespace

int TFormMain::motionRecordSeconds(const QString &text)
{
    return std::clamp(qm::parseIntOr(text, 15), 1, MAX_REC_LENGTH_S);
}

qint64 TFormMain::queueBudgetBytes(const QString &text, int fallbackThousands)
{
    return qint64(qm::parseIntOr(text, fallbackThousands)) * 1000;
}

void TFormMain::WindowMessage(int msg, int wParam, int lParam)
{
    if (msg == qm::WM_CAM_MOTION)
        CamMotion(wParam, lParam);
}

void TFormMain::CamMotion(int wParam, int lParam)
{
    // From the confirmed close on, motion starts nothing.
    if (ShuttingDown)
        return;
    const int n = wParam - qm::MOTION_WPARAM_BASE;
    if (n < 0 || n >= CHANNEL_COUNT)
        return;
    Channel &c = channel(n);
    if (lParam < c.V->tag()) {
        c.setLampWorking();
        return;
    }
    // Recording for another reason: motion changes nothing, the lamps included.
    if (isRecording(n) && !c.Recording.T_R->isActive())
        return;
    c.setLampMotion();
    if (System->value("RBm_group") == "True") {
        const QString group = System->value("CB_Gcam" + c.text());
        if (group != "8")
            for (int m = 0; m < CHANNEL_COUNT; ++m)
                if (System->value("CB_Gcam" + QString::number(m)) == group && channel(m).lamp() == qm::panel::Lime)
                    return;
    }
    MotionAlarm(c.V);
}

bool TFormMain::alarmStep(int n, const std::function<void()> &step)
{
    try {
        step();
        return true;
    } catch (const std::exception &e) {
        Log(LangText("log_alarm_action_fail") + QString::number(n) + " <" + QString::fromUtf8(e.what()) + ">", 1);
    } catch (...) {
        Log(LangText("log_alarm_action_fail") + QString::number(n), 1);
    }
    return false;
}

void TFormMain::MotionAlarm(TVideoCapX *v)
{
    const int n = channelNumber(v, QStringLiteral("V"));
    if (n < 0)
        return;
    Channel &c = channel(n);
    const QString ns = c.text();
    // 1. The alarm's name, from its start time.
    const QDateTime when = Now();
    const bool bmp = System->value("CB_bmp") == "True";
    const QString picture = qm::media::alarmPicturePath(StoragePath, n, when, bmp);
    const QString pictureName = QFileInfo(picture).fileName();

    // 2. A motion recording runs: it is extended, and that is all.
    if (c.Recording.T_R->isActive()) {
        // A hold without a recording is not extended: once it has run its length the
        // next motion is a new alarm that tries to record again.
        if (!c.Recording.AlarmWithoutRecording)
            c.Recording.T_R->start();
        return;
    }
    // 3. The count.
    ++c.MotionAlarmCount;
    bool acted = false;

    // 4. The picture, with its row only when it was written.
    bool pictureWritten = false;
    if (System->value("CB_motion_capture") == "True") {
        acted = true;
        alarmStep(n, [&] {
            if (c.isNetworkCamera())
                pictureWritten = c.saveNetPicture(picture, bmp);
            else
                pictureWritten = (bmp ? v->SaveFrame(picture) : v->SaveFrameJPG(picture, 100)) != 0;
            // The picture is on the disk, whole, before its row is written; one that
            // could not be written whole is not left behind (see writeFileDurably).
            using Media = qm::storage::Storage::Media;
            if (pictureWritten) {
                storage_->noteWritten(picture);
                storage_->noteMediaWritten(Media::Picture);
                AlarmLogAt(ns, QStringLiteral("P"), picture, when);
            } else if (!QFileInfo::exists(picture) && !c.currentPictureSize().isEmpty()) {
                storage_->noteMediaLost(Media::Picture, LangText("log_alarm_picture_fail") + ns + ": " + picture);
            }
        });
    }

    // 5. The recording, with its stop timer only when it started.
    if (System->value("CB_motion_rec") == "True" && !isRecording(n)) {
        acted = true;
        alarmStep(n, [&] {
            c.Recording.T_R->setInterval(motionRecordSeconds(System->value("E_motion_rec_length")) * 1000);
            QString file, reason;
            if (!startRecording(v, &file, &reason)) {
                // On a full volume that is said once until a recording gets pictures
                // again, however many alarms follow.
                const QString line = LangText("log_rec_start_fail") + ns + ": " + file + " <" + reason + ">";
                if (storage_->freeMegabytes(StoragePath) <= 0)
                    storage_->noteMediaLost(qm::storage::Storage::Media::Recording, line, 1);
                else
                    Log(line, 1);
                // No recording (a full volume): the alarm still holds for its length, so
                // further motion raises no alarm at every message; the next alarm after it
                // tries to record again.
                c.Recording.AlarmWithoutRecording = true;
                c.Recording.T_R->start();
                return;
            }
            c.Recording.AlarmWithoutRecording = false;
            c.Recording.T_R->start();
            c.P_rec->setColor(RECORDING_RED);
        });
    }

    // 6. The sound.
    if (System->value("CB_motion_snd") == "True") {
        acted = true;
        alarmStep(n, [&] {
            if (PlayAlarm(n, QStringLiteral("CAMERA")) == -1)
                Log(LangText("msg_snd_err1") + ns + LangText("msg_snd_err2"), 3);
        });
    }

    // 7, 8. Copies of a JPEG picture for the mail and FTP queues.
    const auto queuePicture = [&](const QString &option, const QString &queue) {
        if (System->value(option) == "True" && pictureWritten && !bmp)
            alarmStep(n, [&] { MiscUtils::CopyFileNoOverwrite(picture, CachePath + queue + "/" + pictureName); });
    };
    queuePicture(QStringLiteral("CB_motion_mail"), QStringLiteral("email"));
    queuePicture(QStringLiteral("CB_motion_ftp"), QStringLiteral("ftp"));

    // 9. The SMS.
    if (System->value("CB_motion_sms") == "True" && !System->value("E_mobile_no").isEmpty()) {
        acted = true;
        alarmStep(n, [&] { SendSMS(LangText("msg_sms_cam") + "Cam " + ns + "(" + c.L_t->text() + ")"); });
    }

    // 10. The user's program: its own words, then the channel and the picture's name as
    // arguments of their own; never through a shell, and not waited for.
    const QString command = System->value("E_motion_launch");
    if (System->value("CB_motion_launch") == "True" && !command.isEmpty()) {
        acted = true;
        alarmStep(n, [&] {
            QStringList words = QProcess::splitCommand(command);
            if (System->value("CB_motion_launch_id") == "True")
                words << ns;
            if (System->value("CB_motion_launch_file") == "True")
                words << pictureName;
            const QString program = words.isEmpty() ? QString() : words.takeFirst();
            if (program.isEmpty() || !platform::startDetached(program, words))
                Log(LangText("log_motion_launch_fail") + ns + ": " + command, 1);
        });
    }

    // 11. The alarm line.
    if (acted)
        LogAt(LangText("log_motion_detected") + ns + " (" + c.L_t->text() + ")", 5, when);
}

void TFormMain::T_R0Timer(QObject *sender)
{
    const int n = channelNumber(sender, QStringLiteral("T_R"));
    if (n < 0)
        return;
    Channel &c = channel(n);
    c.Recording.T_R->stop();
    if (c.Recording.AlarmWithoutRecording) {
        // The alarm whose recording could not start is over; nothing was recorded.
        c.Recording.AlarmWithoutRecording = false;
        return;
    }
    TVideoCapX *v = c.V;
    const QString file = v->capFilename();
    const bool capturing = v->IsCapturing();
    // A continuous recording owed a restart (its capture ended on a full volume, and this
    // motion recording started first once there was room) goes on from here, in a file of
    // its own; otherwise the channel goes back to its paused file.
    bool continued = false;
    alarmStep(n, [&] { continued = storage_->restartRecording(n); });
    if (!continued) {
        alarmStep(n, [&] { StopRec(v); });
        c.P_rec->setColor(IDLE_GREY);
    }
    // A clip that got no picture was not kept by its capture: there is nothing to queue
    // (and its loss was said).
    if (capturing && !QFileInfo::exists(file))
        return;

    // The clip into the queues, within their budgets.
    const auto queueClip = [&](const QString &option, const QString &budgetKey, int fallback, const QString &queue,
                               const QString &cacheError, const QString &oversizeKey) {
        if (System->value(option) != "True")
            return;
        alarmStep(n, [&] {
            const qint64 size = MiscUtils::GetFileSizeOf(file);
            if (size <= queueBudgetBytes(System->value(budgetKey), fallback)) {
                if (!MiscUtils::CopyFileNoOverwrite(file, CachePath + queue + "/" + QFileInfo(file).fileName()))
                    Log(cacheError, 4);
            } else {
                Log(LangText(oversizeKey) + file, 2);
            }
        });
    };
    queueClip(QStringLiteral("CB_motion_mail"), QStringLiteral("E_email_size"), 1000, QStringLiteral("email"),
              QStringLiteral("Cache Error (email)!"), QStringLiteral("log_mail_oversize"));
    queueClip(QStringLiteral("CB_motion_ftp"), QStringLiteral("E_ftp_size"), 5000, QStringLiteral("ftp"),
              QStringLiteral("Cache Error (FTP)!"), QStringLiteral("log_ftp_oversize"));
}

void TFormMain::connectMotionAlarms()
{
    for (int n = 0; n < CHANNEL_COUNT; ++n) {
        QTimer *t = channel(n).Recording.T_R;
        connect(t, &QTimer::timeout, this, [this, t] { T_R0Timer(t); });
    }
}
