// One recording channel: the CPU it takes at 640 x 480, 15 frames/s into Xvid with the
// preview shown (from the test device, or from pictures handed in at 10 a second as a
// network camera brings them, with the encodes per second beside the ticks), how fast the
// encoder goes when nothing holds it back, and how long a recording start waits while
// other channels encode.
//
//   capture_bench                         (10 s of recording per case)
//   QM_BENCH_SECONDS=30 capture_bench     (longer)
#include "platform/capture/AviWriter.h"
#include "bench/support/BenchApp.h"
#include "platform/capture/TVideoCapX.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <thread>
#include <vector>

#include <sys/resource.h>

extern "C" {
#include <libavformat/avformat.h>
}

using namespace platform;

namespace {

QApplication *app()
{
    qputenv("QUILLMOOR_TEST_DEVICES", "1");
    return bench::application("capture_bench");
}

double processCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int seconds()
{
    const int s = qEnvironmentVariableIntValue("QM_BENCH_SECONDS");
    return s > 0 ? s : 10;
}

int indexOf(TVideoCapX &cap, bool audio)
{
    const int n = audio ? cap.GetAudioDeviceCount() : cap.GetVideoDeviceCount();
    for (int i = 0; i < n; ++i)
        if ((audio ? cap.GetAudioDeviceName(i) : cap.GetVideoDeviceName(i)) == "Test Device 1")
            return i;
    return -1;
}

// A recording's video ticks (its frames, repeats included) and the pictures coded in it.
struct VideoCounts {
    int64_t ticks = 0, coded = 0;
};
VideoCounts videoCounts(const QString &file)
{
    VideoCounts n;
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, QFile::encodeName(file).constData(), nullptr, nullptr) < 0)
        return n;
    const int v = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (v >= 0) {
        n.ticks = fmt->streams[v]->nb_frames;
        capture::PacketPtr pkt(av_packet_alloc());
        while (av_read_frame(fmt, pkt.get()) >= 0) {
            n.coded += pkt->stream_index == v && pkt->size > 0;
            av_packet_unref(pkt.get());
        }
    }
    avformat_close_input(&fmt);
    return n;
}

// state.range(0): 1 = with the test tone recorded as GSM 6.10; 0 = video only.
// state.range(1): 1 = preview shown; 0 = no preview.
// state.range(2): 0 = the test device (15 pictures a second); 10 = pictures handed in at
// 10 a second.
void BM_RecordingChannelCpu(benchmark::State &state)
{
    app();
    QTemporaryDir dir;
    TVideoCapX cap;
    cap.resize(360, 270);
    cap.show();
    std::vector<QImage> pictures;
    QTimer feed;
    if (const int perSecond = int(state.range(2))) {
        for (int i = 0; i < 10; ++i) {
            QImage img(640, 480, QImage::Format_RGB32);
            img.fill(Qt::darkGray);
            QPainter(&img).fillRect(i * 60, 0, 60, 480, Qt::yellow);
            pictures.push_back(img);
        }
        cap.setPictureSource(nullptr);
        feed.setTimerType(Qt::PreciseTimer);
        feed.setInterval(1000 / perSecond);
        QObject::connect(&feed, &QTimer::timeout, [&cap, &pictures, i = size_t(0)]() mutable {
            cap.pushFrame(pictures[i++ % pictures.size()]);
        });
        feed.start();
    } else {
        cap.setVideoDeviceIndex(indexOf(cap, false));
    }
    cap.setVideoCodecIndex(0); // Xvid
    if (state.range(0)) {
        cap.setAudioDeviceIndex(indexOf(cap, true));
        cap.setCaptureAudio(true);
        cap.setAudioCodecIndex(0); // GSM 6.10
    }
    cap.setPreviewScale(true);
    cap.setPreview(state.range(1) != 0);
    if (pictures.empty())
        cap.SetVideoFormat(640, 480);
    cap.SetTextOverlay(0, "TIME", 0, 0, "Arial", 9, 0xFFFFFF, 0xFF0000);
    cap.setConnected(true);
    cap.setCapFilename(dir.path() + "/V0_bench.avi");
    QElapsedTimer recording;
    recording.start();
    if (!cap.StartCapture()) {
        state.SkipWithError("the capture did not start");
        return;
    }
    // Let the pipeline settle before measuring.
    {
        QEventLoop loop;
        QTimer::singleShot(1000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double cpu0 = processCpuSeconds();
        QElapsedTimer t;
        t.start();
        QEventLoop loop;
        QTimer::singleShot(seconds() * 1000, &loop, &QEventLoop::quit);
        loop.exec();
        wall = t.elapsed() / 1000.0;
        cpu = processCpuSeconds() - cpu0;
        state.SetIterationTime(wall);
    }
    cap.StopCapture();
    const double recorded = recording.elapsed() / 1000.0;
    feed.stop();
    const VideoCounts n = videoCounts(dir.path() + "/V0_bench.avi");
    state.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
    state.counters["file_kB"] = double(QFileInfo(dir.path() + "/V0_bench.avi").size()) / 1024.0;
    state.counters["ticks_per_second"] = double(n.ticks) / recorded;
    state.counters["encodes_per_second"] = double(n.coded) / recorded;
}
BENCHMARK(BM_RecordingChannelCpu)
    ->ArgNames({"audio", "preview", "fed"})
    ->Args({0, 1, 0})
    ->Args({1, 1, 0})
    ->Args({0, 0, 0})
    ->Args({0, 0, 10})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Ten seconds of moving 640 x 480 test pictures; none (and the benchmark skipped) when
// the test source is missing.
std::vector<capture::SharedFrame> testFrames(benchmark::State &state)
{
    capture::initFFmpeg();
    std::vector<capture::SharedFrame> frames;
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, "testsrc2=size=640x480:rate=15,format=yuv420p", av_find_input_format("lavfi"), nullptr) >= 0) {
        const AVCodec *dec = avcodec_find_decoder(fmt->streams[0]->codecpar->codec_id);
        capture::CodecContextPtr ctx(avcodec_alloc_context3(dec));
        avcodec_parameters_to_context(ctx.get(), fmt->streams[0]->codecpar);
        avcodec_open2(ctx.get(), dec, nullptr);
        capture::PacketPtr pkt(av_packet_alloc());
        while (frames.size() < 150 && av_read_frame(fmt, pkt.get()) >= 0) {
            avcodec_send_packet(ctx.get(), pkt.get());
            av_packet_unref(pkt.get());
            AVFrame *f = av_frame_alloc();
            if (avcodec_receive_frame(ctx.get(), f) == 0)
                frames.push_back(capture::shareFrame(f));
            else
                av_frame_free(&f);
        }
        avformat_close_input(&fmt);
    }
    if (frames.empty())
        state.SkipWithError("no test source");
    return frames;
}

