// The cost of each stage of a network camera's picture, per picture: cutting an MJPEG
// stream into parts, and decoding a part at 640 x 480 and 1280 x 720 (fast DCT, no
// fancy upsampling). A miss of the one-channel aim (netcam_bench.py) shows here where
// the time goes.
//
//   netcam_decode_bench
#include "quillmoor/channels/JpegDecode.h"
#include "quillmoor/channels/MjpegParser.h"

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
