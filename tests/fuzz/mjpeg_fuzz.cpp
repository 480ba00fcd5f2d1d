// The MJPEG parser and the JPEG decode on any bytes, cut into blocks where the input
// says: no read outside the bytes, and the same parts whatever the cuts.
#include "quillmoor/channels/JpegDecode.h"
#include "quillmoor/channels/MjpegParser.h"

#include <cstdlib>
#include <vector>

namespace {

std::vector<QByteArray> parts(const uint8_t *data, size_t size, const std::vector<size_t> &cuts)
{
    std::vector<QByteArray> out;
    qm::netcam::MjpegParser parser([&](const char *jpeg, std::size_t n) {
        out.push_back(jpeg ? QByteArray(jpeg, qsizetype(n)) : QByteArray("<bad>"));
    });
    size_t from = 0;
    for (size_t cut : cuts) {
        parser.feed(reinterpret_cast<const char *>(data) + from, cut - from);
        from = cut;
    }
    parser.feed(reinterpret_cast<const char *>(data) + from, size - from);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte chooses the block size; the rest is the stream.
    const size_t step = size_t(data[0] % 64) + 1;
    ++data;
    --size;
    std::vector<size_t> cuts;
    for (size_t at = step; at < size; at += step)
        cuts.push_back(at);
    const auto whole = parts(data, size, {});
    if (parts(data, size, cuts) != whole)
        std::abort();
    for (const QByteArray &p : whole) {
        const auto picture = qm::netcam::decodeJpeg(p);
        if (!picture.ok() && picture.error.isEmpty())
            std::abort();
    }
    // The bytes as one picture.
    const auto picture = qm::netcam::decodeJpeg(reinterpret_cast<const char *>(data), size);
    if (picture.ok() && picture.image.width() * qint64(picture.image.height()) > qm::netcam::MAX_PICTURE_PIXELS)
        std::abort();
    return 0;
}
