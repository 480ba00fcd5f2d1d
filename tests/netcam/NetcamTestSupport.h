#pragma once
// Pictures for the network-camera tests: small JPEG files made here, each of its own
// colour, so that a decoded picture tells which one it was.
#include <QBuffer>
#include <QColor>
#include <QImage>

namespace netcamtest {

// A w x h JPEG of one colour (a grey level, so that each picture is told apart by it).
inline QByteArray jpegOf(int level, int w = 64, int h = 48, int quality = 90)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(QColor(level, level, level));
    // Some detail, so that larger pictures are larger files.
    for (int y = 0; y < h; y += 2)
        for (int x = (y / 2) % 3; x < w; x += 3)
            image.setPixel(x, y, qRgb(level ^ 0x55, level, 255 - level));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", quality);
    return bytes;
}

// The grey level at the picture's top left corner.
inline int levelOf(const QImage &image) { return qGray(image.pixel(1, 1)); }

} // namespace netcamtest
