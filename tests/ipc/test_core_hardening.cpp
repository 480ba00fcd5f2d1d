// Quillmoor's main form under faults, in this process with Quillmoor's own application
// object: a handler that throws, window messages while the GUI thread is blocked, frame
// blocks left by an earlier run, and the termination signals.
#include <QTemporaryDir>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <cpuid.h>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "core/Application.h"
#include "core/FormMain.h"
#include "platform/Prompt.h"
#include "platform/BlockNames.h"
#include "platform/SharedMemory.h"
#include "platform/WindowIdentity.h"
#include "support/EngineTestSupport.h"
#include "support/TestSupport.h"

namespace {

TApplication *theApp() { return static_cast<TApplication *>(QCoreApplication::instance()); }

QString freshAppDir(QTemporaryDir &tmp)
{
    const QString dir = tmp.path() + "/app";
    EXPECT_TRUE(testsupport::copyTree(QStringLiteral(QM_TEST_APPDIR), dir));
    return dir;
}

class CoreHardening : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::isolateNamespace(QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    }
    void TearDown() override
    {
        theApp()->setErrorSink(nullptr);
        platform::Prompt::setObserver(nullptr);
    }
};

TEST_F(CoreHardening, AThrowingTimerSlotIsLoggedAndTheProgramGoesOn)
{
    QTemporaryDir tmp;
    TFormMain form(freshAppDir(tmp));
    theApp()->setErrorSink([&form](const QString &m) { form.Log(form.LangText("log_handler_error") + m, 5); });
    QStringList boxes;
    platform::Prompt::setObserver([&](const QString &text, QMessageBox::StandardButton) { boxes << text; });

    // A timer whose slot throws on every tick (a clip that is missing), and an event
    // handler that throws something that is no standard exception.
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&ticks] {
        ++ticks;
        throw std::runtime_error("the clip V3_261213_101500.avi is missing");
    });
    timer.start(30);
    QMetaObject::invokeMethod(&form, [] { throw 42; }, Qt::QueuedConnection);
    const int before = theApp()->caughtErrors();
    ASSERT_TRUE(testsupport::waitFor([&] { return ticks >= 3 && theApp()->caughtErrors() >= before + 4; }));
    timer.stop();

    // The loop ran on, the timer kept firing, and each error was shown and logged.
    EXPECT_TRUE(boxes.contains("the clip V3_261213_101500.avi is missing"));
    EXPECT_TRUE(boxes.contains("an unknown error"));
    const auto rows = form.database().query(
        "SELECT Grade, Msg FROM System WHERE Msg LIKE '%V3_261213_101500.avi is missing%'");
    ASSERT_GE(rows.size(), 3);
    EXPECT_EQ(rows[0][0].toInt(), 5);
    // (stored with the grade's prefix of stars)
    EXPECT_TRUE(rows[0][1].toString().endsWith(form.LangText("log_handler_error") + "the clip V3_261213_101500.avi is missing"))
        << rows[0][1].toString().toStdString();
    EXPECT_FALSE(form.LangText("log_handler_error").isEmpty());
    EXPECT_TRUE(form.logView()->toPlainText().contains("an unknown error"));
}

