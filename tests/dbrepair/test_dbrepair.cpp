// The repair of a damaged event database, on small files made here and damaged on
// purpose: an index page overwritten, a table page overwritten, an index entry that
// disagrees with its table; a file cut short, its header or schema page gone, an interior
// page gone, a file that is no database; and the refusal while another opener has the
// file.
#include "common/DbPageScan.h"
#include "common/DbRepair.h"
#include "common/EventDb.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int SYSTEM_ROWS = 3000;
constexpr int CAMERA_ROWS = 500;
constexpr int SENSOR_ROWS = 100;
constexpr int WAL_ROWS = 5; // sensor rows that stay in the -wal
constexpr int LONG_ROW = 1234; // a System row longer than a page: it runs over into overflow pages

QString code(int i) { return QStringLiteral("2024%1").arg(100000000 + i, 10, 10, QLatin1Char('0')); }

// A raw connection that leaves the -wal as it is when it closes.
sqlite3 *openRaw(const QString &path)
{
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return db;
}

void execRaw(sqlite3 *db, const char *sql) { ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db); }

QString messageOf(int i)
{
    return i == LONG_ROW ? QStringLiteral("*** a long message ") + QString(9000, QLatin1Char('w')) + QStringLiteral(" end")
                         : QStringLiteral("*** message %1 with some text to fill the page").arg(i);
}

// Rows in all three tables, written to the file, then a few sensor rows left in its -wal.
QString makeDatabase(const QTemporaryDir &tmp, int pageSize = 4096)
{
    const QString path = tmp.path() + "/Log.abs";
    if (pageSize != 4096) {
        // The page size is fixed when the first table is made.
        sqlite3 *raw = openRaw(path);
        execRaw(raw, ("PRAGMA page_size=" + QByteArray::number(pageSize) + ";" + qm::EventDb::schemaSql()).constData());
        sqlite3_close(raw);
    }
    qm::EventDb::createIfMissing(path);
    {
        qm::EventDb db;
        db.open(path);
        db.exec("BEGIN");
        for (int i = 0; i < SYSTEM_ROWS; ++i)
            db.exec("INSERT INTO System (Grade, Time, Msg, TimeCode) VALUES (?1, '2024-01-01 00:00:00', ?2, ?3)",
                    {i % 6, messageOf(i), code(i)});
        for (int i = 0; i < CAMERA_ROWS; ++i)
            db.exec("INSERT INTO Camera (Time, TimeCode, Camera, Type, File) VALUES ('2024-01-01 00:00:00', ?1, '1', 'M', ?2)",
                    {code(i), QStringLiteral("/store/QMLog/Video/V1_240101_%1.avi").arg(i, 6, 10, QLatin1Char('0'))});
        for (int i = 0; i < SENSOR_ROWS; ++i)
            db.exec("INSERT INTO Sensor (Time, TimeCode, Sid, Sname, Remarks) VALUES ('2024-01-01 00:00:00', ?1, '2', 'Door', 'opened')",
                    {code(i)});
        db.exec("COMMIT");
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    sqlite3 *raw = openRaw(path);
    for (int i = 0; i < WAL_ROWS; ++i)
        execRaw(raw, "INSERT INTO Sensor (Time, TimeCode, Sid, Sname, Remarks) VALUES ('x', '20250101000000', '3', 'Gate', 'closed')");
    sqlite3_close(raw);
    EXPECT_GT(QFileInfo(path + "-wal").size(), 0);
    return path;
}

struct Page {
    int number = 0;
    int cells = 0;
};

// A leaf page of a table or index, some way into it.
Page leafOf(const QString &path, const char *name)
{
    Page p;
    sqlite3 *raw = openRaw(path);
    sqlite3_stmt *st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw, "SELECT pageno, ncell FROM dbstat WHERE name = ?1 AND pagetype = 'leaf' ORDER BY pageno LIMIT 1 OFFSET 3",
                                 -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC);
    if (sqlite3_step(st) == SQLITE_ROW)
        p = {sqlite3_column_int(st, 0), sqlite3_column_int(st, 1)};
    sqlite3_finalize(st);
    sqlite3_close(raw);
    return p;
}

void overwritePage(const QString &path, int page)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.seek(qint64(page - 1) * 4096));
    ASSERT_EQ(f.write(QByteArray(4096, char(0x7f))), 4096);
}

