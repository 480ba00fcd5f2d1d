// The end of the start (first-run profiles, channels, web server, ready line) and the
// close (question, keys, captures and engines, the scheduler's and the signal's close,
// a settings file that cannot be written).
#include <QFile>
#include <QTimer>

#include "AlarmTestSupport.h"
#include "common/CameraProfile.h"
#include "common/Constants.h"
#include "core/SettingsFile.h"
#include "platform/WindowIdentity.h"
#include "support/EngineTestSupport.h"
#include "support/FileSizeLimit.h"

using namespace alarmtest;
using platform::Prompt;

namespace {

// A folder for a Station whose Profile folder holds no camera profile.
void removeProfiles(const QString &app)
{
    for (const QString &f : QDir(app + "/Profile").entryList({"*.prf"}, QDir::Files | QDir::Hidden))
        QFile::remove(app + "/Profile/" + f);
}

// The lines of the on-screen log from the first one containing `from`.
QStringList linesFrom(Station &s, const QString &from)
{
    const QStringList all = s.screenLines();
    for (int i = 0; i < all.size(); ++i)
        if (all[i].contains(from))
            return all.mid(i);
    return {};
}

// Answers every prompt with `answer`, recording the texts.
struct Answers {
    explicit Answers(QMessageBox::StandardButton answer, std::function<void()> during = {})
    {
        Prompt::setAnswerer([this, answer, during](const QString &text) {
            asked << text;
            if (during)
                during();
            return answer;
        });
    }
    ~Answers() { Prompt::setAnswerer({}); }
    QStringList asked;
};

// The System rows of the written settings file.
qm::ValueList savedSettings(TFormMain &f)
{
    QFile file(f.ProfilePath + "system.dat");
    qm::ValueList list;
    if (!file.open(QIODevice::ReadOnly))
        return list;
    const auto plain = SettingsFile::decipher(file.readAll(), SettingsFile::cipherKey());
    if (plain)
        list.setText(QString::fromUtf8(*plain));
    return list;
}

// A stand-in for an engine's window that counts the close requests it receives.
struct EngineWindow {
    explicit EngineWindow(int n)
    {
        EXPECT_TRUE(id.claim(qm::engineWindowTitle(QString::number(n))));
        QObject::connect(&id, &platform::WindowIdentity::messageReceived, [this](int msg, int w, int) {
            if (msg == platform::WM_SYSCOMMAND && w == platform::SC_CLOSE)
                ++closes;
        });
    }
    platform::WindowIdentity id;
    int closes = 0;
};

// Sixteen channels on the sixteen test devices, each armed and recording from its
// profile (with a picture size, so that starting one runs events at every step).
void armedRecordingProfiles(TFormMain &f, const QString &app)
{
    removeProfiles(app);
    for (int n = 0; n < CHANNEL_COUNT; ++n) {
        qm::ValueList p = qm::firstRunProfile(n, "PCM");
        p.setValue("ARMED", "True");
        p.setValue("RECORD", "True");
        p.setValue("Video_Width", "320");
        p.setValue("Video_Height", "240");
        EXPECT_TRUE(qm::saveCameraProfile(f.ProfilePath + qm::cameraProfileFileName(n), p));
    }
}

} // namespace

