// The engine program end to end: this test plays Quillmoor. It owns the window
// "Quillmoor", writes BMP frames into the channel's frame blocks and runs the installed
// kinetra, which posts its motion levels back.
#include "common/Bmp.h"
#include "common/CameraProfile.h"
#include "common/Constants.h"
#include "platform/SharedMemory.h"
#include "platform/WindowIdentity.h"
#include "support/EngineTestSupport.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

namespace {

using testsupport::engineFolder;
using testsupport::noisyPicture;
using testsupport::pump;
using testsupport::waitUntil;

struct Message {
    int msg, wParam, lParam;
};

// Quillmoor's side: the main window's identity and the messages it receives.
struct FakeQuillmoor {
    platform::WindowIdentity window;
    std::vector<Message> messages;

    FakeQuillmoor()
    {
        QObject::connect(&window, &platform::WindowIdentity::messageReceived,
                         [this](int m, int w, int l) { messages.push_back({m, w, l}); });
        EXPECT_TRUE(window.claim(qm::MAIN_WINDOW_TITLE));
    }
};

// A channel's two frame blocks, written the way Quillmoor writes them.
struct Blocks {
    testsupport::FrameBlocks made; // under names of their own, listed for the engine
    void *frame = nullptr;
    void *size = nullptr;

    explicit Blocks(const QString &channelText) : made(channelText)
    {
        frame = made.frame;
        size = made.size;
        EXPECT_TRUE(frame && size);
    }
    void setSizeText(const QByteArray &text)
    {
        std::memset(size, 0, qm::FRAME_SIZE_BLOCK_SIZE);
        std::memcpy(size, text.constData(), std::min<std::size_t>(std::size_t(text.size()), qm::FRAME_SIZE_BLOCK_SIZE));
    }
    // The picture first, its size last. The size reads "0" while the picture changes, so
    // the engine never takes a half-written one (it copies right after reading the size).
    void write(const qm::BgrImage &img)
    {
        setSizeText("0");
        QThread::msleep(30);
        const std::size_t n = qm::writeBmp24(img.pixels.data(), img.width, img.height, img.stride(),
                                             static_cast<uint8_t *>(frame), qm::FRAME_BLOCK_SIZE);
        ASSERT_GT(n, 0u);
        setSizeText(QByteArray::number(qulonglong(n)));
    }
    void writeRaw(const QByteArray &bytes, const QByteArray &sizeText)
    {
        setSizeText("0");
        QThread::msleep(30);
        std::memcpy(frame, bytes.constData(), std::size_t(bytes.size()));
        setSizeText(sizeText);
    }
};

// One test's world: names of its own, a program folder holding the engine, Quillmoor's
// window and the channel's frame blocks.
struct Rig {
    Rig(const char *tag, const char *channel)
        : isolated((testsupport::isolateNamespace(tag), true)), dir(engineFolder(tmp)), blocks(channel)
    {
    }
    bool isolated;
    QTemporaryDir tmp;
    QString dir;
    FakeQuillmoor quillmoor;
    Blocks blocks;
};

void whiten(qm::BgrImage &img, int x0, int y0, int cellW, int count)
{
    for (int k = 0; k < count; ++k)
        std::memset(img.row(y0 + k / cellW) + 3 * (x0 + k % cellW), 255, 3);
}

void startEngine(QProcess &p, const QString &dir, const QStringList &args)
{
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(dir + "/kinetra", args);
    ASSERT_TRUE(p.waitForStarted(5000));
}

// Lets the engine run a few ticks (200 ms each).
void settle(int ms = 700) { pump(ms); }

bool engineWindowExists(const QString &channelText)
{
    return platform::WindowIdentity::find(qm::engineWindowTitle(channelText));
}

TEST(KinetraEngine, MotionLevelsSecondEngineAndCloseRequest)
{
    Rig rig("kinetra-motion", "3"); // no cam3.prf: every weight is 7
    qm::BgrImage picture = noisyPicture(640, 480);
    rig.blocks.write(picture);

    QProcess engine;
    startEngine(engine, rig.dir, {"3"});
    ASSERT_TRUE(waitUntil([] { return engineWindowExists("3"); }));

    // The first frame only primes, however much it differs from nothing.
    settle();
    EXPECT_TRUE(rig.quillmoor.messages.empty());

    // 640 x 480 on 16 x 12 gives cells of 40 x 40 = 1600 pixels; weight 7 needs more
    // than 24 %: 399 changed pixels give 24, nothing.
    whiten(picture, 5 * 40, 4 * 40, 40, 399);
    rig.blocks.write(picture);
    settle();
    EXPECT_TRUE(rig.quillmoor.messages.empty());

    // 400 changed pixels give 25 in that cell.
    whiten(picture, 9 * 40, 7 * 40, 40, 400);
    rig.blocks.write(picture);
    ASSERT_TRUE(waitUntil([&] { return !rig.quillmoor.messages.empty(); }, 5000));
    settle(); // the same picture again shows no change
    ASSERT_EQ(rig.quillmoor.messages.size(), 1u);
    EXPECT_EQ(rig.quillmoor.messages[0].msg, qm::WM_CAM_MOTION);
    EXPECT_EQ(rig.quillmoor.messages[0].wParam, 3 + 999);
    EXPECT_EQ(rig.quillmoor.messages[0].lParam, 25);

    // A second engine for the channel ends at once; the first goes on.
    QProcess second;
    startEngine(second, rig.dir, {"3"});
    ASSERT_TRUE(second.waitForFinished(5000));
    EXPECT_NE(second.exitCode(), 0);
    EXPECT_EQ(engine.state(), QProcess::Running);

    // Quillmoor's close request ends it.
    ASSERT_TRUE(platform::WindowIdentity::post(qm::engineWindowTitle("3"), platform::WM_SYSCOMMAND,
                                               platform::SC_CLOSE, 0));
    ASSERT_TRUE(engine.waitForFinished(5000));
    EXPECT_EQ(engine.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(engine.exitCode(), 0);
    EXPECT_FALSE(engineWindowExists("3"));
}

TEST(KinetraEngine, WatchdogEndsTheEngineWhenQuillmoorIsGone)
{
    testsupport::isolateNamespace("kinetra-watchdog");
    QTemporaryDir tmp;
    const QString dir = engineFolder(tmp);
    auto quillmoor = std::make_unique<FakeQuillmoor>();
    QProcess engine;
    startEngine(engine, dir, {"4"});
    ASSERT_TRUE(waitUntil([] { return engineWindowExists("4"); }));
    // The first check, 5 s after start, finds Quillmoor: the engine goes on.
    settle(5600);
    ASSERT_EQ(engine.state(), QProcess::Running);
    quillmoor.reset();
    // The next check, at most 5 s later, ends it.
    ASSERT_TRUE(engine.waitForFinished(7000));
    EXPECT_EQ(engine.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(engine.exitCode(), 0);
}

TEST(KinetraEngine, ArgumentRules)
{
    testsupport::isolateNamespace("kinetra-args");
    QTemporaryDir tmp;
    const QString dir = engineFolder(tmp);
    FakeQuillmoor quillmoor;

    // A missing or non-integer argument ends the engine at once, before it takes a window.
    const QStringList bad[] = {{}, {""}, {"x"}, {"3x"}, {"1.5"}, {"99999999999"}};
    for (const QStringList &args : bad) {
        QProcess p;
        startEngine(p, dir, args);
        ASSERT_TRUE(p.waitForFinished(5000)) << args.join(',').toStdString();
        EXPECT_EQ(p.exitCode(), 2) << args.join(',').toStdString();
    }

    // "05" keeps its text in every name and sends 5 + 999. Its profile cam05.prf sets
    // cell (4, 3) to the most sensitive weight and switches cell (2, 1) off.
    qm::ValueList profile;
    profile.setValue(qm::gridWeightKey(4, 3), "9");
    profile.setValue(qm::gridWeightKey(2, 1), "0");
    ASSERT_TRUE(qm::saveCameraProfile(dir + "/Profile/cam05.prf", profile));
    Blocks blocks("05");
    qm::BgrImage picture = noisyPicture(640, 480);
    blocks.write(picture);
    QProcess engine;
    startEngine(engine, dir, {"05"});
    ASSERT_TRUE(waitUntil([] { return engineWindowExists("05"); }));
    settle();
    whiten(picture, 2 * 40, 1 * 40, 40, 1600); // 100 % in a cell that is off
    whiten(picture, 4 * 40, 3 * 40, 40, 20);   // 1 % at weight 9
    blocks.write(picture);
    ASSERT_TRUE(waitUntil([&] { return !quillmoor.messages.empty(); }, 5000));
    settle();
    ASSERT_EQ(quillmoor.messages.size(), 1u);
    EXPECT_EQ(quillmoor.messages[0].wParam, 1004);
    EXPECT_EQ(quillmoor.messages[0].lParam, 1);

    ASSERT_TRUE(platform::WindowIdentity::post(qm::engineWindowTitle("05"), platform::WM_SYSCOMMAND,
                                               platform::SC_CLOSE, 0));
    ASSERT_TRUE(engine.waitForFinished(5000));
    EXPECT_EQ(engine.exitCode(), 0);
}

// Quillmoor's frame store writes at its 100 ms ticks, with no lock, and such ticks of
// every process fall on the same moments. Here the frames are written as it writes them:
// at a tick of that kind, the image (slowly, as when sixteen channels are stored) and
// then its size, never "0" between. Each change of the whole picture must give one
// motion message, not a second one for a picture read half old, half new.
TEST(KinetraEngine, ReadsBetweenTheFrameStoresWrites)
{
    Rig rig("kinetra-phase", "8");
    const qm::BgrImage a = noisyPicture(640, 480, 1);
    qm::BgrImage b = a;
    for (auto &v : b.pixels)
        v = uint8_t(255 - v);
    const QByteArray images[2] = {qm::writeBmp24(a), qm::writeBmp24(b)};
    int shown = 0;
    auto store = [&] {
        // In eight pieces over some 12 ms, then the size.
        const QByteArray &img = images[shown];
        const qsizetype piece = (img.size() + 7) / 8;
        for (qsizetype at = 0; at < img.size(); at += piece) {
            std::memcpy(static_cast<char *>(rig.blocks.frame) + at, img.constData() + at,
                        std::size_t(std::min(piece, img.size() - at)));
            QThread::usleep(1500);
        }
        rig.blocks.setSizeText(QByteArray::number(img.size()));
    };
    store();
    QTimer frameStore; // a coarse timer, as Quillmoor's
    frameStore.setInterval(100);
    QObject::connect(&frameStore, &QTimer::timeout, store);
    frameStore.start();

    QProcess engine;
    startEngine(engine, rig.dir, {"8"});
    ASSERT_TRUE(waitUntil([] { return engineWindowExists("8"); }));
    settle(2500); // the ticks of both settle on their moments; the engine primes
    EXPECT_TRUE(rig.quillmoor.messages.empty());

    constexpr int Changes = 12;
    for (int k = 0; k < Changes; ++k) {
        shown ^= 1;
        settle(600);
    }
    // A read while the image is rewritten may still happen once in a while (a tick
    // held up on a busy machine), never as a rule.
    EXPECT_GE(int(rig.quillmoor.messages.size()), Changes);
    EXPECT_LE(int(rig.quillmoor.messages.size()), Changes + 2);
    engine.kill();
    engine.waitForFinished(5000);
}

TEST(KinetraEngine, TornAndGarbageFramesArePassedOver)
{
    Rig rig("kinetra-garbage", "6");
    // 800 x 600 at 24 bits is 1,440,054 bytes: a size text of all 7 characters, no NUL.
    qm::BgrImage picture = noisyPicture(800, 600);
    const QByteArray good = qm::writeBmp24(picture);
    ASSERT_EQ(good.size(), 1440054);
    rig.blocks.write(picture);
    ASSERT_EQ(QByteArray(static_cast<const char *>(rig.blocks.size), 7), "1440054");

    QProcess engine;
    startEngine(engine, rig.dir, {"6"});
    ASSERT_TRUE(waitUntil([] { return engineWindowExists("6"); }));
    settle();

    std::mt19937 rng(3);
    QByteArray garbage(4000, '\0');
    for (char &c : garbage)
        c = char(rng());
    garbage[0] = 'B';
    garbage[1] = 'M';
    const struct {
        QByteArray bytes;
        QByteArray size;
    } bad[] = {
        {good, "9999999"},                  // more than the block holds
        {good, "abc"},                      // not a number
        {good, "1000"},                     // torn: the header claims far more
        {good.left(200000), "-200000"},     // not a decimal number
        {garbage, QByteArray::number(4000)}, // garbage behind "BM"
    };
    for (const auto &b : bad) {
        rig.blocks.writeRaw(b.bytes, b.size);
        settle(450);
    }
    EXPECT_TRUE(rig.quillmoor.messages.empty());
    ASSERT_EQ(engine.state(), QProcess::Running);

    // The next good frame is compared with the last good one. Cells are 50 x 50 = 2500
    // pixels: 700 changed pixels give 28.
    whiten(picture, 3 * 50, 2 * 50, 50, 700);
    rig.blocks.write(picture);
    ASSERT_TRUE(waitUntil([&] { return !rig.quillmoor.messages.empty(); }, 5000));
    settle();
    ASSERT_EQ(rig.quillmoor.messages.size(), 1u);
    EXPECT_EQ(rig.quillmoor.messages[0].wParam, 6 + 999);
    EXPECT_EQ(rig.quillmoor.messages[0].lParam, 28);

    engine.kill();
    engine.waitForFinished(5000);
}

} // namespace
