// The capture control's player on recordings the control made from a test device (Xvid
// with GSM sound, Motion JPEG with PCM), checked against ffprobe and ffmpeg.
#include "PlayerTestSupport.h"

#include "platform/Prompt.h"
#include "capture/TickPattern.h"
#include "platform/capture/ClipPlayer.h"
#include "platform/sound/SoundPlayer.h"

#include <atomic>

using platform::TVideoCapX;
using platform::capture::ClipPlayer;
using namespace playertest;

namespace {

constexpr double FRAME_MS = 1000.0 / 15;

class PlayerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new QTemporaryDir;
        useTestDevices(dir->path());
        // Both recordings at once: 7 s of Xvid with GSM (key frames at 0 and 5 s) and 3 s
        // of Motion JPEG with PCM.
        auto xvid = startRecording(path("V0_080622_134501.avi"), "Xvid MPEG-4 Codec", "GSM 6.10");
        auto mjpeg = startRecording(path("V1_080622_134501.avi"), "Motion JPEG", "PCM");
        QTest::qWait(3300);
        mjpeg->StopCapture();
        QTest::qWait(4000);
        xvid->StopCapture();
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    static QString path(const QString &name) { return dir->path() + "/" + name; }
    static QString xvidFile() { return path("V0_080622_134501.avi"); }
    static QString mjpegFile() { return path("V1_080622_134501.avi"); }

    // A control whose player runs on `clock` and has no sound device.
    std::unique_ptr<TVideoCapX> control(ClipPlayer::Clock clock = {})
    {
        auto cap = std::make_unique<TVideoCapX>();
        cap->resize(320, 240);
        cap->setPlayerOptions([clock](ClipPlayer::FrameSink sink) {
            ClipPlayer::Options o;
            o.clock = clock;
            o.sound = [] { return std::unique_ptr<platform::SoundOutput>(); };
            return std::make_unique<ClipPlayer>(std::move(sink), o);
        });
        return cap;
    }

    // The picture on screen after the player settled.
    QImage shown(TVideoCapX &cap)
    {
        EXPECT_TRUE(cap.player()->waitSettled(20000));
        const QString out = path(QStringLiteral("shown_%1.jpg").arg(++saved_));
        EXPECT_NE(cap.SaveFrameJPG(out, 100), 0);
        return QImage(out);
    }

    static QTemporaryDir *dir;
    int saved_ = 0;
};

QTemporaryDir *PlayerTest::dir = nullptr;

TEST_F(PlayerTest, LengthIsWithinOneFrameOfFfprobes)
{
    for (const QString &file : {xvidFile(), mjpegFile()}) {
        SCOPED_TRACE(file.toStdString());
        auto cap = control();
        cap->PlayerOpen(file);
        const double probed = probedVideoMs(file);
        EXPECT_GT(probed, 2000);
        EXPECT_NEAR(double(cap->PlayerGetLenMS()), probed, FRAME_MS);
        int w = 0, h = 0;
        cap->PlayerGetVideoSize(w, h);
        EXPECT_EQ(QSize(w, h), QSize(320, 240));
        // The first picture is on screen at once, at the video's own size.
        EXPECT_EQ(shown(*cap).size(), QSize(320, 240));
        EXPECT_EQ(cap->PlayerGetPos(), 0.0);
    }
}

