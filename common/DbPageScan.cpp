#include "DbPageScan.h"

#include "EventDb.h"

#include <QBitArray>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>

namespace qm::pagescan {

namespace {

constexpr int MAX_DEPTH = 40;          // deeper than any real b-tree: a loop
constexpr int MAX_COLUMNS = 2000;      // SQLite's own limit
constexpr qsizetype MAX_STATEMENT = 1 << 20; // a schema statement longer than this is refused
constexpr int MAX_DEFINITION_WORDS = 4096;   // words kept of one column's definition
constexpr qint64 GUESS_PAGES = 50000;  // pages looked at for each page size tried
constexpr int SCHEMA_COLUMNS = 5;      // type, name, tbl_name, rootpage, sql

quint32 get2(const uchar *p) { return (quint32(p[0]) << 8) | p[1]; }
quint32 get4(const uchar *p) { return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | p[3]; }
quint32 get4le(const uchar *p) { return (quint32(p[3]) << 24) | (quint32(p[2]) << 16) | (quint32(p[1]) << 8) | p[0]; }

// The varint at p, reading nothing at or past end: the bytes it took, 0 when it runs out.
int getVarint(const uchar *p, const uchar *end, quint64 *v)
{
    quint64 x = 0;
    for (int i = 0; i < 9; ++i) {
        if (p + i >= end)
            return 0;
        if (i == 8) {
            *v = (x << 8) | p[i];
            return 9;
        }
        x = (x << 7) | (p[i] & 0x7f);
        if (!(p[i] & 0x80)) {
            *v = x;
            return i + 1;
        }
    }
    return 0;
}

bool validPageSize(quint32 n) { return n >= 512 && n <= 65536 && (n & (n - 1)) == 0; }

bool hasMagic(const uchar *p, qint64 size) { return size >= 100 && std::memcmp(p, "SQLite format 3", 16) == 0; }

// A file read for the scan: mapped, or read into memory when it cannot be mapped.
struct FileBytes {
    QFile file;
    QByteArray copy;
    const uchar *data = nullptr;
    qint64 size = 0;

    bool open(const QString &path, QString *error)
    {
        file.setFileName(path);
        if (!file.open(QIODevice::ReadOnly)) {
            if (error)
                *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
            return false;
        }
        size = file.size();
        if (size == 0)
            return true;
        data = file.map(0, size);
        if (!data) {
            copy = file.readAll();
            if (copy.size() != size) {
                if (error)
                    *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
                return false;
            }
            data = reinterpret_cast<const uchar *>(copy.constData());
        }
        return true;
    }
};

// The committed frames of a write-ahead log: for each page its newest image.
struct WalFrames {
    int pageSize = 0;
    quint32 dbPages = 0; // the database's size in pages at the last commit
    QHash<quint32, const uchar *> pages;
};

void walChecksum(bool bigEndian, const uchar *p, qint64 n, quint32 &s0, quint32 &s1)
{
    for (qint64 i = 0; i + 8 <= n; i += 8) {
        const quint32 x0 = bigEndian ? get4(p + i) : get4le(p + i);
        const quint32 x1 = bigEndian ? get4(p + i + 4) : get4le(p + i + 4);
        s0 += x0 + s1;
        s1 += x1 + s0;
    }
}

// Reads the frames the way SQLite recovers a log: the header's checksum must hold, then
// each frame must carry the header's salts and continue the checksum chain; the first one
// that does not ends the log, and only frames up to the last commit count.
WalFrames readWal(const uchar *w, qint64 size, int wantPageSize)
{
    WalFrames out;
    if (size < 32)
        return out;
    const quint32 magic = get4(w);
    if ((magic & 0xFFFFFFFEu) != 0x377f0682u)
        return out;
    const bool bigEndian = magic & 1;
    const quint32 pageSize = get4(w + 8);
    if (!validPageSize(pageSize) || (wantPageSize && int(pageSize) != wantPageSize))
        return out;
    quint32 s0 = 0, s1 = 0;
    walChecksum(bigEndian, w, 24, s0, s1);
    if (s0 != get4(w + 24) || s1 != get4(w + 28))
        return out;
    const quint32 salt1 = get4(w + 16), salt2 = get4(w + 20);
    QHash<quint32, const uchar *> pending;
    for (qint64 off = 32; off + 24 + qint64(pageSize) <= size; off += 24 + pageSize) {
        const uchar *f = w + off;
        if (get4(f + 8) != salt1 || get4(f + 12) != salt2)
            break;
        walChecksum(bigEndian, f, 8, s0, s1);
        walChecksum(bigEndian, f + 24, pageSize, s0, s1);
        if (s0 != get4(f + 16) || s1 != get4(f + 20))
            break;
        const quint32 page = get4(f);
        if (page == 0)
            break;
        pending.insert(page, f + 24);
        if (get4(f + 4) != 0) { // a commit
            for (auto it = pending.cbegin(); it != pending.cend(); ++it)
                out.pages.insert(it.key(), it.value());
            pending.clear();
            out.dbPages = get4(f + 4);
        }
    }
    if (out.dbPages)
        out.pageSize = int(pageSize);
    return out;
}

// The pages of the database as SQLite would read them: the log's image, else the file's.
// The last page of a file cut short is there in part: its header and cell pointers, and
// the cells nearest them (the newest ones, since cells fill a page from its end).
struct Pages {
    const uchar *file = nullptr;
    qint64 fileSize = 0;
    int pageSize = 0;
    int usable = 0;
    quint32 count = 0; // the highest page number looked at
    QHash<quint32, const uchar *> wal;
    quint32 partPage = 0; // the page cut short, padded with zeros
    QByteArray part;
    int partBytes = 0;    // how much of it is there

