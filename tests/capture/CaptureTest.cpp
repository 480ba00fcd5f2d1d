// The capture control against a test device: the real decoding, preview, recording and
// snapshot path, checked with ffprobe.
#include "TickPattern.h"
#include "platform/capture/AviRepair.h"
#include "platform/capture/CaptureDevices.h"
#include "platform/capture/FrameImages.h"
#include "platform/capture/Recorder.h"
#include "platform/capture/TVideoCapX.h"

#include <gtest/gtest.h>

#include <thread>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include <unistd.h>

#include "support/FileSizeLimit.h"

using platform::CaptureError;
using platform::TVideoCapX;

namespace {

QApplication *app = nullptr;

void ensureApp()
{
    if (app)
        return;
    // Before the first list is made: an ordinary synthetic device, one whose pictures stop
    // after 3 seconds, one that offers only 640 x 480, and codec settings of our own.
    qputenv("QUILLMOOR_TEST_DEVICES", "1,ends=3,size=640x480");
    static QTemporaryDir registryDir;
    qputenv("QUILLMOOR_REGISTRY", (registryDir.path() + "/registry.ini").toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "capture_tests";
    static char *argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
}

void waitMs(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Processes events until `done` holds or `ms` pass.
template <typename F> bool waitFor(F done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        waitMs(20);
    }
    return true;
}

struct StreamInfo {
    QString type, codec, tag, frameRate;
    int frames = 0;  // decoded pictures
    int packets = 0; // coded pictures: ticks that repeat the picture before are not counted
    int sampleRate = 0;
    double duration = 0; // video: the stream's timeline; sound: the decoded samples
};

struct Probe {
    bool ok = false;
    QString error;
    std::vector<StreamInfo> streams;
    const StreamInfo *video() const
    {
        for (const auto &s : streams)
            if (s.type == "video")
                return &s;
        return nullptr;
    }
    const StreamInfo *audio() const
    {
        for (const auto &s : streams)
            if (s.type == "audio")
                return &s;
        return nullptr;
    }
};

// Reads a file with ffprobe, decoding every frame (so a truncated file shows).
Probe probe(const QString &file)
{
    Probe p;
    QProcess proc;
    proc.start("ffprobe", {"-v", "error", "-count_frames", "-count_packets", "-show_entries",
                           "stream=codec_type,codec_name,codec_tag_string,r_frame_rate,nb_read_frames,nb_read_packets,"
                           "sample_rate,duration",
                           "-of", "json", file});
    if (!proc.waitForFinished(30000)) {
        p.error = "ffprobe did not finish";
        return p;
    }
    p.error = QString::fromLocal8Bit(proc.readAllStandardError());
    if (proc.exitCode() != 0)
        return p;
    const QJsonObject root = QJsonDocument::fromJson(proc.readAllStandardOutput()).object();
    for (const QJsonValue &v : root["streams"].toArray()) {
        const QJsonObject o = v.toObject();
        StreamInfo s;
        s.type = o["codec_type"].toString();
        s.codec = o["codec_name"].toString();
        s.tag = o["codec_tag_string"].toString();
        s.frameRate = o["r_frame_rate"].toString();
        s.frames = o["nb_read_frames"].toString().toInt();
        s.packets = o["nb_read_packets"].toString().toInt();
        s.sampleRate = o["sample_rate"].toString().toInt();
        if (s.type == "video")
            s.duration = o["duration"].toString().toDouble();
        p.streams.push_back(s);
    }
    // The sound's length: every decoded sample counted.
    QProcess samples;
    samples.start("ffprobe", {"-v", "error", "-select_streams", "a", "-show_entries", "frame=nb_samples", "-of",
                              "csv=p=0", file});
    if (!samples.waitForFinished(30000) || samples.exitCode() != 0) {
        p.error = "ffprobe could not decode the sound";
        return p;
    }
    qint64 total = 0;
    for (const QByteArray &line : samples.readAllStandardOutput().split('\n'))
        total += line.trimmed().toLongLong();
    for (auto &s : p.streams)
        if (s.type == "audio" && s.sampleRate > 0)
            s.duration = double(total) / s.sampleRate;
    p.ok = true;
    return p;
}

// The recording is a complete Xvid AVI at `fps` whose length is `seconds` of wall time,
// within what a loaded machine allows, every coded picture of which decodes, and whose
// sound (if any) is as long as its video. Its length is its timeline, ticks that repeat
// the picture before included.
void expectRecording(const QString &file, double seconds, double fps, const QString &audioCodec)
{
    SCOPED_TRACE(file.toStdString());
    ASSERT_TRUE(QFileInfo::exists(file));
    const Probe p = probe(file);
    ASSERT_TRUE(p.ok) << p.error.toStdString();
    EXPECT_TRUE(p.error.trimmed().isEmpty()) << p.error.toStdString();
    const StreamInfo *v = p.video();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->codec, "mpeg4");
    EXPECT_EQ(v->tag.toUpper(), "XVID");
    EXPECT_EQ(v->frameRate, QString("%1/1").arg(int(fps)));
    const double videoSeconds = v->duration;
    EXPECT_NEAR(videoSeconds, seconds, 0.35 + 0.2 * seconds) << v->packets << " coded pictures";
    EXPECT_GT(v->packets, 0);
    EXPECT_EQ(v->frames, v->packets);
    const StreamInfo *a = p.audio();
    if (audioCodec.isEmpty()) {
        EXPECT_EQ(a, nullptr);
    } else {
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->codec, audioCodec);
        EXPECT_NEAR(a->duration, videoSeconds, 0.2);
    }
}

// What ffmpeg reports while decoding every frame of the file; empty for a clean file.
QString decodeErrors(const QString &file)
{
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-nostdin", "-v", "error", "-i", file, "-f", "null", "-"});
    if (!ffmpeg.waitForFinished(60000))
        return "ffmpeg did not finish";
    const QString errors = QString::fromLocal8Bit(ffmpeg.readAllStandardError()).trimmed();
    if (ffmpeg.exitCode() != 0 && errors.isEmpty())
        return QString("ffmpeg ended with %1").arg(ffmpeg.exitCode());
    return errors;
}

// The ticks of a file's coded video pictures, in order.
QList<int> codedTicks(const QString &file)
{
    QProcess ffprobe;
    ffprobe.start("ffprobe", {"-v", "error", "-select_streams", "v", "-show_entries", "packet=pts", "-of", "csv=p=0", file});
    QList<int> ticks;
    if (!ffprobe.waitForFinished(30000))
        return ticks;
    for (const QByteArray &line : ffprobe.readAllStandardOutput().split('\n'))
        if (!line.trimmed().isEmpty())
            ticks << line.trimmed().toInt();
    return ticks;
}

// The mean grey of every coded picture of a file, in order.
QList<int> codedGreys(const QString &file)
{
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-v", "error", "-i", file, "-fps_mode", "passthrough", "-vf", "scale=4:3,format=gray", "-f",
                            "rawvideo", "-"});
    QList<int> greys;
    if (!ffmpeg.waitForFinished(30000))
        return greys;
    const QByteArray raw = ffmpeg.readAllStandardOutput();
    for (qsizetype at = 0; at + 12 <= raw.size(); at += 12) {
        int sum = 0;
        for (qsizetype i = at; i < at + 12; ++i)
            sum += uchar(raw[i]);
        greys << sum / 12;
    }
    return greys;
}

// ---------------------------------------------------------------- files cut by a full disk

quint32 readLe32(const QByteArray &b, qsizetype at) { return qFromLittleEndian<quint32>(b.constData() + at); }
void writeLe32(QByteArray &b, qsizetype at, quint32 v) { qToLittleEndian<quint32>(v, b.data() + at); }

// The header fields a file's completion fills in.
struct AviHeader {
    quint32 riffSize = 0, moviSize = 0, totalFrames = 0, flags = 0;
    QList<quint32> lengths; // each stream's
    bool index = false;
};

AviHeader readHeader(const QString &file)
{
    QFile f(file);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray b = f.readAll();
    AviHeader h;
    h.riffSize = readLe32(b, 4);
    h.flags = readLe32(b, 44);
    h.totalFrames = readLe32(b, 48);
    for (qsizetype at = b.indexOf("strh"); at >= 0 && at < b.indexOf("movi"); at = b.indexOf("strh", at + 4))
        h.lengths << readLe32(b, at + 8 + 32);
    const qsizetype movi = b.indexOf("movi") - 8;
    h.moviSize = movi >= 0 ? readLe32(b, movi + 4) : 0;
    h.index = b.lastIndexOf("idx1") > movi;
    return h;
}

