// Motion alarms: the messages' decision table through the main window's identity, one
// alarm's actions on a test device, the stop timer and its queue budgets, and the user's
// program started without a shell.
#include <QFile>
#include <QTimer>

#include "AlarmTestSupport.h"
#include "common/Constants.h"
#include "platform/WindowIdentity.h"
#include "platform/capture/FrameImages.h"

using namespace alarmtest;

namespace {

// Panel colours kept as raw RGB values: lamp() is compared with them directly, the map panel's
// color() through QColor(QRgb(...)).
constexpr unsigned Lime = qm::panel::Lime;
constexpr unsigned Red = qm::panel::Red;
constexpr unsigned DarkGreen = qm::panel::DarkGreen;

void post(int wParam, int lParam)
{
    // ASSERT_TRUE in a void helper returns only from post on failure; the calling test goes on and
    // motion() then times out in its wait.
    ASSERT_TRUE(platform::WindowIdentity::post(qm::MAIN_WINDOW_TITLE, qm::WM_CAM_MOTION, wParam, lParam));
}

// Posts a motion message for channel n and waits until the window has handled it (a
// second message, for no channel, comes after it).
void motion(TFormMain &f, int n, int level)
{
    bool seen = false;
    // The lambda's second argument is the wParam; only the marker posted with wParam 0 sets seen,
    // so seeing it means the motion message queued before it has been handled.
    auto c = QObject::connect(f.windowIdentity(), &platform::WindowIdentity::messageReceived, &f,
                              [&seen](int, int w, int) { seen = seen || w == 0; });
    // For channel 3 the wParam is MOTION_WPARAM_BASE + 3; n = -1 and n = 16 produce values just
    // outside the channel range.
    post(n + qm::MOTION_WPARAM_BASE, level);
    post(0, 0);
    EXPECT_TRUE(testsupport::waitFor([&] { return seen; }, 5000));
    // The lambda holds seen by reference; without the disconnect a later message would write to
    // this call's ended stack frame.
    QObject::disconnect(c);
}

void setAll(TFormMain &f, const QStringList &trueKeys)
{
    // Every listed switch is forced to False unless named, so each case starts from known actions;
    // keys outside the list (launch command, groups, sizes) are left as they are.
    for (const char *k : {"CB_motion_capture", "CB_bmp", "CB_motion_rec", "CB_motion_snd", "CB_motion_mail",
                          "CB_motion_ftp", "CB_motion_sms", "CB_motion_launch", "CB_motion_launch_id",
                          "CB_motion_launch_file", "RBm_group"})
        f.System->setValue(k, trueKeys.contains(k) ? "True" : "False");
}

// A script that writes its arguments, one a line, into out (its folder has a blank).
QString argumentRecorder(const QString &folder, const QString &out)
{
    QDir().mkpath(folder);
    // The file name has a blank too, so the launcher must keep the quoted path as one program
    // name.
    const QString script = folder + "/record args.sh";
    QFile f(script);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    // The output path is single-quoted inside the script, so folders with blanks work; the loop
    // writes one argument per line, which lets the tests compare argument lists exactly.
    f.write(("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out + "'\n").toUtf8());
    f.close();
    // Owner execute permission lets the program be started directly, with no shell in between.
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return script;
}

QStringList readLines(const QString &file)
{
    QFile f(file);
    // An empty list while the script has not yet written its file keeps the waitFor polls going.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
}

} // namespace

TEST(MotionAlarm, DecisionTable)
{
    ensureEnvironment();
    Station s("motiondecide");
    TFormMain &f = s.f();
    setAll(f, {});
    Channel &c3 = f.channel(3);
    // The tag is the threshold: level 11 stays below it, level 12 equals it and runs the alarm.
    c3.V->setTag(12);

    // Below the threshold only the lamps turn lime; at the threshold an alarm runs.
    c3.setLamp(DarkGreen);
    motion(f, 3, 11);
    EXPECT_EQ(c3.lamp(), Lime);
    EXPECT_EQ(c3.P_MapCam->color(), QColor(QRgb(Lime)));
    EXPECT_EQ(c3.MotionAlarmCount, 0);
    motion(f, 3, 12);
    EXPECT_EQ(c3.lamp(), Red);
    EXPECT_EQ(c3.P_MapCam->color(), QColor(QRgb(Red)));
    EXPECT_EQ(c3.MotionAlarmCount, 1);

    // Channels -1 and 16 do not exist.
    motion(f, -1, 100);
    motion(f, 16, 100);
    int total = 0;
    // Counting over all channels shows that the two out-of-range messages raised no alarm
    // anywhere.
    for (int n = 0; n < CHANNEL_COUNT; ++n)
        total += f.channel(n).MotionAlarmCount;
    EXPECT_EQ(total, 1);

    // A channel recording by hand: nothing happens, its lamps included.
    Channel &c4 = f.channel(4);
    // A red record panel marks a recording started by hand.
    c4.P_rec->setColor(QColor(QRgb(Red)));
    c4.setLamp(DarkGreen);
    motion(f, 4, 100);
    EXPECT_EQ(c4.lamp(), DarkGreen);
    EXPECT_EQ(c4.MotionAlarmCount, 0);

    // Groups: channel 5 of the same group quiet holds channel 2's alarm back.
    f.System->setValue("RBm_group", "True");
    // Both channels in group "0" with channel 5's lamp lime: channel 2's lamp turns red but no
    // alarm is counted.
    f.System->setValue("CB_Gcam2", "0");
    f.System->setValue("CB_Gcam5", "0");
    f.channel(5).setLamp(Lime);
    motion(f, 2, 50);
    EXPECT_EQ(f.channel(2).lamp(), Red);
    EXPECT_EQ(f.channel(2).MotionAlarmCount, 0);
    // Moving channel 5 to group "8" leaves channel 2 alone in its group, and the same level now
    // raises the count to 1.
    f.System->setValue("CB_Gcam5", "8");
    motion(f, 2, 50);
    EXPECT_EQ(f.channel(2).MotionAlarmCount, 1);
}

TEST(MotionAlarm, ActionsOfOneAlarm)
{
    ensureEnvironment();
    for (const bool bmp : {false, true}) {
        SCOPED_TRACE(bmp ? "BMP" : "JPEG");
        Station s(bmp ? "alarmbmp" : "alarmjpg");
        TFormMain &f = s.f();
        const QString out = s.tmp.path() + "/args.txt";
        const QString script = argumentRecorder(s.tmp.path() + "/my tools", out);
        QStringList on{"CB_motion_capture", "CB_motion_mail", "CB_motion_ftp", "CB_motion_launch",
                       "CB_motion_launch_id", "CB_motion_launch_file"};
        if (bmp)
            on << "CB_bmp";
        setAll(f, on);
        // The command is quoted because the script's folder has a blank.
        f.System->setValue("E_motion_launch", "\"" + script + "\"");
        // A started channel supplies the frame the picture is taken from.
        TVideoCapX *v = startChannel(f, 3);

        f.MotionAlarm(v);
        // The name is V, the channel number and the station clock's stamp; the extension follows
        // CB_bmp.
        const QString name = QString("V3_080622_140509") + (bmp ? ".bmp" : ".jpg");
        const QString picture = f.StoragePath + "Frame/" + name;
        EXPECT_TRUE(QFileInfo(picture).size() > 0);
        const auto rows = s.cameraRows();
        ASSERT_EQ(rows.size(), 1);
        // The first three columns of the camera row are channel, kind "P" and the picture's full
        // path.
        EXPECT_EQ(rows[0].mid(0, 3), (QVariantList{"3", "P", picture}));
        // Only a JPEG picture reaches the queues.
        const QStringList queued = bmp ? QStringList{} : QStringList{name};
        EXPECT_EQ(files(f.CachePath + "email"), queued);
        EXPECT_EQ(files(f.CachePath + "ftp"), queued);
        // Two lines are expected, from launch_id (the channel) and launch_file (the picture's name
        // without folder).
        EXPECT_TRUE(testsupport::waitFor([&] { return readLines(out).size() == 2; }, 10000));
        EXPECT_EQ(readLines(out), (QStringList{"3", name}));
        // Exactly one motion line, stored with the grade rule of grade 5.
        EXPECT_EQ(gradesOf(f, f.LangText("log_motion_detected") + "3 ("), QList<int>{stored(5)});
        EXPECT_EQ(f.channel(3).MotionAlarmCount, 1);
    }
}

// A network camera's usual picture is its YUV frame alone: a BMP snapshot is made from
// the frame when the alarm asks for it, in the picture's colours.
TEST(MotionAlarm, NetworkCameraFrameBecomesTheBmpPicture)
{
    ensureEnvironment();
    Station s("alarmnetbmp");
    TFormMain &f = s.f();
    setAll(f, {"CB_motion_capture", "CB_bmp"});
    Channel &ch = f.channel(5);
    // CamType "1" puts channel 5 on the network picture path used by takeNetPicture.
    ch.CamType = "1";
    QImage red(320, 240, QImage::Format_RGB32);
    red.fill(Qt::red);
    qm::netcam::Picture taken;
    taken.jpeg = QByteArray("jpeg");
    // A red RGB image converted to YUV 4:2:0 and shared as the network frame.
    taken.frame = platform::capture::shareFrame(platform::capture::toYuv420(red).release());
    ch.takeNetPicture(taken);
    // No ready picture exists, so a BMP can only come from the frame.
    ASSERT_TRUE(ch.Picture.isNull());

    f.MotionAlarm(ch.V);
    const QString picture = f.StoragePath + "Frame/V5_080622_140509.bmp";
    const QImage saved(picture);
    ASSERT_FALSE(saved.isNull()) << picture.toStdString();
    EXPECT_EQ(saved.size(), QSize(320, 240));
    const QRgb centre = saved.pixel(160, 120);
    // The YUV round trip shifts colours slightly, hence bounds instead of exact red.
    EXPECT_GT(qRed(centre), 247);
    EXPECT_LT(qGreen(centre), 8);
    EXPECT_LT(qBlue(centre), 8);
    const auto rows = s.cameraRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].mid(0, 3), (QVariantList{"5", "P", picture}));
}