    void setUp()
    {
        const qint64 rest = fileSize % pageSize;
        if (rest > 0 && fileSize / pageSize + 1 <= count) {
            partPage = quint32(fileSize / pageSize + 1);
            part = QByteArray(reinterpret_cast<const char *>(file) + fileSize - rest, qsizetype(rest));
            part.append(QByteArray(pageSize - rest, '\0'));
            partBytes = int(rest);
        }
    }

    const uchar *page(quint32 n) const
    {
        if (n == 0 || n > count)
            return nullptr;
        const auto it = wal.constFind(n);
        if (it != wal.constEnd())
            return *it;
        const qint64 off = qint64(n - 1) * pageSize;
        if (off + pageSize > fileSize)
            return n == partPage ? reinterpret_cast<const uchar *>(part.constData()) : nullptr;
        return file + off;
    }

    // How many bytes of page n are there (a page cut short has fewer).
    int present(quint32 n) const { return n == partPage && !wal.contains(n) ? qMin(partBytes, usable) : usable; }
    // Only a whole page serves as an overflow page.
    const uchar *wholePage(quint32 n) const { return present(n) == usable ? page(n) : nullptr; }
};

// A b-tree page's header, checked: its type, and every cell pointer inside the page.
struct BPage {
    uchar type = 0;
    int cells = 0;
    int pointers = 0; // offset of the cell pointer array
    quint32 right = 0;
    bool leaf() const { return type & 8; }
    bool table() const { return type == 5 || type == 13; }
};

bool readBPage(const uchar *d, quint32 number, int usable, BPage *out, int present = 65536)
{
    const int h = number == 1 ? 100 : 0;
    const uchar type = d[h];
    if (type != 2 && type != 5 && type != 10 && type != 13)
        return false;
    const bool leaf = type & 8;
    const int pointers = h + (leaf ? 8 : 12);
    const int cells = int(get2(d + h + 3));
    const int pointerEnd = pointers + 2 * cells;
    int content = int(get2(d + h + 5));
    if (content == 0)
        content = 65536;
    const int freeblock = int(get2(d + h + 1));
    if (pointerEnd > usable || pointerEnd > present || d[h + 7] > 60)
        return false;
    if (freeblock && (freeblock < pointerEnd || freeblock + 4 > usable))
        return false;
    if (cells > 0 && (content < pointerEnd || content > usable))
        return false;
    for (int i = 0; i < cells; ++i) {
        const int c = int(get2(d + pointers + 2 * i));
        if (c < content || c + 4 > usable)
            return false;
    }
    out->type = type;
    out->cells = cells;
    out->pointers = pointers;
    out->right = leaf ? 0 : get4(d + h + 8);
    return true;
}

// The page size under which the most pages of the file read as b-tree pages with cells.
// A size too small cuts pages whose cells lie at their end; one too large sees every
// second page only.
int guessPageSize(const uchar *d, qint64 size)
{
    int best = 0;
    qint64 bestScore = 0;
    for (int ps = 512; ps <= 65536; ps *= 2) {
        const qint64 n = qMin<qint64>(size / ps, GUESS_PAGES);
        qint64 score = 0;
        for (qint64 i = 0; i < n; ++i) {
            BPage b;
            if (readBPage(d + i * ps, quint32(i + 1), ps, &b) && b.cells > 0)
                ++score;
        }
        if (score > bestScore) {
            best = ps;
            bestScore = score;
        }
    }
    return best;
}

// The words of an SQL statement, as far as a table's column list needs them: names (bare
// or quoted), strings, numbers and single punctuation marks; blanks and comments are
// passed over.
struct SqlToken {
    enum Kind { End, Word, Quoted, String, Other };
    Kind kind = End;
    QByteArray text; // a quoted name without its quotes, a punctuation mark as itself
};

class SqlTokens {
public:
    explicit SqlTokens(const QByteArray &sql) : s_(sql) {}

    SqlToken next()
    {
        skipBlanks();
        SqlToken t;
        if (at_ >= s_.size())
            return t;
        const char c = s_[at_];
        auto wordChar = [](char ch) {
            return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '$' ||
                   (uchar(ch) & 0x80);
        };
        if (c == '"' || c == '`' || c == '[' || c == '\'') {
            const char close = c == '[' ? ']' : c;
            t.kind = c == '\'' ? SqlToken::String : SqlToken::Quoted;
            for (++at_; at_ < s_.size(); ++at_) {
                if (s_[at_] != close) {
                    t.text += s_[at_];
                } else if (close != ']' && at_ + 1 < s_.size() && s_[at_ + 1] == close) {
                    t.text += close; // a doubled quote stands for one
                    ++at_;
                } else {
                    ++at_;
                    return t;
                }
            }
            t.kind = SqlToken::End; // a quote left open: the statement is cut off
            return t;
        }
        if (wordChar(c)) {
            const qsizetype from = at_;
            while (at_ < s_.size() && wordChar(s_[at_]))
                ++at_;
            t.kind = SqlToken::Word;
            t.text = s_.mid(from, at_ - from);
            return t;
        }
        t.kind = SqlToken::Other;
        t.text = QByteArray(1, c);
        ++at_;
        return t;
    }

private:
    void skipBlanks()
    {
        while (at_ < s_.size()) {
            const char c = s_[at_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++at_;
            } else if (c == '-' && at_ + 1 < s_.size() && s_[at_ + 1] == '-') {
                while (at_ < s_.size() && s_[at_] != '\n')
                    ++at_;
            } else if (c == '/' && at_ + 1 < s_.size() && s_[at_ + 1] == '*') {
                const qsizetype end = s_.indexOf("*/", at_ + 2);
                at_ = end < 0 ? s_.size() : end + 2;
            } else {
                return;
            }
        }
    }

