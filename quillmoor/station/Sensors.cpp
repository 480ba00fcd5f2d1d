/*
 * Polls a parallel port on a timer to follow a master switch and the sensor inputs, and acts on
 * the sensors' changes. Each T_SensorTimer pass reads its options from the System settings and
 * sets and blinks the master panel. It then reads each enabled sensor's pin through GetPin, which
 * opens or reopens the port in ensurePort. Reaching a sensor's alarm level calls SensorAlarm once,
 * and the return calls SensorNormal, which stops the linked recording and queues its clip.
 * failing_ and lostPort_ keep a failing or vanished port reported once.
 */
#include "station/Sensors.h"

#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include "common/PanelColors.h"
#include "common/ParseInt.h"
#include "common/ValueList.h"
#include "core/FormMain.h"
#include "core/MiscUtils.h"
#include "platform/ChildProcess.h"
#include "platform/Prompt.h"
#include "platform/Widgets.h"
#include "platform/capture/TVideoCapX.h"

using platform::TCheckBox;
using platform::TPanel;

namespace {
// Panel states are told apart by exact colour comparison, so these must equal what is painted
// elsewhere; MasterRed and RecordingRed are the same value.
const QColor MasterRed(QRgb(qm::panel::Red));
const QColor MasterBlue(QRgb(qm::panel::Blue));
const QColor MasterNavy(QRgb(qm::panel::Navy));
const QColor IdleGrey(QRgb(qm::panel::Grey));
const QColor RecordingRed(QRgb(qm::panel::Red));
const QString SensorReason = QStringLiteral(" <SENSOR>");
} // namespace

Sensors::Sensors(TFormMain *form, QTimer *tick) : QObject(form), f_(form), tick_(tick)
{
    connect(tick_, &QTimer::timeout, this, &Sensors::T_SensorTimer);
    connectOptionBoxes();
    tick_->start();
}

Sensors::~Sensors() = default;

QString Sensors::setting(const QString &key) const { return f_->System->value(key); }

TPanel *Sensors::panel(const QString &name) const { return f_->Find<TPanel>(name); }

void Sensors::setSensorColour(int d, const QColor &c)
{
    const QString n = QString::number(d);
    if (auto *p = panel("P_MapSen" + n))
        p->setColor(c);
    if (auto *p = panel("P_sen" + n))
        p->setColor(c);
}

bool Sensors::ensurePort(QString *error)
{
    // An open port is reused only while it sits at the current address; a changed LptAddress opens
    // it again.
    if (port_.isOpen() && port_.base() == f_->LptAddress) {
        QString why;
        if (port_.stillThere(&why))
            return true;
        // The device went away or was replaced: what its handle reads is no longer the
        // port. Said once (as a port failure); it is opened again when it is back.
        lostPort_ = port_.path();
        port_.close();
        portFailed(why);
    }
    // After a loss, the first successful reopen logs that the port is back and forgets the loss.
    if (!port_.open(f_->LptAddress, error))
        return false;
    if (!lostPort_.isEmpty()) {
        f_->Log(f_->LangText("log_lpt_back") + port_.path(), 0);
        lostPort_.clear();
    }
    return true;
}

std::optional<bool> Sensors::GetPin(int port, int bit, QString *error)
{
    if (!ensurePort(error))
        return std::nullopt;
    if (!port_.write(f_->LptAddress + 2, 255, error))
        return std::nullopt;
    const auto value = port_.read(port, error);
    if (!value)
        return std::nullopt;
    // A bit outside 0..31 reads as false rather than as a failure, and only after a read that
    // worked. For example, a value of 128 with bit 7 gives (128 >> 7) & 1 = 1, which is true.
    if (bit < 0 || bit > 31)
        return false;
    return ((unsigned(*value) >> bit) & 1U) != 0;
}

void Sensors::portFailed(const QString &reason)
{
    // A port that keeps failing is said once, and again only after it has worked.
    if (failing_)
        return;
    failing_ = true;
    f_->Log(f_->LangText("log_lpt_err") + (reason.isEmpty() ? QString() : " (" + reason + ")"), 5);
}

