// Parallel-port sensors and the master input, over a port file: alarms once per
// excursion, the master panel, level settings, names with quotes, the master pin, a
// failing port, the linked camera and the programs launched.
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>
#include <QtEndian>

#include <cstdio>
#include <unistd.h>

#include "station/Sensors.h"
#include "common/PanelColors.h"
#include "platform/Widgets.h"
#include "platform/capture/TVideoCapX.h"
#include "recording/RecordingTestSupport.h"

using platform::TPanel;
using platform::TVideoCapX;
using rectest::Station;

namespace {

const QColor Red(QRgb(qm::panel::Red));
const QColor Blue(QRgb(qm::panel::Blue));
const QColor Navy(QRgb(qm::panel::Navy));
const QColor Grey(QRgb(qm::panel::Grey));
constexpr int Base = 0x378;

// A station whose port is a file of the test's, with sensor 0 "Door" (normal low) on,
// the other sensors off, and its mail text on.
struct Rig {
    explicit Rig(const QString &tag, bool devices = false) : s((prepare(devices), tag))
    {
        port = s.tmp.path() + "/port";
        QFile f(port);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(Base + 3, '\0'));
        f.close();
        qputenv("QUILLMOOR_PORT_FILE", port.toLocal8Bit());
        EXPECT_TRUE(form().Find<QTimer>("T_Sensor")->isActive());
        form().Find<QTimer>("T_Sensor")->stop();
        set("CB_input_parallel", "True");
        set("CB_master_control", "False");
        for (int d = 0; d < SENSOR_COUNT; ++d)
            set("CB_sen" + QString::number(d), "False");
        set("CB_sen0", "True");
        set("CB_sen0_0", "True");
        set("CB_sen0_1", "False");
        set("E_sen0", "Door");
        set("CB_sensor_email", "True");
        set("E_mail_to", "guard@example.com");
        form().LptAddress = Base;
    }
    ~Rig() { qunsetenv("QUILLMOOR_PORT_FILE"); }
    static int prepare(bool devices)
    {
        static QTemporaryDir registry;
        qputenv("QUILLMOOR_REGISTRY", (registry.path() + "/registry.ini").toLocal8Bit());
        if (devices)
            qputenv("QUILLMOOR_TEST_DEVICES", "4");
        return 0;
    }
    TFormMain &form() { return s.f(); }
    void set(const QString &key, const QString &value) { form().System->setValue(key, value); }
    void poke(int address, std::uint8_t value)
    {
        QFile f(port);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.seek(address));
        f.write(reinterpret_cast<const char *>(&value), 1);
    }
    void data(std::uint8_t v) { poke(Base, v); }
    void status(std::uint8_t v) { poke(Base + 1, v); }
    void tick(int times = 1)
    {
        for (int i = 0; i < times; ++i)
            form().T_SensorTimer();
    }
    TPanel *panel(const QString &name) { return form().Find<TPanel>(name); }
    QColor sensor(int d) { return panel("P_sen" + QString::number(d))->color(); }
    QColor master() { return panel("P_arm")->color(); }
    qint64 rows()
    {
        return form().database().query("SELECT count(*) FROM Sensor").first().first().toLongLong();
    }
    QString senFile(int d) { return form().CachePath + "email/Sensor" + QString::number(d) + ".sen"; }
    QByteArray senText(int d)
    {
        QFile f(senFile(d));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    int lines(const QString &key) { return s.linesWith(key); }

    Station s;
    QString port;
};

} // namespace