// A complete file put back into the state its writer leaves until the trailer: sizes open,
// counts 0, no index.
QByteArray unfinished(const QString &complete)
{
    QFile f(complete);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    QByteArray b = f.readAll();
    const qsizetype movi = b.indexOf("movi") - 8;
    const qsizetype idx = b.lastIndexOf("idx1");
    EXPECT_GT(movi, 0);
    EXPECT_GT(idx, movi);
    b.truncate(idx);
    writeLe32(b, 4, 0xFFFFFFFFu);
    writeLe32(b, movi + 4, 0xFFFFFFFFu);
    writeLe32(b, 48, 0);
    for (qsizetype at = b.indexOf("strh"); at >= 0 && at < movi; at = b.indexOf("strh", at + 4))
        writeLe32(b, at + 8 + 32, 0);
    return b;
}

void writeBytes(const QString &file, const QByteArray &b)
{
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(b), b.size());
}

using testsupport::FileSizeLimit;

TEST(AviRepair, ACutFileGetsItsLengthAndIndexInPlace)
{
    // Twenty ticks, some of them repeats (empty chunks), of which the writer had put down
    // all, all but a torn last picture, or all but a torn chunk header when the disk filled.
    using platform::capture::AviRepair;
    using platform::capture::completeCutAvi;
    QTemporaryDir dir;
    const QString complete = dir.path() + "/complete.avi";
    ASSERT_NO_FATAL_FAILURE(capturetest::writeTickPattern(complete, "0123..4567..89012345"));
    const AviHeader whole = readHeader(complete);
    ASSERT_EQ(whole.lengths.size(), 1);
    ASSERT_EQ(whole.lengths[0], 20u);
    EXPECT_EQ(completeCutAvi(complete), AviRepair::Complete);

    const QByteArray all = unfinished(complete);
    const QList<int> allCoded = codedTicks(complete);
    // The last chunk: the final tick's picture, coded again.
    const qsizetype lastChunk = all.lastIndexOf("00dc");
    ASSERT_GT(lastChunk, 0);
    const struct {
        const char *what;
        qsizetype cut;
        int ticks;
    } cases[] = {
        {"every chunk whole", all.size(), 20},
        {"the last picture torn", lastChunk + 8 + 5, 19},
        {"a chunk header torn", lastChunk + 3, 19},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString file = dir.path() + QString("/cut_%1.avi").arg(&c - cases);
        ASSERT_NO_FATAL_FAILURE(writeBytes(file, all.left(c.cut)));
        EXPECT_TRUE(platform::capture::aviNeedsCompleting(file));
        EXPECT_EQ(completeCutAvi(file), AviRepair::Completed);
        EXPECT_FALSE(platform::capture::aviNeedsCompleting(file));
        const AviHeader h = readHeader(file);
        EXPECT_EQ(h.riffSize, quint32(QFileInfo(file).size() - 8));
        EXPECT_EQ(h.totalFrames, quint32(c.ticks));
        EXPECT_EQ(h.lengths, QList<quint32>{quint32(c.ticks)});
        EXPECT_TRUE(h.index);
        EXPECT_TRUE(h.flags & 0x10);
        const Probe p = probe(file);
        ASSERT_TRUE(p.ok) << p.error.toStdString();
        ASSERT_NE(p.video(), nullptr);
        EXPECT_NEAR(p.video()->duration, c.ticks / 15.0, 0.001);
        EXPECT_EQ(decodeErrors(file), "");
        QList<int> coded = allCoded;
        while (!coded.isEmpty() && coded.last() >= c.ticks)
            coded.removeLast();
        EXPECT_EQ(codedTicks(file), coded);
        // Done once: a second call changes nothing.
        EXPECT_EQ(completeCutAvi(file), AviRepair::Complete);
    }

    // No room for the index: the file is whole without it, and gets it once there is room.
    const QString tight = dir.path() + "/tight.avi";
    ASSERT_NO_FATAL_FAILURE(writeBytes(tight, all));
    {
        FileSizeLimit full(rlim_t(all.size()));
        EXPECT_EQ(completeCutAvi(tight), AviRepair::WithoutIndex);
    }
    AviHeader h = readHeader(tight);
    EXPECT_EQ(QFileInfo(tight).size(), all.size());
    EXPECT_EQ(h.riffSize, quint32(all.size() - 8));
    EXPECT_EQ(h.lengths, QList<quint32>{20u});
    EXPECT_FALSE(h.flags & 0x10);
    Probe p = probe(tight);
    ASSERT_TRUE(p.ok) << p.error.toStdString();
    EXPECT_NEAR(p.video()->duration, 20 / 15.0, 0.001);
    EXPECT_EQ(decodeErrors(tight), "");
    EXPECT_TRUE(platform::capture::aviNeedsCompleting(tight));
    EXPECT_EQ(completeCutAvi(tight), AviRepair::Completed);
    h = readHeader(tight);
    EXPECT_TRUE(h.index);
    EXPECT_TRUE(h.flags & 0x10);
    EXPECT_EQ(h.riffSize, quint32(QFileInfo(tight).size() - 8));
    EXPECT_EQ(decodeErrors(tight), "");

    // Not an AVI: left alone.
    const QString text = dir.path() + "/text.avi";
    ASSERT_NO_FATAL_FAILURE(writeBytes(text, "not a recording"));
    EXPECT_EQ(completeCutAvi(text), AviRepair::Unreadable);
    EXPECT_FALSE(platform::capture::aviNeedsCompleting(text));
}

TEST(AviRepair, AWriterThatRunsOutOfRoomLeavesAPlayableFile)
{
    // The writer's file may not grow past 60 kB: its writes fail part-way, as on a full
    // disk. The file it leaves is cut back to its last whole picture, has a length and
    // decodes without an error.
    using namespace platform::capture;
    QTemporaryDir dir;
    const QString file = dir.path() + "/V0_full.avi";
    RecordSettings s;
    s.videoEncoder = "mjpeg"; // large pictures: the limit comes within a few
    s.size = QSize(160, 120);
    s.quality = 1;
    int written = 0;
    {
        FileSizeLimit full(60 * 1024);
        AviWriter w;
        QString error;
        ASSERT_TRUE(w.open(file, s, &error)) << error.toStdString();
        bool ok = true;
        for (int i = 0; i < 400 && ok; ++i) {
            FramePtr f = allocYuvFrame(160, 120);
            ASSERT_TRUE(f);
            for (int plane = 0; plane < 3; ++plane)
                for (int y = 0; y < (plane ? 60 : 120); ++y)
                    for (int x = 0; x < (plane ? 80 : 160); ++x)
                        f->data[plane][y * f->linesize[plane] + x] = uint8_t(plane ? 128 : (x * 7 + y * 13 + i * 31) & 0xFF);
            ok = w.writeVideo(f.get());
            written += ok;
            if (ok && i % 3 == 2)
                w.repeatVideo(2);
        }
        EXPECT_FALSE(w.close(&error)) << "the limit was never reached";
    }
    ASSERT_GT(written, 5);
    EXPECT_LE(QFileInfo(file).size(), 60 * 1024);
    const AviHeader h = readHeader(file);
    ASSERT_EQ(h.lengths.size(), 1);
    EXPECT_GT(h.lengths[0], 5u);
    EXPECT_EQ(h.totalFrames, h.lengths[0]);
    EXPECT_NE(h.riffSize, 0xFFFFFFFFu);
    const Probe p = probe(file);
    ASSERT_TRUE(p.ok) << p.error.toStdString();
    ASSERT_NE(p.video(), nullptr);
    EXPECT_NEAR(p.video()->duration, h.lengths[0] / 15.0, 0.001);
    EXPECT_EQ(decodeErrors(file), "");
    // With room again the index follows, if it had none.
    completeCutAvi(file);
    EXPECT_TRUE(readHeader(file).index);
    EXPECT_EQ(decodeErrors(file), "");
}

TEST(AviRepair, AFileWhoseHeaderCannotBeWrittenIsNotLeftBehind)
{
    using namespace platform::capture;
    QTemporaryDir dir;
    const QString file = dir.path() + "/V0_none.avi";
    RecordSettings s;
    s.size = QSize(160, 120);
    FileSizeLimit full(100);
    AviWriter w;
    QString error;
    EXPECT_FALSE(w.open(file, s, &error));
    full.lift();
    EXPECT_FALSE(QFileInfo::exists(file));
}

