// Alarm sounds: which file PlayAlarm plays, the test buttons' messages, a new sound
// cutting the one that plays, and a missing sound device.
#include <QElapsedTimer>
#include <QProcess>
#include <QtEndian>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "RecordingTestSupport.h"
#include "platform/Prompt.h"
#include "platform/sound/SoundPlayer.h"

using rectest::Station;

namespace {

// A PCM WAV file of `ms` milliseconds of a tone.
void writeWav(const QString &file, int rate, int ms)
{
    // The frame count is rate times milliseconds over 1000. For example, 12000 Hz for 100 ms gives
    // 1200 frames, and at two bytes per mono 16-bit sample that is 2400 bytes.
    const int frames = rate * ms / 1000;
    QByteArray data(frames * 2, '\0');
    for (int i = 0; i < frames; ++i)
        qToLittleEndian<qint16>(qint16((i % 40 < 20) ? 8000 : -8000), data.data() + 2 * i);
    QByteArray h;
    auto u32 = [&h](quint32 v) { char b[4]; qToLittleEndian(v, b); h.append(b, 4); };
    auto u16 = [&h](quint16 v) { char b[2]; qToLittleEndian(v, b); h.append(b, 2); };
    h += "RIFF";
    // The RIFF size counts everything after its own eight bytes: 36 header bytes plus the data.
    u32(36 + quint32(data.size()));
    h += "WAVEfmt ";
    // The fmt chunk holds 16 bytes: format 1 (PCM), one channel, the rate, the byte rate (rate
    // times 2), a block align of 2 and 16 bits per sample.
    u32(16);
    u16(1);
    u16(1);
    u32(quint32(rate));
    u32(quint32(rate * 2));
    u16(2);
    u16(16);
    h += "data";
    u32(quint32(data.size()));
    QFile f(file);
    // ASSERT_TRUE inside a void helper returns only from writeWav, so the calling test goes on
    // with the file unwritten.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(h + data);
}

// An output that keeps what it is given, at the pace of a real device.
struct Played {
    int rate = 0;
    int frames = 0;
    bool cut = false;
};
// The player's thread fills the entries while the test thread reads them. list() copies them under
// the mutex, so each check sees a consistent snapshot.
struct Recorder {
    std::mutex mutex;
    std::vector<Played> sounds;
    std::vector<Played> list()
    {
        std::lock_guard lock(mutex);
        return sounds;
    }
};

class RecordingOutput : public platform::SoundOutput {
public:
    explicit RecordingOutput(Recorder *r) : r_(r) {}
    // open() always succeeds and appends a new entry. write() and close() then update back(), so
    // they rely on open() having come first.
    bool open(int rate, int, QString *) override
    {
        std::lock_guard lock(r_->mutex);
        r_->sounds.push_back({rate, 0, false});
        rate_ = rate;
        return true;
    }
    bool write(const int16_t *, int frames) override
    {
        // Sleeping frames/rate seconds (1200 frames at 12000 Hz is 100 ms) makes a 3-second sound
        // really last 3 seconds, so a later play can interrupt it.
        std::this_thread::sleep_for(std::chrono::microseconds(qint64(frames) * 1000000 / rate_));
        std::lock_guard lock(r_->mutex);
        r_->sounds.back().frames += frames;
        return true;
    }
    int pendingFrames() override { return 0; }
    void close(bool cut) override
    {
        std::lock_guard lock(r_->mutex);
        r_->sounds.back().cut = cut;
    }

private:
    Recorder *r_;
    int rate_ = 1;
};

// Each output keeps the raw Recorder pointer, so the Recorder must outlive every output the player
// makes.
platform::SoundPlayer::OutputFactory recordInto(Recorder *r)
{
    return [r] { return std::make_unique<RecordingOutput>(r); };
}

} // namespace

