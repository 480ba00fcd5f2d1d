// One tick of the camera settings page's motion preview: the channel's picture stretched
// to 320 x 240, the in-process detector's pass over it, and the repaint of the 192 grid
// cells over the picture, for 640 x 480 and 1280 x 720 sources. The tick runs every
// 100 ms on the GUI thread while the page shows a camera.
//
//   preview_bench
#include "bench/support/BenchApp.h"
#include "quillmoor/channels/CameraSetup.h"
#include "quillmoor/channels/MotionGridEditor.h"

#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>

namespace {

// Two pictures that differ, so every pass compares real change.
std::pair<QImage, QImage> pictures(int w, int h)
{
    QImage a(w, h, QImage::Format_RGB888), b(w, h, QImage::Format_RGB888);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            a.setPixelColor(x, y, QColor(x % 256, y % 256, (x + y) % 256));
            b.setPixelColor(x, y, QColor((x + 40) % 256, y % 256, (x * y) % 256));
        }
    return {a, b};
}

void BM_PreviewFrame(benchmark::State &state)
{
    bench::application("preview_bench");
    const auto [a, b] = pictures(int(state.range(0)), int(state.range(1)));
    kinetra::TVLMotionDetect detector;
    kinetra::applyProgramSettings(detector);
    int reports = 0;
    detector.OnMotionDetect = [&reports](kinetra::TVLMotionDetect &, int, kinetra::CellPoint) { ++reports; };
    QImage preview;
    bool odd = false;
    for (auto _ : state) {
        CameraSetup::previewFrame(odd ? a : b, preview, detector);
        odd = !odd;
    }
    state.counters["reports"] = reports;
}
BENCHMARK(BM_PreviewFrame)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMillisecond);

// The repaint of the grid with the picture under every cell.
void BM_GridRepaint(benchmark::State &state)
{
    bench::application("preview_bench");
    qm::camset::MotionGridEditor grid;
    grid.resize(320, 240);
    QImage picture = pictures(320, 240).first.convertToFormat(QImage::Format_RGB32);
    grid.setPicture(&picture);
    grid.setPictureShown(true);
    grid.setChangedTest([](int col, int row) { return (col + row) % 3 == 0; });
    QImage target(320, 240, QImage::Format_RGB32);
    for (auto _ : state) {
        QPainter p(&target);
        grid.render(&p);
    }
}
BENCHMARK(BM_GridRepaint)->Unit(benchmark::kMillisecond);

// The whole tick, as the page runs it.
void BM_PreviewTick(benchmark::State &state)
{
    bench::application("preview_bench");
    const auto [a, b] = pictures(int(state.range(0)), int(state.range(1)));
    kinetra::TVLMotionDetect detector;
    kinetra::applyProgramSettings(detector);
    QImage preview;
    qm::camset::MotionGridEditor grid;
    grid.resize(320, 240);
    grid.setPicture(&preview);
    grid.setPictureShown(true);
    grid.setChangedTest([&detector](int col, int row) { return detector.GetItem(col, row) > 0; });
    QImage target(320, 240, QImage::Format_RGB32);
    bool odd = false;
    for (auto _ : state) {
        CameraSetup::previewFrame(odd ? a : b, preview, detector);
        QPainter p(&target);
        grid.render(&p);
        odd = !odd;
    }
}
BENCHMARK(BM_PreviewTick)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