TEST(FrameFiles, APictureNotWrittenWholeLeavesNothingAndKeepsTheOldFile)
{
    // A picture file is written whole or not at all: on a full disk (no file may grow past
    // 64 kB) nothing is left under its name or beside it, and a file it was to replace
    // stays as it was.
    using namespace platform::capture;
    QTemporaryDir dir;
    const QString file = dir.path() + "/V0_080622_140509.jpg";
    const QByteArray first(200 * 1024, 'a'), second(300 * 1024, 'b');
    const auto entries = [&] { return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System); };
    {
        FileSizeLimit full(64 * 1024);
        EXPECT_FALSE(writeFileDurably(file, first));
    }
    EXPECT_TRUE(entries().isEmpty()) << entries().join(", ").toStdString();
    ASSERT_TRUE(writeFileDurably(file, first));
    {
        FileSizeLimit full(64 * 1024);
        EXPECT_FALSE(writeFileDurably(file, second));
    }
    EXPECT_EQ(entries(), QStringList{QFileInfo(file).fileName()});
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), first);
}

TEST(AviWriterTicks, TicksWithoutANewPictureAreRepeatsThatCostNoEncode)
{
    // A digit encodes a picture at the next tick, '.' lets a tick repeat the picture before.
    struct Case {
        const char *what, *pattern;
        int ticks;
        QList<int> coded;
    } cases[] = {
        {"a picture every tick", "01234", 5, {0, 1, 2, 3, 4}},
        {"two pictures in three ticks", "01.23.45", 8, {0, 1, 3, 4, 6, 7}},
        {"the last ticks repeat: the final tick is coded again", "01.2...", 7, {0, 1, 3, 6}},
        {"a picture, then a long wait", "0.................", 18, {0, 17}},
        {"repeats before the first picture are not ticks", "...01.2", 4, {0, 1, 3}},
    };
    QTemporaryDir dir;
    for (const char *encoder : {"libxvid", "mpeg4", "mjpeg"}) {
        for (const Case &c : cases) {
            // The other encoders only need to keep the ticks of their pictures: the case
            // with gaps and repeats at the end.
            if (encoder != std::string("libxvid") && &c != &cases[2])
                continue;
            SCOPED_TRACE(std::string(encoder) + ", " + c.what);
            const QString file = dir.path() + QString("/%1_%2.avi").arg(encoder).arg(&c - cases);
            ASSERT_NO_FATAL_FAILURE(capturetest::writeTickPattern(file, c.pattern, encoder));
            EXPECT_EQ(codedTicks(file), c.coded);
            const Probe p = probe(file);
            ASSERT_TRUE(p.ok) << p.error.toStdString();
            ASSERT_NE(p.video(), nullptr);
            EXPECT_EQ(p.video()->frameRate, "15/1");
            EXPECT_NEAR(p.video()->duration, c.ticks / 15.0, 0.001);
            EXPECT_EQ(p.video()->frames, c.coded.size());
            EXPECT_TRUE(p.error.trimmed().isEmpty()) << p.error.toStdString();
        }
    }
}

// A 160 x 120 grey picture, as a source hands it to a recorder.
platform::capture::SharedFrame greyPicture(int grey)
{
    using namespace platform::capture;
    FramePtr f = allocYuvFrame(160, 120);
    for (int plane = 0; plane < 3; ++plane)
        for (int y = 0; y < (plane ? 60 : 120); ++y)
            memset(f->data[plane] + y * f->linesize[plane], plane ? 128 : grey, plane ? 80 : 160);
    return shareFrame(f.release());
}

// Starts a recording of 160 x 120 pictures at 2 ticks a second, slow enough that a test
// knows which tick a picture meets. Use inside ASSERT_NO_FATAL_FAILURE.
void startSlowTicks(platform::capture::Recorder &recorder, const QString &file)
{
    platform::capture::RecordSettings settings;
    settings.size = QSize(160, 120);
    settings.frameRate = 2.0;
    QString error;
    ASSERT_TRUE(recorder.start(file, settings, &error)) << error.toStdString();
}

TEST(RecorderTicks, APictureWhoseTickIsFreeIsWrittenByTheThreadThatBringsIt)
{
    // The source's thread writes a picture whose tick is free, so the recorder's own
    // thread is not woken for it. A second picture in the same tick waits for the next
    // one, which the recorder's thread writes. (2 ticks a second, so that the second
    // picture comes within the first tick however slow the machine.)
    using namespace platform::capture;
    QTemporaryDir dir;
    std::mutex mutex;
    std::vector<std::thread::id> askedBy; // who asked for the picture, in order
    SharedFrame frame;
    quint64 serial = 0;
    Recorder recorder(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            askedBy.push_back(std::this_thread::get_id());
            return std::pair(frame, serial);
        },
        nullptr);
    const QString file = dir.path() + "/ticks.avi";
    ASSERT_NO_FATAL_FAILURE(startSlowTicks(recorder, file));
    auto askedSince = [&](std::size_t from) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::vector<std::thread::id>(askedBy.begin() + std::ptrdiff_t(from), askedBy.end());
    };
    auto asked = [&] { return askedSince(0).size(); };
    const auto me = std::this_thread::get_id();
    // The recorder's thread looks for a picture once when it starts (there is none yet,
    // and the ticks go on); the first one comes after that look, when its tick is free.
    QElapsedTimer started;
    started.start();
    while (asked() == 0 && started.elapsed() < 10000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(asked(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // A new picture comes: whether this thread asked for it while telling of it.
    std::size_t middle = 0;
    auto arrives = [&](int grey) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            frame = greyPicture(grey);
            ++serial;
        }
        middle = asked();
        recorder.pictureArrived();
        const auto by = askedSince(middle);
        return std::find(by.begin(), by.end(), me) != by.end();
    };

    EXPECT_TRUE(arrives(60)) << "the first picture was left to the thread";
    EXPECT_FALSE(arrives(200)) << "the second picture took a tick already written";
    // The recorder's thread writes it at the next tick, half a second on at most.
    QElapsedTimer waited;
    waited.start();
    while (askedSince(middle).empty() && waited.elapsed() < 10000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto later = askedSince(middle);
    ASSERT_FALSE(later.empty());
    EXPECT_NE(later.front(), me);
    recorder.stop();
    EXPECT_EQ(codedTicks(file).size(), 2);
}

TEST(RecorderTicks, ASourceDoesNotWaitForABusyWriter)
{
    // The recorder's thread holds the writer (here: its picture is slow to come). A
    // picture whose tick is free then goes to that thread, and the source's call returns
    // at once; the thread writes the picture once it is free.
    using namespace platform::capture;
    QTemporaryDir dir;
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = true, held = false;
    quint64 serial = 1, lastAsked = 0;
    const SharedFrame frame = greyPicture(128);
    const auto me = std::this_thread::get_id();
    Recorder recorder(
        [&] {
            std::unique_lock<std::mutex> lock(mutex);
            const auto newest = std::pair(frame, serial); // what the caller gets
            if (std::this_thread::get_id() != me && hold) {
                held = true;
                changed.notify_all();
                changed.wait(lock, [&] { return !hold; });
            }
            lastAsked = newest.second;
            changed.notify_all();
            return newest;
        },
        nullptr);
    const QString file = dir.path() + "/busy.avi";
    ASSERT_NO_FATAL_FAILURE(startSlowTicks(recorder, file));
    {
        // The thread's first tick (the file's first picture) is held.
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
        ++serial;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(600)); // the next tick is free
    auto told = std::async(std::launch::async, [&] { recorder.pictureArrived(); });
    const bool returned = told.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    {
        std::lock_guard<std::mutex> lock(mutex);
        hold = false;
        changed.notify_all();
    }
    told.wait();
    EXPECT_TRUE(returned) << "the source waited for the busy writer";
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return lastAsked == 2; }))
            << "the picture was not written once the writer was free";
    }
    recorder.stop();
    EXPECT_GE(codedTicks(file).size(), 2);
}

