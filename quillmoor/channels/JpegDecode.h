#pragma once
// JPEG pictures of network cameras: one decode per picture, with libjpeg-turbo set for
// speed, an error manager that returns instead of ending the process, and limits taken
// before any memory is.
#include <QByteArray>
#include <QImage>
#include <QString>
#include <cstddef>
#include <memory>

struct AVFrame;

namespace qm::ui {
struct DrawArea;
}

namespace qm::netcam {

// A part or a single picture larger than this is refused as a bad picture.
constexpr std::size_t MAX_PICTURE_BYTES = 8u * 1024 * 1024;
// A picture of more pixels than this is refused before it is decoded.
constexpr qint64 MAX_PICTURE_PIXELS = 16ll * 1024 * 1024;

struct Picture {
    QImage image;     // the picture as an image (see decodeJpegWithFrame)
    QByteArray jpeg;  // the bytes as they came (only with a decoded picture)
    QString error;    // why it did not decode
    // The picture as YUV 4:2:0, for the capture control (made by the client's worker).
    std::shared_ptr<const AVFrame> frame;
    // The frame as the tile draws it, when the tile shows it at half its size or less
    // (see decodeJpegWithFrame); null otherwise.
    QImage drawn;
    bool ok() const { return frame || !image.isNull(); }
};

// Decodes one JPEG picture into a new image (Format_BGR888: the frame store writes its
// rows into the BMP file image as they are, and the tile converts only what it shows). A
// picture that ends early, is larger than the limits, or is no JPEG gives a null image
// and the reason.
Picture decodeJpeg(const char *data, std::size_t size);
inline Picture decodeJpeg(const QByteArray &bytes) { return decodeJpeg(bytes.constData(), std::size_t(bytes.size())); }

// The picture as its YUV 4:2:0 frame (limited range, as the capture control records it).
// A camera's usual picture, YCbCr with 2 x 2 chroma, a width of whole 16-pixel blocks and
// an even height, is a 4:2:0 picture already: its planes come out of the decoder without
// any colour conversion (only the range is mapped), and no image is made of it (the tile
// and the frame store convert from the frame, each only what it needs). Any other picture
// is decoded into the image and converted, and comes with both. The errors are
// decodeJpeg's.
// With `tile` (the tile's control, as it was last seen), a usual picture that the tile
// shows at half its size or less (one of many tiles) also comes drawn at that size
// (`drawn`, 32-bit, pixel for pixel what the tile's own paint would make): each drawn
// row is made from the rows just decoded, while they are still in the cache, which costs
// far less than the tile gathering them later from memory.
Picture decodeJpegWithFrame(const char *data, std::size_t size, const qm::ui::DrawArea *tile = nullptr);

} // namespace qm::netcam
