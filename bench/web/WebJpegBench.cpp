// One web picture's encoding: a moving test picture at 640 x 480 and 1280 x 720 to JPEG at
// quality 90, as the web server encodes each new picture once; and the 96 x 72 thumbnail.
//
//   web_jpeg_bench
#include "platform/capture/FrameImages.h"

#include <benchmark/benchmark.h>

#include <QImage>

namespace {

QImage testPicture(int w, int h)
{
    QImage picture(w, h, QImage::Format_RGB888);
    for (int y = 0; y < h; ++y) {
        uchar *row = picture.scanLine(y);
        for (int x = 0; x < w; ++x) {
            row[3 * x] = uchar((x * 255) / w);
            row[3 * x + 1] = uchar((y * 255) / h);
            row[3 * x + 2] = uchar(((x / 40 + y / 40) % 2) * 200);
        }
    }
    return picture;
}

void BM_EncodeJpeg(benchmark::State &state)
{
    const QImage picture = testPicture(int(state.range(0)), int(state.range(1)));
    qsizetype bytes = 0;
    for (auto _ : state)
        bytes = platform::capture::encodeJpeg(picture, 90).size();
    state.counters["jpeg_bytes"] = double(bytes);
}
BENCHMARK(BM_EncodeJpeg)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMillisecond);

void BM_Thumbnail(benchmark::State &state)
{
    const QImage picture = testPicture(640, 480);
    for (auto _ : state)
        benchmark::DoNotOptimize(platform::capture::encodeJpeg(
            picture.scaled(96, 72, Qt::IgnoreAspectRatio, Qt::SmoothTransformation), 90));
}
BENCHMARK(BM_Thumbnail)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