TEST(RecorderTicks, APictureLeftToTheBusyThreadIsWrittenAtTheStop)
{
    // The recorder's thread holds the writer when a picture comes, so the picture is left
    // to it; the recording stops before the thread gets to it. The picture came before
    // the stop and its tick was free: the file still gets it.
    using namespace platform::capture;
    QTemporaryDir dir;
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = true, held = false;
    SharedFrame frame = greyPicture(60);
    quint64 serial = 1;
    const auto me = std::this_thread::get_id();
    Recorder recorder(
        [&] {
            std::unique_lock<std::mutex> lock(mutex);
            const auto newest = std::pair(frame, serial);
            if (std::this_thread::get_id() != me && hold && serial == 1) {
                held = true;
                changed.notify_all();
                changed.wait(lock, [&] { return !hold; });
            }
            return newest;
        },
        nullptr);
    const QString file = dir.path() + "/left.avi";
    ASSERT_NO_FATAL_FAILURE(startSlowTicks(recorder, file));
    {
        // The thread's first tick (the file's first picture) is held.
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(600)); // the next tick is free
    {
        std::lock_guard<std::mutex> lock(mutex);
        frame = greyPicture(200);
        ++serial;
    }
    recorder.pictureArrived(); // the writer is busy: left to the thread
    auto stopped = std::async(std::launch::async, [&] { recorder.stop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the stop is asked first
    {
        std::lock_guard<std::mutex> lock(mutex);
        hold = false;
        changed.notify_all();
    }
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const QList<int> greys = codedGreys(file);
    ASSERT_GE(greys.size(), 2);
    EXPECT_LT(greys[0], 130);
    EXPECT_GT(greys[1], 130) << "the picture left to the thread is missing";
}

TEST(RecorderTicks, APictureKeptForTheNextOneIsNeverLost)
{
    // The source's picture of a free tick is kept, to be encoded with the next one. When
    // none comes, the recording stops or the file is switched first, the kept picture is
    // still written, at the tick it was reckoned for, into the file of that tick.
    using namespace platform::capture;
    enum class Then { Stop, Switch, NothingComes };
    struct Case {
        const char *what;
        Then then;
    } cases[] = {
        {"the recording stops at once", Then::Stop},
        {"the file is switched at once", Then::Switch},
        {"no other picture comes", Then::NothingComes},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        std::mutex mutex;
        SharedFrame frame;
        quint64 serial = 0;
        quint64 asked = 0; // the newest picture handed out
        Recorder recorder(
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                asked = serial;
                return std::pair(frame, serial);
            },
            nullptr);
        const QString file = dir.path() + "/kept.avi", next = dir.path() + "/next.avi";
        ASSERT_NO_FATAL_FAILURE(startSlowTicks(recorder, file));
        auto arrives = [&](int grey) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                frame = greyPicture(grey);
                ++serial;
            }
            recorder.pictureArrived();
        };
        auto askedNow = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return asked;
        };
        arrives(60); // the file's first picture, written at once (or soon, on a busy machine)
        QElapsedTimer waited;
        waited.start();
        while (askedNow() == 0 && waited.elapsed() < 10000)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(askedNow(), 1u);
        std::this_thread::sleep_for(std::chrono::milliseconds(700)); // the next tick is free
        arrives(200);
        switch (c.then) {
        case Then::Stop:
            break;
        case Then::Switch: {
            QString error;
            ASSERT_TRUE(recorder.switchFile(next, &error)) << error.toStdString();
            break;
        }
        case Then::NothingComes:
            // Written by the recorder's thread, before the repeats it brings up to date.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            break;
        }
        recorder.stop();
        // The first picture, then the kept one (then perhaps the kept one again, at the
        // file's last tick).
        const QList<int> greys = codedGreys(file);
        ASSERT_GE(greys.size(), 2);
        // (Nearer the one or the other: the encoder's rate control may take a picture or
        // two to reach so large a change.)
        EXPECT_LT(greys[0], 130);
        const QList<int> ticks = codedTicks(file);
        const auto seen = [&] {
            QStringList g, t;
            for (int v : greys)
                g << QString::number(v);
            for (int v : ticks)
                t << QString::number(v);
            return ("greys " + g.join(' ') + ", ticks " + t.join(' ')).toStdString();
        };
        EXPECT_GT(greys[1], 130) << "the kept picture is missing; " << seen();
        EXPECT_GE(ticks.value(1), 1) << seen();
    }
}

class CaptureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ensureApp(); }

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        cap = std::make_unique<TVideoCapX>();
        cap->setObjectName("V3");
        cap->resize(320, 240);
        cap->show();
        QObject::connect(cap.get(), &TVideoCapX::OnCaptureEnd, [this] { ++captureEnds; });
        QObject::connect(cap.get(), &TVideoCapX::OnNewFrame, [this] { ++newFrames; });
    }

    void TearDown() override { cap.reset(); }

    QString path(const QString &name) const { return dir.path() + "/" + name; }

    static int indexOf(int count, const std::function<QString(int)> &name, const QString &wanted)
    {
        for (int i = 0; i < count; ++i)
            if (name(i) == wanted)
                return i;
        return -1;
    }
    int testVideo(int n = 1)
    {
        return indexOf(cap->GetVideoDeviceCount(), [&](int i) { return cap->GetVideoDeviceName(i); },
                       QString("Test Device %1").arg(n));
    }
    int testAudio() { return indexOf(cap->GetAudioDeviceCount(), [&](int i) { return cap->GetAudioDeviceName(i); }, "Test Device 1"); }
    int audioCodec(const QString &name) { return indexOf(cap->GetAudioCodecCount(), [&](int i) { return cap->GetAudioCodecName(i); }, name); }

    // Connects the test device with its tone, Xvid video and the given sound codec.
    void connectTestDevice(const QString &soundCodec = "GSM 6.10")
    {
        const int v = testVideo(), a = testAudio();
        ASSERT_GE(v, 0);
        ASSERT_GE(a, 0);
        cap->setVideoDeviceIndex(v);
        cap->setVideoCodecIndex(0);
        if (soundCodec.isEmpty()) {
            cap->setCaptureAudio(false);
            cap->setAudioDeviceIndex(-1);
        } else {
            cap->setAudioDeviceIndex(a);
            cap->setCaptureAudio(true);
            cap->setAudioCodecIndex(audioCodec(soundCodec));
        }
        cap->setConnected(true);
        ASSERT_TRUE(cap->connected());
        ASSERT_TRUE(waitFor([&] { return !cap->GetFrameAsHBITMAP().isNull(); }, 5000));
    }

    // Records for `ms` of wall time, processing events meanwhile.
    void record(int ms) { waitMs(ms); }

    QTemporaryDir dir;
    std::unique_ptr<TVideoCapX> cap;
    int captureEnds = 0;
    int newFrames = 0;
};

TEST_F(CaptureTest, ListsHoldTheTestDeviceAndTheCodecs)
{
    EXPECT_GE(testVideo(), 0);
    EXPECT_GE(testAudio(), 0);
    EXPECT_EQ(cap->GetVideoCodecName(0), "Xvid MPEG-4 Codec");
    QStringList video, audio;
    for (int i = 0; i < cap->GetVideoCodecCount(); ++i)
        video << cap->GetVideoCodecName(i);
    for (int i = 0; i < cap->GetAudioCodecCount(); ++i)
        audio << cap->GetAudioCodecName(i);
    EXPECT_TRUE(video.contains("MPEG-4 Part 2"));
    EXPECT_TRUE(video.contains("Motion JPEG"));
    EXPECT_TRUE(audio.contains("GSM 6.10"));
    EXPECT_TRUE(audio.contains("PCM"));
    EXPECT_EQ(cap->GetVideoCodecName(cap->GetVideoCodecCount()), QString());

    cap->setVideoDeviceIndex(testVideo());
    EXPECT_EQ(cap->GetVideoInputCount(), 1);
    cap->setAudioDeviceIndex(testAudio());
    EXPECT_EQ(cap->GetAudioInputCount(), 1);
    EXPECT_DOUBLE_EQ(cap->captureRate(), 15.0);
}

TEST_F(CaptureTest, RefusedConnectThrowsAndLeavesTheControlDisconnected)
{
    const int count = cap->GetVideoDeviceCount();
    for (int index : {-1, count, count + 5}) {
        SCOPED_TRACE(index);
        cap->setVideoDeviceIndex(index);
        EXPECT_THROW(cap->setConnected(true), CaptureError);
        EXPECT_FALSE(cap->connected());
        EXPECT_EQ(cap->StartCapture(), 0);
    }
    // A missing sound device refuses the whole source.
    cap->setVideoDeviceIndex(testVideo());
    cap->setAudioDeviceIndex(cap->GetAudioDeviceCount());
    cap->setCaptureAudio(true);
    EXPECT_THROW(cap->setConnected(true), std::runtime_error);
    EXPECT_FALSE(cap->connected());
    // The same control connects once the choice is good.
    cap->setAudioDeviceIndex(testAudio());
    EXPECT_NO_THROW(cap->setConnected(true));
    EXPECT_TRUE(cap->connected());
}