    const QByteArray &s_;
    qsizetype at_ = 0;
};

bool isWord(const SqlToken &t, const char *word) { return t.kind == SqlToken::Word && t.text.compare(word, Qt::CaseInsensitive) == 0; }
bool isMark(const SqlToken &t, char mark) { return t.kind == SqlToken::Other && t.text.size() == 1 && t.text[0] == mark; }

} // namespace

namespace {

bool parseCreateTable(const QByteArray &sql, QStringList *names, int *rowidColumn)
{
    if (sql.size() > MAX_STATEMENT)
        return false;
    SqlTokens in(sql);
    SqlToken t = in.next();
    if (!isWord(t, "CREATE"))
        return false;
    t = in.next();
    if (isWord(t, "TEMP") || isWord(t, "TEMPORARY"))
        t = in.next();
    if (!isWord(t, "TABLE"))
        return false;
    t = in.next();
    if (isWord(t, "IF")) {
        if (!isWord(in.next(), "NOT") || !isWord(in.next(), "EXISTS"))
            return false;
        t = in.next();
    }
    // [schema.]name
    if (t.kind != SqlToken::Word && t.kind != SqlToken::Quoted && t.kind != SqlToken::String)
        return false;
    t = in.next();
    if (isMark(t, '.')) {
        t = in.next();
        if (t.kind != SqlToken::Word && t.kind != SqlToken::Quoted && t.kind != SqlToken::String)
            return false;
        t = in.next();
    }
    // "AS SELECT ..." makes its columns by running a query: refused.
    if (!isMark(t, '('))
        return false;

    // Definitions up to the closing parenthesis, split at the commas outside parentheses:
    // a column (its name, its type words, its constraints) or a table constraint.
    static const char *const tableConstraints[] = {"CONSTRAINT", "PRIMARY", "UNIQUE", "CHECK", "FOREIGN"};
    static const char *const typeEnds[] = {"CONSTRAINT", "PRIMARY", "NOT", "NULL", "UNIQUE", "CHECK", "DEFAULT",
                                           "COLLATE", "REFERENCES", "GENERATED", "AS"};
    QStringList types;
    QVector<bool> keyed;   // the column carries PRIMARY KEY itself
    QStringList tableKey;  // the columns of a table constraint PRIMARY KEY (...)
    int keyConstraints = 0;
    bool closed = false;
    while (!closed) {
        QVector<SqlToken> def;
        int depth = 0;
        for (;;) {
            t = in.next();
            if (t.kind == SqlToken::End)
                return false; // the list never closes
            if (isMark(t, '('))
                ++depth;
            else if (isMark(t, ')') && depth > 0)
                --depth;
            else if (isMark(t, ')')) {
                closed = true;
                break;
            } else if (isMark(t, ',') && depth == 0)
                break;
            if (def.size() < MAX_DEFINITION_WORDS)
                def << t;
        }
        if (def.isEmpty())
            return false;
        bool constraint = false;
        for (const char *w : tableConstraints)
            constraint = constraint || isWord(def[0], w);
        if (constraint) {
            // PRIMARY KEY (a, b): the columns named in its parentheses.
            for (int i = 0; i + 2 < def.size(); ++i)
                if (isWord(def[i], "PRIMARY") && isWord(def[i + 1], "KEY") && isMark(def[i + 2], '(')) {
                    ++keyConstraints;
                    int d = 0;
                    for (int j = i + 2; j < def.size(); ++j) {
                        if (isMark(def[j], '('))
                            ++d;
                        else if (isMark(def[j], ')') && --d == 0)
                            break;
                        else if (d == 1 && (def[j - 1].kind == SqlToken::Other) &&
                                 (def[j].kind == SqlToken::Word || def[j].kind == SqlToken::Quoted || def[j].kind == SqlToken::String))
                            tableKey << QString::fromUtf8(def[j].text);
                    }
                    break;
                }
            continue;
        }
        if (def[0].kind != SqlToken::Word && def[0].kind != SqlToken::Quoted && def[0].kind != SqlToken::String)
            return false;
        if (names->size() >= MAX_COLUMNS)
            return false;
        *names << QString::fromUtf8(def[0].text);
        QByteArrayList type;
        bool key = false;
        int i = 1;
        for (; i < def.size() && def[i].kind == SqlToken::Word; ++i) {
            bool end = false;
            for (const char *w : typeEnds)
                end = end || isWord(def[i], w);
            if (end)
                break;
            type << def[i].text;
        }
        for (; i + 1 < def.size(); ++i)
            key = key || (isWord(def[i], "PRIMARY") && isWord(def[i + 1], "KEY"));
        types << QString::fromUtf8(type.join(' '));
        keyed << key;
    }
    if (names->isEmpty())
        return false;
    // The rowid has a name of its own when exactly one column, declared INTEGER, is the
    // primary key.
    int keyColumns = keyConstraints ? int(tableKey.size()) : 0, key = -1;
    for (int c = 0; c < names->size(); ++c)
        if (keyed[c]) {
            ++keyColumns;
            key = c;
        }
    if (keyConstraints && tableKey.size() == 1)
        for (int c = 0; c < names->size(); ++c)
            if (names->at(c).compare(tableKey[0], Qt::CaseInsensitive) == 0)
                key = c;
    if (keyColumns == 1 && key >= 0 && types[key].compare(QLatin1String("INTEGER"), Qt::CaseInsensitive) == 0)
        *rowidColumn = key;
    return true;
}

} // namespace

bool columnsOfCreateTable(const QByteArray &sql, QStringList *names, int *rowidColumn)
{
    names->clear();
    *rowidColumn = -1;
    if (parseCreateTable(sql, names, rowidColumn))
        return true;
    names->clear();
    *rowidColumn = -1;
    return false;
}

namespace {

// A range of rowids of one table that a page which could not be read covered.
struct Range {
    qint64 lo = 0, hi = 0;             // (lo, hi]
    bool loOpen = true, hiOpen = true; // no key bounds it on that side
    int height = -1;                   // levels below it (0: a leaf), -1 unknown
    int parent = -1;                   // the interior page it hangs from (-1: the table's root is lost)
    int depth = 0;                     // levels above it
    qint64 found = 0;                  // its rows found on pages nothing pointed to
    qint64 leaves = 0;                 // the pages those rows came from
    qint64 minFound = 0, maxFound = 0; // their lowest and highest rowid
    bool contains(qint64 id) const { return (loOpen || id > lo) && (hiOpen || id <= hi); }
    void take(qint64 id)
    {
        minFound = found ? qMin(minFound, id) : id;
        maxFound = found ? qMax(maxFound, id) : id;
        ++found;
    }
};

// a + b for counts that must not wrap: the sum stops at the largest value.
qint64 addSaturating(qint64 a, qint64 b)
{
    return b > 0 && a > std::numeric_limits<qint64>::max() - b ? std::numeric_limits<qint64>::max() : a + b;
}

// A count estimated in floating point, as a whole number within range.
qint64 wholeCount(double x)
{
    if (!(x > 0))
        return 0;
    return x >= 9.0e18 ? qint64(9.0e18) : qint64(std::llround(x));
}

// rowid b - rowid a, which may exceed the range of a signed count.
double span(qint64 a, qint64 b) { return double(b) - double(a); }

// One log table: where its rows are and what was found of its tree.
struct Table {
    quint32 root = 0;          // 0: the schema does not say
    QVector<int> map;          // the file's column -> our column (-1: none of ours)
    int rowidColumn = -1;      // the file's column that holds the rowid itself
    QVector<Range> damaged;
    qint64 leaves = 0, leafCells = 0, interiors = 0, children = 0;
    qint64 maxChildren = 0;    // the most children of one of its interior pages
    int leafDepth = -1;        // levels above its leaves (the same for all), -1 while none was reached
    qint64 looseLeaves = 0, looseRows = 0; // pages nothing pointed to that gave it rows, and those rows
    qint64 badCells = 0;       // cells on readable pages that did not decode
};

class Scanner {
public:
    Scanner(const Pages &pages, int encoding, const RowSink &sink, const std::function<void(double)> &progress)
        : pages_(pages), encoding_(encoding), sink_(sink), progress_(progress)
    {
        visited_.resize(int(pages.count) + 1);
    }

