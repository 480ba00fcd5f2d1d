// The installed programs, run as a user runs them: Quillmoor's start refusals and its
// close on a termination signal, Annalis's lock, and the engine against a stopped
// Quillmoor, stale frame blocks and blocks that it alone made.
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Bmp.h"
#include "common/CameraProfile.h"
#include "common/Constants.h"
#include "common/EventDb.h"
#include "common/LanguageFile.h"
#include "quillmoor/channels/Channel.h"
#include "common/PanelColors.h"
#include "core/FormMain.h"
#include "platform/Namespace.h"
#include "platform/SharedMemory.h"
#include "platform/WindowIdentity.h"
#include "support/EngineTestSupport.h"
#include "support/TestSupport.h"

namespace {

using testsupport::engineFolder;
using testsupport::noisyPicture;
using testsupport::pump;
using testsupport::waitUntil;

QString freshAppDir(QTemporaryDir &tmp)
{
    const QString dir = tmp.path() + "/app";
    EXPECT_TRUE(testsupport::copyTree(QStringLiteral(QM_TEST_APPDIR), dir));
    return dir;
}

QString blockFile(const QString &name) { return "/dev/shm" + QString::fromLocal8Bit(platform::sharedMemoryName(name)); }

QProcessEnvironment programEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QUILLMOOR_UNATTENDED", "1");
    return env;
}

struct ProgramRun {
    int exitCode = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
    QString err;
};

ProgramRun runToEnd(const QString &program, const QProcessEnvironment &env)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(QFileInfo(program).path());
    p.start(program, {});
    ProgramRun r;
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
        r.err = "did not end";
        return r;
    }
    r.exitCode = p.exitCode();
    r.status = p.exitStatus();
    r.err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

class Programs : public ::testing::Test {
protected:
    void SetUp() override
    {
        ns = testsupport::isolateNamespace(QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    }
    QString ns;
};

TEST_F(Programs, EachStartFailureHasItsOwnMessageAndAnExitCode)
{
    QTemporaryDir tmp;
    const QString app = freshAppDir(tmp);
    QDir().mkpath(tmp.path() + "/base");
    QFile nsFile(tmp.path() + "/base/" + ns);
    ASSERT_TRUE(nsFile.open(QIODevice::WriteOnly));
    nsFile.close();
    QString deep = tmp.path();
    while (deep.size() < 110)
        deep += "/runtime-folder";
    QDir().mkpath(deep);
    struct Case {
        QString runtime;
        const char *message;
    };
    std::vector<Case> cases = {
        {tmp.path() + "/missing/deeper", "cannot create"},
        {tmp.path() + "/base", "is not a folder"},
        // The lock is made, the main window's socket path is too long for its address.
        {deep, "cannot claim the window \"Quillmoor\": the socket path"},
    };
    if (geteuid() == 0) {
        QDir().mkpath(tmp.path() + "/foreign/" + ns);
        ASSERT_EQ(chown((tmp.path() + "/foreign/" + ns).toLocal8Bit().constData(), 65534, 65534), 0);
        cases.push_back({tmp.path() + "/foreign", "belongs to another user"});
    }
    for (const Case &c : cases) {
        QProcessEnvironment env = programEnvironment();
        env.insert("XDG_RUNTIME_DIR", c.runtime);
        for (const char *program : {"quillmoor", "annalis"}) {
            if (QByteArray(program) == "annalis" && QByteArray(c.message).startsWith("cannot claim"))
                continue; // the viewer has no window identity
            const ProgramRun r = runToEnd(app + "/" + program, env);
            SCOPED_TRACE(std::string(program) + " with " + c.runtime.toStdString());
            EXPECT_EQ(r.status, QProcess::NormalExit);
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_TRUE(r.err.contains(c.message)) << r.err.toStdString();
            EXPECT_TRUE(r.err.contains("cannot start")) << r.err.toStdString();
            EXPECT_FALSE(r.err.contains("Another instance")) << r.err.toStdString();
        }
    }
}

TEST_F(Programs, OneCopyPerFolderAndTerminationSignalsClose)
{
    QTemporaryDir tmp;
    const QString app = freshAppDir(tmp);
    QTemporaryDir runtimeA, runtimeB;
    QProcessEnvironment envA = programEnvironment(), envB = programEnvironment();
    envA.insert("XDG_RUNTIME_DIR", runtimeA.path());
    envB.insert("XDG_RUNTIME_DIR", runtimeB.path());

    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        QProcess first;
        first.setProcessEnvironment(envA);
        first.setWorkingDirectory(app);
        first.start(app + "/quillmoor", {});
        ASSERT_TRUE(first.waitForStarted());
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(runtimeA.path() + "/" + ns + "/win.Quillmoor"); }, 20000))
            << first.readAllStandardError().toStdString();

        // The same folder with another runtime folder: another instance, which ends.
        const ProgramRun second = runToEnd(app + "/quillmoor", envB);
        EXPECT_EQ(second.exitCode, 0);
        EXPECT_TRUE(second.err.contains("Another instance of program is running!")) << second.err.toStdString();
        EXPECT_EQ(first.state(), QProcess::Running);
        EXPECT_TRUE(QFile::exists(blockFile("CamFrame0")));

        // A termination signal closes the main window: the program ends by itself, with
        // 0, and takes its frame blocks with it.
        ::kill(pid_t(first.processId()), signal);
        ASSERT_TRUE(first.waitForFinished(20000));
        EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(first.exitCode(), 0);
        EXPECT_FALSE(QFile::exists(blockFile("CamFrame0")));
        EXPECT_FALSE(QFile::exists(blockFile("CamFrameSize15")));
    }
}