TEST_F(CaptureTest, VideoFormatIsSetOrRefused)
{
    connectTestDevice("");
    EXPECT_THROW(cap->SetVideoFormat(123, 77), CaptureError);
    int w = 0, h = 0;
    cap->GetVideoFormat(w, h);
    EXPECT_EQ(QSize(w, h), QSize(640, 480));
    cap->SetVideoFormat(320, 240);
    cap->GetVideoFormat(w, h);
    EXPECT_EQ(QSize(w, h), QSize(320, 240));
    EXPECT_EQ(cap->videoWidth(), 320);
    EXPECT_EQ(cap->videoHeight(), 240);
    EXPECT_TRUE(waitFor([&] { return cap->GetFrameAsHBITMAP().size() == QSize(320, 240); }, 5000));
    // The size is kept across a reconnection.
    cap->setConnected(false);
    EXPECT_EQ(cap->videoWidth(), 0);
    cap->setConnected(true);
    cap->GetVideoFormat(w, h);
    EXPECT_EQ(QSize(w, h), QSize(320, 240));
}

TEST_F(CaptureTest, StartAndStopGiveACompleteRecording)
{
    connectTestDevice();
    cap->setCapFilename(path("V3_plain.avi"));
    QElapsedTimer wall;
    wall.start();
    ASSERT_NE(cap->StartCapture(), 0);
    EXPECT_TRUE(cap->IsCapturing());
    record(2000);
    cap->StopCapture();
    const double seconds = wall.elapsed() / 1000.0;
    EXPECT_FALSE(cap->IsCapturing());
    EXPECT_TRUE(waitFor([&] { return captureEnds == 1; }, 2000));
    expectRecording(path("V3_plain.avi"), seconds, 15, "gsm_ms");
}

TEST_F(CaptureTest, PauseLeavesNoGap)
{
    connectTestDevice();
    cap->setCapFilename(path("V3_paused.avi"));
    QElapsedTimer wall;
    wall.start();
    ASSERT_NE(cap->StartCapture(), 0);
    record(1000);
    cap->PauseCapture();
    double seconds = wall.elapsed() / 1000.0;
    EXPECT_TRUE(cap->IsCapturing()); // paused still counts
    record(1500);
    cap->ResumeCapture();
    wall.restart();
    record(1000);
    cap->StopCapture();
    seconds += wall.elapsed() / 1000.0;
    EXPECT_EQ(captureEnds, 0) << "pausing is no end";
    expectRecording(path("V3_paused.avi"), seconds, 15, "gsm_ms");
}

TEST_F(CaptureTest, FileSwitchCompletesTheOldFileAndGoesOn)
{
    connectTestDevice();
    // Paused into the channel's standing file, then a named recording, then back.
    cap->setCapFilename(path("~V3.avi"));
    ASSERT_NE(cap->StartCapture(), 0);
    cap->PauseCapture();
    record(500);
    QElapsedTimer wall;
    wall.start();
    cap->ResumeCapture();
    cap->setCapFilename(path("V3_first.avi"));
    EXPECT_EQ(cap->capFilename(), path("V3_first.avi"));
    record(1200);
    const double first = wall.restart() / 1000.0;
    cap->setCapFilename(path("V3_second.avi"));
    // The finished file is complete as soon as the switch returns.
    expectRecording(path("V3_first.avi"), first, 15, "gsm_ms");
    record(1200 - int(wall.elapsed()) > 0 ? 1200 - int(wall.elapsed()) : 0);
    cap->setCapFilename(path("~V3.avi"));
    const double second = wall.elapsed() / 1000.0;
    cap->PauseCapture();
    expectRecording(path("V3_second.avi"), second, 15, "gsm_ms");
    EXPECT_TRUE(cap->IsCapturing());
    cap->StopCapture();
    // The paused file is complete too, unless it got no picture at all (paused at once
    // after the switch): a file without a picture is not left behind.
    if (QFileInfo::exists(path("~V3.avi"))) {
        const Probe paused = probe(path("~V3.avi"));
        EXPECT_TRUE(paused.ok) << paused.error.toStdString();
    }
}

TEST_F(CaptureTest, PcmSoundAtAnotherCaptureRate)
{
    connectTestDevice("PCM");
    cap->setCaptureRate(10.0);
    cap->setCapFilename(path("V3_pcm.avi"));
    QElapsedTimer wall;
    wall.start();
    ASSERT_NE(cap->StartCapture(), 0);
    record(1500);
    cap->StopCapture();
    expectRecording(path("V3_pcm.avi"), wall.elapsed() / 1000.0, 10, "pcm_s16le");
}

TEST_F(CaptureTest, FileSizeGrowsWhileRecording)
{
    connectTestDevice();
    EXPECT_EQ(cap->GetCapFileSize(), 0);
    cap->setCapFilename(path("V3_size.avi"));
    ASSERT_NE(cap->StartCapture(), 0);
    ASSERT_TRUE(waitFor([&] { return cap->GetCapFileSize() > 0; }, 5000));
    const qint64 early = cap->GetCapFileSize();
    ASSERT_TRUE(waitFor([&] { return cap->GetCapFileSize() > early; }, 5000));
    // The size given is the file's own: the two agree between two frames (the recorder
    // goes on writing while this runs, so they are compared until they meet).
    EXPECT_TRUE(waitFor([&] { return cap->GetCapFileSize() == QFileInfo(path("V3_size.avi")).size(); }, 5000));
    cap->StopCapture();
    EXPECT_EQ(cap->GetCapFileSize(), 0);
}

TEST_F(CaptureTest, SnapshotsNeedAFrameAndHaveItsSize)
{
    EXPECT_TRUE(cap->GetFrameAsHBITMAP().isNull());
    EXPECT_EQ(cap->SaveFrameJPG(path("none.jpg"), 100), 0);
    EXPECT_EQ(cap->SaveFrame(path("none.bmp")), 0);
    EXPECT_FALSE(QFileInfo::exists(path("none.jpg")));
    EXPECT_FALSE(QFileInfo::exists(path("none.bmp")));

    connectTestDevice("");
    cap->SetVideoFormat(320, 240);
    ASSERT_TRUE(waitFor([&] { return cap->GetFrameAsHBITMAP().size() == QSize(320, 240); }, 5000));
    ASSERT_NE(cap->SaveFrameJPG(path("snap.jpg"), 80), 0);
    QProcess ffprobe;
    ffprobe.start("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0",
                              path("snap.jpg")});
    ASSERT_TRUE(ffprobe.waitForFinished(10000));
    EXPECT_EQ(QString::fromLatin1(ffprobe.readAllStandardOutput()).trimmed(), "mjpeg,320,240");

    ASSERT_NE(cap->SaveFrame(path("snap.bmp")), 0);
    QFile bmp(path("snap.bmp"));
    ASSERT_TRUE(bmp.open(QIODevice::ReadOnly));
    const QByteArray b = bmp.readAll();
    ASSERT_GE(b.size(), 54);
    EXPECT_TRUE(b.startsWith("BM"));
    auto le32 = [&](int at) { return qFromLittleEndian<qint32>(b.constData() + at); };
    auto le16 = [&](int at) { return qFromLittleEndian<qint16>(b.constData() + at); };
    EXPECT_EQ(le32(18), 320);
    EXPECT_EQ(le32(22), 240);
    EXPECT_EQ(le16(28), 24);
    EXPECT_EQ(b.size(), 54 + 320 * 3 * 240);

    // A file that cannot be written reports failure.
    EXPECT_EQ(cap->SaveFrameJPG(path("missing/snap.jpg"), 80), 0);
}

// A picture with a red left half and a green right half.
QImage halves(QSize size)
{
    QImage img(size, QImage::Format_RGB32);
    img.fill(Qt::green);
    QPainter p(&img);
    p.fillRect(0, 0, size.width() / 2, size.height(), Qt::red);
    return img;
}

bool isRed(QRgb c) { return qRed(c) > 180 && qGreen(c) < 80 && qBlue(c) < 80; }
bool isGreen(QRgb c) { return qGreen(c) > 180 && qRed(c) < 80 && qBlue(c) < 80; }

TEST_F(CaptureTest, PicturesFromCodeAreRecordedAndSaved)
{
    const QImage picture = halves(QSize(320, 240));
    int asked = 0;
    cap->setPictureSource([&] {
        ++asked;
        return picture;
    });
    EXPECT_EQ(cap->videoDeviceIndex(), TVideoCapX::PictureSourceIndex);
    cap->setCaptureAudio(false);
    cap->setConnected(true);
    ASSERT_TRUE(waitFor([&] { return !cap->GetFrameAsHBITMAP().isNull(); }, 3000));
    const QImage frame = cap->GetFrameAsHBITMAP();
    EXPECT_EQ(frame.size(), QSize(320, 240));
    EXPECT_TRUE(isRed(frame.pixel(40, 120)));
    EXPECT_TRUE(isGreen(frame.pixel(280, 120)));
    EXPECT_THROW(cap->SetVideoFormat(640, 480), CaptureError);

    cap->setCapFilename(path("V5_ip.avi"));
    QElapsedTimer wall;
    wall.start();
    ASSERT_NE(cap->StartCapture(), 0);
    record(1500);
    cap->StopCapture();
    expectRecording(path("V5_ip.avi"), wall.elapsed() / 1000.0, 15, QString());
    EXPECT_GT(asked, 10); // asked at the capture rate
    EXPECT_NE(cap->SaveFrameJPG(path("ip.jpg"), 80), 0);
}