    void markFree(quint32 page)
    {
        if (page < quint32(visited_.size()))
            visited_.setBit(int(page));
    }

    // The schema rows on page 1's tree: each log table's root page and columns.
    bool readSchema(QVector<Table> &tables)
    {
        const QStringList &names = EventDb::tableNames();
        Table schema;
        QVector<Value> values;
        const int h = walk(1, schema, [&](qint64, const uchar *payload, qint64 len) {
            if (!decode(payload, len, values) || values.size() < SCHEMA_COLUMNS)
                return false;
            const Value &type = values[0], &name = values[1], &root = values[3], &sql = values[4];
            if (type.kind != Value::Text || QByteArray(type.data, type.size) != "table" || name.kind != Value::Text ||
                root.kind != Value::Integer)
                return true;
            int at = -1;
            for (int i = 0; i < names.size(); ++i)
                if (names[i].compare(QString::fromUtf8(name.data, name.size), Qt::CaseInsensitive) == 0)
                    at = i;
            if (at < 0 || tables[at].root != 0 || root.integer <= 0 || root.integer > qint64(pages_.count))
                return true;
            Table &table = tables[at];
            QStringList columns;
            int rowidColumn = -1;
            if (sql.kind == Value::Text && columnsOfCreateTable(QByteArray(sql.data, sql.size), &columns, &rowidColumn)) {
                table.root = quint32(root.integer);
                table.rowidColumn = rowidColumn;
                table.map.clear();
                const QStringList &ours = tableColumns()[at];
                for (const QString &c : columns) {
                    int to = -1;
                    for (int i = 0; i < ours.size(); ++i)
                        if (ours[i].compare(c, Qt::CaseInsensitive) == 0)
                            to = i;
                    table.map << to;
                }
            }
            return true;
        });
        return h >= 0;
    }

    // Walks each table from its root, giving its rows to the sink.
    void walkTables(QVector<Table> &tables)
    {
        for (int t = 0; t < tables.size(); ++t) {
            Table &table = tables[t];
            QVector<Value> values, row;
            const int h = table.root ? walk(table.root, table, [&](qint64 rowid, const uchar *payload, qint64 len) {
                if (!decode(payload, len, values))
                    return false;
                row.fill(Value(), tableColumns()[t].size());
                for (int i = 0; i < values.size() && i < table.map.size(); ++i)
                    if (table.map[i] >= 0)
                        row[table.map[i]] = values[i];
                if (table.rowidColumn >= 0 && table.rowidColumn < table.map.size() && table.map[table.rowidColumn] >= 0) {
                    Value &v = row[table.map[table.rowidColumn]];
                    v = Value();
                    v.kind = Value::Integer;
                    v.integer = rowid;
                }
                sink_(t, rowid, row);
                return true;
            })
                                     : -1;
            if (h < 0)
                table.damaged.append(Range()); // all of it: the rows are looked for page by page
        }
    }