TEST(Startup, CloseWhileTheChannelsStart)
{
    ensureEnvironment("16");
    // The close (a termination signal, or EXIT answered Yes) is queued when channel 7 has
    // applied its profile and runs `hops` rounds of events later, as a signal or a click
    // arrives while the start-up timer runs: inside one of the steps of that channel's
    // start or of a later one's.
    struct Case {
        const char *tag;
        bool signal;
        int hops;
    };
    for (const Case &c : {Case{"sig1", true, 1}, Case{"exit2", false, 2}, Case{"sig4", true, 4}}) {
        SCOPED_TRACE(c.tag);
        Station s(QString("startclose") + c.tag);
        TFormMain &f = s.f();
        const QString ns = qEnvironmentVariable("QUILLMOOR_NS");
        ASSERT_TRUE(QFile::copy(QStringLiteral(QM_TEST_APPDIR "/kinetra"), s.app + "/kinetra"));
        armedRecordingProfiles(f, s.app);
        f.show();
        Answers yes(QMessageBox::Yes);

        const QString trigger = f.LangText("log_cam_ini") + "7";
        bool posted = false;
        std::function<void(int)> later = [&](int left) {
            QTimer::singleShot(0, &f, [&, left] {
                if (left > 1)
                    later(left - 1);
                else if (c.signal)
                    f.closeWithoutQuestion();
                else
                    f.SB_exitClick();
            });
        };
        QTextDocument *screen = f.logView()->document();
        QObject::connect(screen, &QTextDocument::contentsChanged, &f, [&] {
            if (!posted && screen->lastBlock().text().endsWith(trigger)) {
                posted = true;
                later(c.hops);
            }
        });
        f.TimerTimer();
        ASSERT_TRUE(posted);
        ASSERT_TRUE(f.closing());
        EXPECT_EQ(yes.asked.size(), c.signal ? 0 : 1);

        // The close's line is the last one: the start went no further.
        const QStringList after = linesFrom(s, f.LangText("log_sys_down"));
        EXPECT_EQ(after.size(), 1) << s.screenLines().join("\n").toStdString();
        EXPECT_EQ(s.linesWith("log_sys_ready"), 0);
        EXPECT_EQ(linesContaining(f, f.LangText("log_cam_ini") + "15"), 0);
        for (int n = 0; n < CHANNEL_COUNT; ++n) {
            SCOPED_TRACE(n);
            EXPECT_FALSE(f.channel(n).V->connected());
            EXPECT_FALSE(f.channel(n).V->IsCapturing());
            EXPECT_EQ(f.channel(n).lamp(), qm::panel::Green);
        }
        // Every engine started was asked to end, and ends by itself.
        auto enginesEnded = [&] {
            for (int n = 0; n < CHANNEL_COUNT; ++n)
                if (f.channel(n).engineRunning())
                    return false;
            return testsupport::engineProcesses(s.app) == 0;
        };
        EXPECT_TRUE(testsupport::waitFor(enginesEnded, 30000))
            << testsupport::engineProcesses(s.app) << " engines still run";
        runFor(500);
        EXPECT_EQ(linesFrom(s, f.LangText("log_sys_down")).size(), 1) << s.screenLines().join("\n").toStdString();
        f.logQueue()->flush();
        const auto last = f.database().query("SELECT Msg FROM System ORDER BY rowid DESC LIMIT 1");
        ASSERT_EQ(last.size(), 1);
        EXPECT_TRUE(last[0][0].toString().contains(f.LangText("log_sys_down"))) << last[0][0].toString().toStdString();

        // The end of the program leaves no engine and no frame block.
        s.form.reset();
        EXPECT_EQ(testsupport::engineProcesses(s.app), 0);
        const QStringList blocks = testsupport::sharedBlocks(ns);
        EXPECT_TRUE(blocks.isEmpty()) << blocks.join(" ").toStdString();
    }
}

TEST(Startup, ACloseStillDecidingHoldsTheStartBack)
{
    ensureEnvironment("2");
    Station s("startdeciding");
    TFormMain &f = s.f();
    f.show();
    removeProfiles(s.app);
    ASSERT_TRUE(qm::saveCameraProfile(f.ProfilePath + qm::cameraProfileFileName(0), qm::firstRunProfile(0, "PCM")));
    QFile::remove(f.ProfilePath + "system.dat");
    ASSERT_TRUE(QDir().mkpath(f.ProfilePath + "system.dat"));
    // EXIT, Yes; the settings cannot be written, and while that question is open the
    // start-up timer fires. The user stays: the start goes on afterwards.
    int asked = 0;
    Prompt::setAnswerer([&](const QString &) {
        if (++asked == 1)
            return QMessageBox::Yes;
        f.TimerTimer();
        EXPECT_FALSE(f.channel(0).V->connected());
        return QMessageBox::No;
    });
    EXPECT_FALSE(f.close());
    Prompt::setAnswerer({});
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(f.closing());
    EXPECT_TRUE(testsupport::waitFor([&] { return s.linesWith("log_sys_ready") == 1; }, 10000));
    EXPECT_TRUE(f.channel(0).V->connected());
}

TEST(Startup, FirstRunWithTwoDevices)
{
    ensureEnvironment("2");
    Station s("firstrun");
    TFormMain &f = s.f();
    removeProfiles(s.app);
    f.TimerTimer();
    const QStringList lines = linesFrom(s, f.LangText("log_1st_time"));
    ASSERT_GE(lines.size(), 4);
    EXPECT_TRUE(lines[1].contains(f.LangText("log_create_profile") + "0."));
    EXPECT_TRUE(lines[2].contains(f.LangText("log_create_profile") + "1."));
    EXPECT_TRUE(lines.last().contains(f.LangText("log_sys_ready")));
    EXPECT_EQ(s.linesWith("log_sys_ready"), 1);
    EXPECT_TRUE(QFileInfo::exists(f.ProfilePath + "cam0.prf"));
    EXPECT_TRUE(QFileInfo::exists(f.ProfilePath + "cam1.prf"));
    EXPECT_FALSE(QFileInfo::exists(f.ProfilePath + "cam2.prf"));
    EXPECT_TRUE(f.channel(0).V->connected());
    EXPECT_TRUE(f.channel(1).V->connected());
    EXPECT_FALSE(f.channel(2).V->connected());
    EXPECT_FALSE(f.Timer->isActive());
}