// Xvid at 640 x 480 and the default bitrate.
capture::RecordSettings xvid640()
{
    capture::RecordSettings s;
    s.videoEncoder = capture::XVID_ENTRY;
    s.size = QSize(640, 480);
    s.bitrateKbps = 96;
    return s;
}

// Encoder alone: 640 x 480 moving test pictures into Xvid at the default bitrate, as
// fast as it goes.
void BM_XvidEncoderUnthrottled(benchmark::State &state)
{
    const std::vector<capture::SharedFrame> frames = testFrames(state);
    if (frames.empty())
        return;
    QTemporaryDir dir;
    const capture::RecordSettings s = xvid640();
    capture::AviWriter writer;
    QString error;
    if (!writer.open(dir.path() + "/enc.avi", s, &error)) {
        state.SkipWithError(error.toStdString().c_str());
        return;
    }
    size_t i = 0;
    for (auto _ : state) {
        if (!writer.writeVideo(frames[i++ % frames.size()].get())) {
            state.SkipWithError("encoding failed");
            break;
        }
    }
    writer.close();
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["frames_per_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_XvidEncoderUnthrottled)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// A channel starting an Xvid recording (opening and completing a file) while
// state.range(0) other channels encode as fast as they can: how long the start waits
// for the encoders, which must let it create its encoder alone.
void BM_XvidStartWhileOthersEncode(benchmark::State &state)
{
    const std::vector<capture::SharedFrame> frames = testFrames(state);
    if (frames.empty())
        return;
    QTemporaryDir dir;
    const capture::RecordSettings s = xvid640();
    std::atomic<bool> stop{false};
    std::vector<std::thread> others;
    for (int n = 0; n < state.range(0); ++n)
        others.emplace_back([&, n] {
            capture::AviWriter w;
            if (!w.open(dir.path() + QString("/other%1.avi").arg(n), s, nullptr))
                return;
            for (size_t i = 0; !stop; ++i)
                if (!w.writeVideo(frames[i % frames.size()].get()))
                    break;
            w.close();
        });
    int opened = 0;
    for (auto _ : state) {
        capture::AviWriter w;
        QString error;
        if (!w.open(dir.path() + "/start.avi", s, &error)) {
            state.SkipWithError(error.toStdString().c_str());
            break;
        }
        w.writeVideo(frames[0].get());
        w.close();
        ++opened;
    }
    stop = true;
    for (auto &t : others)
        t.join();
    state.counters["starts"] = opened;
}
BENCHMARK(BM_XvidStartWhileOthersEncode)->ArgName("encoding")->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