TEST(MotionAlarm, NoFrameYetAndOnlyCopies)
{
    ensureEnvironment();
    Station s("alarmnoframe");
    TFormMain &f = s.f();
    const QString out = s.tmp.path() + "/args.txt";
    const QString script = argumentRecorder(s.tmp.path() + "/tools", out);

    // No picture before the first frame: no row, nothing queued, the rest runs.
    setAll(f, {"CB_motion_capture", "CB_motion_mail", "CB_motion_launch", "CB_motion_launch_file"});
    f.System->setValue("E_motion_launch", "\"" + script + "\"");
    // Channel 6 was never started, so it has no frame.
    f.MotionAlarm(f.channel(6).V);
    EXPECT_TRUE(s.cameraRows().isEmpty());
    EXPECT_TRUE(files(f.CachePath + "email").isEmpty());
    EXPECT_TRUE(testsupport::waitFor([&] { return !readLines(out).isEmpty(); }, 10000));
    // Only launch_file is on, so the single argument is the name the picture would have had.
    EXPECT_EQ(readLines(out), QStringList{"V6_080622_140509.jpg"});
    EXPECT_EQ(gradesOf(f, f.LangText("log_motion_detected") + "6 (").size(), 1);

    // The copies alone do not make an alarm line.
    setAll(f, {"CB_motion_mail", "CB_motion_ftp"});
    f.MotionAlarm(f.channel(7).V);
    // Even with only the copy actions on, the alarm is still counted.
    EXPECT_EQ(f.channel(7).MotionAlarmCount, 1);
    EXPECT_TRUE(gradesOf(f, f.LangText("log_motion_detected") + "7 (").isEmpty());
}

