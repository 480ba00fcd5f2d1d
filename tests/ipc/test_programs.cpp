// The installed programs, run as a user runs them: Quillmoor's start refusals and its
// close on a termination signal, Annalis's lock, and the engine against a stopped
// Quillmoor, stale frame blocks and blocks that it alone made.
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <map>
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
#include "platform/BlockNames.h"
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

// Whether a block of that kind (such as "CamFrame0") exists in the namespace, under the
// name of its own that a run gives it.
bool blockExists(const QString &ns, const QString &kind)
{
    for (const QString &name : testsupport::sharedBlocks(ns))
        if (name.startsWith(ns + "." + kind + "."))
            return true;
    return false;
}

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
        EXPECT_TRUE(blockExists(ns, "CamFrame0"));
        EXPECT_TRUE(QFile::exists(runtimeA.path() + "/" + ns + "/FrameBlocks"));

        // A termination signal closes the main window: the program ends by itself, with
        // 0, and takes its frame blocks with it.
        ::kill(pid_t(first.processId()), signal);
        ASSERT_TRUE(first.waitForFinished(20000));
        EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(first.exitCode(), 0);
        EXPECT_TRUE(testsupport::sharedBlocks(ns).isEmpty()) << testsupport::sharedBlocks(ns).join(" ").toStdString();
        EXPECT_FALSE(QFile::exists(runtimeA.path() + "/" + ns + "/FrameBlocks"));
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

// Pictures that change a cell every 100 ms in the given channels' blocks, as a camera
// that sees motion.
struct MovingPictures {
    TFormMain &form;
    std::vector<int> channels;
    qm::BgrImage base = noisyPicture(640, 480, 41);
    int k = 0;
    QTimer timer;
    MovingPictures(TFormMain &f, std::vector<int> chs) : form(f), channels(std::move(chs))
    {
        QObject::connect(&timer, &QTimer::timeout, [this] {
            qm::BgrImage next = base;
            whitenCell(next, k % 10, 2 + (k / 10) % 2);
            k = (k + 1) % 20;
            for (int n : channels)
                if (form.hasFrameBlocks(n))
                    testsupport::FrameBlocks::store(form.FrameView[std::size_t(n)], form.FrameSizeView[std::size_t(n)],
                                                    next);
        });
        timer.start(100);
    }
};