void Sensors::T_SensorTimer()
{
    // From the confirmed close on a sensor starts nothing (no row, recording, message or
    // program): the close stays the last thing the station did.
    if (f_->closing())
        return;
    // The options are the strings True and False; the master switch is read only when parallel
    // input is on too.
    const bool inputOn = setting("CB_input_parallel") == "True";
    const bool masterOn = inputOn && setting("CB_master_control") == "True";
    // Turning input off closes the port and drops any loss being waited for, so no port-back line
    // comes later.
    if (!inputOn && port_.isOpen())
        port_.close();
    if (!inputOn)
        lostPort_.clear(); // nothing is waited for
    TPanel *master = panel("P_arm");

    if (masterOn) {
        QString error;
        // The master switch is bit 7 at the address one above the base. A failed read ends the
        // pass, so there is no blink and no sensor reading this tick.
        const auto pin = GetPin(f_->LptAddress + 1, 7, &error);
        if (!pin) {
            portFailed(error);
            return;
        }
        failing_ = false;
        int sound = 0;
        // Red means disarmed: a set pin disarms and a clear one arms, each only on a change, so
        // the sound plays once per change; -1 from PlayAlarm means it could not play.
        if (*pin && master->color() != MasterRed) {
            master->setColor(MasterRed);
            sound = f_->PlayAlarm(0, QStringLiteral("MASTER_DISARM"));
        } else if (!*pin && master->color() == MasterRed) {
            master->setColor(MasterBlue);
            sound = f_->PlayAlarm(0, QStringLiteral("MASTER_ARM"));
        }
        if (sound == -1)
            f_->Log(f_->LangText("log_master_snd"), 0);
    }

    // While disarmed, nothing else runs. Otherwise blue and navy swap each tick as a blink,
    // whoever painted the master, and the sensors are read only with input on.
    if (master->color() == MasterRed)
        return;
    if (master->color() == MasterBlue)
        master->setColor(MasterNavy);
    else if (master->color() == MasterNavy)
        master->setColor(MasterBlue);

    if (!inputOn)
        return;

    for (int d = 0; d < SENSOR_COUNT; ++d) {
        const QString n = QString::number(d);
        const QString name = setting("E_sen" + n);
        if (auto *p = panel("P_MapSen" + n))
            p->setCaption(name);
        if (auto *p = panel("P_sen" + n))
            p->setCaption(name);
        if (setting("CB_sen" + n) != "True") {
            setSensorColour(d, f_->SensorOffColor);
            continue;
        }
        auto *box = f_->Find<TCheckBox>("CB_sen" + n);
        QString error;
        // The pin's bit is the sensor box's tag, or the sensor index when the box is missing. A
        // failed read ends the pass for the remaining sensors.
        const auto pin = GetPin(f_->LptAddress, box ? box->tag() : d, &error);
        if (!pin) {
            portFailed(error);
            return;
        }
        failing_ = false;
        // The box for the level just read decides, since a checked box names the normal level. For
        // example, with CB_sen3_1 True and CB_sen3_0 False, a pin reading 0 finds False and calls
        // SensorAlarm(3). Any value but False counts as normal, and leaving the triggered colour
        // calls SensorNormal once.
        if (setting("CB_sen" + n + "_" + (*pin ? "1" : "0")) == "False")
            SensorAlarm(d);
        else if (panel("P_sen" + n)->color() == f_->SensorTriggeredColor)
            SensorNormal(d);
        else
            setSensorColour(d, f_->SensorNormalColor);
    }
}

int Sensors::linkedChannel(int d) const
{
    bool ok = false;
    const int n = setting("CBox_SenCam" + QString::number(d)).trimmed().toInt(&ok);
    return ok && n >= 0 && n < CHANNEL_COUNT ? n : -1;
}

QStringList Sensors::commandWords(const QString &commandLine) { return QProcess::splitCommand(commandLine); }

