// The BMP reader on any bytes: it reads nothing outside them, and a picture it accepts
// survives the writer and the reader again unchanged.
#include "common/Bmp.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qm::BgrImage image;
    QString error;
    if (!qm::readBmp(data, size, &image, &error)) {
        if (error.isEmpty())
            std::abort(); // a refusal always says why
        return 0;
    }
    if (image.isEmpty() || image.pixels.size() != size_t(image.width) * 3 * size_t(image.height))
        std::abort();
    const QByteArray written = qm::writeBmp24(image);
    qm::BgrImage again;
    if (!qm::readBmp(written, &again) || again.width != image.width || again.height != image.height
        || again.pixels != image.pixels)
        std::abort();
    return 0;
}
