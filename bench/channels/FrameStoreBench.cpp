// One frame-store tick: 16 channels at 640 x 480 written as BMP images into their frame
// blocks, beside a plain memcpy of the same bytes and the straightforward store (RGB
// picture, pixels swapped to BGR, rows written bottom-up). The aim is under 3 ms a tick.
//
//   framestore_bench
#include "common/Bmp.h"
#include "common/Constants.h"
#include "bench/support/BenchApp.h"
#include "platform/capture/TVideoCapX.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>

#include <cstring>
#include <memory>
#include <vector>

using namespace platform;

namespace {

constexpr int CHANNELS = qm::CHANNEL_COUNT;

QApplication *app() { return bench::application("framestore_bench"); }

// Sixteen controls fed a 640 x 480 picture each, with their first frame in.
struct Station {
    Station()
    {
        app();
        QImage picture(640, 480, QImage::Format_RGB888);
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                picture.setPixelColor(x, y, QColor(x % 256, y % 256, (x + y) % 256));
        for (int n = 0; n < CHANNELS; ++n) {
            controls.push_back(std::make_unique<TVideoCapX>());
            controls.back()->setPictureSource([picture] { return picture; });
            controls.back()->setConnected(true);
            blocks.emplace_back(qm::FRAME_BLOCK_SIZE);
        }
        QDeadlineTimer deadline(10000);
        for (auto &c : controls)
            while (c->frameSerial() == 0 && !deadline.hasExpired())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    std::vector<std::unique_ptr<TVideoCapX>> controls;
    std::vector<std::vector<uint8_t>> blocks;
};

Station &station()
{
    static Station s;
    return s;
}

// The store: each control converts its newest frame straight into its block.
void BM_StoreTick(benchmark::State &state)
{
    Station &s = station();
    std::size_t bytes = 0;
    for (auto _ : state)
        for (int n = 0; n < CHANNELS; ++n)
            bytes = s.controls[size_t(n)]->WriteFrameBmp(s.blocks[size_t(n)].data(), qm::FRAME_BLOCK_SIZE);
    state.counters["image_bytes"] = double(bytes);
}

// A plain memcpy of the same bytes.
void BM_MemcpyTick(benchmark::State &state)
{
    Station &s = station();
    const std::size_t bytes = qm::bmp24FileSize(640, 480);
    std::vector<uint8_t> source(bytes, 0x5a);
    for (auto _ : state)
        for (int n = 0; n < CHANNELS; ++n) {
            std::memcpy(s.blocks[size_t(n)].data(), source.data(), bytes);
            benchmark::ClobberMemory();
        }
}

// The straightforward store: the RGB picture, swapped to BGR, rows written bottom-up.
void BM_StraightforwardTick(benchmark::State &state)
{
    Station &s = station();
    for (auto _ : state)
        for (int n = 0; n < CHANNELS; ++n) {
            const QImage rgb = s.controls[size_t(n)]->GetFrameAsHBITMAP();
            const QImage bgr = rgb.convertToFormat(QImage::Format_BGR888);
            qm::writeBmp24(bgr.constBits(), bgr.width(), bgr.height(), bgr.bytesPerLine(), s.blocks[size_t(n)].data(),
                           qm::FRAME_BLOCK_SIZE);
        }
}

} // namespace

BENCHMARK(BM_StoreTick)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyTick)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StraightforwardTick)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