TEST(Sensors, OneAlarmPerExcursion)
{
    Rig r("sensors-once");
    TFormMain &f = r.form();
    EXPECT_EQ(r.master(), Navy); // the form starts it navy
    r.tick();
    EXPECT_EQ(r.sensor(0), f.SensorNormalColor);
    EXPECT_EQ(r.sensor(1), f.SensorOffColor);
    EXPECT_EQ(r.master(), Blue); // blinking

    r.data(0x01); // pin 2 high: sensor 0 leaves its normal level
    r.tick(6);
    EXPECT_EQ(r.sensor(0), f.SensorTriggeredColor);
    EXPECT_EQ(r.panel("P_MapSen0")->color(), f.SensorTriggeredColor);
    EXPECT_EQ(f.SensorAlarmCount[0], 1);
    EXPECT_EQ(r.rows(), 1);
    EXPECT_EQ(r.lines("log_sensor_trigger"), 1);
    EXPECT_EQ(r.senText(0), (f.LangText("mail_body_sensor") + "Door\r\n").toUtf8());
    const auto row = f.database().query("SELECT Sid, Sname, Remarks FROM Sensor").first();
    EXPECT_EQ(row, QVariantList({"0", "Door", f.LangText("msg_sensor_01")}));
    QFile::remove(r.senFile(0));

    r.data(0x00);
    r.tick(3);
    EXPECT_EQ(r.sensor(0), f.SensorNormalColor);
    EXPECT_EQ(r.lines("log_sensor_normal"), 1);
    EXPECT_EQ(r.rows(), 1);
    EXPECT_FALSE(QFile::exists(r.senFile(0))); // no mail text for the return

    r.data(0x01);
    r.tick(2);
    EXPECT_EQ(f.SensorAlarmCount[0], 2);
    EXPECT_EQ(r.rows(), 2);
    EXPECT_TRUE(QFile::exists(r.senFile(0)));

    // A sensor switched off turns green at the next tick and keeps its count.
    r.set("CB_sen0", "False");
    r.tick();
    EXPECT_EQ(r.sensor(0), f.SensorOffColor);
    EXPECT_EQ(r.lines("log_sensor_normal"), 1);
}

TEST(Sensors, MasterPanelRed)
{
    Rig r("sensors-master");
    TFormMain &f = r.form();
    r.tick();
    // Triggered while disarmed: nothing, then the alarm at the first tick after arming.
    r.panel("P_arm")->setColor(Red);
    r.data(0x01);
    r.tick(3);
    EXPECT_EQ(r.sensor(0), f.SensorNormalColor);
    EXPECT_EQ(f.SensorAlarmCount[0], 0);
    EXPECT_EQ(r.master(), Red); // no blinking while disarmed
    r.panel("P_arm")->setColor(Blue);
    r.tick();
    EXPECT_EQ(r.sensor(0), f.SensorTriggeredColor);
    EXPECT_EQ(f.SensorAlarmCount[0], 1);
    EXPECT_EQ(r.master(), Navy);

    // Red at the disarm, normal at re-arming: the return to normal then.
    r.panel("P_arm")->setColor(Red);
    r.data(0x00);
    r.tick(2);
    EXPECT_EQ(r.sensor(0), f.SensorTriggeredColor);
    EXPECT_EQ(r.lines("log_sensor_normal"), 0);
    r.panel("P_arm")->setColor(Blue);
    r.tick();
    EXPECT_EQ(r.sensor(0), f.SensorNormalColor);
    EXPECT_EQ(r.lines("log_sensor_normal"), 1);

    // The blink runs with parallel input off too; the sensors are then left alone.
    r.set("CB_input_parallel", "False");
    r.data(0x01);
    const QColor before = r.master();
    r.tick();
    EXPECT_NE(r.master(), before);
    r.tick();
    EXPECT_EQ(r.master(), before);
    EXPECT_EQ(r.sensor(0), f.SensorNormalColor);
}

