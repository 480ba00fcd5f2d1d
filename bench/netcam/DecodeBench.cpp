// The cost of each stage of a network camera's picture, per picture: cutting an MJPEG
// stream into parts, decoding a part at 640 x 480 and 1280 x 720 (fast DCT, no fancy
// upsampling) into RGB alone and into YUV with RGB made from it, turning RGB into YUV,
// and writing the picture into the frame block. A miss of the one-channel aim (netcam_bench.py) shows here where
// the time goes.
//
//   netcam_decode_bench
#include "quillmoor/channels/JpegDecode.h"
#include "quillmoor/channels/MjpegParser.h"
#include "quillmoor/channels/TImage.h"
#include "bench/support/BenchApp.h"
#include "common/Bmp.h"
#include "platform/capture/FrameImages.h"
#include "platform/capture/YuvConvert.h"

#include <vector>

#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QPainter>

namespace {

QByteArray picture(int w, int h)
{
    // A busy picture, as a camera's: gradients and edges.
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgb((x * 7 + y) & 255, (y * 5) & 255, ((x ^ y) * 3) & 255));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 80);
    return bytes;
}

void decode(benchmark::State &state)
{
    const QByteArray jpeg = picture(int(state.range(0)), int(state.range(1)));
    for (auto _ : state) {
        auto p = qm::netcam::decodeJpeg(jpeg);
        benchmark::DoNotOptimize(p.image.constBits());
    }
}
BENCHMARK(decode)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMicrosecond);

// What the client's worker does with each picture: one decode into the YUV 4:2:0 frame
// that the capture control records, the tile shows and the frame store writes.
void decodeWithFrame(benchmark::State &state)
{
    const QByteArray jpeg = picture(int(state.range(0)), int(state.range(1)));
    for (auto _ : state) {
        auto p = qm::netcam::decodeJpegWithFrame(jpeg.constData(), std::size_t(jpeg.size()));
        benchmark::DoNotOptimize(p.frame.get());
    }
}
BENCHMARK(decodeWithFrame)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMicrosecond);

// The same, with the picture also drawn for a tile that shows it smaller: one of 16 tiles
// of a 1366 x 768 window (182 x 136), and one of 9 (240 x 180).
void decodeWithFrameForTile(benchmark::State &state)
{
    const QByteArray jpeg = picture(640, 480);
    const qm::ui::DrawArea tile{QSize(int(state.range(0)), int(state.range(1))), true, true};
    for (auto _ : state) {
        auto p = qm::netcam::decodeJpegWithFrame(jpeg.constData(), std::size_t(jpeg.size()), &tile);
        benchmark::DoNotOptimize(p.drawn.constBits());
    }
}
BENCHMARK(decodeWithFrameForTile)->Args({182, 136})->Args({240, 180})->Unit(benchmark::kMicrosecond);

// The decoded picture turned into YUV 4:2:0 (what a picture that is not YCbCr 4:2:0
// costs besides its decode).
void toYuv420(benchmark::State &state)
{
    const int w = int(state.range(0)), h = int(state.range(1));
    const QImage image = qm::netcam::decodeJpeg(picture(w, h)).image;
    std::vector<uint8_t> y(size_t(w) * size_t(h)), u(size_t((w + 1) / 2) * size_t((h + 1) / 2)), v(u.size());
    const platform::capture::YuvPlanes planes{y.data(), u.data(), v.data(), w, (w + 1) / 2, (w + 1) / 2};
    for (auto _ : state) {
        platform::capture::rgbToYuv420(image.constBits(), w, h, image.bytesPerLine(),
                                       platform::capture::PixelOrder::Bgrx, planes);
        benchmark::DoNotOptimize(y.data());
    }
}
BENCHMARK(toYuv420)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMicrosecond);