void Sensors::launch(const QString &commandLine)
{
    QStringList words = commandWords(commandLine);
    if (words.isEmpty())
        return;
    const QString program = words.takeFirst();
    // Not waited for; a program that cannot start is not reported.
    platform::startDetached(program, words);
}

void Sensors::SensorAlarm(int d)
{
    const QString n = QString::number(d);
    // A sensor already shown as triggered does nothing, so a held alarm acts once until
    // SensorNormal repaints it.
    if (panel("P_sen" + n)->color() == f_->SensorTriggeredColor)
        return;
    // The panels turn first, so that anything running inside the slow steps below sees
    // this sensor as triggered.
    setSensorColour(d, f_->SensorTriggeredColor);
    f_->SensorAlarmCount[std::size_t(d)] += 1;
    const QString name = setting("E_sen" + n);
    f_->Log(name + f_->LangText("log_sensor_trigger"), 5);

    const QString remarks = f_->LangText(setting("CB_sen" + n + "_1") == "True" ? "msg_sensor_10" : "msg_sensor_01");
    // The row's values are bound, so the name and remarks are stored exactly as they are.
    f_->SensorLogAt(n, name, remarks, f_->Now());

    if (setting("CB_sensor_snd") == "True" && f_->PlayAlarm(d, QStringLiteral("SENSOR")) == -1)
        f_->Log(f_->LangText("msg_sensor_snd_err1") + n + ".wav" + f_->LangText("msg_sensor_snd_err2"), 2);

    if (setting("CB_sensor_sms") == "True" && !setting("E_mobile_no").isEmpty())
        f_->SendSMS(f_->LangText("msg_sms_sen") + name + ".");

    if (setting("CB_sensor_email") == "True" && !setting("E_mail_to").isEmpty()) {
        const QString file = f_->CachePath + "email/Sensor" + n + ".sen";
        QString error;
        // Written whole under its final name: the mail pass never reads half of it.
        if (!qm::writeFileAtomically(file, (f_->LangText("mail_body_sensor") + name + "\r\n").toUtf8(), &error, true))
            f_->Log("Cache Error (email)! " + file + ": " + error, 4);
    }

    // Only a grey, idle record panel is clicked, and the sensor's reason is stored before the
    // click.
    if (setting("CB_SenCam" + n) == "True") {
        const int c = linkedChannel(d);
        if (c >= 0 && f_->channel(c).P_rec->color() == IdleGrey) {
            f_->channel(c).Recording.Reason = SensorReason;
            f_->P_rec0Click(f_->channel(c).P_rec);
        }
    }

    if (setting("CB_SenProg" + n) == "True" && !setting("E_SenProg" + n).isEmpty())
        launch(setting("E_SenProg" + n));
}

// The size setting counts thousands of bytes: 500 allows 500000, so a 600000-byte clip is logged
// as oversize and not copied. A setting that is not a number gives a limit of 0, so any clip with
// data is too big.
void Sensors::queueClip(const QString &clip, const QString &folder, const QString &limitKey,
                        const QString &oversizeKey, const QString &cacheError)
{
    const QFileInfo info(clip);
    // A clip that is not there cannot be queued: the copy failure says so.
    if (info.isFile()) {
        const qint64 limit = qint64(qm::parseIntOr(setting(limitKey), 0)) * 1000;
        if (info.size() > limit) {
            f_->Log(f_->LangText(oversizeKey) + clip, 2);
            return;
        }
    }
    if (!info.isFile() || !MiscUtils::CopyFileNoOverwrite(clip, f_->CachePath + folder + "/" + info.fileName()))
        f_->Log(cacheError, 4);
}

