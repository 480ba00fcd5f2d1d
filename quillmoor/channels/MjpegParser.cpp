#include "MjpegParser.h"

#include "JpegDecode.h"

namespace qm::netcam {

namespace {

constexpr char ONE_LINE_FORM[] = "--video boundary--Content-length:";
constexpr char ONE_LINE_BOUNDARY[] = "--video boundary--";

} // namespace

void MjpegParser::reset()
{
    boundary_.clear();
    buf_.clear();
    searchFrom_ = 0;
    skipping_ = false;
}

void MjpegParser::feed(const char *data, std::size_t size)
{
    if (size == 0)
        return;
    buf_.append(data, qsizetype(size));
    if (boundary_.isEmpty())
        learnBoundary();
    if (!boundary_.isEmpty())
        findParts();
}

void MjpegParser::learnBoundary()
{
    qsizetype pos = 0;
    while (true) {
        const qsizetype lf = buf_.indexOf('\n', pos);
        if (lf < 0)
            break;
        QByteArray line = buf_.mid(pos, lf - pos);
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.startsWith("--")) {
            if (line.startsWith(ONE_LINE_FORM)) {
                boundary_ = ONE_LINE_BOUNDARY;
            } else {
                boundary_ = line.trimmed();
            }
            // The first part begins right after the boundary (the rest of its line is
            // the part's own).
            buf_.remove(0, pos + boundary_.size());
            searchFrom_ = 0;
            return;
        }
        pos = lf + 1;
    }
    // Lines that were no boundary are dropped; an endless line is cut short.
    buf_.remove(0, pos);
    if (std::size_t(buf_.size()) > MAX_PICTURE_BYTES)
        buf_.clear();
}

void MjpegParser::findParts()
{
    const qsizetype b = boundary_.size();
    while (true) {
        const qsizetype at = buf_.indexOf(boundary_, searchFrom_);
        if (at < 0) {
            // A boundary may begin in the last b - 1 bytes: the search goes on there.
            searchFrom_ = std::max<qsizetype>(0, buf_.size() - b + 1);
            if (std::size_t(buf_.size()) > MAX_PICTURE_BYTES + std::size_t(b)) {
                if (!skipping_)
                    onPart_(nullptr, 0);
                skipping_ = true;
                buf_.remove(0, searchFrom_);
                searchFrom_ = 0;
            }
            return;
        }
        endPart(at);
        buf_.remove(0, at + b);
        searchFrom_ = 0;
    }
}

void MjpegParser::endPart(qsizetype end)
{
    if (skipping_) {
        skipping_ = false;
        return;
    }
    const char *p = buf_.constData();
    // The rest of the boundary line (a header of the one-line form, or nothing).
    qsizetype i = buf_.indexOf('\n');
    if (i < 0 || i >= end) {
        // Nothing but the boundary line: the closing boundary or an empty part.
        if (end > 2)
            onPart_(nullptr, 0);
        return;
    }
    ++i;
    if (i >= end)
        return; // an empty part
    // Header lines up to the blank line, unless the JPEG follows at once.
    if (!(end - i >= 2 && uchar(p[i]) == 0xFF && uchar(p[i + 1]) == 0xD8)) {
        while (true) {
            const qsizetype lf = buf_.indexOf('\n', i);
            if (lf < 0 || lf >= end) {
                onPart_(nullptr, 0);
                return;
            }
            const qsizetype len = lf - i;
            i = lf + 1;
            if (len == 0 || (len == 1 && p[lf - 1] == '\r'))
                break;
        }
    }
    // The line break before the next boundary belongs to the boundary.
    qsizetype stop = end;
    if (stop > i && p[stop - 1] == '\n')
        --stop;
    if (stop > i && p[stop - 1] == '\r')
        --stop;
    if (std::size_t(stop - i) > MAX_PICTURE_BYTES) {
        onPart_(nullptr, 0);
        return;
    }
    onPart_(p + i, std::size_t(stop - i));
}

} // namespace qm::netcam