TEST(Startup, AnyProfileSuppressesTheFirstRun)
{
    ensureEnvironment("2");
    for (const char *name : {"x.PRF", ".x.prf"}) {
        SCOPED_TRACE(name);
        Station s(QString("anyprf%1").arg(name[0] == '.' ? 1 : 0));
        TFormMain &f = s.f();
        removeProfiles(s.app);
        rectest::touch(f.ProfilePath + name);
        f.TimerTimer();
        EXPECT_EQ(s.linesWith("log_1st_time"), 0);
        EXPECT_FALSE(QFileInfo::exists(f.ProfilePath + "cam0.prf"));
        EXPECT_EQ(s.linesWith("log_sys_ready"), 1);
    }
}

TEST(Startup, ProfileThatCannotBeWritten)
{
    ensureEnvironment("2");
    Station s("prfblocked");
    TFormMain &f = s.f();
    removeProfiles(s.app);
    // The profile's name is taken by a folder (refused also to root).
    ASSERT_TRUE(QDir().mkpath(f.ProfilePath + "cam0.prf"));
    // A folder named *.prf is no profile file: the first run goes on.
    f.TimerTimer();
    EXPECT_EQ(gradesOf(f, f.LangText("log_profile_write_fail") + f.ProfilePath + "cam0.prf"), QList<int>{stored(5)});
    EXPECT_TRUE(QFileInfo(f.ProfilePath + "cam1.prf").isFile());
    EXPECT_TRUE(linesFrom(s, f.LangText("log_1st_time")).last().contains(f.LangText("log_sys_ready")));
}

TEST(Shutdown, AnswerNoChangesNothing)
{
    ensureEnvironment();
    Station s("closeno");
    TFormMain &f = s.f();
    f.show();
    TVideoCapX *v = startChannel(f, 0);
    Answers no(QMessageBox::No);
    EXPECT_FALSE(f.close());
    EXPECT_EQ(no.asked, QStringList{f.LangText("log_exit_confirm")});
    EXPECT_FALSE(f.ShuttingDown);
    EXPECT_FALSE(f.closing());
    EXPECT_TRUE(v->IsCapturing());
    EXPECT_FALSE(QFileInfo::exists(f.ProfilePath + "system.dat"));
    EXPECT_EQ(s.linesWith("log_sys_down"), 0);
    EXPECT_TRUE(f.isVisible());
}

TEST(Shutdown, AnswerYesStopsEverything)
{
    ensureEnvironment();
    Station s("closeyes");
    TFormMain &f = s.f();
    f.show();
    f.System->setValue("SYS_last_view", "9");
    f.Find<platform::TShapeButton>("SB_0")->setPressed(true);
    {
        const QSignalBlocker quiet(f.channel(7).TB_zoom); // no picture to zoom in
        f.channel(7).TB_zoom->setValue(42);
    }
    TVideoCapX *v = startChannel(f, 2);
    f.P_rec0Click(f.channel(2).P_rec);
    const QString clip = v->capFilename();
    runFor(3000);
    EngineWindow engine2(2), engine9(9);

    Answers yes(QMessageBox::Yes);
    EXPECT_TRUE(f.close());
    EXPECT_TRUE(f.ShuttingDown);
    EXPECT_EQ(s.linesWith("log_sys_down"), 1);
    EXPECT_FALSE(v->IsCapturing());
    EXPECT_FALSE(v->connected());
    for (int n = 0; n < CHANNEL_COUNT; ++n)
        EXPECT_EQ(f.channel(n).lamp(), qm::panel::Green);
    runFor(500);
    EXPECT_EQ(engine2.closes, 1);
    EXPECT_EQ(engine9.closes, 1);
    EXPECT_GT(probedSeconds(clip), 2.0);

    // The keys: the floor map shown keeps the stored view.
    const qm::ValueList saved = savedSettings(f);
    EXPECT_EQ(saved.value("SYS_last_view"), "9");
    EXPECT_EQ(saved.value("CAM_zoom_7"), "42");
    EXPECT_EQ(saved.value("CAM_zoom_15"), QString::number(f.channel(15).TB_zoom->value()));
    EXPECT_EQ(saved.value("WINDOW_Width"), QString::number(f.width()));
    EXPECT_EQ(saved.value("SYS_last_log"), f.StoragePath);

    // From here on motion starts nothing, and a second close adds nothing.
    f.CamMotion(3 + qm::MOTION_WPARAM_BASE, 100);
    EXPECT_EQ(f.channel(3).MotionAlarmCount, 0);
    f.close();
    runFor(300);
    EXPECT_EQ(engine2.closes, 1);
    EXPECT_EQ(s.linesWith("log_sys_down"), 1);
}