void Sensors::SensorNormal(int d)
{
    const QString n = QString::number(d);
    const QString name = setting("E_sen" + n);
    f_->Log(name + f_->LangText("log_sensor_normal"), 1);
    setSensorColour(d, f_->SensorNormalColor);

    const int c = linkedChannel(d);
    // Only a linked channel whose record panel is red is stopped, and only while its link option
    // is on.
    if (c >= 0 && f_->channel(c).P_rec->color() == RecordingRed && setting("CB_SenCam" + n) == "True") {
        // The file name is taken before the click; a channel without a capture gives an empty
        // name, which queueClip logs as a cache error.
        const QString clip = f_->channel(c).V ? f_->channel(c).V->capFilename() : QString();
        f_->channel(c).Recording.Reason = SensorReason;
        f_->P_rec0Click(f_->channel(c).P_rec);
        if (setting("CB_SenMail" + n) == "True")
            queueClip(clip, "email", "E_email_size", "log_mail_oversize", "Cache Error (email)!");
        if (setting("CB_SenFTP" + n) == "True")
            queueClip(clip, "ftp", "E_ftp_size", "log_ftp_oversize", "Cache Error (FTP)!");
    }

    if (setting("CB_SenProg" + n) == "True" && !setting("E_SenProg" + n + "R").isEmpty())
        launch(setting("E_SenProg" + n + "R"));

    if (setting("CB_sensor_sms") == "True" && !setting("E_mobile_no").isEmpty())
        f_->SendSMS(f_->LangText("msg_sms_sennor") + name + ".");
}

// ---- Option boxes ----

void Sensors::CB_input_parallelClick()
{
    auto *box = f_->Find<TCheckBox>("CB_input_parallel");
    if (!box)
        return;
    if (!box->isChecked()) {
        port_.close();
        return;
    }
    if (f_->SettingsBusy) {
        // The pages are being filled: the address field may not hold its stored text yet.
        QTimer::singleShot(0, this, [this] {
            if (auto *b = f_->Find<TCheckBox>("CB_input_parallel"); b && b->isChecked())
                CB_input_parallelClick();
        });
        return;
    }
    auto *edit = f_->Find<platform::TEdit>("E_ParallelPortAddr");
    // Text that is not a number fails with its own reason and leaves LptAddress as it was; a
    // number is stored before the test, whether the test passes or fails.
    const auto address = qm::parseInt(edit ? edit->text() : QString());
    QString error;
    bool good = false;
    if (!address) {
        error = "the address is no number";
    } else {
        f_->LptAddress = *address;
        // The test writes 0 to the address two above the base and to the base, then expects the
        // base to read back 0; any other value fails, with that value given in the reason.
        if (port_.open(f_->LptAddress, &error) && port_.write(f_->LptAddress + 2, 0, &error) &&
            port_.write(f_->LptAddress, 0, &error)) {
            const auto value = port_.read(f_->LptAddress, &error);
            good = value && *value == 0;
            if (value && *value != 0)
                error = "the data register reads " + QString::number(*value) + ", not 0";
        }
    }
    if (good) {
        failing_ = false;
        return;
    }
    // The user is told in the message box; the log's port line belongs to the running
    // sensor check, so the reason goes only to the program's output.
    port_.close();
    qWarning("parallel port test at \"%s\": %s", qPrintable(edit ? edit->text() : QString()), qPrintable(error));
    // Unchecking the box fires its toggled handler, which runs this method again and closes the
    // port once more.
    box->setChecked(false);
    platform::Prompt::message(f_->LangText("msg_invalid_portaddr"), QString(), platform::Prompt::Error);
}

void Sensors::CB_sen0Click(QObject *sender)
{
    auto *box = qobject_cast<TCheckBox *>(sender);
    // When a sensor is enabled with neither level box checked, the low box is checked as its
    // normal level; the digit is the one character after CB_sen.
    if (!box || !box->isChecked() || box->objectName().size() < 7)
        return;
    const QString d = box->objectName().mid(6, 1);
    auto *low = f_->Find<TCheckBox>("CB_sen" + d + "_0");
    auto *high = f_->Find<TCheckBox>("CB_sen" + d + "_1");
    if (low && high && !low->isChecked() && !high->isChecked())
        low->setChecked(true);
}