TEST_F(CaptureTest, PicturesSlowerThanTheCaptureRateAreEncodedOnlyOnce)
{
    // A network camera's pictures pushed at 5 or 10 a second into a capture at 15: the file
    // keeps 15 fps and wall time, the ticks between two pictures cost no encode, and the
    // sound is as long as the video.
    std::vector<QImage> pictures;
    for (int i = 0; i < 10; ++i) {
        QImage img(320, 240, QImage::Format_RGB32);
        img.fill(Qt::darkGray);
        QPainter(&img).fillRect(i * 30, 0, 30, 240, Qt::yellow);
        pictures.push_back(img);
    }
    struct Case {
        const char *what;
        int perSecond;
        QString sound;
        bool switched;
    } cases[] = {
        {"10 a second", 10, "", false},
        {"5 a second with sound", 5, "GSM 6.10", false},
        {"10 a second with sound, the file switched mid-way", 10, "GSM 6.10", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cap->setPictureSource(nullptr);
        cap->setVideoCodecIndex(0);
        cap->setAudioDeviceIndex(c.sound.isEmpty() ? -1 : testAudio());
        cap->setCaptureAudio(!c.sound.isEmpty());
        if (!c.sound.isEmpty())
            cap->setAudioCodecIndex(audioCodec(c.sound));
        cap->setConnected(true);
        int pushed = 0;
        QTimer feed;
        feed.setTimerType(Qt::PreciseTimer);
        feed.setInterval(1000 / c.perSecond);
        QObject::connect(&feed, &QTimer::timeout, [&] { cap->pushFrame(pictures[size_t(pushed++) % pictures.size()]); });
        feed.start();
        ASSERT_TRUE(waitFor([&] { return !cap->GetFrameAsHBITMAP().isNull(); }, 5000));

        struct Recorded {
            QString file;
            double seconds;
            int pushed;
        };
        std::vector<Recorded> files;
        const QString name = path(QString("V7_%1").arg(&c - cases));
        cap->setCapFilename(name + "a.avi");
        QElapsedTimer wall;
        wall.start();
        int pushedAtStart = pushed;
        ASSERT_NE(cap->StartCapture(), 0);
        if (c.switched) {
            waitMs(1500);
            cap->setCapFilename(name + "b.avi");
            files.push_back({name + "a.avi", wall.restart() / 1000.0, pushed - pushedAtStart});
            pushedAtStart = pushed;
            waitMs(1500);
        } else {
            waitMs(3000);
        }
        cap->StopCapture();
        files.push_back({cap->capFilename(), wall.elapsed() / 1000.0, pushed - pushedAtStart});
        feed.stop();
        cap->setConnected(false);

        for (const Recorded &r : files) {
            SCOPED_TRACE(r.file.toStdString());
            expectRecording(r.file, r.seconds, 15, c.sound.isEmpty() ? QString() : "gsm_ms");
            EXPECT_EQ(decodeErrors(r.file), QString());
            const Probe p = probe(r.file);
            ASSERT_NE(p.video(), nullptr);
            const double ticks = p.video()->duration * 15;
            // Each picture once, with the file's first and last tick at most besides.
            EXPECT_LE(p.video()->packets, r.pushed + 2) << ticks << " ticks";
            EXPECT_GE(p.video()->packets, r.pushed / 2) << ticks << " ticks";
            EXPECT_LT(p.video()->packets, 0.85 * ticks) << r.pushed << " pictures";
        }
    }
}

TEST_F(CaptureTest, TimeStampIsDrawnIntoTheFrames)
{
    QImage black(320, 240, QImage::Format_RGB32);
    black.fill(Qt::black);
    cap->setPictureSource(nullptr);
    cap->setConnected(true);
    cap->SetTextOverlay(0, "TIME", 0, 0, "Arial", 9, 0xFFFFFF, 0xFF0000); // white on blue
    auto frameWith = [&](auto test) {
        return waitFor(
            [&] {
                cap->pushFrame(black);
                const QImage f = cap->GetFrameAsHBITMAP();
                return !f.isNull() && test(f);
            },
            3000);
    };
    auto blue = [](QRgb c) { return qBlue(c) > 180 && qRed(c) < 80 && qGreen(c) < 80; };
    EXPECT_TRUE(frameWith([&](const QImage &f) {
        int white = 0;
        for (int x = 0; x < 100; ++x)
            for (int y = 0; y < 14; ++y)
                white += qRed(f.pixel(x, y)) > 200 && qGreen(f.pixel(x, y)) > 200 && qBlue(f.pixel(x, y)) > 200;
        return blue(f.pixel(1, 1)) && white > 20 && qBlue(f.pixel(300, 200)) < 40;
    }));
    // The stamp goes with an empty text.
    cap->SetTextOverlay(0, "", 0, 0, "Arial", 9, 0xFFFFFF, 0xFF0000);
    EXPECT_TRUE(frameWith([&](const QImage &f) { return qBlue(f.pixel(1, 1)) < 40; }));
}

TEST_F(CaptureTest, PreviewShowsTheZoomedPartStretched)
{
    const QImage picture = halves(QSize(320, 240));
    cap->resize(160, 120);
    cap->setPictureSource(nullptr);
    cap->setPreviewScale(true);
    cap->setPreview(true);
    cap->setConnected(true);
    auto shows = [&](auto test) {
        return waitFor(
            [&] {
                cap->pushFrame(picture);
                const QImage g = cap->grab().toImage();
                return g.size() == QSize(160, 120) && test(g);
            },
            3000);
    };
    EXPECT_TRUE(shows([](const QImage &g) { return isRed(g.pixel(20, 60)) && isGreen(g.pixel(140, 60)); }));
    cap->SetZoom(0, 0, 160, 240); // the left half only
    EXPECT_TRUE(shows([](const QImage &g) { return isRed(g.pixel(20, 60)) && isRed(g.pixel(140, 60)); }));
    cap->SetZoom(0, 0, 0, 0);
    EXPECT_TRUE(shows([](const QImage &g) { return isGreen(g.pixel(140, 60)); }));
    cap->setPreview(false);
    EXPECT_TRUE(shows([](const QImage &g) { return qGreen(g.pixel(140, 60)) < 20 && qRed(g.pixel(20, 60)) < 20; }));
}

TEST_F(CaptureTest, AStalledProcessKeepsItsRecordingAsLongAsWallTime)
{
    // The whole process is stopped for 5 s (a helper sends SIGSTOP and SIGCONT): the device
    // is not taken for lost, and the ticks missed meanwhile are made up, so the file is as
    // long as the wall time it covers.
    connectTestDevice();
    cap->setCapFilename(path("V3_stall.avi"));
    QElapsedTimer wall;
    wall.start();
    ASSERT_NE(cap->StartCapture(), 0);
    record(1000);
    QProcess stopper;
    stopper.start("/usr/bin/python3",
                  {"-c", "import os, signal, sys, time\n"
                         "pid = int(sys.argv[1])\n"
                         "os.kill(pid, signal.SIGSTOP)\n"
                         "time.sleep(5)\n"
                         "os.kill(pid, signal.SIGCONT)\n",
                   QString::number(getpid())});
    ASSERT_TRUE(stopper.waitForFinished(60000));
    ASSERT_EQ(stopper.exitCode(), 0);
    record(1500);
    EXPECT_TRUE(cap->connected());
    EXPECT_EQ(captureEnds, 0);
    cap->StopCapture();
    const double seconds = wall.elapsed() / 1000.0;
    EXPECT_GT(seconds, 7.0);
    EXPECT_TRUE(waitFor([&] { return captureEnds == 1; }, 2000));
    expectRecording(path("V3_stall.avi"), seconds, 15, "gsm_ms");
}

TEST_F(CaptureTest, WriteErrorEndsTheCaptureByItself)
{
    connectTestDevice();
    cap->setCapFilename("/dev/full"); // every write fails: a full disk
    if (cap->StartCapture() == 0) {
        EXPECT_FALSE(cap->IsCapturing());
        return;
    }
    EXPECT_TRUE(waitFor([&] { return captureEnds == 1; }, 5000));
    EXPECT_FALSE(cap->IsCapturing());
    EXPECT_TRUE(cap->connected());
    // The source goes on, and the next capture into a good file works.
    cap->setCapFilename(path("V3_after.avi"));
    QElapsedTimer wall;
    wall.start();
    ASSERT_NE(cap->StartCapture(), 0);
    record(1000);
    cap->StopCapture();
    expectRecording(path("V3_after.avi"), wall.elapsed() / 1000.0, 15, "gsm_ms");
}

TEST_F(CaptureTest, RefusedNewFileKeepsTheOldOneGoing)
{
    connectTestDevice();
    cap->setCapFilename(path("V3_kept.avi"));
    QElapsedTimer wall;
    wall.start();
    ASSERT_NE(cap->StartCapture(), 0);
    record(700);
    EXPECT_THROW(cap->setCapFilename(path("no/such/folder/V3.avi")), CaptureError);
    EXPECT_EQ(cap->capFilename(), path("V3_kept.avi"));
    EXPECT_TRUE(cap->IsCapturing());
    record(700);
    cap->StopCapture();
    expectRecording(path("V3_kept.avi"), wall.elapsed() / 1000.0, 15, "gsm_ms");
}

TEST_F(CaptureTest, DisconnectingEndsTheCaptureWithACompleteFile)
{
    connectTestDevice();
    cap->setCapFilename(path("V3_disc.avi"));
    QElapsedTimer wall;
    wall.start();
    ASSERT_NE(cap->StartCapture(), 0);
    record(1000);
    cap->setConnected(false);
    const double seconds = wall.elapsed() / 1000.0;
    EXPECT_FALSE(cap->connected());
    EXPECT_FALSE(cap->IsCapturing());
    EXPECT_TRUE(cap->GetFrameAsHBITMAP().isNull());
    EXPECT_TRUE(waitFor([&] { return captureEnds == 1; }, 2000));
    expectRecording(path("V3_disc.avi"), seconds, 15, "gsm_ms");
}

TEST_F(CaptureTest, PictureControlsAreUnsupportedOnTestDevices)
{
    connectTestDevice("");
    for (int k : {0, 1, 2, 3, 4, 5, 7, 9}) {
        SCOPED_TRACE(k);
        long min = 0, max = 0, step = 0, def = 0;
        EXPECT_LT(cap->GetVideoProcAmpValueRange(k, min, max, step, def), 0);
        EXPECT_EQ(cap->SetVideoProcAmp(k, 10), -1);
        EXPECT_EQ(cap->SetVideoProcAmp(k + 100, 10), -1);
    }
}

TEST_F(CaptureTest, NewFrameEventsOnlyWhenEnabled)
{
    connectTestDevice("");
    waitMs(300);
    EXPECT_EQ(newFrames, 0);
    cap->setEnableNewFrameEvent(true);
    EXPECT_TRUE(waitFor([&] { return newFrames >= 3; }, 3000));
    cap->setEnableNewFrameEvent(false);
    waitMs(100);
    const int seen = newFrames;
    waitMs(400);
    EXPECT_EQ(newFrames, seen);
}

TEST_F(CaptureTest, DialogsDoNotBlockWhenUnattended)
{
    qputenv("QUILLMOOR_UNATTENDED", "1");
    connectTestDevice();
    // Any dialog that does open is counted and closed, so the test cannot hang.
    int shown = 0;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (QWidget *w = QApplication::activeModalWidget()) {
            ++shown;
            w->close();
        }
    });
    closer.start(50);
    cap->ShowVideoFormatDlg();
    cap->ShowAudioFormatDlg();
    cap->ShowVideoCodecDlg();
    cap->ShowAudioCodecDlg();
    EXPECT_EQ(shown, 0);
    EXPECT_TRUE(cap->connected());
}