    // Every table leaf page nothing pointed to: its rows go to the table they look like,
    // where they fall in a damaged range of it.
    void scanLoosePages(QVector<Table> &tables)
    {
        QVector<QPair<qint64, QVector<Value>>> rows;
        for (quint32 n = 1; n <= pages_.count; ++n) {
            tell();
            ++done_;
            if (n < quint32(visited_.size()) && visited_.testBit(int(n)))
                continue;
            const uchar *d = pages_.page(n);
            BPage b;
            if (!d || !readBPage(d, n, pages_.usable, &b, pages_.present(n)) || b.type != 13 || b.cells == 0)
                continue;
            rows.clear();
            store_.clear();
            int votes[3] = {0, 0, 0};
            int bad = 0;
            for (int i = 0; i < b.cells; ++i) {
                qint64 rowid = 0, len = 0;
                const uchar *payload = nullptr;
                QVector<Value> values;
                if (!cellPayload(d, pages_.present(n), int(get2(d + b.pointers + 2 * i)), &rowid, &payload, &len) ||
                    !decode(payload, len, values)) {
                    ++bad;
                    continue;
                }
                const int kind = classify(values);
                if (kind >= 0)
                    ++votes[kind];
                rows.append({rowid, values});
            }
            int kind = -1;
            for (int k = 0; k < 3; ++k)
                if (votes[k] * 2 > int(rows.size()) && votes[k] > 0)
                    kind = k;
            if (kind < 0 || kind >= tables.size() || tables[kind].damaged.isEmpty())
                continue;
            Table &table = tables[kind];
            bool any = false;
            QSet<Range *> fed;
            for (const auto &r : rows) {
                if (classify(r.second) != kind)
                    continue;
                for (Range &range : table.damaged)
                    if (range.contains(r.first)) {
                        any = true;
                        if (sink_(kind, r.first, r.second)) {
                            range.take(r.first);
                            fed.insert(&range);
                            ++table.looseRows;
                        }
                        break;
                    }
            }
            for (Range *range : fed)
                ++range->leaves;
            if (!fed.isEmpty()) {
                ++table.looseLeaves;
                fullestLeaf_ = qMax(fullestLeaf_, b.cells);
            }
            if (any)
                table.badCells += bad;
        }
    }

    qint64 unreadable(const QVector<Table> &tables) const
    {
        // An average leaf, over all tables when a table has no leaf of its own left.
        qint64 allLeaves = 0, allCells = 0, seenLeaves = 0;
        for (const Table &t : tables) {
            allLeaves += t.leaves;
            allCells += t.leafCells;
            seenLeaves += t.leaves + t.looseLeaves;
        }
        // Pages the database had past the end of a file cut short (its header or its log
        // says how many): the newest ones.
        const qint64 filePages = pages_.fileSize / pages_.pageSize;
        qint64 pastCut = qMax<qint64>(0, qint64(pages_.count) - filePages);
        for (auto it = pages_.wal.cbegin(); it != pages_.wal.cend(); ++it)
            pastCut -= qint64(it.key()) > filePages ? 1 : 0;
        pastCut = qMax<qint64>(0, pastCut);

        qint64 lost = 0;
        for (const Table &t : tables) {
            lost = addSaturating(lost, t.badCells);
            const double leaf = t.leaves        ? double(t.leafCells) / double(t.leaves)
                                : t.looseLeaves ? double(t.looseRows) / double(t.looseLeaves)
                                : allLeaves     ? double(allCells) / double(allLeaves)
                                                : 0.0;
            const double fanout = t.interiors ? double(t.children) / double(t.interiors) : 1.0;
            // The leaves found under lost pages of one parent: the size of such a subtree
            // where none of its siblings could be read.
            QHash<int, qint64> groupLeaves;
            for (const Range &r : t.damaged)
                groupLeaves[r.parent] = qMax(groupLeaves.value(r.parent), r.leaves);
            double counted = 0;    // estimated lost in the ranges other than the tails
            QVector<int> tails;    // open newest ends under lost interior pages
            QVector<double> expected(t.damaged.size(), 0.0);
            for (int i = 0; i < t.damaged.size(); ++i) {
                const Range &r = t.damaged[i];
                // Levels below the lost page: as below its readable siblings, else as far
                // as the table's leaves lie below it (all leaves of a b-tree are at one
                // depth).
                const int height = r.height >= 0 ? r.height
                                   : (r.parent >= 0 && t.leafDepth >= r.depth) ? t.leafDepth - r.depth
                                                                                : -1;
                // What the pages under it can hold at most: no estimate goes beyond it,
                // whatever the rowids' spread.
                const double capacity = double(qMax(1, fullestLeaf_)) *
                                        (height >= 0 ? std::pow(double(qMax<qint64>(1, t.maxChildren)), height)
                                                     : double(pages_.count));
                const qint64 subtreeLeaves = qMax<qint64>(1, groupLeaves.value(r.parent));
                double e = 0;
                if (!r.loOpen && !r.hiOpen) {
                    e = qMin(span(r.lo, r.hi), capacity);
                } else if (height >= 0) {
                    e = std::round(leaf * std::pow(fanout, height));
                } else if (r.parent >= 0) {
                    // No sibling could be read (interior pages lost, as past the cut of a
                    // file whose root split): the rows between its key and the farthest
                    // found, and at the open newest end (or where nothing was found) a
                    // subtree as large as the largest found under that parent.
                    double dense = 0;
                    if (r.found && !r.loOpen)
                        dense = span(r.lo, r.maxFound);
                    else if (r.found && !r.hiOpen)
                        dense = span(r.minFound, r.hi) + 1;
                    e = qMin(dense, capacity);
                    if (r.hiOpen || !r.found)
                        e = qMax(e, std::round(leaf * double(subtreeLeaves)));
                    if (r.hiOpen)
                        tails << i;
                } else {
                    // The table's root is lost: nothing tells how many rows it had beyond
                    // those found.
                    e = std::round(leaf * double(r.leaves));
                }
                expected[i] = e;
                if (!r.hiOpen || r.parent < 0 || height >= 0)
                    counted += qMax(0.0, e - double(r.found));
            }
            // At the newest end of a file cut short, the pages past the cut held this
            // table's share of leaves (by the leaves seen), less the rows its other ranges
            // count already.
            if (!tails.isEmpty() && pastCut > 0 && seenLeaves > 0) {
                const double share = double(t.leaves + t.looseLeaves) / double(seenLeaves);
                const double beyond = qMax(0.0, leaf * double(pastCut) * share - counted) / double(tails.size());
                for (int i : tails)
                    expected[i] = qMax(expected[i], double(t.damaged[i].found) + std::round(beyond));
            }
            for (int i = 0; i < t.damaged.size(); ++i)
                lost = addSaturating(lost, qMax<qint64>(0, wholeCount(expected[i]) - t.damaged[i].found));
        }
        return lost;
    }