// The decoded frame written into the frame block as a BMP (the frame store, once per new
// picture): converted straight into the block's bottom-up rows.
void frameBmp(benchmark::State &state)
{
    const int w = int(state.range(0)), h = int(state.range(1));
    const QByteArray jpeg = picture(w, h);
    const auto p = qm::netcam::decodeJpegWithFrame(jpeg.constData(), std::size_t(jpeg.size()));
    std::vector<uint8_t> block(qm::bmp24FileSize(w, h));
    platform::capture::FrameConverter converter;
    for (auto _ : state)
        benchmark::DoNotOptimize(converter.toBmp24Fitting(p.frame.get(), block.data(), block.size()));
}
BENCHMARK(frameBmp)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMicrosecond);

// The same frame made into a new 24-bit image (what a snapshot or a web picture asks for).
void frameImage(benchmark::State &state)
{
    const int w = int(state.range(0)), h = int(state.range(1));
    const QByteArray jpeg = picture(w, h);
    const auto p = qm::netcam::decodeJpegWithFrame(jpeg.constData(), std::size_t(jpeg.size()));
    platform::capture::FrameConverter converter;
    for (auto _ : state)
        benchmark::DoNotOptimize(converter.toBgr888(p.frame.get()).constBits());
}
BENCHMARK(frameImage)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMicrosecond);

// A tile painting a new frame: 16 tiles of a 1366 x 768 window (182 x 136), and one
// camera's picture at its own size.
void tilePaint(benchmark::State &state)
{
    bench::application("netcam_decode_bench");
    const QByteArray jpeg = picture(640, 480);
    const auto p = qm::netcam::decodeJpegWithFrame(jpeg.constData(), std::size_t(jpeg.size()));
    const QSize size(int(state.range(0)), int(state.range(1)));
    qm::ui::TImage tile;
    tile.setStretch(true);
    tile.resize(size);
    tile.setFrame(p.frame);
    QImage shot(size, QImage::Format_RGB32);
    for (auto _ : state) {
        tile.render(&shot);
        benchmark::DoNotOptimize(shot.constBits());
    }
}
BENCHMARK(tilePaint)->Args({182, 136})->Args({640, 480})->Args({730, 548})->Unit(benchmark::kMicrosecond);

// A tile painting a new frame that came drawn at its size (it copies the drawn picture).
void tilePaintDrawn(benchmark::State &state)
{
    bench::application("netcam_decode_bench");
    const QByteArray jpeg = picture(640, 480);
    const QSize size(int(state.range(0)), int(state.range(1)));
    const qm::ui::DrawArea area{size, true, false};
    const auto p = qm::netcam::decodeJpegWithFrame(jpeg.constData(), std::size_t(jpeg.size()), &area);
    qm::ui::TImage tile;
    tile.setStretch(true);
    tile.resize(size);
    tile.setFrame(p.frame, p.drawn);
    QImage shot(size, QImage::Format_RGB32);
    for (auto _ : state) {
        tile.render(&shot);
        benchmark::DoNotOptimize(shot.constBits());
    }
}
BENCHMARK(tilePaintDrawn)->Args({182, 136})->Unit(benchmark::kMicrosecond);

// Ten 640 x 480 parts per iteration, fed in blocks of 16 kB.
void parse(benchmark::State &state)
{
    const QByteArray jpeg = picture(640, 480);
    QByteArray stream;
    for (int i = 0; i < 10; ++i)
        stream += "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + QByteArray::number(jpeg.size()) +
                  "\r\n\r\n" + jpeg + "\r\n";
    std::size_t parts = 0;
    qm::netcam::MjpegParser parser([&](const char *, std::size_t) { ++parts; });
    const std::size_t block = 16384; // what a socket read brings
    for (auto _ : state) {
        for (qsizetype at = 0; at < stream.size(); at += qsizetype(block))
            parser.feed(stream.constData() + at, std::min<std::size_t>(block, std::size_t(stream.size() - at)));
    }
    state.SetItemsProcessed(int64_t(parts)); // pictures: the time per picture is the time / 10
}
BENCHMARK(parse)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