TEST_F(CaptureTest, XvidFileSwitchesLeaveOtherChannelsRecordingsWhole)
{
    // Channel A records while channel B, on the same test device, switches its file
    // every 20 ms: every switch creates an Xvid encoder while A encodes.
    connectTestDevice("");
    TVideoCapX other;
    other.setVideoDeviceIndex(testVideo());
    other.setVideoCodecIndex(0);
    other.setConnected(true);
    ASSERT_TRUE(waitFor([&] { return !other.GetFrameAsHBITMAP().isNull(); }, 5000));
    cap->setCapFilename(path("A.avi"));
    ASSERT_NE(cap->StartCapture(), 0);
    other.setCapFilename(path("B_0.avi"));
    ASSERT_NE(other.StartCapture(), 0);
    QElapsedTimer wall;
    wall.start();
    for (int switches = 1; switches <= 100; ++switches) {
        waitMs(20);
        other.setCapFilename(path(QString("B_%1.avi").arg(switches % 2)));
    }
    // B's last file runs long enough for a few frames of its own.
    other.setCapFilename(path("B_last.avi"));
    waitMs(1000);
    other.StopCapture();
    cap->StopCapture();
    const double seconds = wall.elapsed() / 1000.0;
    for (const QString file : {"A.avi", "B_last.avi"}) {
        const QString errors = decodeErrors(path(file));
        EXPECT_TRUE(errors.isEmpty()) << file.toStdString() << ": " << errors.toStdString();
    }
    expectRecording(path("A.avi"), seconds, 15, QString());
}

// The width and height of a file's video stream.
QSize videoSizeOf(const QString &file)
{
    QProcess ffprobe;
    ffprobe.start("ffprobe", {"-v", "error", "-select_streams", "v", "-show_entries", "stream=width,height", "-of",
                              "csv=p=0", file});
    if (!ffprobe.waitForFinished(10000))
        return QSize();
    const QStringList wh = QString::fromLatin1(ffprobe.readAllStandardOutput()).trimmed().split(',');
    return wh.size() == 2 ? QSize(wh[0].toInt(), wh[1].toInt()) : QSize();
}

TEST_F(CaptureTest, PictureFedControlIsReadyBeforeItsFirstPicture)
{
    // A network camera that has not answered yet: no picture at first.
    QImage picture;
    cap->setPictureSource([&] { return picture; });
    cap->setCaptureAudio(false);
    int w = -1, h = -1;
    cap->setConnected(true);
    EXPECT_EQ(cap->videoWidth(), TVideoCapX::DefaultPictureWidth);
    EXPECT_EQ(cap->videoHeight(), TVideoCapX::DefaultPictureHeight);
    // Another size may be given until the pictures bring their own.
    cap->SetVideoFormat(352, 288);
    cap->GetVideoFormat(w, h);
    EXPECT_EQ(QSize(w, h), QSize(352, 288));
    EXPECT_EQ(cap->videoWidth(), 352);
    // The capture starts at once, at that size, and the file begins with the first picture.
    cap->setCapFilename(path("V6_early.avi"));
    ASSERT_NE(cap->StartCapture(), 0);
    EXPECT_TRUE(cap->IsCapturing());
    waitMs(300);
    picture = halves(QSize(640, 480));
    ASSERT_TRUE(waitFor([&] { return cap->videoWidth() == 640; }, 3000));
    EXPECT_EQ(cap->videoHeight(), 480);
    EXPECT_THROW(cap->SetVideoFormat(352, 288), CaptureError);
    waitMs(700);
    // The next file takes the pictures' own size.
    cap->setCapFilename(path("V6_next.avi"));
    waitMs(700);
    cap->StopCapture();
    EXPECT_EQ(videoSizeOf(path("V6_early.avi")), QSize(352, 288));
    EXPECT_EQ(videoSizeOf(path("V6_next.avi")), QSize(640, 480));
    for (const QString file : {"V6_early.avi", "V6_next.avi"}) {
        const Probe p = probe(path(file));
        ASSERT_TRUE(p.ok) << p.error.toStdString();
        ASSERT_NE(p.video(), nullptr);
        EXPECT_GE(p.video()->duration, 5 / 15.0) << file.toStdString();
        EXPECT_TRUE(decodeErrors(path(file)).isEmpty()) << file.toStdString();
    }
}