TEST_F(PlayerTest, SeeksLandOnFfmpegsFrameNotOnTheKeyFrameBefore)
{
    auto cap = control();
    cap->PlayerOpen(xvidFile());
    const double length = double(cap->PlayerGetLenMS());
    const double last = std::floor(length / FRAME_MS - 0.5) * FRAME_MS;
    struct Case {
        const char *what;
        double target, expectPos, frameAt, keyBefore;
    } cases[] = {
        {"start", 0, 0, 0, -1},
        {"just before the key frame at 5 s", 74 * FRAME_MS, 74 * FRAME_MS, 74 * FRAME_MS, 0},
        {"just after it", 77 * FRAME_MS, 77 * FRAME_MS, 77 * FRAME_MS, 5000},
        {"between two frames", 2010, 2010, 31 * FRAME_MS, 0},
        {"the last frame", last, last, last, 5000},
        {"beyond the end", length + 5000, length + 0.5, last, 5000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(cap->PlayerSetPos(c.target), 0);
        const QImage ours = shown(*cap);
        EXPECT_NEAR(cap->PlayerGetPos(), c.expectPos, 1.0);
        const QImage theirs = ffmpegFrameAt(xvidFile(), c.frameAt, dir->path());
        const double near = difference(ours, theirs);
        EXPECT_LT(near, 6.0);
        if (c.keyBefore >= 0) {
            EXPECT_LT(near * 2, difference(ours, ffmpegFrameAt(xvidFile(), c.keyBefore, dir->path())));
        }
    }
}

TEST_F(PlayerTest, StepFromHaltShowsTheNextFrame)
{
    for (const QString &file : {xvidFile(), mjpegFile()}) {
        SCOPED_TRACE(file.toStdString());
        auto cap = control();
        cap->PlayerOpen(file);
        ASSERT_EQ(cap->PlayerSetPos(20 * FRAME_MS), 0);
        shown(*cap);
        ASSERT_EQ(cap->PlayerStepOneFrame(), 0);
        const QImage ours = shown(*cap);
        EXPECT_NEAR(cap->PlayerGetPos(), 21 * FRAME_MS, 0.5);
        const double next = difference(ours, ffmpegFrameAt(file, 21 * FRAME_MS, dir->path()));
        EXPECT_LT(next, 6.0);
        EXPECT_LT(next * 2, difference(ours, ffmpegFrameAt(file, 20 * FRAME_MS, dir->path())));
    }
}

TEST_F(PlayerTest, PlaysOnTheInjectedClockSilentlyAndHaltsOnTheLastFrame)
{
    std::atomic<qint64> now{1000000};
    int prompts = 0;
    platform::Prompt::setObserver([&](const QString &, QMessageBox::StandardButton) { ++prompts; });
    // The real sound output, as the installed program uses it: with no device (CI) the
    // clip plays silently.
    auto cap = std::make_unique<TVideoCapX>();
    cap->setPlayerOptions([&now](ClipPlayer::FrameSink sink) {
        ClipPlayer::Options o;
        o.clock = [&now] { return now.load(); };
        return std::make_unique<ClipPlayer>(std::move(sink), o);
    });
    cap->PlayerOpen(mjpegFile());
    const double length = double(cap->PlayerGetLenMS());
    cap->PlayerStart();
    EXPECT_EQ(cap->PlayerGetPos(), 0.0);
    now += 1500;
    const bool silent = !cap->player()->soundAudible();
    if (silent) {
        // On the injected clock alone: the picture of 1.5 s is shown.
        EXPECT_EQ(cap->PlayerGetPos(), 1500.0);
        QImage ours;
        ASSERT_TRUE(testsupport::waitFor(
            [&] {
                cap->SaveFrameJPG(path("playing.jpg"), 100);
                ours = QImage(path("playing.jpg"));
                return difference(ours, ffmpegFrameAt(mjpegFile(), 1500, dir->path())) < 6.0;
            },
            20000));
    }
    // Halted at once after a jump of the clock: the frame at the position is shown, even
    // though the pictures had not caught up yet.
    now += 1234;
    cap->PlayerStop();
    const double halted = cap->PlayerGetPos();
    EXPECT_EQ(halted, silent ? 2734.0 : halted);
    now += 1000;
    EXPECT_EQ(cap->PlayerGetPos(), halted);
    EXPECT_LT(difference(shown(*cap), ffmpegFrameAt(mjpegFile(), std::floor(halted / FRAME_MS) * FRAME_MS, dir->path())), 6.0);
    cap->PlayerStart();
    now += 100000;
    ASSERT_TRUE(testsupport::waitFor([&] { return !cap->player()->isPlaying(); }, 20000));
    EXPECT_NEAR(cap->PlayerGetPos(), length, 0.5);
    EXPECT_LT(difference(shown(*cap), ffmpegFrameAt(mjpegFile(), length - FRAME_MS, dir->path())), 6.0);
    EXPECT_EQ(prompts, 0);
    platform::Prompt::setObserver({});
}

// A sound device that plays at half the speed of the injected clock: the player's position
// must follow what the device has played, not the clock.
struct SlowDevice : platform::SoundOutput {
    struct Seen {
        std::atomic<int> rate{0}, opened{0}, cut{0};
        std::atomic<qint64> frames{0};
    };
    SlowDevice(std::atomic<qint64> *clock, std::shared_ptr<Seen> seen) : clock_(clock), seen_(std::move(seen)) {}
    bool open(int rate, int, QString *) override
    {
        rate_ = rate;
        seen_->rate = rate;
        ++seen_->opened;
        return true;
    }
    bool write(const int16_t *, int frames) override
    {
        if (startAt_ < 0)
            startAt_ = clock_->load();
        written_ += frames;
        seen_->frames += frames;
        return true;
    }
    int pendingFrames() override
    {
        const qint64 played = (clock_->load() - startAt_) * rate_ / 2000;
        return int(std::max<qint64>(0, written_ - played));
    }
    void close(bool cut) override { seen_->cut += cut ? 1 : 0; }

    std::atomic<qint64> *clock_;
    std::shared_ptr<Seen> seen_;
    int rate_ = 0;
    qint64 startAt_ = -1, written_ = 0;
};

TEST_F(PlayerTest, SoundPlaysAndItsPlayedPositionIsTheClock)
{
    std::atomic<qint64> now{1000000};
    auto seen = std::make_shared<SlowDevice::Seen>();
    ClipPlayer::Options o;
    o.clock = [&now] { return now.load(); };
    o.sound = [&now, seen] { return std::make_unique<SlowDevice>(&now, seen); };
    ClipPlayer player([](platform::capture::FramePtr) {}, o);
    QString error;
    ASSERT_TRUE(player.open(xvidFile(), &error)) << error.toStdString();
    ASSERT_TRUE(player.waitSettled(10000));
    player.start();
    ASSERT_TRUE(testsupport::waitFor([&] { return seen->frames > 0; }, 10000));
    EXPECT_TRUE(player.soundAudible());
    EXPECT_EQ(seen->rate, 8000); // GSM 6.10 as recorded
    for (int i = 0; i < 20; ++i) {
        now += 100;
        QTest::qWait(20);
    }
    // 2 s of the clock, 1 s of sound played: the picture follows the sound.
    ASSERT_TRUE(testsupport::waitFor([&] { return player.pos() < 1500 && player.pos() > 800; }, 10000)) << player.pos();
    // Stopping drops the sound the device still holds.
    player.stop();
    ASSERT_TRUE(testsupport::waitFor([&] { return seen->cut > 0; }, 10000));
    EXPECT_FALSE(player.soundAudible());
}

TEST_F(PlayerTest, FileStillBeingRecordedGrowsAndSeeksNearItsEnd)
{
    auto rec = startRecording(path("V2_growing.avi"), "Xvid MPEG-4 Codec", "GSM 6.10");
    QTest::qWait(2500);
    auto cap = control();
    cap->PlayerOpen(path("V2_growing.avi"));
    const qint64 first = cap->PlayerGetLenMS();
    EXPECT_GT(first, 1000);
    QTest::qWait(6000);
    const qint64 second = cap->PlayerGetLenMS();
    EXPECT_GT(second, first + 3000);
    const double target = double(second) - 300;
    ASSERT_EQ(cap->PlayerSetPos(target), 0);
    const QImage ours = shown(*cap);
    EXPECT_NEAR(cap->PlayerGetPos(), target, 0.5);
    rec->StopCapture();
    cap->PlayerClose();
    const double frameAt = std::ceil(target / FRAME_MS - 0.01) * FRAME_MS;
    EXPECT_LT(difference(ours, ffmpegFrameAt(path("V2_growing.avi"), frameAt, dir->path())), 6.0);
}

TEST_F(PlayerTest, HeaderOnlyOpensEmptyAndACutHeaderIsAnError)
{
    // The header as a recording that has just started has it (no frame counts yet).
    QByteArray data;
    {
        auto rec = startRecording(path("V3_start.avi"), "Motion JPEG", "PCM");
        QFile started(path("V3_start.avi"));
        ASSERT_TRUE(testsupport::waitFor([&] { return started.size() > 16384; }, 10000));
        ASSERT_TRUE(started.open(QIODevice::ReadOnly));
        data = started.readAll();
        rec->StopCapture();
    }
    const qsizetype movi = data.indexOf("movi");
    ASSERT_GT(movi, 0);
    struct Case {
        const char *name;
        qsizetype bytes;
        bool opens;
    } cases[] = {{"header_only.avi", movi + 4, true}, {"cut_header.avi", movi / 2, false}, {"empty.avi", 0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile out(path(c.name));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(data.left(c.bytes));
        out.close();
        auto cap = control();
        if (!c.opens) {
            EXPECT_THROW(cap->PlayerOpen(path(c.name)), platform::CaptureError);
            EXPECT_FALSE(cap->playerOpen());
            continue;
        }
        cap->PlayerOpen(path(c.name));
        EXPECT_EQ(cap->PlayerGetLenMS(), 0);
        EXPECT_EQ(cap->PlayerSetPos(0), -1);
        EXPECT_EQ(cap->PlayerStepOneFrame(), -1);
        ASSERT_TRUE(cap->player()->waitSettled(10000));
        EXPECT_TRUE(cap->GetFrameAsHBITMAP().isNull());
        EXPECT_EQ(cap->SaveFrameJPG(path("nothing.jpg"), 100), 0);
    }
}

TEST(PlayerRepeats, EmptyChunksShowThePictureBeforeAndCountAsFrames)
{
    QTemporaryDir dir;
    const QString file = dir.path() + "/V4_repeats.avi";
    // Pictures 0 to 3, with repeats between them and after the last.
    ASSERT_NO_FATAL_FAILURE(capturetest::writeTickPattern(file, "01..2.3.."));
    std::atomic<int> grey{-1};
    std::atomic<qint64> now{1000000};
    ClipPlayer::Options o;
    o.clock = [&now] { return now.load(); };
    o.withSound = false;
    ClipPlayer player([&grey](platform::capture::FramePtr f) { grey = f->data[0][60 * f->linesize[0] + 80]; }, o);
    QString error;
    ASSERT_TRUE(player.open(file, &error)) << error.toStdString();
    EXPECT_EQ(player.lengthMs(), qint64(9 * FRAME_MS));
    // The digit of the picture on screen.
    auto shownDigit = [&] {
        EXPECT_TRUE(player.waitSettled(20000));
        return int(std::lround((grey - capturetest::patternGrey(0)) / 20.0));
    };
    EXPECT_EQ(shownDigit(), 0);

    struct Seek {
        double target;
        int digit;
    } seeks[] = {
        {2 * FRAME_MS, 1},      // a repeat
        {3 * FRAME_MS + 10, 2}, // between two ticks: the one after has its own picture
        {5 * FRAME_MS - 20, 2}, // between two ticks, the one after a repeat
        {7.5 * FRAME_MS, 3},    // the final tick, coded again
        {FRAME_MS, 1},
        {0, 0},
    };
    for (const Seek &c : seeks) {
        SCOPED_TRACE(c.target);
        ASSERT_EQ(player.setPos(c.target), 0);
        EXPECT_EQ(shownDigit(), c.digit);
        EXPECT_NEAR(player.pos(), c.target, 0.5);
    }

    // Each step is one tick, repeats included; at the end the player stays.
    const int steps[] = {1, 1, 1, 2, 2, 3, 3, 3, 3};
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(player.stepOneFrame(), 0);
        EXPECT_EQ(shownDigit(), steps[i]);
        EXPECT_NEAR(player.pos(), std::min(i + 1, 8) * FRAME_MS, 0.5);
    }

    // Halted inside a run of repeats, a step goes on from the tick at the position.
    ASSERT_EQ(player.setPos(0), 0);
    shownDigit();
    player.start();
    now += qint64(2.5 * FRAME_MS);
    player.stop();
    EXPECT_EQ(shownDigit(), 1);
    ASSERT_EQ(player.stepOneFrame(), 0);
    EXPECT_EQ(shownDigit(), 1);
    EXPECT_NEAR(player.pos(), 3 * FRAME_MS, 0.5);

    // Played to the end: it halts at the whole length on the last picture.
    player.start();
    now += 10000;
    ASSERT_TRUE(testsupport::waitFor([&] { return !player.isPlaying(); }, 20000));
    EXPECT_NEAR(player.pos(), 9 * FRAME_MS, 0.5);
    EXPECT_EQ(shownDigit(), 3);
}

TEST_F(PlayerTest, OpenPlayCloseInALoopLeavesNoThread)
{
    auto cap = std::make_unique<TVideoCapX>();
    cap->show();
    cap->PlayerOpen(xvidFile()); // the decoder's own threads, made once, are not counted
    cap->PlayerClose();
    const int before = threadCount();
    for (int i = 0; i < 15; ++i) {
        cap->PlayerOpen(i % 2 ? mjpegFile() : xvidFile());
        cap->PlayerStart();
        QTest::qWait(40);
        if (i % 3 == 0)
            cap->PlayerSetPos(3000);
        cap->PlayerClose();
    }
    cap->PlayerOpen(xvidFile());
    cap->PlayerStart();
    cap.reset(); // the window goes while it plays
    EXPECT_TRUE(testsupport::waitFor([&] { return threadCount() <= before; }, 10000))
        << threadCount() << " threads, " << before << " before";
}

} // namespace