TEST(Sensors, LevelSettings)
{
    Rig r("sensors-levels");
    TFormMain &f = r.form();
    struct Case {
        const char *low, *high;
        std::uint8_t pin;
        bool alarm;
    } cases[] = {
        {"True", "False", 0, false}, {"True", "False", 1, true},  {"False", "True", 0, true},
        {"False", "True", 1, false}, {"False", "False", 0, true}, {"False", "False", 1, true},
        {"", "", 0, false},          {"", "", 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.low) + "/" + c.high + " pin " + std::to_string(c.pin));
        r.panel("P_sen0")->setColor(f.SensorNormalColor);
        r.set("CB_sen0_0", c.low);
        r.set("CB_sen0_1", c.high);
        r.data(c.pin);
        r.tick();
        EXPECT_EQ(r.sensor(0) == f.SensorTriggeredColor, c.alarm);
    }
    // Normal high: the remark says the input went low.
    r.panel("P_sen0")->setColor(f.SensorNormalColor);
    r.set("CB_sen0_0", "False");
    r.set("CB_sen0_1", "True");
    r.data(0);
    r.tick();
    EXPECT_EQ(f.database().query("SELECT Remarks FROM Sensor ORDER BY rowid DESC LIMIT 1").first().first().toString(),
              f.LangText("msg_sensor_10"));
}

TEST(Sensors, NameWithQuotes)
{
    Rig r("sensors-quote");
    TFormMain &f = r.form();
    const QString name = "O'Brien's \"back\" door";
    r.set("E_sen0", name);
    for (int i = 0; i < 2; ++i) {
        r.data(1);
        r.tick();
        r.data(0);
        r.tick();
    }
    EXPECT_EQ(r.rows(), 2);
    for (const auto &row : f.database().query("SELECT Sname FROM Sensor"))
        EXPECT_EQ(row.first().toString(), name);
    EXPECT_EQ(QString::fromUtf8(r.senText(0)), f.LangText("mail_body_sensor") + name + "\r\n");
    EXPECT_EQ(r.panel("P_sen0")->caption(), name);
    EXPECT_EQ(r.panel("P_MapSen0")->caption(), name);
    EXPECT_EQ(f.System->value("E_sen0"), name);
    EXPECT_EQ(r.lines("log_sensor_trigger"), 2);
}

TEST(Sensors, MasterPin)
{
    Rig r("sensors-masterpin");
    TFormMain &f = r.form();
    r.set("CB_master_control", "True");
    r.status(0x80); // bit 7 set: disarm
    r.tick();
    EXPECT_EQ(r.master(), Red);
    EXPECT_EQ(r.lines("log_master_snd"), 1); // no sound files in the program folder
    r.data(1);
    r.tick();
    EXPECT_EQ(f.SensorAlarmCount[0], 0);

    r.status(0x00); // armed
    r.tick();
    EXPECT_NE(r.master(), Red);
    EXPECT_EQ(r.lines("log_master_snd"), 2);
    EXPECT_EQ(f.SensorAlarmCount[0], 1);

    // A remote disarm is undone at the next tick, with the arm sound.
    r.panel("P_arm")->setColor(Red);
    r.tick();
    EXPECT_NE(r.master(), Red);
    EXPECT_EQ(r.lines("log_master_snd"), 3);

    // Without the master pin the remote disarm holds.
    r.set("CB_master_control", "False");
    r.panel("P_arm")->setColor(Red);
    r.tick(2);
    EXPECT_EQ(r.master(), Red);
}

TEST(Sensors, FailingPortIsLoggedOncePerOutage)
{
    Rig r("sensors-lpt");
    r.tick();
    QFile f(r.port);
    ASSERT_TRUE(f.resize(Base)); // cut below the data register
    r.tick(5);
    EXPECT_EQ(r.lines("log_lpt_err"), 1);
    ASSERT_TRUE(f.resize(Base + 3));
    r.tick(2);
    EXPECT_EQ(r.lines("log_lpt_err"), 1);
    ASSERT_TRUE(f.resize(Base));
    r.tick(3);
    EXPECT_EQ(r.lines("log_lpt_err"), 2);
}