TEST(MotionAlarm, RecordingLengthAndBudgetsFromTheirTexts)
{
    // Unreadable or empty text gives 15, zero or negative gives 1, and 99999999 is capped at
    // 2147483, since 2147483 * 1000 = 2147483000 still fits an int of milliseconds.
    const std::pair<const char *, int> lengths[] = {{"15", 15}, {"abc", 15}, {"", 15}, {"0", 1}, {"-5", 1},
                                                    {"20", 20}, {"99999999", 2147483}};
    for (const auto &[text, seconds] : lengths)
        EXPECT_EQ(TFormMain::motionRecordSeconds(text), seconds) << text;
    // Sizes are in kB times 1000; unreadable text falls back to the default given, and 2147483647
    // kB needs 64 bits.
    EXPECT_EQ(TFormMain::queueBudgetBytes("abc", 1000), 1000000);
    EXPECT_EQ(TFormMain::queueBudgetBytes("abc", 5000), 5000000);
    EXPECT_EQ(TFormMain::queueBudgetBytes("2147483647", 1000), 2147483647000LL);
}

TEST(MotionAlarm, StopTimerOfAMotionRecording)
{
    ensureEnvironment();
    Station s("alarmstop");
    TFormMain &f = s.f();
    setAll(f, {"CB_motion_rec", "CB_motion_mail"});
    f.System->setValue("E_email_size", "100000");
    TVideoCapX *v = startChannel(f, 1);
    Channel &c = f.channel(1);

    // "abc" counts as 15 s.
    f.System->setValue("E_motion_rec_length", "abc");
    f.MotionAlarm(v);
    EXPECT_TRUE(c.Recording.T_R->isActive());
    // "abc" counts as 15 s, so the interval is 15000 ms.
    EXPECT_EQ(c.Recording.T_R->interval(), 15000);
    EXPECT_TRUE(f.isRecording(1));
    const QString clip = v->capFilename();
    EXPECT_TRUE(clip.endsWith("Video/V1_080622_140509.avi"));

    // A second alarm only restarts the timer.
    runFor(1500);
    EXPECT_LT(c.Recording.T_R->remainingTime(), 14000);
    // The clock moves on so that a second picture or clip would get a different name.
    s.now = s.now.addSecs(5);
    f.MotionAlarm(v);
    // Remaining time above 14000 ms after 1.5 s shows a restart; count, rows and log lines stay at
    // one.
    EXPECT_GT(c.Recording.T_R->remainingTime(), 14000);
    EXPECT_EQ(c.MotionAlarmCount, 1);
    EXPECT_EQ(s.cameraRows().size(), 1);
    EXPECT_EQ(gradesOf(f, f.LangText("log_motion_detected")).size(), 1);

    // "0" counts as one second; the timer's end closes the clip and queues it whole.
    c.Recording.T_R->setInterval(TFormMain::motionRecordSeconds("0") * 1000);
    c.Recording.T_R->start();
    EXPECT_TRUE(testsupport::waitFor([&] { return !c.Recording.T_R->isActive(); }, 10000));
    EXPECT_FALSE(f.isRecording(1));
    // Once stopped, the capture name returns to the channel's temporary file.
    EXPECT_EQ(v->capFilename(), f.StoragePath + "~V1.avi");
    EXPECT_EQ(files(f.CachePath + "email"), QStringList{"V1_080622_140509.avi"});
    // The queued clip spans the whole recording, which has run for well over two seconds.
    EXPECT_GT(probedSeconds(f.CachePath + "email/V1_080622_140509.avi"), 2.0);

    // A manual stop ends the timer, and nothing is queued.
    QDir(f.CachePath + "email").removeRecursively();
    QDir().mkpath(f.CachePath + "email");
    s.now = s.now.addSecs(60);
    f.System->setValue("E_motion_rec_length", "0");
    f.MotionAlarm(v);
    EXPECT_EQ(c.Recording.T_R->interval(), 1000);
    // The hand click on the record panel stops the recording and its timer together.
    f.P_rec0Click(c.P_rec);
    EXPECT_FALSE(c.Recording.T_R->isActive());
    // Time enough for a timer end to have queued something, if one had still been due.
    runFor(1500);
    EXPECT_TRUE(files(f.CachePath + "email").isEmpty());
}

