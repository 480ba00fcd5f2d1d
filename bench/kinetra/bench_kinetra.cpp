// Speed of the motion engine: the detector per frame, the engine process's CPU use at
// five frames a second, and the machine's memory-copy speed to judge them by.
//
//   bench_kinetra                      everything
//   bench_kinetra --benchmark_filter=Detector
#include "common/Bmp.h"
#include "common/Constants.h"
#include "kinetra/MotionDetect.h"
#include "platform/BlockNames.h"
#include "platform/SharedMemory.h"
#include "platform/WindowIdentity.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<uint8_t> noise(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = uint8_t(rng());
    return v;
}

// One detector pass per iteration on alternating frames of camera-like noise, with a
// moving bright square so that cells change and motion is reported.
void BM_Detector(benchmark::State &state)
{
    const int w = int(state.range(0));
    const int h = int(state.range(1));
    kinetra::TVLMotionDetect md;
    kinetra::applyProgramSettings(md);
    int events = 0;
    md.OnMotionDetect = [&](kinetra::TVLMotionDetect &, int, kinetra::CellPoint) { ++events; };
    std::vector<uint8_t> frames[2] = {noise(std::size_t(w) * h * 3, 1), noise(std::size_t(w) * h * 3, 1)};
    for (auto &b : frames[0])
        b /= 8;
    for (auto &b : frames[1])
        b /= 8;
    for (int y = 100; y < 200; ++y)
        std::memset(frames[1].data() + std::size_t(y) * w * 3 + 300, 255, 300);
    md.ReceiveFrame({w, h, kinetra::PixelFormat::Bgr24, frames[0].data(), std::ptrdiff_t(w) * 3});
    std::size_t k = 1;
    for (auto _ : state) {
        md.ReceiveFrame({w, h, kinetra::PixelFormat::Bgr24, frames[k & 1].data(), std::ptrdiff_t(w) * 3});
        ++k;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["motion_events"] = double(events);
}
BENCHMARK(BM_Detector)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMillisecond);

// The machine's memory-copy speed: a copy much larger than the caches, and one frame
// block's worth (640 x 480 at 24 bits).
void BM_Memcpy(benchmark::State &state)
{
    const std::size_t n = std::size_t(state.range(0));
    std::vector<uint8_t> a = noise(n, 3), b(n);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_Memcpy)->Arg(256 << 20)->Arg(921654)->Unit(benchmark::kMicrosecond);

// The CPU time of a process in seconds: /proc/<pid>/schedstat (nanoseconds on the CPU),
// or utime + stime of /proc/<pid>/stat (clock ticks) where schedstat is missing.
double processCpuSeconds(qint64 pid)
{
    QFile sched(QStringLiteral("/proc/%1/schedstat").arg(pid));
    if (sched.open(QIODevice::ReadOnly)) {
        bool ok = false;
        const double ns = sched.readAll().split(' ').value(0).toDouble(&ok);
        if (ok)
            return ns / 1e9;
    }
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = f.readAll();
    // Fields after the command name (in parentheses) start with the state, field 3;
    // utime and stime are fields 14 and 15.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const double ticks = double(sysconf(_SC_CLK_TCK));
    return (fields[11].toDouble() + fields[12].toDouble()) / ticks;
}

// Runs the event loop for ms milliseconds without spinning.
void pump(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The engine process run for about ten seconds while frames arrive five times a
// second, every one of them with motion: its CPU time over the wall time.
void BM_EngineCpu(benchmark::State &state)
{
    const int w = int(state.range(0));
    const int h = int(state.range(1));
    const QString ns = QStringLiteral("qmbench-kinetra-%1").arg(QCoreApplication::applicationPid());
    qputenv("QUILLMOOR_NS", ns.toLocal8Bit());
    platform::WindowIdentity quillmoor;
    int messages = 0;
    QObject::connect(&quillmoor, &platform::WindowIdentity::messageReceived, [&](int, int, int) { ++messages; });
    if (!quillmoor.claim(qm::MAIN_WINDOW_TITLE)) {
        state.SkipWithError("cannot claim the main window");
        return;
    }
    // The blocks as Quillmoor makes them: under names of their own, listed for the engine.
    void *frame = nullptr, *size = nullptr;
    QString frameName, sizeName;
    platform::CreateUniqueSharedMemory(qm::frameBlockName(9), qm::FRAME_BLOCK_SIZE, &frame, &frameName);
    platform::CreateUniqueSharedMemory(qm::frameSizeBlockName(9), qm::FRAME_SIZE_BLOCK_SIZE, &size, &sizeName);
    platform::publishBlockNames({{qm::frameBlockName(9), frameName}, {qm::frameSizeBlockName(9), sizeName}});
    if (!frame || !size) {
        state.SkipWithError("cannot map the frame blocks");
        return;
    }
    qm::BgrImage pics[2];
    for (int k = 0; k < 2; ++k) {
        pics[k].width = w;
        pics[k].height = h;
        pics[k].pixels = noise(std::size_t(w) * h * 3, 5);
        for (auto &b : pics[k].pixels)
            b /= 8;
    }
    for (int y = 50; y < 150; ++y)
        std::memset(pics[1].row(y) + 3 * 100, 255, 300);
    auto store = [&](const qm::BgrImage &p) {
        const std::size_t n = qm::writeBmp24(p.pixels.data(), p.width, p.height, p.stride(),
                                             static_cast<uint8_t *>(frame), qm::FRAME_BLOCK_SIZE);
        const QByteArray text = QByteArray::number(qulonglong(n));
        std::memset(size, 0, qm::FRAME_SIZE_BLOCK_SIZE);
        std::memcpy(size, text.constData(), std::min<std::size_t>(std::size_t(text.size()), qm::FRAME_SIZE_BLOCK_SIZE));
    };

    double cpuPercent = 0;
    for (auto _ : state) {
        store(pics[0]);
        QProcess engine;
        engine.setProcessChannelMode(QProcess::ForwardedChannels);
        engine.start(QStringLiteral(KINETRA_PROGRAM), {QStringLiteral("9")});
        if (!engine.waitForStarted(5000)) {
            state.SkipWithError("the engine did not start");
            break;
        }
        pump(1000); // start-up is not counted
        const double cpu0 = processCpuSeconds(engine.processId());
        QElapsedTimer wall;
        wall.start();
        int k = 0;
        while (wall.elapsed() < 10000) {
            store(pics[++k & 1]);
            pump(200);
        }
        const double cpu1 = processCpuSeconds(engine.processId());
        cpuPercent = (cpu1 - cpu0) / (double(wall.elapsed()) / 1000.0) * 100.0;
        platform::WindowIdentity::post(qm::engineWindowTitle(QStringLiteral("9")), platform::WM_SYSCOMMAND,
                                       platform::SC_CLOSE, 0);
        engine.waitForFinished(5000);
    }
    state.counters["cpu_percent_of_a_core"] = cpuPercent;
    state.counters["motion_messages"] = double(messages);

    quillmoor.release();
    platform::withdrawBlockNames();
    for (const QString &name : {frameName, sizeName})
        shm_unlink(platform::sharedMemoryName(name).constData());
    QByteArray base = qgetenv("XDG_RUNTIME_DIR");
    QDir(QString::fromLocal8Bit(base.isEmpty() ? QByteArray("/tmp") : base) + "/" + ns).removeRecursively();
}
BENCHMARK(BM_EngineCpu)->Args({640, 480})->Args({800, 600})->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