// The port's device file goes away and comes back (removed and made again, or another
// file renamed over it): the loss is said once, and the new file is read.
TEST(Sensors, AReplacedPortFileIsReadAgain)
{
    Rig r("sensors-replaced");
    TFormMain &f = r.form();
    const auto makePort = [&](const QString &path, std::uint8_t data) {
        QByteArray bytes(Base + 3, '\0');
        bytes[Base] = char(data);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    r.tick();
    EXPECT_EQ(r.sensor(0), f.SensorNormalColor);

    // Removed: said once, however long it stays away.
    ASSERT_TRUE(QFile::remove(r.port));
    r.tick(4);
    EXPECT_EQ(r.lines("log_lpt_err"), 1);
    EXPECT_EQ(r.lines("log_lpt_back"), 0);
    // Made again with the door open: its return is said once, and the door alarms.
    ASSERT_NO_FATAL_FAILURE(makePort(r.port, 0x01));
    r.tick(3);
    EXPECT_EQ(r.lines("log_lpt_back"), 1);
    EXPECT_EQ(r.lines("log_lpt_err"), 1);
    EXPECT_EQ(r.sensor(0), f.SensorTriggeredColor);
    EXPECT_EQ(f.SensorAlarmCount[0], 1);

    // Another file renamed over it, the door closed: the replacement is read at once.
    ASSERT_NO_FATAL_FAILURE(makePort(r.port + ".new", 0x00));
    ASSERT_EQ(::rename(QFile::encodeName(r.port + ".new").constData(), QFile::encodeName(r.port).constData()), 0);
    r.tick();
    EXPECT_EQ(r.sensor(0), f.SensorNormalColor);
    EXPECT_EQ(r.lines("log_sensor_normal"), 1);
    EXPECT_EQ(r.lines("log_lpt_err"), 2);
    EXPECT_EQ(r.lines("log_lpt_back"), 2);
    // And it goes on being read: the door opens again.
    r.data(0x01);
    r.tick(2);
    EXPECT_EQ(r.sensor(0), f.SensorTriggeredColor);
    EXPECT_EQ(f.SensorAlarmCount[0], 2);
    EXPECT_EQ(r.lines("log_lpt_err"), 2);
}

TEST(Sensors, ProgramsGetTheirWordsWithoutAShell)
{
    Rig r("sensors-launch");
    const QString dir = r.s.tmp.path();
    const QString script = dir + "/record.sh";
    {
        QFile f(script);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\nout=\"$(dirname \"$0\")/args.$1\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.tmp\"\n"
                "mv \"$out.tmp\" \"$out\"\n");
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    const QString cwd = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir));
    r.set("CB_SenProg0", "True");
    r.set("E_SenProg0", script + " trigger \"b c\" ;touch x");
    r.set("E_SenProg0R", "\"" + script + "\" normal");
    EXPECT_EQ(Sensors::commandWords(script + " a \"b c\" ;touch x"), QStringList({script, "a", "b c", ";touch", "x"}));
    r.data(1);
    r.tick();
    r.data(0);
    r.tick();
    EXPECT_TRUE(testsupport::waitFor([&] { return QFile::exists(dir + "/args.trigger") && QFile::exists(dir + "/args.normal"); }, 20000));
    QFile a(dir + "/args.trigger");
    ASSERT_TRUE(a.open(QIODevice::ReadOnly));
    EXPECT_EQ(a.readAll(), "trigger\nb c\n;touch\nx\n");
    EXPECT_FALSE(QFile::exists(dir + "/x"));
    QDir::setCurrent(cwd);
}

TEST(Sensors, LinkedChannelNamesNoChannel)
{
    Rig r("sensors-nocam");
    TFormMain &f = r.form();
    r.set("CB_SenCam0", "True");
    for (const char *value : {"16", "x", "-1", "", "-5"}) {
        SCOPED_TRACE(value);
        r.set("CBox_SenCam0", value);
        EXPECT_EQ(f.sensors().linkedChannel(0), -1);
        r.data(1);
        r.tick();
        r.data(0);
        r.tick();
    }
    EXPECT_EQ(f.SensorAlarmCount[0], 5);
    for (int n = 0; n < CHANNEL_COUNT; ++n)
        EXPECT_EQ(f.channel(n).P_rec->color(), Grey) << n;
    r.set("CBox_SenCam0", "15");
    EXPECT_EQ(f.sensors().linkedChannel(0), 15);
}