TEST(MotionAlarm, ClipBudgets)
{
    ensureEnvironment();
    Station s("alarmbudget");
    TFormMain &f = s.f();
    setAll(f, {"CB_motion_mail", "CB_motion_ftp"});
    const QString clip = f.StoragePath + "Video/V5_080622_140509.avi";
    QDir().mkpath(QFileInfo(clip).absolutePath());
    {
        QFile out(clip);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        // A clip of exactly 1,500,000 bytes.
        out.write(QByteArray(1500000, 'x'));
    }
    // 1500 kB is 1,500,000 bytes, equal to the clip and so within; 1499 kB is 1,499,000 bytes and
    // too small.
    const std::pair<const char *, bool> budgets[] = {{"1500", true}, {"1499", false}};
    for (const auto &[budget, queued] : budgets) {
        SCOPED_TRACE(budget);
        QDir(f.CachePath + "email").removeRecursively();
        QDir(f.CachePath + "ftp").removeRecursively();
        QDir().mkpath(f.CachePath + "email");
        QDir().mkpath(f.CachePath + "ftp");
        f.System->setValue("E_email_size", budget);
        f.System->setValue("E_ftp_size", "abc"); // 5000: always within
        f.channel(5).V->setCapFilename(clip);
        // Calling the timer's handler directly runs the end of a recording without waiting.
        f.T_R0Timer(f.channel(5).Recording.T_R);
        EXPECT_EQ(files(f.CachePath + "email"), queued ? QStringList{"V5_080622_140509.avi"} : QStringList{});
        EXPECT_EQ(files(f.CachePath + "ftp"), QStringList{"V5_080622_140509.avi"});
        // An oversize clip leaves a line stored with the grade rule of grade 2 instead of a queued
        // copy.
        EXPECT_EQ(gradesOf(f, f.LangText("log_mail_oversize") + clip), queued ? QList<int>{} : QList<int>{stored(2)});
    }
    // A clip already gone: a line, not an exception.
    QFile::remove(clip);
    f.channel(5).V->setCapFilename(clip);
    f.T_R0Timer(f.channel(5).Recording.T_R);
    // With mail and ftp both on, the missing clip gives two failure lines for channel 5.
    EXPECT_EQ(gradesOf(f, f.LangText("log_alarm_action_fail") + "5").size(), 2);
}

