#include "AviRepair.h"

#include <QFile>

#include <cstring>
#include <unistd.h>
#include <vector>

namespace platform::capture {

namespace {

constexpr quint32 OPEN_SIZE = 0xFFFFFFFFu; // what the writer leaves until the file is complete
constexpr quint32 AVIF_HASINDEX = 0x10;
constexpr quint32 AVIIF_KEYFRAME = 0x10;

constexpr quint32 fourcc(const char (&s)[5])
{
    return quint32(uchar(s[0])) | quint32(uchar(s[1])) << 8 | quint32(uchar(s[2])) << 16 | quint32(uchar(s[3])) << 24;
}

quint32 le32(const char *p)
{
    const auto *u = reinterpret_cast<const uchar *>(p);
    return quint32(u[0]) | quint32(u[1]) << 8 | quint32(u[2]) << 16 | quint32(u[3]) << 24;
}

void putLe32(char *p, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = char((v >> (8 * i)) & 0xFF);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }

// "00dc", "01wb", ...: the stream's number, or -1 for any other id.
int streamOf(quint32 id)
{
    char s[4];
    putLe32(s, id);
    if (isDigit(s[0]) && isDigit(s[1]) && isLower(s[2]) && isLower(s[3]))
        return (s[0] - '0') * 10 + (s[1] - '0');
    return -1;
}

bool isIndexChunk(quint32 id)
{
    char s[4];
    putLe32(s, id);
    return s[0] == 'i' && s[1] == 'x' && isDigit(s[2]) && isDigit(s[3]);
}

struct Stream {
    qint64 strhData = -1;
    quint32 type = 0;
    quint32 sampleSize = 0;
    quint64 chunks = 0;
    quint64 bytes = 0;
};

struct IndexEntry {
    quint32 id, flags, offset, size;
};

class Reader {
public:
    explicit Reader(QFile &f) : f_(f), size_(f.size()) {}
    qint64 size() const { return size_; }
    // Reads n bytes at pos; false when they are not all there.
    bool read(qint64 pos, char *out, qint64 n)
    {
        if (pos < 0 || pos + n > size_ || !f_.seek(pos))
            return false;
        return f_.read(out, n) == n;
    }

private:
    QFile &f_;
    qint64 size_;
};

// What a walk of the file found.
struct Layout {
    qint64 avihData = -1;
    qint64 dmlhData = -1;
    std::vector<Stream> streams;
    qint64 lastRiff = -1;
    qint64 lastMovi = -1; // the 'LIST' of the last RIFF's 'movi'
    qint64 cut = -1;      // where the file is cut back; -1: the file is complete
    bool hasIndex = false; // the first RIFF part ends with its 'idx1'
    qint64 moviEnd = -1;   // the end of the first RIFF part's closed 'movi'
    int riffs = 0;
    quint64 firstRiffVideo = 0;
    std::vector<IndexEntry> index; // the first RIFF's chunks, for 'idx1'
};

bool parseHeaderList(Reader &r, qint64 from, qint64 end, Layout &l)
{
    qint64 pos = from;
    char h[12];
    while (pos + 8 <= end) {
        if (!r.read(pos, h, 8))
            return false;
        const quint32 id = le32(h), size = le32(h + 4);
        const qint64 data = pos + 8;
        if (data + size > end)
            return false;
        if (id == fourcc("avih")) {
            l.avihData = data;
        } else if (id == fourcc("LIST") && size >= 4) {
            if (!r.read(data, h + 8, 4))
                return false;
            const quint32 type = le32(h + 8);
            if (type == fourcc("strl")) {
                Stream s;
                qint64 p = data + 4;
                const qint64 listEnd = data + size;
                while (p + 8 <= listEnd) {
                    char c[8];
                    if (!r.read(p, c, 8))
                        return false;
                    const quint32 cid = le32(c), csize = le32(c + 4);
                    if (cid == fourcc("strh") && csize >= 48) {
                        char strh[48];
                        if (!r.read(p + 8, strh, 48))
                            return false;
                        s.strhData = p + 8;
                        s.type = le32(strh);
                        s.sampleSize = le32(strh + 44);
                    }
                    p += 8 + qint64(csize) + (csize & 1);
                }
                l.streams.push_back(s);
            } else if (type == fourcc("odml")) {
                char c[8];
                if (r.read(data + 4, c, 8) && le32(c) == fourcc("dmlh") && le32(c + 4) >= 4)
                    l.dmlhData = data + 12;
            }
        }
        pos = data + size + (size & 1);
    }
    return l.avihData >= 0 && !l.streams.empty();
}

// A video chunk is a key frame unless it holds an MPEG-4 picture that is not coded alone.
bool isKeyFrame(Reader &r, qint64 data, quint32 size)
{
    if (size == 0)
        return false;
    char b[256];
    const qint64 n = std::min<qint64>(size, sizeof b);
    if (!r.read(data, b, n))
        return false;
    for (qint64 i = 0; i + 4 < n; ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && uchar(b[i + 3]) == 0xB6)
            return (uchar(b[i + 4]) >> 6) == 0;
    return true;
}

// Walks the chunks of a 'movi' list from `from` until `end` or the first chunk that is not
// whole; returns the end of the last whole chunk.
qint64 scanMovi(Reader &r, qint64 moviList, qint64 end, bool firstRiff, Layout &l)
{
    qint64 pos = moviList + 12;
    const qint64 base = moviList + 8; // index offsets count from the 'movi' fourcc
    qint64 lastWhole = pos;
    char h[8];
    while (pos + 8 <= end) {
        if (!r.read(pos, h, 8))
            break;
        const quint32 id = le32(h), size = le32(h + 4);
        const qint64 next = pos + 8 + qint64(size) + (size & 1);
        const int stream = streamOf(id);
        const bool known = stream >= 0 || isIndexChunk(id) || id == fourcc("JUNK");
        // The final pad byte may be missing at the very end of a file.
        if (!known || pos + 8 + qint64(size) > end)
            break;
        if (stream >= 0 && stream < int(l.streams.size())) {
            Stream &s = l.streams[size_t(stream)];
            ++s.chunks;
            s.bytes += size;
            const bool video = s.type == fourcc("vids");
            if (firstRiff) {
                if (video)
                    ++l.firstRiffVideo;
                const bool key = video ? isKeyFrame(r, pos + 8, size) : true;
                l.index.push_back({id, key ? AVIIF_KEYFRAME : 0u, quint32(pos - base), size});
            }
        }
        lastWhole = std::min(next, end);
        pos = next;
    }
    return lastWhole;
}

// Walks the file's RIFF parts. Returns false for a file that is no AVI or whose header
// cannot be read.
bool walk(Reader &r, Layout &l)
{
    qint64 pos = 0;
    char h[12];
    while (pos + 12 <= r.size()) {
        if (!r.read(pos, h, 12) || le32(h) != fourcc("RIFF"))
            break;
        const quint32 size = le32(h + 4), form = le32(h + 8);
        const bool first = l.riffs == 0;
        if (first ? form != fourcc("AVI ") : form != fourcc("AVIX"))
            break;
        const bool open = size == OPEN_SIZE || pos + 8 + qint64(size) > r.size();
        const qint64 end = open ? r.size() : pos + 8 + qint64(size);
        ++l.riffs;
        l.lastRiff = pos;
        qint64 child = pos + 12;
        qint64 lastWhole = child;
        bool moviOpen = false;
        while (child + 8 <= end) {
            if (!r.read(child, h, 12))
                break;
            const quint32 cid = le32(h), csize = le32(h + 4);
            if (cid == fourcc("LIST") && le32(h + 8) == fourcc("hdrl") && first) {
                if (child + 8 + qint64(csize) > end || !parseHeaderList(r, child + 12, child + 8 + csize, l))
                    return false;
            } else if (cid == fourcc("LIST") && le32(h + 8) == fourcc("movi")) {
                if (l.streams.empty())
                    return false;
                l.lastMovi = child;
                moviOpen = csize == OPEN_SIZE || child + 8 + qint64(csize) > end;
                const qint64 moviEnd = moviOpen ? end : child + 8 + qint64(csize);
                const qint64 whole = scanMovi(r, child, moviEnd, first, l);
                if (moviOpen) {
                    lastWhole = whole;
                    break;
                }
                if (first)
                    l.moviEnd = std::min(end, child + 8 + qint64(csize) + (csize & 1));
            } else if (cid == fourcc("idx1") && first && child + 8 + qint64(csize) <= end) {
                l.hasIndex = true;
            } else if (child + 8 + qint64(csize) > end) {
                break; // a chunk after the 'movi' (the index) that was not written whole
            }
            child += 8 + qint64(csize) + (csize & 1);
            lastWhole = std::min(child, end);
        }
        if (l.streams.empty())
            return false;
        if (open || moviOpen) {
            l.cut = lastWhole;
            // A new RIFF part that holds no chunk yet goes as a whole.
            if (!first && l.lastMovi < pos) {
                l.cut = pos;
                --l.riffs;
            }
            return true;
        }
        pos = end + (size & 1);
    }
    if (l.riffs == 1 && !l.hasIndex && l.moviEnd > 0)
        l.cut = l.moviEnd; // complete but for its index (cut back earlier without room for it)
    return l.riffs > 0 && !l.streams.empty();
}

bool writeLe32(QFile &f, qint64 pos, quint32 v)
{
    char b[4];
    putLe32(b, v);
    return f.seek(pos) && f.write(b, 4) == 4;
}

} // namespace

bool aviNeedsCompleting(const QString &file)
{
    // The header alone: a RIFF size left open or past the end, or a main header that
    // says there is no index.
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    char h[48];
    if (f.read(h, sizeof h) != qint64(sizeof h) || le32(h) != fourcc("RIFF") || le32(h + 8) != fourcc("AVI "))
        return false;
    const quint32 size = le32(h + 4);
    if (size == OPEN_SIZE || 8 + qint64(size) > f.size())
        return true;
    if (le32(h + 12) == fourcc("LIST") && le32(h + 20) == fourcc("hdrl") && le32(h + 24) == fourcc("avih"))
        return (le32(h + 32 + 12) & AVIF_HASINDEX) == 0;
    return false;
}

bool aviHoldsPicture(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    Reader r(f);
    Layout l;
    if (!walk(r, l))
        return false;
    for (const Stream &s : l.streams)
        if (s.type == fourcc("vids") && s.bytes > 0)
            return true;
    return false;
}

AviRepair completeCutAvi(const QString &file, QString *error)
{
    auto failed = [&](const QString &why) {
        if (error)
            *error = why;
        return AviRepair::Failed;
    };
    QFile f(file);
    if (!f.open(QIODevice::ReadWrite | QIODevice::Unbuffered))
        return failed(f.errorString());
    Layout l;
    {
        Reader r(f);
        if (!walk(r, l)) {
            if (error)
                *error = QStringLiteral("not a readable AVI file");
            return AviRepair::Unreadable;
        }
    }
    if (l.cut < 0)
        return AviRepair::Complete;
    if (l.lastMovi < 0 || l.lastMovi < l.lastRiff) {
        if (error)
            *error = QStringLiteral("no recorded data");
        return AviRepair::Unreadable;
    }
    if (l.cut < f.size() && !f.resize(l.cut))
        return failed(f.errorString());

    // The counts, in place.
    quint64 videoFrames = 0;
    bool ok = true;
    for (const Stream &s : l.streams) {
        if (s.type == fourcc("vids"))
            videoFrames = std::max(videoFrames, s.chunks);
        if (s.strhData < 0)
            continue;
        const quint64 length = s.sampleSize ? s.bytes / s.sampleSize : s.chunks;
        ok = ok && writeLe32(f, s.strhData + 32, quint32(std::min<quint64>(length, 0xFFFFFFFEu)));
    }
    ok = ok && writeLe32(f, l.avihData + 16, quint32(std::min<quint64>(l.riffs > 1 ? l.firstRiffVideo : videoFrames, 0xFFFFFFFEu)));
    if (l.dmlhData >= 0)
        ok = ok && writeLe32(f, l.dmlhData, quint32(std::min<quint64>(videoFrames, 0xFFFFFFFEu)));
    ok = ok && writeLe32(f, l.lastMovi + 4, quint32(l.cut - l.lastMovi - 8));
    ok = ok && writeLe32(f, l.lastRiff + 4, quint32(l.cut - l.lastRiff - 8));
    char flagsBytes[4];
    ok = ok && f.seek(l.avihData + 12) && f.read(flagsBytes, 4) == 4;
    if (!ok)
        return failed(f.errorString());
    quint32 flags = le32(flagsBytes) & ~AVIF_HASINDEX;

    // The index, after the last whole chunk, when it fits (a file in one RIFF part only;
    // the later parts of a larger file are read without it).
    bool indexed = false;
    if (l.riffs == 1) {
        QByteArray idx(8 + qsizetype(l.index.size()) * 16, '\0');
        putLe32(idx.data(), fourcc("idx1"));
        putLe32(idx.data() + 4, quint32(l.index.size() * 16));
        char *p = idx.data() + 8;
        for (const IndexEntry &e : l.index) {
            putLe32(p, e.id);
            putLe32(p + 4, e.flags);
            putLe32(p + 8, e.offset);
            putLe32(p + 12, e.size);
            p += 16;
        }
        if (f.seek(l.cut) && f.write(idx) == idx.size() && f.flush()) {
            indexed = writeLe32(f, l.lastRiff + 4, quint32(l.cut + idx.size() - l.lastRiff - 8));
        }
        if (!indexed) {
            // No room: back to the cut, which is a whole file without an index.
            f.resize(l.cut);
            writeLe32(f, l.lastRiff + 4, quint32(l.cut - l.lastRiff - 8));
        } else {
            flags |= AVIF_HASINDEX;
        }
    }
    if (!writeLe32(f, l.avihData + 12, flags) || !f.flush())
        return failed(f.errorString());
    // The completed header reaches the disk before anyone counts on it.
    ::fsync(f.handle());
    f.close();
    return indexed ? AviRepair::Completed : AviRepair::WithoutIndex;
}

} // namespace platform::capture