// Another account on the machine makes, before the station starts, the shared-memory
// names that a station of this user would take if its names were fixed, open to all. The
// station's channels guard all the same, two armed at once.
TEST_F(Programs, NamesThatAnotherAccountMadeFirstBlindNoChannel)
{
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty())
        GTEST_SKIP() << "setpriv is missing: no other account can be acted";
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as another account (setpriv --reuid) needs root";
    QStringList taken;
    QStringList args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-c",
                        "import os, sys\n"
                        "os.umask(0)\n"
                        "for a in sys.argv[1:]:\n"
                        "    name, size = a.rsplit(':', 1)\n"
                        "    fd = os.open('/dev/shm/' + name, os.O_CREAT | os.O_EXCL | os.O_RDWR, 0o666)\n"
                        "    os.ftruncate(fd, int(size))\n"
                        "    os.close(fd)\n"};
    for (int n : {0, 1}) {
        const std::pair<QString, std::size_t> blocks[] = {{qm::frameBlockName(n), qm::FRAME_BLOCK_SIZE},
                                                          {qm::frameSizeBlockName(n), qm::FRAME_SIZE_BLOCK_SIZE},
                                                          {qm::frameTakenBlockName(n), qm::FRAME_TAKEN_BLOCK_SIZE}};
        for (const auto &[name, size] : blocks) {
            taken << ns + "." + name;
            args << ns + "." + name + ":" + QString::number(size);
        }
    }
    {
        QProcess stranger;
        stranger.setProcessChannelMode(QProcess::ForwardedChannels);
        stranger.start(setpriv, args);
        ASSERT_TRUE(stranger.waitForFinished(30000));
        ASSERT_EQ(stranger.exitCode(), 0);
    }
    const auto owner = [](const QString &name) {
        struct stat st {};
        return ::stat(("/dev/shm/" + name).toLocal8Bit().constData(), &st) == 0 ? long(st.st_uid) : -1L;
    };
    for (const QString &name : taken)
        ASSERT_EQ(owner(name), 65534L) << name.toStdString();

    QTemporaryDir tmp;
    const QString app = freshAppDir(tmp);
    {
        TFormMain form(app);
        form.Timer->stop(); // no channel starts from a profile meanwhile
        std::map<int, int> motion;
        QObject::connect(form.windowIdentity(), &platform::WindowIdentity::messageReceived, [&](int msg, int w, int) {
            if (msg == qm::WM_CAM_MOTION)
                ++motion[w - qm::MOTION_WPARAM_BASE];
        });
        for (int n : {0, 1})
            ASSERT_TRUE(form.hasFrameBlocks(n)) << n;
        MovingPictures pictures(form, {0, 1});
        for (int n : {0, 1}) {
            form.P_arm0Click(form.channel(n).P_arm);
            EXPECT_EQ(form.channel(n).P_arm->color(), QColor(qm::panel::Blue));
        }
        EXPECT_TRUE(waitUntil([&] { return motion[0] >= 2 && motion[1] >= 2; }, 30000))
            << motion[0] << " and " << motion[1] << " motion messages";
        for (int n : {0, 1})
            form.P_arm0Click(form.channel(n).P_arm);
        EXPECT_TRUE(waitUntil([&] { return !form.channel(0).engineRunning() && !form.channel(1).engineRunning(); }));
    }
    // The stranger's names are as they were; the station's own are gone.
    QStringList left = testsupport::sharedBlocks(ns);
    for (const QString &name : taken) {
        EXPECT_EQ(owner(name), 65534L) << name.toStdString();
        left.removeAll(name);
        QFile::remove("/dev/shm/" + name);
    }
    EXPECT_TRUE(left.isEmpty()) << left.join(" ").toStdString();
}

