// The repair of a damaged event database, on small files made here and damaged on
// purpose: an index page overwritten, a table page overwritten, an index entry that
// disagrees with its table; and the refusal while another opener has the file.
#include "common/DbRepair.h"
#include "common/EventDb.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

constexpr int SYSTEM_ROWS = 3000;
constexpr int CAMERA_ROWS = 500;
constexpr int SENSOR_ROWS = 100;
constexpr int WAL_ROWS = 5; // sensor rows that stay in the -wal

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

// Rows in all three tables, written to the file, then a few sensor rows left in its -wal.
QString makeDatabase(const QTemporaryDir &tmp)
{
    const QString path = tmp.path() + "/Log.abs";
    qm::EventDb::createIfMissing(path);
    {
        qm::EventDb db;
        db.open(path);
        db.exec("BEGIN");
        for (int i = 0; i < SYSTEM_ROWS; ++i)
            db.exec("INSERT INTO System (Grade, Time, Msg, TimeCode) VALUES (?1, '2024-01-01 00:00:00', ?2, ?3)",
                    {i % 6, QStringLiteral("*** message %1 with some text to fill the page").arg(i), code(i)});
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