    void setTotal(qint64 total) { total_ = qMax<qint64>(1, total); }

private:
    using CellFn = std::function<bool(qint64 rowid, const uchar *payload, qint64 len)>;

    // Walks the table b-tree below page n; the height of what was read (0 for a leaf), -1
    // when page n itself cannot be read.
    int walk(quint32 n, Table &table, const CellFn &cell, qint64 lo = 0, bool loOpen = true, qint64 hi = 0,
             bool hiOpen = true, int depth = 0)
    {
        const uchar *d = pages_.page(n);
        BPage b;
        if (!d || depth > MAX_DEPTH || n >= quint32(visited_.size()) || visited_.testBit(int(n)) ||
            !readBPage(d, n, pages_.usable, &b, pages_.present(n)) || !b.table())
            return -1;
        if (!b.leaf() && pages_.present(n) < pages_.usable)
            return -1; // an interior page cut short: its leaves are looked for page by page
        visited_.setBit(int(n));
        ++done_;
        tell();
        if (b.leaf()) {
            ++table.leaves;
            table.leafCells += b.cells;
            fullestLeaf_ = qMax(fullestLeaf_, b.cells);
            if (table.leafDepth < 0)
                table.leafDepth = depth;
            for (int i = 0; i < b.cells; ++i) {
                store_.clear();
                qint64 rowid = 0, len = 0;
                const uchar *payload = nullptr;
                if (!cellPayload(d, pages_.present(n), int(get2(d + b.pointers + 2 * i)), &rowid, &payload, &len) ||
                    !cell(rowid, payload, len))
                    ++table.badCells;
            }
            return 0;
        }
        ++table.interiors;
        table.children += b.cells + 1;
        table.maxChildren = qMax<qint64>(table.maxChildren, b.cells + 1);
        const int group = ++groups_;
        struct Child {
            quint32 page;
            qint64 lo, hi;
            bool loOpen, hiOpen;
        };
        QVector<Child> kids;
        qint64 prev = lo;
        bool prevOpen = loOpen;
        const uchar *end = d + pages_.usable;
        for (int i = 0; i < b.cells; ++i) {
            const uchar *c = d + get2(d + b.pointers + 2 * i);
            quint64 key = 0;
            if (!getVarint(c + 4, end, &key)) {
                // The key is gone: the child's rows are bounded by the next key only.
                kids.append({get4(c), prev, 0, prevOpen, true});
                prevOpen = true;
                continue;
            }
            kids.append({get4(c), prev, qint64(key), prevOpen, false});
            prev = qint64(key);
            prevOpen = false;
        }
        kids.append({b.right, prev, hi, prevOpen, hiOpen});
        int height = -1;
        QVector<int> lostKids;
        for (int i = 0; i < kids.size(); ++i) {
            const Child &k = kids[i];
            const int h = walk(k.page, table, cell, k.lo, k.loOpen, k.hi, k.hiOpen, depth + 1);
            if (h < 0)
                lostKids << i;
            height = qMax(height, h);
        }
        for (int i : lostKids) {
            Range r;
            r.lo = kids[i].lo;
            r.hi = kids[i].hi;
            r.loOpen = kids[i].loOpen;
            r.hiOpen = kids[i].hiOpen;
            r.height = height; // as its readable siblings; -1 when none could be read
            r.parent = group;
            r.depth = depth + 1;
            table.damaged.append(r);
        }
        return qMax(height, 0) + 1;
    }

