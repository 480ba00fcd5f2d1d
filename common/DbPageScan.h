#pragma once
// Reads the rows of the event tables straight from the pages of a damaged database file,
// for the repair (DbRepair). SQLite refuses a file whose header is gone, which is cut
// short, or whose schema page cannot be read; the pages that are left still hold the
// rows, and this reader finds them:
//
// 1. The page size comes from the file header; without a header, from the write-ahead
//    log's header; without either, each size from 512 to 65536 bytes is tried and the one
//    under which the most pages read as b-tree pages is taken.
// 2. The pages of the file are overlaid by the newest committed frames of its -wal (the
//    frames whose salts and checksums are right, up to the last commit), as SQLite
//    would read them.
// 3. The schema (page 1) gives each log table's root page and its columns; each table's
//    b-tree is walked from its root. The columns are read from the column list of the
//    table's CREATE TABLE statement; no statement of the file is ever run, and one that
//    makes its columns by a query ("AS SELECT") is refused, as is an overlong one: that
//    table's rows are then looked for page by page (step 4). A child page that cannot be read leaves a range of
//    rowids (between the keys of its neighbours) that is damaged.
// 4. Then every page not reached (and not on the free list) that reads as a table leaf is
//    looked at: its rows are told apart by their columns (System: four values, the last a
//    14-digit time code; Camera: five, a time code second, a channel number and "M", "P"
//    or "R"; Sensor: five with a time code second, the others), and the rows that fall in
//    a damaged range of their table are taken: the leaves whose parent page was lost.
//    A table whose root is unknown takes every such row. Rows outside the damaged ranges
//    are left there, since a page nothing points to is mostly one that was freed, and its
//    rows were deleted.
// 5. Long rows follow their overflow chain; a chain that breaks makes the row unreadable.
//
// The rows that could not be read are counted: each cell that does not decode, and for
// each damaged range its rowids that were not found elsewhere. A range that is open at
// one end (the newest leaf of a file cut short) is estimated from its readable
// neighbours: the rows of an average leaf, times the average fan-out for each level
// above the leaves. Where no neighbour could be read (the interior pages under a root
// that split lie past the cut), the leaves found under those lost pages stand in for
// them: the rows from the range's key to the farthest one found, and at the open newest
// end a subtree as large as the largest found. No range counts more rows than its pages
// can hold, whatever its rowids' spread, and the sum stops at the largest count.
#include <QString>
#include <QVector>
#include <functional>

namespace qm::pagescan {

// One stored value, pointing into the reader's buffers: valid during the sink's call.
struct Value {
    enum Kind { Null, Integer, Real, Text, Blob };
    Kind kind = Null;
    qint64 integer = 0;
    double real = 0;
    const char *data = nullptr; // Text (UTF-8) and Blob
    int size = 0;
};

// A row found: table is the index in EventDb::tableNames(), values are in the order of
// that table's columns in EventDb::schemaSql() (a column the file does not have is Null).
// Returns whether the row was taken (false for a rowid already taken).
using RowSink = std::function<bool(int table, qint64 rowid, const QVector<Value> &values)>;

struct ScanReport {
    bool opened = false;      // the file could be read at all
    bool headerRead = false;  // the file header was there (else the page size was found)
    bool schemaRead = false;  // page 1 gave the tables' root pages
    int pageSize = 0;         // 0: no page size fits, nothing was read
    qint64 unreadable = 0;    // rows known (or estimated) to be there that could not be read
    QString error;            // why the file could not be read
};

// The columns of each log table in the order of EventDb::schemaSql().
const QVector<QStringList> &tableColumns();

// The columns that a CREATE TABLE statement names in its column list, and which of them
// is the rowid itself (one INTEGER PRIMARY KEY column; -1: none). Reads the text only;
// false for any other statement, for "CREATE TABLE ... AS SELECT ..." and for a list cut
// off.
bool columnsOfCreateTable(const QByteArray &sql, QStringList *names, int *rowidColumn);

// Reads the file at path (and its -wal, when there is one) and gives every row of the
// log tables it finds to sink. progress gets the part done, 0..1.
ScanReport scanEventFile(const QString &path, const RowSink &sink, const std::function<void(double)> &progress = {});
// The same on bytes in memory: the database file, and its -wal (none: null, 0).
ScanReport scanEventBytes(const uchar *main, qint64 mainSize, const uchar *wal, qint64 walSize, const RowSink &sink,
                          const std::function<void(double)> &progress = {});

} // namespace qm::pagescan
