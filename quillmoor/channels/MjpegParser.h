#pragma once
// The MJPEG stream parser: cuts the body of a multipart answer into its JPEG parts,
// whatever the cuts between the blocks it is fed.
//
// The boundary is learned from the body's first line that begins with "--" (blank lines
// and other lines before it are skipped): the header's content type is not trusted, as
// some servers name no boundary. A first line "--video boundary--Content-length: ..."
// (boundary and part header on one line) gives the boundary "--video boundary--".
// Every boundary of a block is found, also one split across two blocks. A part's JPEG
// starts after the blank line that ends its header, or right after the boundary line
// when the part has no header. A part larger than MAX_PICTURE_BYTES is bad, and the
// parser picks up again at the next boundary.
#include <QByteArray>
#include <functional>

namespace qm::netcam {

class MjpegParser {
public:
    // A complete part: its JPEG bytes (null when the part is bad before any decoding:
    // too large, or no header end).
    using PartHandler = std::function<void(const char *jpeg, std::size_t size)>;

    explicit MjpegParser(PartHandler onPart) : onPart_(std::move(onPart)) {}
    // Starts over for a new stream.
    void reset();
    void feed(const char *data, std::size_t size);
    const QByteArray &boundary() const { return boundary_; }

private:
    void learnBoundary();
    void findParts();
    void endPart(qsizetype end);

    PartHandler onPart_;
    QByteArray boundary_;
    QByteArray buf_;          // before the boundary: the body so far; then the current part
    qsizetype searchFrom_ = 0; // where the next boundary search begins in buf_
    bool skipping_ = false;   // the current part was too large: it is dropped up to the next boundary
};

} // namespace qm::netcam