TEST_F(Programs, TerminationWhileTheChannelsStartLeavesNothingRunning)
{
    // Sixteen armed, recording channels on test devices; the signal comes as soon as the
    // first engine runs, while the start-up timer still starts the others.
    QTemporaryDir tmp;
    const QString app = freshAppDir(tmp);
    QDir profiles(app + "/Profile");
    for (const QString &f : profiles.entryList({"*.prf"}, QDir::Files | QDir::Hidden))
        profiles.remove(f);
    for (int n = 0; n < 16; ++n) {
        qm::ValueList p = qm::firstRunProfile(n, "PCM");
        p.setValue("ARMED", "True");
        p.setValue("RECORD", "True");
        ASSERT_TRUE(qm::saveCameraProfile(profiles.filePath(qm::cameraProfileFileName(n)), p));
    }
    QDir().mkpath(tmp.path() + "/volume");
    QProcessEnvironment env = programEnvironment();
    env.insert("QUILLMOOR_TEST_DEVICES", "16");
    env.insert("QUILLMOOR_VOLUMES", tmp.path() + "/volume");
    env.insert("QUILLMOOR_REGISTRY", tmp.path() + "/registry.ini");

    QProcess quillmoor;
    quillmoor.setProcessEnvironment(env);
    quillmoor.setWorkingDirectory(app);
    quillmoor.setProcessChannelMode(QProcess::ForwardedChannels);
    quillmoor.start(app + "/quillmoor", {});
    ASSERT_TRUE(quillmoor.waitForStarted());
    QElapsedTimer t;
    t.start();
    while (testsupport::engineProcesses(app) == 0 && quillmoor.state() == QProcess::Running && t.elapsed() < 120000)
        QThread::msleep(5);
    ASSERT_GT(testsupport::engineProcesses(app), 0);
    ::kill(pid_t(quillmoor.processId()), SIGTERM);
    ASSERT_TRUE(quillmoor.waitForFinished(60000));
    EXPECT_EQ(quillmoor.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(quillmoor.exitCode(), 0);

    // Nothing is left running or mapped, and the close's line is the last row.
    EXPECT_EQ(testsupport::engineProcesses(app), 0);
    const QStringList blocks = testsupport::sharedBlocks(ns);
    EXPECT_TRUE(blocks.isEmpty()) << blocks.join(" ").toStdString();
    qm::ValueList texts;
    ASSERT_TRUE(qm::language::readFile(qm::language::activeFilePath(app), texts));
    qm::EventDb db;
    db.open(app + "/Log.abs");
    const auto rows = db.query("SELECT Msg FROM System ORDER BY rowid");
    ASSERT_FALSE(rows.isEmpty());
    EXPECT_TRUE(rows.last()[0].toString().contains(texts.value("log_sys_down"))) << rows.last()[0].toString().toStdString();
}

// ---- The engine ----

void whitenCell(qm::BgrImage &img, int col, int row)
{
    for (int y = row * 40; y < row * 40 + 40; ++y)
        std::memset(img.row(y) + 3 * col * 40, 255, 3 * 40);
}

struct Engine {
    QProcess process;
    QString channel;
    Engine(const QString &dir, const QString &ch, const QProcessEnvironment &env = programEnvironment()) : channel(ch)
    {
        process.setProcessEnvironment(env);
        process.start(dir + "/kinetra", {ch});
        EXPECT_TRUE(process.waitForStarted(5000));
        EXPECT_TRUE(waitUntil([&] { return platform::WindowIdentity::find(qm::engineWindowTitle(ch)); }, 10000))
            << process.readAllStandardError().toStdString();
    }
    QString close()
    {
        platform::WindowIdentity::post(qm::engineWindowTitle(channel), platform::WM_SYSCOMMAND, platform::SC_CLOSE, 0);
        EXPECT_TRUE(process.waitForFinished(10000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0);
        return QString::fromLocal8Bit(process.readAllStandardError());
    }
    ~Engine()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

TEST_F(Programs, MotionWhileQuillmoorIsStoppedArrivesAfterItContinues)
{
    QTemporaryDir tmp;
    const QString dir = engineFolder(tmp);
    QProcess quillmoor; // stands in for Quillmoor's window; it prints what it receives
    quillmoor.start(QStringLiteral(IDENTITY_PEER), {qm::MAIN_WINDOW_TITLE});
    ASSERT_TRUE(quillmoor.waitForStarted(5000));
    ASSERT_TRUE(quillmoor.waitForReadyRead(10000));
    ASSERT_EQ(quillmoor.readLine().trimmed(), "ready");
    int received = 0;
    QObject::connect(&quillmoor, &QProcess::readyReadStandardOutput, [&] {
        while (quillmoor.canReadLine())
            if (quillmoor.readLine().trimmed() == "1034 1002 100")
                ++received;
    });

    // A new picture every 100 ms, each with another cell of twenty made white: every
    // frame the engine reads differs from the one before in whole cells, level 100.
    testsupport::FrameBlocks blocks("3");
    ASSERT_TRUE(blocks.mapped());
    const qm::BgrImage base = noisyPicture(640, 480, 1);
    int k = 0;
    blocks.store(base);
    QTimer swapper;
    QObject::connect(&swapper, &QTimer::timeout, [&] {
        qm::BgrImage next = base;
        whitenCell(next, k % 10, 2 + (k / 10) % 2);
        k = (k + 1) % 20;
        blocks.store(next);
    });

    Engine engine(dir, "3");
    swapper.start(100);
    ASSERT_TRUE(waitUntil([&] { return received >= 2; }, 10000));
    // Quillmoor stops for three seconds: some fifteen messages, more than its socket
    // holds.
    ::kill(pid_t(quillmoor.processId()), SIGSTOP);
    pump(3000);
    ::kill(pid_t(quillmoor.processId()), SIGCONT);
    pump(1000);
    swapper.stop();
    pump(1500); // the engine sends what waits at its next ticks
    const QString report = engine.close();
    pump(500);
    quillmoor.kill();
    quillmoor.waitForFinished();

    // Every message arrived: the engine's count of what it sent late matches, and none
    // was dropped.
    const QRegularExpressionMatch m =
        QRegularExpression("(\\d+) motion messages: (\\d+) sent late, (\\d+) dropped, (\\d+) undelivered").match(report);
    ASSERT_TRUE(m.hasMatch()) << received << " received; " << report.toStdString();
    EXPECT_EQ(m.captured(1).toInt(), received);
    EXPECT_GT(m.captured(2).toInt(), 0);
    EXPECT_EQ(m.captured(3).toInt(), 0);
    EXPECT_EQ(m.captured(4).toInt(), 0);
    EXPECT_GE(received, 15);
}

TEST_F(Programs, AnOldPictureInTheBlocksRaisesNoAlarmOnTheFirstLivePicture)
{
    QTemporaryDir tmp;
    const QString app = freshAppDir(tmp);
    // The blocks of channel 2 still hold the last run's picture.
    {
        testsupport::FrameBlocks old("2");
        ASSERT_TRUE(old.store(noisyPicture(640, 480, 11)));
    }

    TFormMain form(app);
    std::vector<int> levels;
    QObject::connect(form.windowIdentity(), &platform::WindowIdentity::messageReceived, [&](int msg, int w, int l) {
        if (msg == qm::WM_CAM_MOTION && w == 1001)
            levels.push_back(l);
    });
    Engine engine(app, "2"); // armed before the first live picture
    pump(700);

    // The first live picture, brighter than the old one everywhere, only primes the
    // engine.
    qm::BgrImage live = noisyPicture(640, 480, 12);
    for (auto &b : live.pixels)
        b = uint8_t(b + 150);
    testsupport::FrameBlocks::store(form.FrameView[2], form.FrameSizeView[2], live);
    pump(1200);
    EXPECT_TRUE(levels.empty()) << levels.front();

    // The engine does watch: a changed cell is reported.
    whitenCell(live, 2, 2);
    testsupport::FrameBlocks::store(form.FrameView[2], form.FrameSizeView[2], live);
    ASSERT_TRUE(waitUntil([&] { return !levels.empty(); }, 10000));
    EXPECT_GT(levels.front(), 24);
    engine.close();
}

// An armed channel whose engine is killed gets a new one, and its motion arrives again.
TEST_F(Programs, AKilledEngineOfAnArmedChannelIsReplacedAndItsAlarmsArriveAgain)
{
    QTemporaryDir tmp;
    const QString app = freshAppDir(tmp);
    TFormMain form(app);
    int motion = 0;
    QObject::connect(form.windowIdentity(), &platform::WindowIdentity::messageReceived, [&](int msg, int w, int) {
        if (msg == qm::WM_CAM_MOTION && w == 2 + qm::MOTION_WPARAM_BASE)
            ++motion;
    });
    // A new picture every 100 ms, each with another cell made white.
    const qm::BgrImage base = noisyPicture(640, 480, 41);
    testsupport::FrameBlocks::store(form.FrameView[2], form.FrameSizeView[2], base);
    int k = 0;
    QTimer swapper;
    QObject::connect(&swapper, &QTimer::timeout, [&] {
        qm::BgrImage next = base;
        whitenCell(next, k % 10, 2 + (k / 10) % 2);
        k = (k + 1) % 20;
        testsupport::FrameBlocks::store(form.FrameView[2], form.FrameSizeView[2], next);
    });
    swapper.start(100);

    Channel &ch = form.channel(2);
    form.P_arm0Click(ch.P_arm);
    ASSERT_TRUE(waitUntil([&] { return platform::WindowIdentity::find(qm::engineWindowTitle("2")); }, 15000));
    ASSERT_TRUE(waitUntil([&] { return motion >= 2; }, 15000));
    const qint64 first = ch.enginePid();
    ASSERT_GT(first, 0);
    ::kill(pid_t(first), SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return ch.enginePid() > 0 && ch.enginePid() != first; }, 20000));
    ASSERT_TRUE(waitUntil([&] { return platform::WindowIdentity::find(qm::engineWindowTitle("2")); }, 15000));
    EXPECT_EQ(ch.P_arm->color(), QColor(qm::panel::Blue));
    motion = 0;
    EXPECT_TRUE(waitUntil([&] { return motion >= 2; }, 15000));
    swapper.stop();
    form.P_arm0Click(ch.P_arm);
    EXPECT_TRUE(waitUntil([&] { return !ch.engineRunning(); }, 10000));
}

TEST_F(Programs, AnEngineThatOutlivesQuillmoorDoesNotCompareAcrossTheGap)
{
    QTemporaryDir tmp;
    const QString dir = engineFolder(tmp);
    platform::WindowIdentity quillmoor;
    ASSERT_TRUE(quillmoor.claim(qm::MAIN_WINDOW_TITLE));
    std::vector<int> levels;
    QObject::connect(&quillmoor, &platform::WindowIdentity::messageReceived, [&](int msg, int, int l) {
        if (msg == qm::WM_CAM_MOTION)
            levels.push_back(l);
    });
    // Quillmoor ends (the names go) and a new one makes new blocks; or Quillmoor crashed
    // and the next one clears the blocks it finds.
    for (const bool newBlocks : {true, false}) {
        SCOPED_TRACE(newBlocks ? "new blocks" : "cleared blocks");
        levels.clear();
        auto blocks = std::make_unique<testsupport::FrameBlocks>("7");
        qm::BgrImage before = noisyPicture(640, 480, 21);
        blocks->store(before);
        Engine engine(dir, "7");
        pump(700); // primed on the picture of the earlier run
        if (newBlocks) {
            blocks->release(platform::ReleaseMode::UnlinkAlways);
            blocks = std::make_unique<testsupport::FrameBlocks>("7");
        } else {
            platform::clearSharedMemory(blocks->size, qm::FRAME_SIZE_BLOCK_SIZE);
            platform::clearSharedMemory(blocks->frame, qm::FRAME_BLOCK_SIZE);
        }
        pump(700);
        // The first live picture: brighter than the old one everywhere.
        qm::BgrImage after = noisyPicture(640, 480, 22);
        for (auto &b : after.pixels)
            b = uint8_t(b + 150);
        blocks->store(after);
        pump(1200);
        EXPECT_TRUE(levels.empty());
        whitenCell(after, 1, 1);
        blocks->store(after);
        EXPECT_TRUE(waitUntil([&] { return !levels.empty(); }, 10000)); // it still watches
        engine.close();
        blocks->release(platform::ReleaseMode::UnlinkAlways);
    }
}

TEST_F(Programs, AnEngineWithoutADisplayRemovesOnlyTheBlocksItAloneMade)
{
    QTemporaryDir tmp;
    const QString dir = engineFolder(tmp);
    platform::WindowIdentity quillmoor;
    ASSERT_TRUE(quillmoor.claim(qm::MAIN_WINDOW_TITLE));
    // No display of any kind: the engine runs on the off-screen platform by itself.
    QProcessEnvironment bare = QProcessEnvironment::systemEnvironment();
    for (const char *v : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        bare.remove(v);

    // "05" names blocks that Quillmoor never makes: the engine makes them, and removes
    // them when it ends.
    {
        Engine engine(dir, "05", bare);
        // The engine claims its window before it maps its blocks.
        EXPECT_TRUE(waitUntil([] { return QFile::exists(blockFile("CamFrame05")); }, 10000));
        EXPECT_TRUE(waitUntil([] { return QFile::exists(blockFile("CamFrameSize05")); }, 10000));
        const QString err = engine.close();
        EXPECT_FALSE(err.contains("offscreen")) << err.toStdString();
    }
    EXPECT_FALSE(QFile::exists(blockFile("CamFrame05")));
    EXPECT_FALSE(QFile::exists(blockFile("CamFrameSize05")));
    // Also when a logout ends it with SIGTERM.
    {
        Engine engine(dir, "06", bare);
        EXPECT_TRUE(waitUntil([] { return QFile::exists(blockFile("CamFrameSize06")); }, 10000));
        engine.process.terminate();
        ASSERT_TRUE(engine.process.waitForFinished(10000));
        EXPECT_EQ(engine.process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(engine.process.exitCode(), 0);
    }
    EXPECT_FALSE(QFile::exists(blockFile("CamFrame06")));

    // Blocks that Quillmoor made stay.
    testsupport::FrameBlocks blocks("5");
    {
        Engine engine(dir, "5", bare);
        engine.close();
    }
    EXPECT_TRUE(QFile::exists(blockFile("CamFrame5")));
    EXPECT_TRUE(QFile::exists(blockFile("CamFrameSize5")));
    blocks.release(platform::ReleaseMode::UnlinkAlways);
}

} // namespace