void Sensors::CB_sen0_1Click(QObject *sender)
{
    auto *box = qobject_cast<TCheckBox *>(sender);
    if (!box)
        return;
    const QString name = box->objectName();
    if (name.size() < 9)
        return;
    // The number sits between CB_sen and the trailing _K, so CB_sen3_1 gives 3 and CB_sen12_0
    // gives 12. Setting the partner to the opposite state fires its handler, which finds this box
    // already right, so exactly one box of the pair stays checked.
    const QString d = name.mid(6, name.size() - 8);
    const QChar k = name.back();
    if (auto *other = f_->Find<TCheckBox>("CB_sen" + d + "_" + (k == '1' ? "0" : "1")))
        other->setChecked(!box->isChecked());
}

void Sensors::CB_SenCamClick(int d)
{
    const QString n = QString::number(d);
    auto *box = f_->Find<TCheckBox>("CB_SenCam" + n);
    if (!box)
        return;
    for (const QString &name : {"CBox_SenCam" + n, "CB_SenMail" + n, "CB_SenFTP" + n})
        if (auto *w = f_->Find<QWidget>(name))
            w->setEnabled(box->isChecked());
}

void Sensors::CB_SenProgClick(int d)
{
    const QString n = QString::number(d);
    auto *box = f_->Find<TCheckBox>("CB_SenProg" + n);
    if (!box)
        return;
    for (const QString &name : {"E_SenProg" + n, "E_SenProg" + n + "R"})
        if (auto *w = f_->Find<QWidget>(name))
            w->setEnabled(box->isChecked());
}

void Sensors::CB_motion_launchClick()
{
    auto *box = f_->Find<TCheckBox>("CB_motion_launch");
    if (!box)
        return;
    for (const char *name : {"E_motion_launch", "L_motion_launch", "CB_motion_launch_id", "CB_motion_launch_file"})
        if (auto *w = f_->Find<QWidget>(QString::fromLatin1(name)))
            w->setEnabled(box->isChecked());
}

void Sensors::CB_motion_launch_fileClick()
{
    auto *box = f_->Find<TCheckBox>("CB_motion_launch_file");
    // Checking CB_motion_launch_file also checks CB_motion_capture; unchecking it leaves that box
    // as it is.
    if (box && box->isChecked())
        if (auto *capture = f_->Find<TCheckBox>("CB_motion_capture"))
            capture->setChecked(true);
}

void Sensors::connectOptionBoxes()
{
    // Connected to the state change: the settings walk that fills the pages runs them too.
    auto onToggle = [this](const QString &name, auto handler) {
        if (auto *box = f_->Find<TCheckBox>(name))
            connect(box, &QCheckBox::toggled, this, [box, handler] { handler(box); });
    };
    onToggle("CB_input_parallel", [this](QObject *) { CB_input_parallelClick(); });
    for (int d = 0; d < SENSOR_COUNT; ++d) {
        const QString n = QString::number(d);
        onToggle("CB_sen" + n, [this](QObject *s) { CB_sen0Click(s); });
        onToggle("CB_sen" + n + "_0", [this](QObject *s) { CB_sen0_1Click(s); });
        onToggle("CB_sen" + n + "_1", [this](QObject *s) { CB_sen0_1Click(s); });
        onToggle("CB_SenCam" + n, [this, d](QObject *) { CB_SenCamClick(d); });
        onToggle("CB_SenProg" + n, [this, d](QObject *) { CB_SenProgClick(d); });
        // The enabled states follow the boxes from the start.
        CB_SenCamClick(d);
        CB_SenProgClick(d);
    }
    onToggle("CB_motion_launch", [this](QObject *) { CB_motion_launchClick(); });
    onToggle("CB_motion_launch_file", [this](QObject *) { CB_motion_launch_fileClick(); });
    // Run once so that the launch controls' enabled state matches the box from the start.
    CB_motion_launchClick();
}

// ---- The form's entry points ----

std::optional<bool> TFormMain::GetPin(int port, int bit) { return sensors_->GetPin(port, bit); }
void TFormMain::T_SensorTimer() { sensors_->T_SensorTimer(); }
void TFormMain::SensorAlarm(int d) { sensors_->SensorAlarm(d); }
void TFormMain::CB_input_parallelClick() { sensors_->CB_input_parallelClick(); }