// Where the list of the blocks' names cannot be written (a folder stands in its place),
// no engine could find a channel's pictures: no channel is guarded, and each says so
// rather than showing itself armed. Once the list can be written, arming makes the
// channel's blocks and it guards.
TEST_F(Programs, AChannelWithoutFrameBlocksSaysItIsNotGuarded)
{
    QTemporaryDir tmp;
    const QString app = freshAppDir(tmp);
    const QString list = platform::blockNamesFile();
    ASSERT_FALSE(list.isEmpty());
    ASSERT_TRUE(QDir().mkpath(list + "/in-the-way"));
    TFormMain form(app);
    form.Timer->stop(); // no channel starts from a profile meanwhile
    form.System->setValue("E_auth_code", "K3y-9");
    qm::ValueList texts;
    ASSERT_TRUE(qm::language::readFile(qm::language::activeFilePath(app), texts));
    const auto rows = [&] {
        std::vector<std::pair<int, QString>> out;
        for (const auto &r : form.database().query("SELECT Grade, Msg FROM System ORDER BY rowid"))
            out.emplace_back(r[0].toInt(), r[1].toString());
        return out;
    };
    const auto count = [&](int grade, const QString &text) {
        int c = 0;
        for (const auto &r : rows())
            c += (grade < 0 || r.first == grade) && r.second.contains(text) ? 1 : 0;
        return c;
    };
    for (int n = 0; n < qm::CHANNEL_COUNT; ++n) {
        EXPECT_FALSE(form.hasFrameBlocks(n));
        EXPECT_EQ(count(5, texts.value("log_frame_block_fail") + QString::number(n) + " <"), 1) << n;
    }
    EXPECT_TRUE(testsupport::sharedBlocks(ns).isEmpty());

    Channel &ch = form.channel(0);
    form.P_arm0Click(ch.P_arm);
    EXPECT_EQ(ch.P_arm->color(), QColor(qm::panel::Grey));
    EXPECT_EQ(ch.P_led->color(), QColor(qm::panel::Fuchsia));
    EXPECT_EQ(ch.P_MapCam->color(), QColor(qm::panel::Fuchsia));
    EXPECT_FALSE(ch.engineRunning());
    EXPECT_EQ(count(5, texts.value("log_arm_no_block") + "0 <"), 1);
    EXPECT_EQ(count(-1, texts.value("log_arm_1") + "0" + texts.value("log_arm_2")), 0); // any grade
    EXPECT_TRUE(form.ProcCmd("K3y-9;SYSTEM_STATUS;").startsWith("CAMERA[000]"));
    // A remote arm is refused the same way.
    form.ProcCmd("K3y-9;CAM_ARM[0];");
    EXPECT_EQ(ch.P_arm->color(), QColor(qm::panel::Grey));
    EXPECT_EQ(count(5, texts.value("log_arm_no_block") + "0 <"), 2);
    EXPECT_TRUE(testsupport::sharedBlocks(ns).isEmpty());

    ASSERT_TRUE(QDir(list).removeRecursively());
    int motion = 0;
    QObject::connect(form.windowIdentity(), &platform::WindowIdentity::messageReceived, [&](int msg, int w, int) {
        if (msg == qm::WM_CAM_MOTION && w == qm::MOTION_WPARAM_BASE)
            ++motion;
    });
    MovingPictures pictures(form, {0});
    form.P_arm0Click(ch.P_arm);
    EXPECT_EQ(ch.P_arm->color(), QColor(qm::panel::Blue));
    ASSERT_TRUE(form.hasFrameBlocks(0));
    EXPECT_EQ(platform::publishedBlockNames().value(qm::frameBlockName(0)), form.FrameMapName[0]);
    EXPECT_TRUE(form.ProcCmd("K3y-9;SYSTEM_STATUS;").startsWith("CAMERA[001]"));
    EXPECT_TRUE(waitUntil([&] { return motion >= 2; }, 30000));
    form.P_arm0Click(ch.P_arm);
    EXPECT_TRUE(waitUntil([&] { return !ch.engineRunning(); }));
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

TEST_F(Programs, AnEngineWithoutADisplayMakesNoBlocksAndLeavesQuillmoorsAlone)
{
    QTemporaryDir tmp;
    const QString dir = engineFolder(tmp);
    platform::WindowIdentity quillmoor;
    ASSERT_TRUE(quillmoor.claim(qm::MAIN_WINDOW_TITLE));
    // No display of any kind: the engine runs on the off-screen platform by itself.
    QProcessEnvironment bare = QProcessEnvironment::systemEnvironment();
    for (const char *v : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        bare.remove(v);

    // "05" names blocks that Quillmoor never makes and lists: the engine makes none of its
    // own, and ends cleanly, also when a logout ends it with SIGTERM.
    {
        Engine engine(dir, "05", bare);
        pump(700);
        EXPECT_TRUE(testsupport::sharedBlocks(ns).isEmpty()) << testsupport::sharedBlocks(ns).join(" ").toStdString();
        const QString err = engine.close();
        EXPECT_FALSE(err.contains("offscreen")) << err.toStdString();
    }
    {
        Engine engine(dir, "06", bare);
        pump(700);
        engine.process.terminate();
        ASSERT_TRUE(engine.process.waitForFinished(10000));
        EXPECT_EQ(engine.process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(engine.process.exitCode(), 0);
    }
    EXPECT_TRUE(testsupport::sharedBlocks(ns).isEmpty());

    // Blocks that Quillmoor made stay.
    testsupport::FrameBlocks blocks("5");
    {
        Engine engine(dir, "5", bare);
        engine.close();
    }
    EXPECT_TRUE(QFile::exists("/dev/shm" + QString::fromLocal8Bit(platform::sharedMemoryName(blocks.frameName))));
    EXPECT_TRUE(QFile::exists("/dev/shm" + QString::fromLocal8Bit(platform::sharedMemoryName(blocks.sizeName))));
    blocks.release(platform::ReleaseMode::UnlinkAlways);
}

} // namespace