TEST(Sensors, MissingClipStillRunsTheLaterSteps)
{
    Rig r("sensors-noclip");
    TFormMain &f = r.form();
    const QString dir = r.s.tmp.path();
    r.set("CB_SenCam0", "True");
    r.set("CBox_SenCam0", "5");
    r.set("CB_SenMail0", "True");
    r.set("CB_SenFTP0", "True");
    r.set("E_email_size", "1000");
    r.set("E_ftp_size", "1000");
    r.set("CB_SenProg0", "True");
    r.set("E_SenProg0R", "/usr/bin/touch " + dir + "/normal-ran");
    r.data(1);
    r.tick();
    // A recording whose file is gone (the channel is not running, so nothing starts).
    f.channel(5).P_rec->setColor(Red);
    r.data(0);
    r.tick();
    EXPECT_EQ(f.channel(5).P_rec->color(), Grey);
    const QStringList lines = r.s.screenLines();
    EXPECT_EQ(lines.filter("Cache Error (email)!").size(), 1);
    EXPECT_EQ(lines.filter("Cache Error (FTP)!").size(), 1);
    EXPECT_TRUE(testsupport::waitFor([&] { return QFile::exists(dir + "/normal-ran"); }, 20000));
}

TEST(Sensors, LinkedCameraRecordsWhileTriggered)
{
    Rig r("sensors-cam", true);
    TFormMain &f = r.form();
    TVideoCapX *v = startChannel(f, 2);
    r.set("CB_SenCam0", "True");
    r.set("CBox_SenCam0", "2");
    r.set("CB_SenMail0", "True");
    r.set("CB_SenFTP0", "True");
    r.set("E_email_size", "100000");
    r.set("E_ftp_size", "0"); // every clip is over the FTP budget

    // The sensor starts the recording and stops it; the clip goes to the mail queue.
    r.data(1);
    r.tick();
    EXPECT_EQ(f.channel(2).P_rec->color(), Red);
    runFor(1500);
    const QString clip = v->capFilename();
    r.data(0);
    r.tick();
    EXPECT_EQ(f.channel(2).P_rec->color(), Grey);
    EXPECT_TRUE(QFile::exists(f.CachePath + "email/" + QFileInfo(clip).fileName())) << clip.toStdString();
    EXPECT_FALSE(QFile::exists(f.CachePath + "ftp/" + QFileInfo(clip).fileName()));
    EXPECT_EQ(r.lines("log_ftp_oversize"), 1);
    const QStringList reasons = r.s.screenLines().filter(" <SENSOR>");
    EXPECT_EQ(reasons.size(), 2);

    // Already recording: no second start; the return to normal still stops it.
    r.s.now = r.s.now.addSecs(60); // a clip of its own name
    f.channel(2).Recording.Reason.clear();
    f.P_rec0Click(f.channel(2).P_rec);
    ASSERT_EQ(f.channel(2).P_rec->color(), Red);
    runFor(1500);
    const QString clip2 = v->capFilename();
    r.data(1);
    r.tick();
    EXPECT_EQ(r.s.screenLines().filter(" <SENSOR>").size(), 2);
    r.data(0);
    r.tick();
    EXPECT_EQ(f.channel(2).P_rec->color(), Grey);
    EXPECT_TRUE(QFile::exists(f.CachePath + "email/" + QFileInfo(clip2).fileName())) << clip2.toStdString();
    EXPECT_EQ(r.s.screenLines().filter(" <SENSOR>").size(), 3);
}
