// What putting the recordings on the disk every two seconds costs, on 16 channels at once:
// each channel writes 640 x 480 moving pictures at 15 frames/s into its AVI file, and a
// thread of its own syncs the file every two seconds as the recorder's thread does
// (the file is handed its data under the writer, then synced without it). The same run
// without the periodic syncs is the comparison. Given per run: the CPU of the process, the
// longest wait of a picture for its writer (whether a sync holds the pictures up), each
// sync's time, and the close of a file with its final sync (which the caller waits for).
//
//   sync_bench [folder] [seconds]          (a folder on the disk to test; 20 s a run)
//
// The folder must not be a tmpfs (nothing to sync there). Default: a temporary folder in
// the current folder.
#include "platform/capture/AviWriter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/resource.h>

extern "C" {
#include <libavformat/avformat.h>
}

using namespace platform::capture;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int CHANNELS = 16;
constexpr double RATE = 15.0;
constexpr auto SYNC_EVERY = std::chrono::seconds(2);

std::vector<SharedFrame> testFrames()
{
    initFFmpeg();
    std::vector<SharedFrame> frames;
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, "testsrc2=size=640x480:rate=15,format=yuv420p", av_find_input_format("lavfi"),
                            nullptr) < 0)
        return frames;
    const AVCodec *dec = avcodec_find_decoder(fmt->streams[0]->codecpar->codec_id);
    CodecContextPtr ctx(avcodec_alloc_context3(dec));
    avcodec_parameters_to_context(ctx.get(), fmt->streams[0]->codecpar);
    avcodec_open2(ctx.get(), dec, nullptr);
    PacketPtr pkt(av_packet_alloc());
    while (frames.size() < 150 && av_read_frame(fmt, pkt.get()) >= 0) {
        avcodec_send_packet(ctx.get(), pkt.get());
        av_packet_unref(pkt.get());
        AVFrame *f = av_frame_alloc();
        if (avcodec_receive_frame(ctx.get(), f) == 0)
            frames.push_back(shareFrame(f));
        else
            av_frame_free(&f);
    }
    avformat_close_input(&fmt);
    return frames;
}

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
    double cores = 0, megabytesPerSecond = 0, worstLateMs = 0;
    std::vector<double> syncMs, closeMs;
};

double quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))];
}

Figures run(const QString &folder, int seconds, bool sync, int bitrateKbps, const std::vector<SharedFrame> &frames)
{
    RecordSettings s;
    s.videoEncoder = XVID_ENTRY;
    s.size = QSize(640, 480);
    s.frameRate = RATE;
    s.bitrateKbps = bitrateKbps;
    Figures fig;
    std::mutex figMutex;
    std::atomic<bool> stop{false};
    std::atomic<qint64> bytes{0};
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / RATE));
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int n = 0; n < CHANNELS; ++n) {
        threads.emplace_back([&, n] {
            const QString file = folder + QString("/V%1_%2.avi").arg(n).arg(sync ? "sync" : "plain");
            AviWriter w;
            std::mutex writer;
            QString error;
            if (!w.open(file, s, &error)) {
                std::fprintf(stderr, "%s\n", qPrintable(error));
                return;
            }
            // The recorder's thread: every two seconds, the data to the file under the
            // writer, then the sync without it.
            std::thread syncer;
            std::vector<double> syncs;
            if (sync)
                syncer = std::thread([&] {
                    auto next = Clock::now() + SYNC_EVERY;
                    while (!stop) {
                        std::this_thread::sleep_until(next);
                        next += SYNC_EVERY;
                        std::shared_ptr<FileSync> handle;
                        {
                            std::lock_guard<std::mutex> lock(writer);
                            if (w.flushToFile())
                                handle = w.fileSync();
                        }
                        const auto a = Clock::now();
                        if (handle)
                            handle->sync();
                        syncs.push_back(ms(Clock::now() - a));
                    }
                });
            double worstLate = 0;
            auto due = Clock::now();
            for (size_t i = 0; !stop; ++i) {
                std::this_thread::sleep_until(due);
                {
                    std::lock_guard<std::mutex> lock(writer);
                    worstLate = std::max(worstLate, ms(Clock::now() - due));
                    w.writeVideo(frames[(i + size_t(n) * 7) % frames.size()].get());
                }
                due += period;
            }
            if (syncer.joinable())
                syncer.join();
            const auto a = Clock::now();
            {
                std::lock_guard<std::mutex> lock(writer);
                w.close();
            }
            const double closeMs = ms(Clock::now() - a);
            bytes += QFileInfo(file).size();
            std::lock_guard<std::mutex> lock(figMutex);
            fig.worstLateMs = std::max(fig.worstLateMs, worstLate);
            fig.syncMs.insert(fig.syncMs.end(), syncs.begin(), syncs.end());
            fig.closeMs.push_back(closeMs);
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto &t : threads)
        t.join();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    fig.cores = (cpuSeconds() - cpu0) / wall;
    fig.megabytesPerSecond = double(bytes.load()) / 1048576.0 / wall;
    return fig;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QTemporaryDir temp(QDir::currentPath() + "/sync_bench-XXXXXX");
    const QString folder = args.size() > 1 ? args[1] : temp.path();
    const int seconds = args.size() > 2 ? std::max(2, args[2].toInt()) : 20;
    const std::vector<SharedFrame> frames = testFrames();
    if (frames.empty()) {
        std::fprintf(stderr, "no test source (FFmpeg's lavfi)\n");
        return 1;
    }
    std::printf("%d channels, 640x480 at %.0f frames/s, %d s a run, in %s\n", CHANNELS, RATE, seconds,
                qPrintable(folder));
    for (const int kbps : {96, 2000}) {
        for (const bool sync : {false, true}) {
            const Figures f = run(folder, seconds, sync, kbps, frames);
            std::printf("%5d kbit/s, %-20s CPU %.2f cores, %.2f MB/s written, a picture waited at most %.1f ms",
                        kbps, sync ? "synced every 2 s:" : "without syncing:", f.cores, f.megabytesPerSecond,
                        f.worstLateMs);
            if (sync)
                std::printf("; a sync: median %.1f ms, 99th %.1f ms, longest %.1f ms (%zu syncs)",
                            quantile(f.syncMs, 0.5), quantile(f.syncMs, 0.99), quantile(f.syncMs, 1.0), f.syncMs.size());
            std::printf("; a close with its sync: median %.1f ms, longest %.1f ms\n", quantile(f.closeMs, 0.5),
                        quantile(f.closeMs, 1.0));
            std::fflush(stdout);
        }
    }
    return 0;
}