TEST(Shutdown, SchedulerClosesWithoutQuestion)
{
    ensureEnvironment();
    Station s("closesched");
    TFormMain &f = s.f();
    f.show();
    Answers no(QMessageBox::No);
    f.ExitReason = "SCHEDULER";
    EXPECT_TRUE(f.close());
    EXPECT_TRUE(no.asked.isEmpty());
    EXPECT_EQ(s.linesWith("log_sys_schdown"), 1);
    EXPECT_EQ(s.linesWith("log_sys_down"), 0);
}

TEST(Shutdown, SignalDuringTheQuestion)
{
    ensureEnvironment();
    Station s("closesignal");
    TFormMain &f = s.f();
    f.show();
    // The termination hook calls closeWithoutQuestion while the question is open; the
    // late No is ignored.
    Answers no(QMessageBox::No, [&f] { f.closeWithoutQuestion(); });
    EXPECT_TRUE(f.close());
    EXPECT_EQ(no.asked.size(), 1);
    EXPECT_TRUE(f.ShuttingDown);
    EXPECT_EQ(s.linesWith("log_sys_down"), 1);
    EXPECT_TRUE(QFileInfo::exists(f.ProfilePath + "system.dat"));
}

TEST(Shutdown, SettingsFileThatCannotBeWritten)
{
    ensureEnvironment();
    // The user stays, the user quits without saving, the scheduler's close goes on.
    struct Case {
        const char *tag;
        QMessageBox::StandardButton second;
        bool scheduler;
        bool closes;
    };
    for (const Case &c : {Case{"stay", QMessageBox::No, false, false}, Case{"quit", QMessageBox::Yes, false, true},
                          Case{"sched", QMessageBox::No, true, true}}) {
        SCOPED_TRACE(c.tag);
        Station s(QString("closeblocked") + c.tag);
        TFormMain &f = s.f();
        f.show();
        QFile::remove(f.ProfilePath + "system.dat");
        ASSERT_TRUE(QDir().mkpath(f.ProfilePath + "system.dat"));
        int asked = 0;
        Prompt::setAnswerer([&](const QString &) { return ++asked == 1 ? QMessageBox::Yes : c.second; });
        if (c.scheduler)
            f.ExitReason = "SCHEDULER";
        EXPECT_EQ(f.close(), c.closes);
        Prompt::setAnswerer({});
        EXPECT_EQ(asked, c.scheduler ? 0 : 2);
        EXPECT_EQ(f.ShuttingDown, c.closes);
        EXPECT_TRUE(f.ExitReason.isEmpty() || c.closes);
        const QList<int> failures = gradesOf(f, "Cannot write " + f.ProfilePath + "system.dat");
        EXPECT_EQ(failures, c.closes ? QList<int>{stored(4)} : QList<int>{});
    }
}

TEST(Shutdown, AFullDiskKeepsTheSettingsFile)
{
    ensureEnvironment();
    // The close's settings do not fit on the volume: the file written before stays as it
    // was, the close says why, and the next start reads the settings kept.
    Station s("closefull");
    TFormMain &f = s.f();
    f.show();
    f.System->setValue("CB_remote_tcp", "True");
    f.System->setValue("E_auth_code", "secret");
    ASSERT_TRUE(f.SaveSystemFile());
    const QString file = f.ProfilePath + "system.dat";
    QFile saved(file);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QByteArray before = saved.readAll();
    saved.close();
    ASSERT_FALSE(before.isEmpty());
    // Room for what the event log writes meanwhile, not for the new settings file.
    const qint64 room = std::max<qint64>(QFileInfo(f.AppPath + "Log.abs").size(), before.size()) + 256 * 1024;
    f.System->setValue("TEST_note", QString(int(room), QLatin1Char('x')));
    Answers yes(QMessageBox::Yes);
    {
        testsupport::FileSizeLimit full{rlim_t(room)};
        EXPECT_TRUE(f.close());
    }
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_TRUE(saved.readAll() == before);
    saved.close();
    EXPECT_EQ(savedSettings(f).value("CB_remote_tcp"), "True");
    EXPECT_FALSE(savedSettings(f).contains("TEST_note"));
    // Asked whether to quit without them, with the reason; and the reason logged.
    ASSERT_EQ(yes.asked.size(), 2);
    EXPECT_TRUE(yes.asked[1].contains("Cannot write " + file + ": File too large")) << yes.asked[1].toStdString();
    EXPECT_EQ(gradesOf(f, "Cannot write " + file), QList<int>{stored(4)});
    EXPECT_EQ(QDir(f.ProfilePath).entryList({".~part-*"}, QDir::Files | QDir::Hidden), QStringList());
}