    // The payload of a table leaf cell at offset off of page d, of which the first present
    // bytes are there: in the page, or gathered from its overflow pages into the scanner's
    // store.
    bool cellPayload(const uchar *d, int present, int off, qint64 *rowid, const uchar **payload, qint64 *len)
    {
        const qint64 U = pages_.usable;
        const uchar *end = d + qMin<qint64>(U, present);
        const uchar *p = d + off;
        quint64 size = 0, key = 0;
        int n = getVarint(p, end, &size);
        if (!n)
            return false;
        p += n;
        n = getVarint(p, end, &key);
        if (!n)
            return false;
        p += n;
        *rowid = qint64(key);
        const qint64 X = U - 35;
        if (size <= quint64(X)) {
            if (p + size > end)
                return false;
            *payload = p;
            *len = qint64(size);
            return true;
        }
        if (size > (quint64(1) << 30))
            return false;
        const qint64 M = ((U - 12) * 32 / 255) - 23;
        const qint64 K = M + (qint64(size) - M) % (U - 4);
        const qint64 local = K <= X ? K : M;
        if (p + local + 4 > end)
            return false;
        // The chain is followed first: a size the file cannot hold, or a chain that
        // breaks, costs no memory.
        const qint64 chain = (qint64(size) - local + (U - 4) - 1) / (U - 4);
        if (chain > qint64(pages_.count))
            return false;
        const quint32 first = get4(p + local);
        quint32 next = first;
        for (qint64 hops = 0; hops < chain; ++hops) {
            const uchar *o = pages_.wholePage(next);
            if (!o)
                return false;
            next = get4(o);
        }
        QByteArray buf(qsizetype(size), Qt::Uninitialized);
        std::memcpy(buf.data(), p, size_t(local));
        qint64 have = local;
        next = first;
        while (have < qint64(size)) {
            const uchar *o = pages_.wholePage(next);
            markFree(next); // an overflow page is no b-tree page of its own
            const qint64 take = qMin<qint64>(qint64(size) - have, U - 4);
            std::memcpy(buf.data() + have, o + 4, size_t(take));
            have += take;
            next = get4(o);
        }
        store_.push_back(std::move(buf));
        *payload = reinterpret_cast<const uchar *>(store_.back().constData());
        *len = qint64(size);
        return true;
    }

    // A record's values; text in UTF-16 files is turned into UTF-8 kept in the store.
    bool decode(const uchar *p, qint64 len, QVector<Value> &out)
    {
        out.clear();
        const uchar *end = p + len;
        quint64 headerSize = 0;
        const int n = getVarint(p, end, &headerSize);
        if (!n || headerSize < quint64(n) || headerSize > quint64(len))
            return false;
        const uchar *t = p + n, *typesEnd = p + headerSize;
        const uchar *body = typesEnd;
        while (t < typesEnd) {
            quint64 st = 0;
            const int k = getVarint(t, typesEnd, &st);
            if (!k || out.size() >= MAX_COLUMNS)
                return false;
            t += k;
            Value v;
            qint64 bytes = 0;
            switch (st) {
            case 0: break;
            case 1: case 2: case 3: case 4: bytes = qint64(st); break;
            case 5: bytes = 6; break;
            case 6: case 7: bytes = 8; break;
            case 8: case 9: v.kind = Value::Integer; v.integer = qint64(st - 8); break;
            case 10: case 11: return false;
            default:
                bytes = qint64((st - 12) / 2);
                v.kind = (st & 1) ? Value::Text : Value::Blob;
            }
            if (bytes > end - body)
                return false;
            if (st >= 1 && st <= 6) {
                qint64 x = qint64(static_cast<signed char>(body[0]));
                for (qint64 i = 1; i < bytes; ++i)
                    x = qint64(quint64(x) << 8 | body[i]);
                v.kind = Value::Integer;
                v.integer = x;
            } else if (st == 7) {
                quint64 bits = 0;
                for (int i = 0; i < 8; ++i)
                    bits = bits << 8 | body[i];
                std::memcpy(&v.real, &bits, 8);
                v.kind = Value::Real;
            } else if (st >= 12) {
                v.data = reinterpret_cast<const char *>(body);
                v.size = int(bytes);
                if (v.kind == Value::Text && encoding_ != 1) {
                    QString s(int(bytes / 2), Qt::Uninitialized);
                    for (int i = 0; i < s.size(); ++i)
                        s[i] = QChar(encoding_ == 3 ? ushort(body[2 * i] << 8 | body[2 * i + 1])
                                                    : ushort(body[2 * i + 1] << 8 | body[2 * i]));
                    store_.push_back(s.toUtf8());
                    v.data = store_.back().constData();
                    v.size = int(store_.back().size());
                }
            }
            body += bytes;
            out.append(v);
        }
        return body == end;
    }

    static bool isTimeCode(const Value &v)
    {
        if (v.kind != Value::Text || v.size != 14)
            return false;
        for (int i = 0; i < 14; ++i)
            if (v.data[i] < '0' || v.data[i] > '9')
                return false;
        return true;
    }

    static bool isNumber(const Value &v)
    {
        if (v.kind != Value::Text || v.size < 1 || v.size > 3)
            return false;
        for (int i = 0; i < v.size; ++i)
            if (v.data[i] < '0' || v.data[i] > '9')
                return false;
        return true;
    }

    // Which log table a row of the usual columns belongs to, -1 none.
    static int classify(const QVector<Value> &v)
    {
        static const int system = int(EventDb::tableNames().indexOf(QStringLiteral("System")));
        static const int camera = int(EventDb::tableNames().indexOf(QStringLiteral("Camera")));
        static const int sensor = int(EventDb::tableNames().indexOf(QStringLiteral("Sensor")));
        if (v.size() == 4 && isTimeCode(v[3]) && v[2].kind == Value::Text &&
            (v[0].kind == Value::Integer || v[0].kind == Value::Null || v[0].kind == Value::Text))
            return system;
        if (v.size() == 5 && isTimeCode(v[1]) && v[2].kind == Value::Text && v[3].kind == Value::Text &&
            v[4].kind == Value::Text) {
            if (v[3].size == 1 && std::strchr("MPR", v[3].data[0]) && isNumber(v[2]))
                return camera;
            return isNumber(v[2]) ? sensor : -1;
        }
        return -1;
    }

    void tell()
    {
        if (progress_ && (done_ & 0xFF) == 0)
            progress_(qMin(1.0, double(done_) / double(total_)));
    }