TEST_F(CoreHardening, ThirtyMessagesWhileTheGuiThreadIsBlockedArriveInOrder)
{
    QTemporaryDir tmp;
    TFormMain form(freshAppDir(tmp));
    std::vector<int> levels;
    QObject::connect(form.windowIdentity(), &platform::WindowIdentity::messageReceived,
                     [&](int m, int w, int l) {
                         if (m == qm::WM_CAM_MOTION && w == 1001)
                             levels.push_back(l);
                     });
    std::atomic<bool> blocked{false};
    std::atomic<int> failed{0};
    std::thread engine([&] {
        while (!blocked)
            std::this_thread::yield();
        for (int i = 1; i <= 30; ++i) {
            if (!platform::WindowIdentity::post(qm::MAIN_WINDOW_TITLE, qm::WM_CAM_MOTION, 1001, i))
                ++failed;
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    });
    blocked = true;
    QThread::msleep(1000); // a handler that keeps the GUI thread for a second
    engine.join();
    EXPECT_EQ(failed, 0);
    ASSERT_TRUE(testsupport::waitFor([&] { return levels.size() >= 30; }));
    std::vector<int> expected(30);
    for (int i = 0; i < 30; ++i)
        expected[std::size_t(i)] = i + 1;
    EXPECT_EQ(levels, expected);
}

TEST_F(CoreHardening, EachRunMakesNewFrameBlocksAndRemovesThemAtTheEnd)
{
    QTemporaryDir tmp;
    const QString app = freshAppDir(tmp);
    const auto path = [](const QString &name) {
        return "/dev/shm" + QString::fromLocal8Bit(platform::sharedMemoryName(name));
    };
    // An earlier run that crashed left its blocks (under its names, and under the fixed
    // names of older versions) with its last picture in them; nobody maps them any more.
    QString oldFrame, oldFixed;
    {
        testsupport::FrameBlocks old("4");
        ASSERT_TRUE(old.mapped());
        std::memcpy(old.frame, "BM", 2);
        std::memcpy(old.size, "921654", 7);
        oldFrame = old.frameName;
        void *fixed = nullptr;
        auto h = platform::MapSharedMemory(qm::frameSizeBlockName(4), qm::FRAME_SIZE_BLOCK_SIZE, &fixed);
        ASSERT_NE(h, 0);
        platform::releaseSharedMemory(qm::frameSizeBlockName(4), h, fixed, qm::FRAME_SIZE_BLOCK_SIZE,
                                      platform::ReleaseMode::KeepName);
        oldFixed = qm::frameSizeBlockName(4);
    }
    // A block that some process still maps is in use: left alone.
    void *other = nullptr;
    auto hOther = platform::MapSharedMemory(QStringLiteral("CamFrame9.0123456789abcdef"), 16, &other);
    ASSERT_NE(hOther, 0);
    ASSERT_TRUE(QFile::exists(path(oldFrame)));
    QStringList made;
    {
        TFormMain form(app);
        EXPECT_FALSE(QFile::exists(path(oldFrame)));
        EXPECT_FALSE(QFile::exists(path(oldFixed)));
        EXPECT_TRUE(QFile::exists(path(QStringLiteral("CamFrame9.0123456789abcdef"))));
        // New blocks under names of their own, listed for the engines, empty: no picture.
        const QMap<QString, QString> listed = platform::publishedBlockNames();
        for (int n = 0; n < qm::CHANNEL_COUNT; ++n) {
            SCOPED_TRACE(n);
            ASSERT_TRUE(form.hasFrameBlocks(n));
            EXPECT_EQ(listed.value(qm::frameBlockName(n)), form.FrameMapName[std::size_t(n)]);
            EXPECT_EQ(listed.value(qm::frameSizeBlockName(n)), form.FrameSizeMapName[std::size_t(n)]);
            EXPECT_EQ(listed.value(qm::frameTakenBlockName(n)), form.FrameTakenMapName[std::size_t(n)]);
            EXPECT_TRUE(form.FrameMapName[std::size_t(n)].startsWith(qm::frameBlockName(n) + "."));
            made << form.FrameMapName[std::size_t(n)] << form.FrameSizeMapName[std::size_t(n)]
                 << form.FrameTakenMapName[std::size_t(n)];
        }
        EXPECT_NE(form.FrameMapName[4], oldFrame);
        const auto *s = static_cast<const unsigned char *>(form.FrameSizeView[4]);
        EXPECT_EQ(std::count(s, s + qm::FRAME_SIZE_BLOCK_SIZE, 0), 7);
        for (const QString &name : made)
            EXPECT_TRUE(QFile::exists(path(name))) << name.toStdString();
    }
    // Quillmoor ended: its names and its list are gone.
    for (const QString &name : made)
        EXPECT_FALSE(QFile::exists(path(name))) << name.toStdString();
    EXPECT_TRUE(platform::publishedBlockNames().isEmpty());
    platform::releaseSharedMemory(QStringLiteral("CamFrame9.0123456789abcdef"), hOther, other, 16, platform::ReleaseMode::UnlinkAlways);
}

TEST_F(CoreHardening, TerminationSignalsCloseTheMainWindow)
{
    QTemporaryDir tmp;
    TFormMain form(freshAppDir(tmp));
    theApp()->closeOnTermination(&form);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) {
        form.show();
        ASSERT_TRUE(form.isVisible());
        ::raise(s);
        EXPECT_TRUE(testsupport::waitFor([&] { return !form.isVisible(); })) << s;
    }
}

#if defined(__x86_64__)
// Whether the upper halves of the 256-bit registers are in use, as the processor tracks it
// (XGETBV with ECX = 1); nullopt where the processor cannot tell.
std::optional<bool> upperHalvesInUse()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(0xD, 1, &a, &b, &c, &d) || !(a & (1u << 2)) || !__builtin_cpu_supports("avx"))
        return std::nullopt;
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(1));
    return (lo >> 2) & 1u;
}

// A 256-bit load, left in use: no compiler-made clearing follows it, as none follows the
// library code that does this.
inline void useUpperHalves()
{
    static const float ones[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    __asm__ volatile("vmovups %0, %%ymm1" : : "m"(ones) : "xmm1");
}

class StateProbe : public QObject {
public:
    std::optional<bool> seen;
    bool event(QEvent *e) override
    {
        if (e->type() != QEvent::User)
            return QObject::event(e);
        seen = upperHalvesInUse();
        return true;
    }
};

TEST_F(CoreHardening, EveryHandlerStartsWithTheUpperVectorHalvesUnused)
{
    // Left in use by what ran before, they slow every SSE instruction of the handler (the
    // drawing, the frame block's conversion) on many processors.
    if (!upperHalvesInUse())
        GTEST_SKIP() << "this processor does not report the vector registers' use";
    StateProbe probe;
    QEvent ev(QEvent::User);
    useUpperHalves();
    ASSERT_EQ(upperHalvesInUse(), std::optional<bool>(true));
    theApp()->notify(&probe, &ev);
    EXPECT_EQ(probe.seen, std::optional<bool>(false));
}
#endif

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    qputenv("QUILLMOOR_UNATTENDED", "1");
    TApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