TEST_F(CaptureTest, ARunningDeviceGivesWayToPicturesBoundToTheControl)
{
    // A control that runs a device (640 x 480) and is then bound to pictures without
    // being disconnected: the pictures take the device's place at once, in the frames,
    // the recording and the size, and the device's frames stop.
    ASSERT_NO_FATAL_FAILURE(connectTestDevice(QString()));
    ASSERT_EQ(cap->videoWidth(), 640);
    cap->setCapFilename(path("V7_switch.avi"));
    ASSERT_NE(cap->StartCapture(), 0);
    const QImage picture = halves(QSize(320, 240));
    cap->setPictureSource([&] { return picture; });
    EXPECT_TRUE(cap->connected());
    EXPECT_EQ(cap->videoDeviceIndex(), TVideoCapX::PictureSourceIndex);
    auto showsPicture = [&] {
        const QImage f = cap->GetFrameAsHBITMAP();
        return f.size() == QSize(320, 240) && isRed(f.pixel(40, 120)) && isGreen(f.pixel(280, 120));
    };
    ASSERT_TRUE(waitFor(showsPicture, 5000));
    EXPECT_EQ(cap->videoWidth(), 320);
    // Frames go on (the feed repeats its picture), and none is the device's any more.
    const quint64 serial = cap->frameSerial();
    ASSERT_TRUE(waitFor([&] { return cap->frameSerial() != serial; }, 5000));
    EXPECT_TRUE(showsPicture());
    // Pictures handed in by code arrive as well.
    cap->setPictureSource(nullptr);
    QImage blue(160, 120, QImage::Format_RGB32);
    blue.fill(Qt::blue);
    cap->pushFrame(blue);
    EXPECT_TRUE(waitFor([&] { return cap->GetFrameAsHBITMAP().size() == QSize(160, 120); }, 5000));
    EXPECT_TRUE(cap->IsCapturing());
    cap->StopCapture();
    const Probe p = probe(path("V7_switch.avi"));
    ASSERT_TRUE(p.ok) << p.error.toStdString();
}

// Frames through the door are handed on by the pushing thread; a camera that then falls
// silent still has its last picture handed on again once a second, so the control is not
// taken for a lost device, and a newer frame takes over at once.
TEST_F(CaptureTest, AFeedRepeatsItsLastDoorFrameAndStaysConnected)
{
    int lost = 0;
    QObject::connect(cap.get(), &TVideoCapX::OnDeviceLost, [&] { ++lost; });
    cap->setPictureSource(nullptr);
    cap->setCaptureAudio(false);
    cap->setConnected(true);
    ASSERT_TRUE(cap->connected());
    auto grey = [](int level) {
        platform::capture::FramePtr f = platform::capture::allocYuvFrame(160, 120);
        for (int p = 0; p < 3; ++p)
            memset(f->data[p], p ? 128 : level, std::size_t(f->linesize[p]) * (p ? 60 : 120));
        return platform::capture::shareFrame(f.release());
    };
    std::thread pusher([door = cap->pictureDoor(), frame = grey(200)] { door.push(frame); });
    pusher.join();
    ASSERT_TRUE(waitFor([&] { return cap->frameSerial() != 0; }, 3000));
    const quint64 first = cap->frameSerial();
    // Silence past the device's limit: repeats keep coming, the control stays.
    waitMs(TVideoCapX::DeviceSilenceLimitMs + 1500);
    EXPECT_GE(cap->frameSerial(), first + 3);
    EXPECT_EQ(lost, 0);
    EXPECT_TRUE(cap->connected());
    EXPECT_EQ(cap->GetFrameAsHBITMAP().size(), QSize(160, 120));
    // A new frame is handed on at once, by the thread that pushes it.
    const quint64 before = cap->frameSerial();
    cap->pictureDoor().push(grey(40));
    EXPECT_GT(cap->frameSerial(), before);
    EXPECT_LT(qGray(cap->GetFrameAsHBITMAP().pixel(80, 60)), 60);
}

TEST_F(CaptureTest, AnEndIsDroppedWhenANewCaptureStartedBeforeIt)
{
    connectTestDevice("");
    cap->setCapFilename(path("V3_a.avi"));
    ASSERT_NE(cap->StartCapture(), 0);
    waitMs(300);
    // Stopped and started again in one handler: the first end arrives after the second
    // capture began, and must not end it in the eyes of the listener.
    cap->StopCapture();
    cap->setCapFilename(path("V3_b.avi"));
    ASSERT_NE(cap->StartCapture(), 0);
    waitMs(300);
    EXPECT_EQ(captureEnds, 0);
    EXPECT_TRUE(cap->IsCapturing());
    cap->StopCapture();
    EXPECT_TRUE(waitFor([&] { return captureEnds == 1; }, 2000));
    waitMs(100);
    EXPECT_EQ(captureEnds, 1);
    EXPECT_TRUE(decodeErrors(path("V3_a.avi")).isEmpty());
}

TEST_F(CaptureTest, ADeviceThatGoesQuietIsLostAfterItsRecordingEnds)
{
    const int quiet = testVideo(2);
    ASSERT_GE(quiet, 0);
    cap->setVideoDeviceIndex(quiet);
    cap->setVideoCodecIndex(0);
    cap->setConnected(true);
    ASSERT_TRUE(waitFor([&] { return !cap->GetFrameAsHBITMAP().isNull(); }, 5000));
    // What arrives, in order, and whether the file is complete when each arrives.
    QStringList events;
    QElapsedTimer wall;
    double seconds = 0;
    QObject::connect(cap.get(), &TVideoCapX::OnCaptureEnd, [&] {
        seconds = wall.elapsed() / 1000.0;
        events << QString("end, file %1").arg(decodeErrors(path("V4_lost.avi")).isEmpty() ? "whole" : "damaged");
    });
    QObject::connect(cap.get(), &TVideoCapX::OnDeviceLost, [&] { events << "lost"; });
    cap->setCapFilename(path("V4_lost.avi"));
    wall.start();
    ASSERT_NE(cap->StartCapture(), 0);
    // The pictures stop after 3 s without an error; the silence is noticed a few
    // seconds later.
    ASSERT_TRUE(waitFor([&] { return events.contains("lost"); }, 3000 + TVideoCapX::DeviceSilenceLimitMs + 8000));
    EXPECT_GE(seconds, 3.0 + TVideoCapX::DeviceSilenceLimitMs / 1000.0 - 1.5);
    EXPECT_EQ(events, QStringList({"end, file whole", "lost"}));
    EXPECT_FALSE(cap->connected());
    EXPECT_FALSE(cap->IsCapturing());
    expectRecording(path("V4_lost.avi"), seconds, 15, QString());
    // The device can be connected again.
    waitMs(200);
    EXPECT_EQ(events.size(), 2);
    EXPECT_NO_THROW(cap->setConnected(true));
    EXPECT_TRUE(waitFor([&] { return !cap->GetFrameAsHBITMAP().isNull(); }, 5000));
}

TEST_F(CaptureTest, ADeviceWithOneSizeRefusesEveryOther)
{
    const int fixed = testVideo(3);
    ASSERT_GE(fixed, 0);
    cap->setVideoDeviceIndex(fixed);
    EXPECT_THROW(cap->SetVideoFormat(320, 240), CaptureError);
    cap->SetVideoFormat(640, 480);
    cap->setConnected(true);
    int w = 0, h = 0;
    cap->GetVideoFormat(w, h);
    EXPECT_EQ(QSize(w, h), QSize(640, 480));
    EXPECT_THROW(cap->SetVideoFormat(320, 240), CaptureError);
    EXPECT_TRUE(cap->connected());
    EXPECT_TRUE(waitFor([&] { return cap->GetFrameAsHBITMAP().size() == QSize(640, 480); }, 5000));

    // A size chosen on another device gives way to the device's own on connecting.
    cap->setConnected(false);
    cap->setVideoDeviceIndex(testVideo(1));
    cap->SetVideoFormat(320, 240);
    cap->setVideoDeviceIndex(fixed);
    cap->setConnected(true);
    cap->GetVideoFormat(w, h);
    EXPECT_EQ(QSize(w, h), QSize(640, 480));
}

TEST(TestDevices, VariantsAreReadFromTheEnvironment)
{
    using platform::capture::testDeviceOptions;
    const QByteArray saved = qgetenv("QUILLMOOR_TEST_DEVICES");
    const struct {
        const char *value;
        QStringList devices; // "plain", or the size and the seconds
    } cases[] = {
        {"", {}},
        {"0", {}},
        {"2", {"plain", "plain"}},
        {"1,size=640x480", {"plain", "640x480 0"}},
        {"size=352x288 ends=5,2", {"352x288 5", "plain", "plain"}},
        {"ends=3", {"0x0 3"}},
        {"size=10x10,size=640,ends=0,colour=red,ends=x", {}},
        {"40", QStringList(16, "plain")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        qputenv("QUILLMOOR_TEST_DEVICES", c.value);
        QStringList got;
        for (const auto &device : testDeviceOptions())
            got << (device.onlySize.isEmpty() && device.endsAfterSeconds == 0
                        ? QString("plain")
                        : QString("%1x%2 %3").arg(std::max(0, device.onlySize.width())).arg(std::max(0, device.onlySize.height())).arg(device.endsAfterSeconds));
        EXPECT_EQ(got, c.devices);
    }
    qputenv("QUILLMOOR_TEST_DEVICES", saved);
}

} // namespace