TEST(Sounds, WhichFilePlays)
{
    Station s("sounds");
    TFormMain &f = s.f();
    Recorder played;
    f.soundPlayer().setOutputFactory(recordInto(&played));
    const QString profile = f.ProfilePath;
    writeWav(profile + "SND_Cam12.wav", 12000, 100);
    writeWav(profile + "SND_Cam1.wav", 11000, 100);
    writeWav(profile + "snd_sen3.WAV", 13000, 100); // names match without regard to case
    writeWav(profile + "SND_MasterArm.wav", 14000, 100);
    QFile::remove(profile + "SND_Sen4.wav");

    const struct {
        int index;
        const char *kind;
        int result;
        // Files at different rates show which one was opened; index 1 must give 11000, not the
        // 12000 of SND_Cam12.
        int rate; // of the file played; 0 none
    } cases[] = {{12, "CAMERA", 0, 12000}, {1, "CAMERA", 0, 11000}, {0, "camera", -1, 0}, {3, "SENSOR", 0, 13000},
                 {4, "SENSOR", -1, 0},     {0, "MASTER_ARM", 0, 14000}, {0, "MASTER_DISARM", -1, 0}, {3, "OTHER", -1, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        // Counting the entries first makes each case check only what its own call opened.
        const size_t before = played.list().size();
        EXPECT_EQ(f.PlayAlarm(c.index, c.kind), c.result);
        // Waiting for idle lets the sound end, so cut being false shows it played to its end.
        ASSERT_TRUE(f.soundPlayer().waitIdle(10000));
        const auto list = played.list();
        ASSERT_EQ(list.size(), before + (c.rate ? 1 : 0));
        if (c.rate) {
            EXPECT_EQ(list.back().rate, c.rate);
            EXPECT_FALSE(list.back().cut);
        }
    }
}

TEST(Sounds, TestButtons)
{
    Station s("soundbuttons");
    TFormMain &f = s.f();
    Recorder played;
    f.soundPlayer().setOutputFactory(recordInto(&played));
    QStringList prompts;
    platform::Prompt::setObserver([&prompts](const QString &text, QMessageBox::StandardButton) { prompts << text; });
    writeWav(f.ProfilePath + "SND_Cam5.wav", 8000, 50);
    QFile::remove(f.ProfilePath + "SND_Sen3.wav");
    QFile::remove(f.ProfilePath + "SND_Cam15.wav");

    for (int n = 0; n < CHANNEL_COUNT; ++n) {
        auto *b = f.Find<platform::TSpeedButton>("B" + QString::number(n));
        ASSERT_TRUE(b);
        EXPECT_EQ(b->tag(), n);
        EXPECT_EQ(b->text(), QString::number(n));
    }
    for (int d = 0; d < SENSOR_COUNT; ++d)
        ASSERT_TRUE(f.Find<platform::TSpeedButton>("S" + QString::number(d)));
    EXPECT_FALSE(f.Find<QWidget>("S8"));

    f.Find<platform::TSpeedButton>("B5")->click();
    ASSERT_TRUE(f.soundPlayer().waitIdle(10000));
    EXPECT_EQ(played.list().size(), 1u);
    EXPECT_TRUE(prompts.isEmpty());

    // The two missing files each give one prompt, built from a leading text, the number with
    // ".wav", and a trailing text. Sensors and cameras use different text keys.
    f.Find<platform::TSpeedButton>("S3")->click();
    f.Find<platform::TSpeedButton>("B15")->click();
    ASSERT_EQ(prompts.size(), 2);
    EXPECT_EQ(prompts[0], f.LangText("msg_sensor_snd_err1") + "3.wav" + f.LangText("msg_sensor_snd_err2"));
    EXPECT_EQ(prompts[1], f.LangText("msg_snd_err1") + "15.wav" + f.LangText("msg_snd_err2"));
    platform::Prompt::setObserver({});
}

TEST(Sounds, NewSoundCutsTheOneThatPlays)
{
    QTemporaryDir tmp;
    // The long file has 8000 × 3 = 24000 frames; the short one has 9000 × 200 / 1000 = 1800.
    writeWav(tmp.path() + "/long.wav", 8000, 3000);
    writeWav(tmp.path() + "/short.wav", 9000, 200);
    Recorder played;
    platform::SoundPlayer player(recordInto(&played));
    player.play(tmp.path() + "/long.wav");
    // Waiting until the long sound has written frames makes the second play() arrive while it is
    // still playing.
    ASSERT_TRUE(testsupport::waitFor([&] { auto l = played.list(); return !l.empty() && l[0].frames > 0; }, 10000));
    player.play(tmp.path() + "/short.wav");
    ASSERT_TRUE(player.waitIdle(10000));
    const auto list = played.list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list[0].cut);
    // Fewer than 24000 frames shows the long sound stopped early.
    EXPECT_LT(list[0].frames, 8000 * 3);
    EXPECT_FALSE(list[1].cut);
    EXPECT_EQ(list[1].frames, 9000 * 200 / 1000);
    EXPECT_EQ(player.counts().cut, 1);
    EXPECT_EQ(player.counts().completed, 1);
}

TEST(Sounds, AnyWavEncodingThroughAlsa)
{
    // A compressed WAV, decoded by FFmpeg and played through ALSA's "null" device.
    QTemporaryDir tmp;
    const QString file = tmp.path() + "/adpcm.wav";
    QProcess ffmpeg;
    // FFmpeg makes 0.3 s of a 440 Hz sine at 8000 Hz, encoded as MS ADPCM: 2400 frames before
    // padding.
    ffmpeg.start("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=0.3", "-ar", "8000",
                            "-c:a", "adpcm_ms", file});
    ASSERT_TRUE(ffmpeg.waitForFinished(30000));
    ASSERT_EQ(ffmpeg.exitCode(), 0);
    platform::DecodedSound sound;
    QString error;
    ASSERT_TRUE(platform::decodeSoundFile(file, &sound, &error)) << qPrintable(error);
    EXPECT_EQ(sound.rate, 8000);
    EXPECT_GE(sound.frames(), 2400); // ADPCM pads its last block with silence
    EXPECT_LE(sound.frames(), 2400 + 2048);

    platform::SoundPlayer player(QStringLiteral("null"));
    player.play(file);
    ASSERT_TRUE(player.waitIdle(10000));
    // Either outcome counts, as long as exactly one play ended.
    EXPECT_EQ(player.counts().completed + player.counts().failed, 1);
}

TEST(Sounds, NoDeviceIsSilentAndDoesNotWait)
{
    Station s("nodevice");
    TFormMain &f = s.f();
    // Every output opens an ALSA device name that does not exist, so opening fails.
    f.soundPlayer().setOutputFactory([] { return platform::makeAlsaOutput("qm_no_such_device"); });
    writeWav(f.ProfilePath + "SND_Cam2.wav", 8000, 2000);
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(f.PlayAlarm(2, "CAMERA"), 0);
    // PlayAlarm returns within 500 ms although the file lasts 2 s, so it does not wait for the
    // sound to play.
    EXPECT_LT(t.elapsed(), 500);
    ASSERT_TRUE(f.soundPlayer().waitIdle(10000));
    EXPECT_EQ(f.soundPlayer().counts().failed, 1);
    // One failure and no start show that the play failed at opening, before any frames were
    // written.
    EXPECT_EQ(f.soundPlayer().counts().started, 0);
}
