// The clip player: the longest seek from a halted player at 640 x 480 (every position of
// a key-frame interval, the worst being the frame just before the next key frame), and
// the time to measure a 1 GB recording that is still being written (the first count, and
// the count that goes on after more was written).
//
//   player_bench                    (a 30 s Xvid clip, a 1 GB Motion JPEG file)
//   QM_BENCH_GB=4 player_bench      (another size for the file being written)
#include "platform/capture/ClipPlayer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

using platform::capture::ClipPlayer;

namespace {

ClipPlayer::Options silent()
{
    ClipPlayer::Options o;
    o.withSound = false;
    return o;
}

void longestSeek(const QString &folder)
{
    const QString file = folder + "/seek.avi";
    QProcess ff;
    ff.start("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x480:rate=15", "-t", "30", "-c:v", "libxvid",
                        "-g", "75", "-bf", "0", "-y", file});
    if (!ff.waitForFinished(300000) || ff.exitCode() != 0) {
        std::printf("seek: ffmpeg could not make the clip\n");
        return;
    }
    ClipPlayer player([](platform::capture::FramePtr) {}, silent());
    QString error;
    if (!player.open(file, &error)) {
        std::printf("seek: %s\n", qPrintable(error));
        return;
    }
    player.waitSettled(10000);
    std::vector<double> times;
    // Every frame of the second key-frame interval, from a halt at the start each time.
    for (int frame = 75; frame < 150; ++frame) {
        player.setPos(0);
        player.waitSettled(10000);
        QElapsedTimer t;
        t.start();
        player.setPos(frame * 1000.0 / 15);
        player.waitSettled(10000);
        times.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    double sum = 0;
    for (double v : times)
        sum += v;
    std::printf("seek at 640x480 from halt: longest %.1f ms, median %.1f ms, mean %.1f ms (%zu positions)\n", times.back(),
                times[times.size() / 2], sum / double(times.size()), times.size());
}

// Writes Motion JPEG chunks of one picture into an AVI without completing it, as a
// recording in progress is: header, chunks, no index.
struct GrowingFile {
    AVFormatContext *oc = nullptr;
    AVPacket *pkt = nullptr;
    QByteArray jpeg;
    int64_t pts = 0;

    bool open(const QString &file)
    {
        QProcess ff;
        ff.start("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x480:rate=1", "-frames:v", "1", "-q:v", "2",
                            "-f", "mjpeg", "-"});
        if (!ff.waitForFinished(60000))
            return false;
        jpeg = ff.readAllStandardOutput();
        if (jpeg.isEmpty() || avformat_alloc_output_context2(&oc, nullptr, "avi", QFile::encodeName(file).constData()) < 0)
            return false;
        AVStream *st = avformat_new_stream(oc, nullptr);
        st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        st->codecpar->codec_id = AV_CODEC_ID_MJPEG;
        st->codecpar->width = 640;
        st->codecpar->height = 480;
        st->time_base = AVRational{1, 15};
        if (avio_open(&oc->pb, QFile::encodeName(file).constData(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(oc, nullptr) < 0)
            return false;
        pkt = av_packet_alloc();
        return true;
    }
    void write(qint64 bytes)
    {
        const qint64 until = avio_tell(oc->pb) + bytes;
        while (avio_tell(oc->pb) < until) {
            av_new_packet(pkt, int(jpeg.size()));
            memcpy(pkt->data, jpeg.constData(), size_t(jpeg.size()));
            pkt->pts = pkt->dts = pts++;
            pkt->duration = 1;
            pkt->flags = AV_PKT_FLAG_KEY;
            pkt->stream_index = 0;
            av_write_frame(oc, pkt);
        }
        avio_flush(oc->pb);
    }
    ~GrowingFile()
    {
        av_packet_free(&pkt);
        if (oc) {
            avio_closep(&oc->pb); // left without its index: still "being written"
            avformat_free_context(oc);
        }
    }
};

void measureGrowing(const QString &folder)
{
    const double gb = qEnvironmentVariableIsSet("QM_BENCH_GB") ? qEnvironmentVariable("QM_BENCH_GB").toDouble() : 1.0;
    const QString file = folder + "/growing.avi";
    GrowingFile g;
    if (!g.open(file)) {
        std::printf("growing: the file could not be made\n");
        return;
    }
    g.write(qint64(gb * 1024 * 1024 * 1024));
    ClipPlayer player([](platform::capture::FramePtr) {}, silent());
    QElapsedTimer t;
    t.start();
    QString error;
    if (!player.open(file, &error)) {
        std::printf("growing: %s\n", qPrintable(error));
        return;
    }
    const double first = double(t.nsecsElapsed()) / 1e6;
    const qint64 length = player.lengthMs();
    g.write(50 * 1024 * 1024);
    t.restart();
    const qint64 grown = player.lengthMs();
    const double more = double(t.nsecsElapsed()) / 1e6;
    t.restart();
    player.setPos(double(grown) - 1000);
    player.waitSettled(60000);
    const double seek = double(t.nsecsElapsed()) / 1e6;
    std::printf("measuring a %.1f GB file being written: open with the first count %.0f ms (%lld ms long); "
                "50 MB more counted in %.0f ms (%lld ms long); a seek 1 s before its end %.1f ms\n",
                gb, first, (long long)length, more, (long long)grown, seek);
}

} // namespace

int main()
{
    QTemporaryDir folder;
    longestSeek(folder.path());
    measureGrowing(folder.path());
    return 0;
}