    const Pages &pages_;
    int encoding_;
    const RowSink &sink_;
    const std::function<void(double)> &progress_;
    QBitArray visited_; // pages read as part of a tree, free pages and overflow pages
    std::deque<QByteArray> store_;
    qint64 done_ = 0, total_ = 1;
    int fullestLeaf_ = 0; // the most cells on one table leaf read
    int groups_ = 0;      // interior pages walked, numbering the lost ranges' parents
};

} // namespace

const QVector<QStringList> &tableColumns()
{
    static const QVector<QStringList> columns = [] {
        QVector<QStringList> out(EventDb::tableNames().size());
        for (const QByteArray &statement : QByteArray(EventDb::schemaSql()).split(';')) {
            QStringList names;
            int rowid = -1;
            if (!columnsOfCreateTable(statement, &names, &rowid))
                continue;
            // The table's name is the word before the column list.
            const QByteArray head = statement.left(statement.indexOf('(')).trimmed();
            const QString table = QString::fromUtf8(head.mid(head.lastIndexOf(' ') + 1));
            const qsizetype at = EventDb::tableNames().indexOf(table);
            if (at >= 0)
                out[at] = names;
        }
        return out;
    }();
    return columns;
}

ScanReport scanEventFile(const QString &path, const RowSink &sink, const std::function<void(double)> &progress)
{
    FileBytes main;
    QString error;
    if (!main.open(path, &error)) {
        ScanReport rep;
        rep.error = error;
        return rep;
    }
    FileBytes walFile;
    const QString walPath = path + QStringLiteral("-wal");
    const bool haveWal = QFileInfo(walPath).isFile() && walFile.open(walPath, nullptr);
    ScanReport rep = scanEventBytes(main.data, main.size, haveWal ? walFile.data : nullptr, haveWal ? walFile.size : 0,
                                    sink, progress);
    if (!rep.pageSize && !rep.error.isEmpty())
        rep.error = QStringLiteral("no page of %1 reads as a database page").arg(path);
    return rep;
}

ScanReport scanEventBytes(const uchar *mainData, qint64 mainSize, const uchar *walData, qint64 walSize, const RowSink &sink,
                          const std::function<void(double)> &progress)
{
    ScanReport rep;
    rep.opened = true;
    const struct {
        const uchar *data;
        qint64 size;
    } main{mainData, mainData ? mainSize : 0};
    const bool haveWal = walData && walSize > 0;

    // The header: page size, reserved bytes, text encoding and the database's size.
    int pageSize = 0, reserved = 0;
    quint32 headerPages = 0;
    if (hasMagic(main.data, main.size)) {
        quint32 ps = get2(main.data + 16);
        ps = ps == 1 ? 65536 : ps;
        if (validPageSize(ps) && main.data[20] < ps / 2) {
            pageSize = int(ps);
            reserved = main.data[20];
            rep.headerRead = true;
            if (get4(main.data + 92) == get4(main.data + 24))
                headerPages = get4(main.data + 28);
        }
    }
    WalFrames wal;
    if (haveWal)
        wal = readWal(walData, walSize, pageSize);
    if (!pageSize)
        pageSize = wal.pageSize;
    if (!pageSize)
        pageSize = guessPageSize(main.data, main.size);
    if (!pageSize) {
        rep.error = QStringLiteral("no page reads as a database page");
        return rep;
    }
    rep.pageSize = pageSize;

    Pages pages;
    pages.file = main.data;
    pages.fileSize = main.size;
    pages.pageSize = pageSize;
    pages.usable = pageSize - reserved;
    pages.wal = wal.pages;
    // The pages there may be: the database's own count (more than the file holds when it
    // was cut short), kept within reach of what the files hold when a damaged header
    // claims more.
    const qint64 filePages = main.size / pageSize;
    const qint64 logical = qMin<qint64>(wal.dbPages ? wal.dbPages : headerPages, filePages * 16 + wal.pages.size() + (1 << 20));
    pages.count = quint32(qMax(logical, filePages));
    pages.setUp();

    // The newest page 1 (from the log when it is there) holds the encoding and free list.
    int encoding = 1;
    const uchar *first = pages.page(1);
    if (first && hasMagic(first, pageSize)) {
        if (!rep.headerRead && first[20] < pageSize / 2)
            pages.usable = pageSize - first[20]; // the file's header is gone, the log's is there
        rep.headerRead = true;
        const quint32 e = get4(first + 56);
        encoding = (e >= 1 && e <= 3) ? int(e) : 1;
    }
    Scanner s(pages, encoding, sink, progress);
    s.setTotal(qint64(pages.count) * 2);
    if (first && hasMagic(first, pageSize)) {
        quint32 trunk = get4(first + 32);
        const quint32 perTrunk = quint32(pages.usable / 4 - 2);
        for (quint32 hops = 0; trunk && hops <= pages.count; ++hops) {
            const uchar *t = pages.page(trunk);
            if (!t)
                break;
            s.markFree(trunk);
            const quint32 leaves = get4(t + 4);
            if (leaves > perTrunk)
                break;
            for (quint32 i = 0; i < leaves; ++i) {
                const quint32 leaf = get4(t + 8 + 4 * i);
                if (leaf <= pages.count)
                    s.markFree(leaf);
            }
            trunk = get4(t);
        }
    }

    QVector<Table> tables(EventDb::tableNames().size());
    rep.schemaRead = s.readSchema(tables);
    s.walkTables(tables);
    s.scanLoosePages(tables);
    rep.unreadable = s.unreadable(tables);
    if (progress)
        progress(1.0);
    return rep;
}

} // namespace qm::pagescan