QByteArray hashOf(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

QSet<qint64> rowids(qm::EventDb &db, const QString &table)
{
    QSet<qint64> out;
    for (const auto &r : db.query("SELECT rowid FROM " + table))
        out.insert(r[0].toLongLong());
    return out;
}

TEST(DbRepair, DamagedFilesAreRepairedAndTheOriginalIsKept)
{
    enum Damage { IndexPage, TablePage, IndexEntry };
    struct Case {
        const char *what;
        Damage damage;
        qm::RepairResult::Outcome outcome;
    };
    const Case cases[] = {
        {"an index page overwritten", IndexPage, qm::RepairResult::Salvaged},
        {"a table page overwritten", TablePage, qm::RepairResult::Salvaged},
        {"an index entry that disagrees with its row", IndexEntry, qm::RepairResult::Reindexed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir tmp;
        const QString path = makeDatabase(tmp);
        int lostPage = 0;
        if (c.damage == IndexPage) {
            const Page p = leafOf(path, "System_TimeCode");
            ASSERT_GT(p.number, 1);
            overwritePage(path, p.number);
        } else if (c.damage == TablePage) {
            const Page p = leafOf(path, "System");
            ASSERT_GT(p.number, 1);
            lostPage = p.cells;
            overwritePage(path, p.number);
        } else {
            // The index's schema row is taken out, the row changed, and the schema row put
            // back: the index still holds the old value.
            sqlite3 *raw = openRaw(path);
            sqlite3_stmt *st = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT rootpage, sql FROM sqlite_master WHERE name = 'Camera_File'", -1, &st, nullptr), SQLITE_OK);
            ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
            const int root = sqlite3_column_int(st, 0);
            const QByteArray sql = reinterpret_cast<const char *>(sqlite3_column_text(st, 1));
            sqlite3_finalize(st);
            execRaw(raw, "PRAGMA writable_schema=ON; DELETE FROM sqlite_master WHERE name = 'Camera_File';");
            sqlite3_close(raw);
            raw = openRaw(path);
            execRaw(raw, "UPDATE Camera SET File = '/elsewhere/Video/V1_240101_999999.avi' WHERE rowid = 7;");
            sqlite3_close(raw);
            raw = openRaw(path);
            const QByteArray put = "PRAGMA writable_schema=ON; INSERT INTO sqlite_master VALUES ('index', 'Camera_File', 'Camera', " +
                                   QByteArray::number(root) + ", '" + sql + "');";
            execRaw(raw, put.constData());
            sqlite3_close(raw);
        }
        const QByteArray before = hashOf(path), walBefore = hashOf(path + "-wal");

        const qm::RepairResult r = qm::repairEventDb(path);
        ASSERT_EQ(r.outcome, c.outcome) << r.reason.toStdString() << " / " << r.problems.toStdString();
        EXPECT_FALSE(r.problems.isEmpty());

        qm::EventDb db;
        db.open(path);
        EXPECT_EQ(db.query("PRAGMA integrity_check").value(0).value(0).toString(), "ok");
        const QSet<qint64> system = rowids(db, "System");
        EXPECT_EQ(rowids(db, "Camera").size(), CAMERA_ROWS);
        EXPECT_EQ(rowids(db, "Sensor").size(), SENSOR_ROWS + WAL_ROWS); // the rows of the -wal too
        EXPECT_EQ(system.size(), SYSTEM_ROWS - lostPage);
        if (lostPage) {
            // Only the damaged page's rows are gone: one run of neighbouring rowids.
            qint64 first = 0, last = 0;
            for (qint64 id = 1; id <= SYSTEM_ROWS; ++id)
                if (!system.contains(id)) {
                    first = first ? first : id;
                    last = id;
                }
            EXPECT_EQ(last - first + 1, lostPage);
            EXPECT_GE(r.rowidsLost, lostPage);
        }
        if (c.outcome == qm::RepairResult::Salvaged) {
            // The original, with its -wal, as it was; the new file has no -wal of the old one.
            EXPECT_EQ(r.badPath, path + ".bad");
            EXPECT_EQ(hashOf(path + ".bad"), before);
            EXPECT_EQ(hashOf(path + ".bad-wal"), walBefore);
            EXPECT_FALSE(QFile::exists(path + ".repair"));
        } else {
            EXPECT_TRUE(r.badPath.isEmpty());
            EXPECT_FALSE(QFile::exists(path + ".bad"));
            EXPECT_EQ(db.query("SELECT File FROM Camera WHERE rowid = 7").value(0).value(0).toString(),
                      "/elsewhere/Video/V1_240101_999999.avi");
        }
        // Checked again: nothing left to do.
        db.close();
        EXPECT_EQ(qm::repairEventDb(path).outcome, qm::RepairResult::Sound);
    }
}

// Every row of the three tables by rowid, with the storage class of each value; read
// without writing the -wal back.
using Rows = QMap<QString, QMap<qint64, QString>>;

Rows rowsOf(const QString &path)
{
    Rows out;
    sqlite3 *raw = openRaw(path);
    for (const QString &t : qm::EventDb::tableNames()) {
        sqlite3_stmt *st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(raw, ("SELECT rowid, * FROM " + t).toUtf8().constData(), -1, &st, nullptr), SQLITE_OK)
            << sqlite3_errmsg(raw);
        while (st && sqlite3_step(st) == SQLITE_ROW) {
            QStringList values;
            for (int c = 1; c < sqlite3_column_count(st); ++c)
                values << QString::number(sqlite3_column_type(st, c)) + ":" +
                              QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(st, c)));
            out[t][sqlite3_column_int64(st, 0)] = values.join('|');
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(raw);
    return out;
}

qint64 countOf(const Rows &rows)
{
    qint64 n = 0;
    for (const auto &t : rows)
        n += t.size();
    return n;
}

// Writes the -wal into the file and empties it.
void checkpoint(const QString &path)
{
    sqlite3 *raw = openRaw(path);
    execRaw(raw, "PRAGMA wal_checkpoint(TRUNCATE);");
    sqlite3_close(raw);
    ASSERT_EQ(QFileInfo(path + "-wal").size(), 0);
}

// What can still be read of a file cut after its first `pages` pages: the rows of the log
// tables' leaves among them whose overflow pages are among them too, the most rows one
// leaf holds, and the rows of the next page when it is a leaf (a cut inside it leaves the
// ones nearest its header).
struct Readable {
    qint64 rows = 0;
    qint64 fullestLeaf = 0;
    qint64 nextLeaf = 0;
};

Readable readableWithin(const QString &path, int pages)
{
    Readable out;
    sqlite3 *raw = openRaw(path);
    sqlite3_stmt *st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw, "SELECT pagetype, path, pageno, ncell FROM dbstat WHERE name IN ('System', 'Camera', 'Sensor') "
                                      "AND pagetype IN ('leaf', 'overflow')",
                                 -1, &st, nullptr),
              SQLITE_OK);
    QMap<QString, int> leaves; // path -> page
    QSet<QString> cut;         // cells (leaf path + cell) with an overflow page past the cut
    while (sqlite3_step(st) == SQLITE_ROW) {
        const QString type = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        const QString where = reinterpret_cast<const char *>(sqlite3_column_text(st, 1));
        const int page = sqlite3_column_int(st, 2);
        if (type == "leaf") {
            leaves[where] = page;
            out.fullestLeaf = qMax<qint64>(out.fullestLeaf, sqlite3_column_int(st, 3));
            if (page <= pages)
                out.rows += sqlite3_column_int(st, 3);
            if (page == pages + 1)
                out.nextLeaf = sqlite3_column_int(st, 3);
        } else if (page > pages) {
            cut.insert(where.section('+', 0, 0));
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(raw);
    for (const QString &cell : cut)
        if (leaves.value(cell.left(cell.lastIndexOf('/') + 1)) <= pages)
            --out.rows;
    return out;
}

void writeAt(const QString &path, qint64 offset, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.seek(offset));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

int rootOf(const QString &path, const char *table)
{
    sqlite3 *raw = openRaw(path);
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(raw, "SELECT rootpage FROM sqlite_master WHERE name = ?1", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, table, -1, SQLITE_STATIC);
    const int root = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : 0;
    sqlite3_finalize(st);
    sqlite3_close(raw);
    return root;
}

TEST(DbRepair, RowsAreSalvagedPageByPageWhenSQLiteCannotReadTheFile)
{
    enum Damage { CutInTheMiddle, CutInsideAPage, HeaderZeroed, HeaderZeroedSmallPages, SchemaPageOverwritten, RootPageOverwritten, NotADatabase };
    struct Case {
        const char *what;
        Damage damage;
        int pageSize;
    };
    const Case cases[] = {
        {"the file cut short in the middle, at the end of a page", CutInTheMiddle, 4096},
        {"the file cut short in the middle, inside a leaf page", CutInsideAPage, 4096},
        {"the first 100 bytes zeroed, rows in the -wal", HeaderZeroed, 4096},
        {"the first 100 bytes zeroed, pages of 1024 bytes", HeaderZeroedSmallPages, 1024},
        {"page 1 overwritten: no header and no schema", SchemaPageOverwritten, 4096},
        {"the interior root page of System overwritten", RootPageOverwritten, 4096},
        {"a file that is no database at all", NotADatabase, 4096},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir tmp;
        const QString path = makeDatabase(tmp, c.pageSize);
        if (c.damage != HeaderZeroed)
            checkpoint(path);
        const Rows before = rowsOf(path);
        ASSERT_EQ(countOf(before), SYSTEM_ROWS + CAMERA_ROWS + SENSOR_ROWS + WAL_ROWS);

        Readable readable{countOf(before), 0};
        switch (c.damage) {
        case CutInTheMiddle:
        case CutInsideAPage: {
            int pages = int(QFileInfo(path).size() / c.pageSize / 2);
            readable = readableWithin(path, pages);
            if (c.damage == CutInsideAPage) {
                while (readable.nextLeaf == 0)
                    readable = readableWithin(path, ++pages);
            }
            ASSERT_GT(readable.rows, 0);
            ASSERT_LT(readable.rows, countOf(before));
            // Inside a page: its header, its cell pointers and the first of its cells.
            ASSERT_TRUE(QFile::resize(path, qint64(pages) * c.pageSize + (c.damage == CutInsideAPage ? 1000 : 0)));
            break;
        }
        case HeaderZeroed:
        case HeaderZeroedSmallPages:
            writeAt(path, 0, QByteArray(100, '\0'));
            break;
        case SchemaPageOverwritten:
            writeAt(path, 0, QByteArray(c.pageSize, char(0x7f)));
            break;
        case RootPageOverwritten: {
            const int root = rootOf(path, "System");
            ASSERT_GT(root, 1);
            writeAt(path, qint64(root - 1) * c.pageSize, QByteArray(c.pageSize, char(0x7f)));
            break;
        }
        case NotADatabase: {
            QByteArray noise(64 * 1024, Qt::Uninitialized);
            quint32 x = 12345;
            for (char &b : noise) {
                x = x * 1103515245u + 12345u;
                b = char(x >> 24);
            }
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(noise);
            readable.rows = 0;
            break;
        }
        }
        const QByteArray damaged = hashOf(path), walBefore = hashOf(path + "-wal");

        const qm::RepairResult r = qm::repairEventDb(path);
        ASSERT_EQ(r.outcome, qm::RepairResult::Salvaged) << r.reason.toStdString() << " / " << r.problems.toStdString();
        EXPECT_FALSE(r.problems.isEmpty());
        EXPECT_FALSE(r.problems.contains('\n')) << r.problems.toStdString();
        EXPECT_EQ(hashOf(path + ".bad"), damaged);
        EXPECT_EQ(hashOf(path + ".bad-wal"), walBefore);

        // Every row that can still be read, as it was written.
        if (c.damage == CutInsideAPage) {
            // Some of the page cut into: those that lie wholly before the cut.
            EXPECT_GT(r.rowsKept, readable.rows);
            EXPECT_LT(r.rowsKept, readable.rows + readable.nextLeaf);
        } else {
            EXPECT_EQ(r.rowsKept, readable.rows);
        }
        const Rows after = rowsOf(path);
        EXPECT_EQ(countOf(after), r.rowsKept);
        for (auto t = after.cbegin(); t != after.cend(); ++t)
            for (auto row = t->cbegin(); row != t->cend(); ++row)
                ASSERT_EQ(row.value(), before.value(t.key()).value(row.key()))
                    << t.key().toStdString() << " rowid " << row.key();
        if (c.damage == CutInTheMiddle || c.damage == CutInsideAPage) {
            // The rowids of the lost leaves are known from their parent's keys; the last
            // one's, open-ended, is estimated from its neighbours.
            EXPECT_NEAR(double(r.rowsKept + r.rowidsLost), double(countOf(before)), double(readable.fullestLeaf));
            EXPECT_GT(r.rowidsLost, 0);
        } else if (c.damage != NotADatabase) {
            EXPECT_EQ(r.rowidsLost, 0);
        }

        // The new file is sound and takes rows.
        qm::EventDb db;
        db.open(path);
        EXPECT_EQ(db.query("PRAGMA integrity_check").value(0).value(0).toString(), "ok");
        db.exec("INSERT INTO System (Grade, Time, Msg, TimeCode) VALUES (5, 'x', '- after the repair', '20250101000000')");
        db.close();
        EXPECT_EQ(qm::repairEventDb(path).outcome, qm::RepairResult::Sound);
    }
}

TEST(DbRepair, RowsDeletedBeforeTheDamageDoNotComeBack)
{
    // Their pages are on the free list, which is gone with the header; nothing points to
    // them, and the tables' trees are whole, so they stay deleted.
    QTemporaryDir tmp;
    const QString path = makeDatabase(tmp);
    {
        sqlite3 *raw = openRaw(path);
        execRaw(raw, "DELETE FROM System WHERE rowid <= 1000; DELETE FROM Camera WHERE rowid <= 100;");
        sqlite3_close(raw);
    }
    checkpoint(path);
    const Rows before = rowsOf(path);
    writeAt(path, 0, QByteArray(100, '\0'));
    const qm::RepairResult r = qm::repairEventDb(path);
    ASSERT_EQ(r.outcome, qm::RepairResult::Salvaged) << r.reason.toStdString();
    EXPECT_EQ(rowsOf(path), before);
    EXPECT_EQ(r.rowidsLost, 0);
}

TEST(DbRepair, TheCheckIsSummedUpInOneShortLine)
{
    QStringList many{"*** in database main ***\nOn tree page 2 cell 17: Child page depth differs\nOn tree page 9 cell 0: invalid page number 3000"};
    for (int i = 0; i < 120; ++i)
        many << QStringLiteral("row %1 missing from index System_TimeCode").arg(i);
    const struct {
        QStringList findings;
        QString summary;
    } cases[] = {
        {{}, ""},
        {{"file is not a database"}, "file is not a database"},
        {{"*** in database main ***\nPage 12: btreeInitPage() returns error code 11"}, "Page 12: btreeInitPage() returns error code 11"},
        {{"row 7 missing from index Camera_File", "wrong # of entries in index Camera_File"},
         "2 findings, the first: row 7 missing from index Camera_File"},
        // (The check stops at 100 errors of a kind, so a count that reaches it is a floor.)
        {many, "122 or more findings, the first: On tree page 2 cell 17: Child page depth differs"},
        {{QString(500, 'x')}, QString(157, 'x') + "..."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qm::checkSummary(c.findings).toStdString(), c.summary.toStdString());
}

TEST(DbRepair, ARepairIsRefusedWhileAnotherOpenerHoldsTheFile)
{
    QTemporaryDir tmp;
    const QString path = makeDatabase(tmp);
    overwritePage(path, leafOf(path, "System").number);
    const QByteArray before = hashOf(path), walBefore = hashOf(path + "-wal");

    qm::EventDb other; // Quillmoor, say
    other.open(path);
    const qm::RepairResult r = qm::repairEventDb(path);
    EXPECT_EQ(r.outcome, qm::RepairResult::Refused);
    EXPECT_TRUE(r.reason.contains("another program has the event database open")) << r.reason.toStdString();
    // (The opener's own close writes the log back, so the file is looked at before.)
    EXPECT_EQ(hashOf(path), before);
    EXPECT_EQ(hashOf(path + "-wal"), walBefore);
    EXPECT_FALSE(QFile::exists(path + ".bad"));
    EXPECT_FALSE(QFile::exists(path + ".repair"));
    other.close();

    // Once it is closed, the repair goes ahead.
    EXPECT_EQ(qm::repairEventDb(path).outcome, qm::RepairResult::Salvaged);
}

TEST(DbRepair, AnOlderDamagedCopyIsNeverReplaced)
{
    QTemporaryDir tmp;
    const QString path = tmp.path() + "/Log.abs";
    struct Case {
        QStringList present;
        QString expected;
    };
    const Case cases[] = {
        {{}, path + ".bad"},
        {{path + ".bad"}, path + ".bad.1"},
        {{path + ".bad", path + ".bad.1-wal"}, path + ".bad.2"},
        {{path + ".bad-shm"}, path + ".bad.1"},
    };
    for (const Case &c : cases) {
        for (const QString &f : c.present) {
            QFile file(f);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        EXPECT_EQ(qm::freeBadName(path), c.expected);
        for (const QString &f : c.present)
            QFile::remove(f);
    }
}

TEST(DbRepair, OnlyIndexEntriesAreMendedByReindex)
{
    struct Case {
        QStringList problems;
        bool onlyIndex;
    };
    const Case cases[] = {
        {{"row 7 missing from index Camera_File"}, true},
        {{"row 7 missing from index Camera_File", "wrong # of entries in index Camera_File"}, true},
        {{"row 7 missing from index Camera_File", "Tree 5 page 9 cell 0: invalid page number 3000"}, false},
        {{"*** in database main ***\nPage 12: btreeInitPage() returns error code 11"}, false},
        {{}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qm::onlyIndexProblems(c.problems), c.onlyIndex) << c.problems.join(" | ").toStdString();
}

} // namespace

// ---------------------------------------------------------------------------------------
// The page reader: the columns it learns from a schema row, and what it counts as lost.

TEST(PageReader, ColumnsAreReadFromTheColumnListAndNoStatementIsRun)
{
    const struct {
        const char *sql;
        bool read;
        QStringList columns;
        int rowid;
    } cases[] = {
        {"CREATE TABLE System (Grade INTEGER, Time TEXT, Msg TEXT, TimeCode TEXT)", true, {"Grade", "Time", "Msg", "TimeCode"}, -1},
        {"create temp table if not exists main.\"Cam era\" (\"a\"\"b\" text, [c d] varchar(20) not null default 'x,y', `e`, "
         "f integer primary key)",
         true, {"a\"b", "c d", "e", "f"}, 3},
        {"CREATE TABLE t (id INTEGER, x TEXT, PRIMARY KEY (id))", true, {"id", "x"}, 0},
        {"CREATE TABLE t (id INT PRIMARY KEY, x)", true, {"id", "x"}, -1},
        {"CREATE TABLE t (a INTEGER, b INTEGER, PRIMARY KEY (a, b))", true, {"a", "b"}, -1},
        {"CREATE TABLE t (a CHECK (a > (1)), -- a, note\n b /* c, d */ TEXT, CONSTRAINT k UNIQUE (a, b)) WITHOUT ROWID", true,
         {"a", "b"}, -1},
        // A table made by a query: its columns would come from running it.
        {"CREATE TABLE System AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
         "SELECT x AS Grade, x AS Time, x AS Msg, x AS TimeCode FROM c",
         false, {}, -1},
        {"CREATE TABLE t AS SELECT 1 AS a", false, {}, -1},
        {"CREATE VIEW v AS SELECT 1", false, {}, -1},
        {"SELECT 1", false, {}, -1},
        {"CREATE TABLE t (a, b", false, {}, -1},
        {"CREATE TABLE t ()", false, {}, -1},
        {"CREATE TABLE t ('unterminated", false, {}, -1},
        {"", false, {}, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        QStringList names;
        int rowid = -2;
        EXPECT_EQ(qm::pagescan::columnsOfCreateTable(c.sql, &names, &rowid), c.read);
        if (c.read) {
            EXPECT_EQ(names, c.columns);
            EXPECT_EQ(rowid, c.rowid);
        }
    }
    // More columns than SQLite allows: refused.
    QByteArray many = "CREATE TABLE t (c0";
    for (int i = 1; i <= 2000; ++i)
        many += ", c" + QByteArray::number(i);
    QStringList names;
    int rowid = 0;
    EXPECT_FALSE(qm::pagescan::columnsOfCreateTable(many + ")", &names, &rowid));
    // The log tables' own columns.
    EXPECT_EQ(qm::pagescan::tableColumns().value(0), QStringList({"Grade", "Time", "Msg", "TimeCode"}));
    EXPECT_EQ(qm::pagescan::tableColumns().value(1), QStringList({"Time", "TimeCode", "Camera", "Type", "File"}));
}

namespace {

// A file of the log tables with System rows only, at the rowids given (1..n when empty).
QString systemRowsFile(const QTemporaryDir &tmp, int pageSize, int rows, const std::function<qint64(int)> &rowidOf = {})
{
    const QString path = tmp.path() + "/Log.abs";
    sqlite3 *raw = openRaw(path);
    execRaw(raw, ("PRAGMA page_size=" + QByteArray::number(pageSize) + ";" + qm::EventDb::schemaSql()).constData());
    execRaw(raw, "BEGIN");
    sqlite3_stmt *st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw, "INSERT INTO System (rowid, Grade, Time, Msg, TimeCode) VALUES (?1, ?2, 'x', ?3, ?4)", -1,
                                 &st, nullptr),
              SQLITE_OK);
    for (int i = 0; i < rows; ++i) {
        if (rowidOf)
            sqlite3_bind_int64(st, 1, rowidOf(i));
        else
            sqlite3_bind_null(st, 1);
        sqlite3_bind_int(st, 2, i % 6);
        const QByteArray msg = QStringLiteral("*** message %1 of the station").arg(i).toUtf8();
        sqlite3_bind_text(st, 3, msg.constData(), int(msg.size()), SQLITE_TRANSIENT);
        const QByteArray tc = code(i).toUtf8();
        sqlite3_bind_text(st, 4, tc.constData(), int(tc.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    execRaw(raw, "COMMIT");
    sqlite3_close(raw);
    return path;
}

// The System pages by kind, from SQLite's own page statistics: (page, cells, path).
struct StatPage {
    int page, cells;
    QString path;
};
QVector<StatPage> systemPages(const QString &path, const char *kind)
{
    QVector<StatPage> out;
    sqlite3 *raw = openRaw(path);
    sqlite3_stmt *st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw, "SELECT pageno, ncell, path FROM dbstat WHERE name = 'System' AND pagetype = ?1 ORDER BY pageno",
                                 -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, kind, -1, SQLITE_STATIC);
    while (sqlite3_step(st) == SQLITE_ROW)
        out.append({sqlite3_column_int(st, 0), sqlite3_column_int(st, 1),
                    QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(st, 2)))});
    sqlite3_finalize(st);
    sqlite3_close(raw);
    return out;
}

qm::pagescan::ScanReport scanCounting(const QString &path, qint64 *rows)
{
    *rows = 0;
    return qm::pagescan::scanEventFile(path, [&](int, qint64, const QVector<qm::pagescan::Value> &) {
        ++*rows;
        return true;
    });
}

} // namespace

// What is counted as lost stays near what was lost, and never wraps round.
TEST(PageReader, UnreadableRowsAreEstimatedWithinWhatThePagesHold)
{
    // The root of System split once as the file grew: its two interior children were made
    // at the end of the file then, and a cut just before them leaves the older leaves
    // only. The leaves found stand in for the subtrees lost with their parents.
    {
        SCOPED_TRACE("interior pages past the cut");
        QTemporaryDir tmp;
        const int total = 3000;
        const QString path = systemRowsFile(tmp, 1024, total);
        const QVector<StatPage> interior = systemPages(path, "internal");
        ASSERT_EQ(interior.size(), 3); // the root and its two children
        const int root = rootOf(path, "System");
        ASSERT_EQ(interior[0].page, root);
        const int cut = interior[1].page - 1;
        // Both subtrees under the root have leaves before the cut and after it.
        QMap<QString, qint64> subtree;
        qint64 keptLeaves = 0, fullest = 0;
        for (const StatPage &p : systemPages(path, "leaf")) {
            subtree[p.path.left(5)] += p.cells;
            keptLeaves += p.page <= cut ? p.cells : 0;
            fullest = qMax<qint64>(fullest, p.cells);
        }
        ASSERT_EQ(subtree.size(), 2);
        ASSERT_TRUE(QFile::resize(path, qint64(cut) * 1024));

        qint64 rows = 0;
        const auto rep = scanCounting(path, &rows);
        EXPECT_EQ(rows, keptLeaves);
        ASSERT_LT(rows, total);
        EXPECT_GT(rep.unreadable, 0);
        // The pages past the cut held the rows lost: near the count, within what the two
        // interior pages among them and the newest leaf, filled in part, make uncertain.
        EXPECT_NEAR(double(rows + rep.unreadable), double(total), double(4 * fullest)) << rows << " + " << rep.unreadable;
    }
    // 200 rows spread over the whole range of rowids, the middle leaves zeroed: the
    // rowids between their neighbours' keys are far more than the pages held.
    {
        SCOPED_TRACE("sparse rowids");
        QTemporaryDir tmp;
        const int total = 200;
        const QString path = systemRowsFile(tmp, 512, total, [](int i) {
            return qint64(-9000000000000000000LL) + qint64(i) * 90000000000000000LL;
        });
        const QVector<StatPage> leaves = systemPages(path, "leaf");
        ASSERT_GT(leaves.size(), 10);
        qint64 zeroed = 0, fullest = 0;
        for (int i = 2; i < leaves.size() - 2; ++i) {
            writeAt(path, qint64(leaves[i].page - 1) * 512, QByteArray(512, '\0'));
            zeroed += leaves[i].cells;
        }
        for (const StatPage &p : leaves)
            fullest = qMax<qint64>(fullest, p.cells);
        qint64 rows = 0;
        const auto rep = scanCounting(path, &rows);
        EXPECT_EQ(rows, total - zeroed);
        EXPECT_GE(rep.unreadable, zeroed);
        EXPECT_LE(rep.unreadable, (leaves.size() - 4) * fullest);
    }
}

// A cell that claims a payload of a gigabyte, with a short overflow chain: the chain is
// measured against the file before any memory is taken for it. Run in a child process
// whose address space leaves no room for such a buffer.
TEST(PageReader, AClaimedPayloadLongerThanTheFileTakesNoMemory)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#else
    QTemporaryDir tmp;
    const QString path = tmp.path() + "/Log.abs";
    {
        sqlite3 *raw = openRaw(path);
        execRaw(raw, (QByteArray("PRAGMA page_size=1024;") + qm::EventDb::schemaSql()).constData());
        const QByteArray msg = "INSERT INTO System VALUES (5, 'x', '" + QByteArray(3000, 'w') + "', '20240101000000')";
        execRaw(raw, msg.constData());
        sqlite3_close(raw);
    }
    const int root = rootOf(path, "System");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    QByteArray page = f.readAll().mid(qint64(root - 1) * 1024, 1024);
    ASSERT_EQ(quint8(page[0]), 13); // a table leaf
    const int cell = (quint8(page[8]) << 8) | quint8(page[9]);
    // The original cell: a 2-byte size, rowid 1, the part kept on the page, then the
    // first overflow page.
    ASSERT_TRUE(quint8(page[cell]) & 0x80);
    const int size = ((quint8(page[cell]) & 0x7f) << 7) | quint8(page[cell + 1]);
    const int usable = 1024, most = usable - 35, least = (usable - 12) * 32 / 255 - 23;
    const int kept = least + (size - least) % (usable - 4) <= most ? least + (size - least) % (usable - 4) : least;
    const QByteArray overflow = page.mid(cell + 3 + kept, 4);
    // Claimed: 2^30 - 1 bytes, of which 104 are kept on the page.
    QByteArray forged = QByteArray::fromHex("83ffffff7f") + char(1) + page.mid(cell + 3, 104) + overflow;
    page.replace(cell, forged.size(), forged);
    ASSERT_TRUE(f.seek(qint64(root - 1) * 1024));
    ASSERT_EQ(f.write(page), 1024);
    f.close();

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        long pages = 0;
        if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1)
                pages = 0;
            std::fclose(statm);
        }
        const rlim_t room = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(256) << 20);
        const rlimit limit{room, room};
        if (pages <= 0 || setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(2);
        qint64 rows = 0;
        const auto rep = scanCounting(path, &rows);
        _exit(rows == 0 && rep.unreadable == 1 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the reader ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// A schema row whose statement makes its table by an endless query: the repair runs
// nothing of it, and finds the table's rows page by page.
TEST(DbRepair, ASchemaRowThatMakesItsTableByAQueryIsNeverRun)
{
    QTemporaryDir tmp;
    const QString path = makeDatabase(tmp);
    checkpoint(path);
    const Rows before = rowsOf(path);
    {
        sqlite3 *raw = openRaw(path);
        execRaw(raw, "PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql = 'CREATE TABLE System AS WITH RECURSIVE "
                     "c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x AS Grade, x AS Time, x AS Msg, x AS TimeCode "
                     "FROM c' WHERE name = 'System';");
        sqlite3_close(raw);
    }
    const qm::RepairResult r = qm::repairEventDb(path);
    ASSERT_EQ(r.outcome, qm::RepairResult::Salvaged) << r.reason.toStdString() << " / " << r.problems.toStdString();
    EXPECT_EQ(rowsOf(path), before);
    EXPECT_EQ(r.rowsKept, countOf(before));
    EXPECT_EQ(r.rowidsLost, 0);
}

// The file at the path is told apart from the one a connection holds, and only the
// journal of the file that went leaves the path: a newcomer's own stays with it.
TEST(EventDbFile, AFileThatWentIsToldAndOnlyItsOwnJournalIsMovedAside)
{
    enum Change { None, Deleted, DeletedWithJournal, ReplacedWithItsOwnJournal };
    const struct {
        const char *what;
        Change change;
        bool moved;
        QStringList keptAside; // suffixes of "Log.abs.bad"
        QStringList leftInPlace;
    } cases[] = {
        {"nothing changed", None, false, {}, {"-wal", "-shm"}},
        {"only the file deleted", Deleted, true, {"-wal", "-shm"}, {}},
        {"the file and its journal deleted", DeletedWithJournal, true, {}, {}},
        {"replaced by a file with its own journal", ReplacedWithItsOwnJournal, true, {}, {"-wal"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir tmp;
        const QString path = tmp.path() + "/Log.abs";
        qm::EventDb::createIfMissing(path);
        qm::EventDb db;
        db.open(path);
        db.exec("INSERT INTO System (Grade, Time, Msg, TimeCode) VALUES (1, 't', '* in the first file', '20240101000000')");
        ASSERT_TRUE(db.files().main.valid());
        ASSERT_TRUE(db.files().wal.valid());
        ASSERT_TRUE(db.files().shm.valid());
        switch (c.change) {
        case None: break;
        case Deleted: ASSERT_TRUE(QFile::remove(path)); break;
        case DeletedWithJournal:
            for (const char *s : {"", "-wal", "-shm"})
                ASSERT_TRUE(QFile::remove(path + s));
            break;
        case ReplacedWithItsOwnJournal: {
            for (const char *s : {"", "-wal", "-shm"})
                ASSERT_TRUE(QFile::remove(path + s));
            const QString other = tmp.path() + "/other.abs";
            qm::EventDb::createIfMissing(other);
            sqlite3 *raw = openRaw(other); // leaves its -wal
            execRaw(raw, "INSERT INTO System (Grade, Time, Msg, TimeCode) VALUES (0, 't', '- newcomer', '20240101000001');");
            sqlite3_close(raw);
            ASSERT_TRUE(QFile::rename(other, path));
            ASSERT_TRUE(QFile::rename(other + "-wal", path + "-wal"));
            QFile::remove(other + "-shm");
            break;
        }
        }
        EXPECT_EQ(db.fileMoved(), c.moved);
        QString kept;
        ASSERT_NO_THROW(kept = qm::keepStaleSideFiles(path, db.files()));
        QStringList keptNames;
        for (const QString &s : c.keptAside) {
            keptNames << path + ".bad" + s;
            EXPECT_TRUE(QFileInfo::exists(path + ".bad" + s)) << s.toStdString();
            EXPECT_FALSE(QFileInfo::exists(path + s)) << s.toStdString();
        }
        EXPECT_EQ(kept, keptNames.join(", "));
        for (const QString &s : c.leftInPlace)
            EXPECT_TRUE(QFileInfo::exists(path + s)) << s.toStdString();
        db.close();
        if (c.change == ReplacedWithItsOwnJournal) {
            // The newcomer opens with its own journal.
            db.open(path);
            EXPECT_EQ(db.query("SELECT Msg FROM System").value(0).value(0).toString(), "- newcomer");
        }
    }
}

// A journal left without its file is never laid over the file made in its place.
TEST(EventDbFile, AJournalWithoutItsFileIsKeptAsideWhenTheFileIsMadeAnew)
{
    QTemporaryDir tmp;
    const QString path = tmp.path() + "/Log.abs";
    qm::EventDb::createIfMissing(path);
    sqlite3 *raw = openRaw(path);
    execRaw(raw, "INSERT INTO System (Grade, Time, Msg, TimeCode) VALUES (1, 't', '* only in the journal', '20240101000000');");
    sqlite3_close(raw);
    ASSERT_GT(QFileInfo(path + "-wal").size(), 0);
    ASSERT_TRUE(QFile::remove(path));

    qm::EventDb db;
    const qm::OpenReport r = qm::openRepairing(db, path);
    EXPECT_TRUE(r.created);
    EXPECT_TRUE(r.damage.isEmpty()) << r.damage.toStdString();
    EXPECT_TRUE(r.journalKept.contains(path + ".bad-wal")) << r.journalKept.toStdString();
    EXPECT_EQ(db.query("SELECT count(*) FROM System").value(0).value(0).toInt(), 0);
    EXPECT_EQ(db.quickCheck(), QString());
    // The journal kept aside still holds its row.
    QFile kept(path + ".bad-wal");
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_TRUE(kept.readAll().contains("* only in the journal"));
}

TEST(EventDbFile, TheFilesAreTheUsersAloneWhateverTheUmask)
{
    // Another account that can read the file reads every row, and its read transaction
    // stops the checkpoints; one that can open the lock file can keep the repair from
    // taking it. Under the usual umask the file, its -wal, -shm and lock file are made
    // 0600, an earlier run's files that are open to others are brought to that when the
    // file is opened, and a repaired file takes the damaged one's place with that mode.
    const mode_t umaskBefore = ::umask(022);
    const auto restore = qScopeGuard([umaskBefore] { ::umask(umaskBefore); });
    const auto modeOf = [](const QString &path) {
        struct stat st {};
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0xFFFFu;
    };
    const QStringList sides{"", "-wal", "-shm", ".lock"};
    QTemporaryDir tmp;
    const QString path = tmp.path() + "/Log.abs";
    qm::EventDb::createIfMissing(path);
    EXPECT_EQ(modeOf(path), 0600u);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run ? "the files of an earlier run, open to others" : "made anew");
        if (run == 1)
            for (const QString &s : sides) {
                QFile f(path + s);
                ASSERT_TRUE(f.open(QIODevice::Append)); // an empty -wal and -shm are taken as they are
                f.close();
                ASSERT_EQ(::chmod(QFile::encodeName(path + s).constData(), 0644), 0);
            }
        qm::EventDb db;
        db.open(path);
        db.exec("INSERT INTO System (Grade, Time, Msg, TimeCode) VALUES (0, '', 'a line', '20240101000000')");
        for (const QString &s : sides)
            EXPECT_EQ(modeOf(path + s), 0600u) << qPrintable(path + s);
    }

    QTemporaryDir damaged;
    const QString bad = makeDatabase(damaged);
    ASSERT_EQ(::chmod(QFile::encodeName(bad).constData(), 0644), 0); // as an earlier version left it
    overwritePage(bad, leafOf(bad, "System").number);
    const qm::RepairResult r = qm::repairEventDb(bad);
    ASSERT_EQ(r.outcome, qm::RepairResult::Salvaged) << r.reason.toStdString();
    EXPECT_EQ(modeOf(bad), 0600u);
}