TEST(MotionAlarm, UserProgramWithoutShell)
{
    ensureEnvironment();
    Station s("alarmlaunch");
    TFormMain &f = s.f();
    const QString out = s.tmp.path() + "/args.txt";
    const QString script = argumentRecorder(s.tmp.path() + "/my tools", out);
    setAll(f, {"CB_motion_launch", "CB_motion_launch_id"});
    const QString marker = s.tmp.path() + "/x";
    // The semicolon and touch are passed as plain arguments; a shell would run touch and create
    // the marker.
    f.System->setValue("E_motion_launch", "\"" + script + "\" first; touch " + marker);
    f.MotionAlarm(f.channel(9).V);
    EXPECT_TRUE(testsupport::waitFor([&] { return readLines(out).size() == 4; }, 10000));
    // The arguments keep their order, and the channel number from launch_id comes last.
    EXPECT_EQ(readLines(out), (QStringList{"first;", "touch", marker, "9"}));
    // Gives any stray command time to create the marker.
    runFor(300);
    EXPECT_FALSE(QFileInfo::exists(marker));

    // A program that cannot start: a grade-1 line.
    f.System->setValue("E_motion_launch", s.tmp.path() + "/missing program");
    f.MotionAlarm(f.channel(10).V);
    EXPECT_EQ(gradesOf(f, f.LangText("log_motion_launch_fail") + "10"), QList<int>{stored(1)});
}
