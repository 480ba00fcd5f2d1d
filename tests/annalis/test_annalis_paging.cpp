// Reading the log pages in pages: every row once in every order while the user scrolls,
// also while Quillmoor adds and removes rows, and no statement left open that would stop
// the writer's checkpoints.
#include <QFileInfo>
#include <QProcess>
#include <QScrollBar>
#include <map>

#include "AnnalisTestSupport.h"

using namespace annalistest;
using annalis::LogModel;

namespace {

struct AnnalisPaging : ::testing::Test {
    void SetUp() override
    {
        testsupport::isolateNamespace(QStringLiteral("annalis-paging"));
        app = makeProgramFolder(tmp);
    }
    QTemporaryDir tmp;
    QString app;
};

// Scrolls the grid down as a user does until every row is read.
void scrollToEnd(annalis::TDBGrid *grid)
{
    LogModel *m = grid->logModel();
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            grid->scrollToBottom();
            QCoreApplication::processEvents();
            return m->atEnd();
        },
        60000));
}

// Camera rows: most of one type, many equal times and cameras, so orders have ties.
void addManyCameraRows(const QString &dbPath, int n)
{
    qm::EventDb db;
    db.open(dbPath);
    db.exec("BEGIN");
    for (int i = 0; i < n; ++i) {
        const QString code = QStringLiteral("202404%1%2").arg(1 + (i % 29), 2, 10, QLatin1Char('0')).arg((i * 37) % 240000, 6, 10, QLatin1Char('0'));
        addCamera(db, code, QString::number(i % 16), i % 50 == 0 ? "P" : "M");
    }
    // A few rows from some other writer, with values missing.
    for (int i = 0; i < 7; ++i)
        db.exec("INSERT INTO Camera (Time, TimeCode, Camera, Type, File) VALUES (NULL, ?, NULL, NULL, NULL)",
                {QStringLiteral("2024040%1000000").arg(i + 1)});
    db.exec("COMMIT");
}

// Checks that the rows hold every rowid of the table exactly once, in the column's order.
void expectEveryRowOnceInOrder(LogModel *m, const QString &column, bool ascending, int total)
{
    QSet<qint64> seen;
    for (int r = 0; r < m->rowCount(); ++r)
        EXPECT_FALSE(seen.contains(m->rowId(r))) << "row " << r << " twice";
    for (int r = 0; r < m->rowCount(); ++r)
        seen.insert(m->rowId(r));
    EXPECT_EQ(seen.size(), total);
    EXPECT_EQ(m->rowCount(), total);
    for (int r = 1; r < m->rowCount(); ++r) {
        const QString a = m->value(r - 1, column).toString(), b = m->value(r, column).toString();
        if (ascending)
            ASSERT_LE(a, b) << "row " << r;
        else
            ASSERT_GE(a, b) << "row " << r;
    }
}

} // namespace

TEST_F(AnnalisPaging, EveryRowOnceInEachOrder)
{
    const int total = 2600;
    addManyCameraRows(app + "Log.abs", total - 7);
    Viewer v(app);
    ASSERT_TRUE(v.started);
    annalis::TDBGrid *grid = v.form->cameraGrid();
    LogModel *m = grid->logModel();
    EXPECT_LE(m->rowsRead(), LogModel::PAGE_ROWS);
    scrollToEnd(grid);
    expectEveryRowOnceInOrder(m, "TimeCode", false, total);
    const struct {
        int column;
        const char *field;
    } columns[] = {{0, "Type"}, {1, "Time"}, {2, "Camera"}};
    for (const auto &c : columns) {
        SCOPED_TRACE(c.field);
        for (bool ascending : {true, false}) {
            v.clickTitle(grid, c.column);
            EXPECT_EQ(m->state().ascending, ascending);
            EXPECT_LE(m->rowsRead(), LogModel::PAGE_ROWS);
            scrollToEnd(grid);
            expectEveryRowOnceInOrder(m, c.field, ascending, total);
        }
    }
    // A filter on top: only Type M, sorted by camera.
    v.click("SB_camVideo");
    scrollToEnd(grid);
    EXPECT_EQ(m->rowCount(), (total - 7) - (total - 7 + 49) / 50);
}

TEST_F(AnnalisPaging, CtrlEndGoesToTheLastRowOfTheTable)
{
    // Several pages in every grid; Ctrl+End reads the rest and stands on the table's
    // last row (the oldest, in the order shown), in each order a title click gives.
    const int total = 3 * LogModel::PAGE_ROWS + 17;
    addManyCameraRows(app + "Log.abs", total - 7);
    {
        qm::EventDb db;
        db.open(app + "Log.abs");
        db.exec("BEGIN");
        for (int i = 0; i < total; ++i)
            addSystem(db, QStringLiteral("20240301%1").arg(i, 6, 10, QLatin1Char('0')), i % 6, QStringLiteral("line %1").arg(i));
        db.exec("COMMIT");
    }
    Viewer v(app);
    ASSERT_TRUE(v.started);
    const struct {
        const char *button;
        annalis::TDBGrid *grid;
        int titleClicks;
    } cases[] = {
        {"SB_camLog", v.form->cameraGrid(), 0},
        {"SB_camLog", v.form->cameraGrid(), 1}, // the type column going up
        {"SB_sysLog", v.form->findChild<annalis::TDBGrid *>("DBGrid_Sys"), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.button);
        ASSERT_TRUE(c.grid);
        v.click(c.button);
        for (int i = 0; i < c.titleClicks; ++i)
            v.clickTitle(c.grid, 0);
        LogModel *m = c.grid->logModel();
        ASSERT_LE(m->rowsRead(), LogModel::PAGE_ROWS);
        c.grid->setFocus();
        c.grid->setCurrentIndex(m->index(0, 1));
        QTest::keyClick(c.grid, Qt::Key_End, Qt::ControlModifier);
        EXPECT_TRUE(m->atEnd());
        EXPECT_EQ(m->rowCount(), total);
        EXPECT_EQ(c.grid->currentIndex().row(), total - 1);
        // The rows are every row once, in order: the same as scrolling there.
        QSet<qint64> ids;
        for (int r = 0; r < m->rowCount(); ++r)
            ids.insert(m->rowId(r));
        EXPECT_EQ(ids.size(), total);
        EXPECT_FALSE(v.form->findChild<QWidget *>("P_msg")->isVisible());
    }
}

TEST_F(AnnalisPaging, RowsAddedAndRemovedBetweenPagesCauseNoDuplicatesOrGaps)
{
    addManyCameraRows(app + "Log.abs", 1500);
    Viewer v(app);
    ASSERT_TRUE(v.started);
    annalis::TDBGrid *grid = v.form->cameraGrid();
    LogModel *m = grid->logModel();
    for (int column : {1, 0}) {
        SCOPED_TRACE(column);
        v.clickTitle(grid, column); // ascending
        ASSERT_EQ(m->rowsRead(), LogModel::PAGE_ROWS);
        // Quillmoor writes new rows and the clean-up removes some old ones meanwhile.
        QSet<qint64> removed;
        {
            qm::EventDb writer;
            writer.open(app + "Log.abs");
            for (int i = 0; i < 40; ++i)
                addCamera(writer, "20240501120000", "4", "M");
            const auto unread = writer.query("SELECT rowid FROM Camera ORDER BY random() LIMIT 60");
            for (const auto &r : unread)
                if (m->rowOf(r[0].toLongLong()) < 0) {
                    removed.insert(r[0].toLongLong());
                    writer.exec("DELETE FROM Camera WHERE rowid = ?", {r[0]});
                }
        }
        scrollToEnd(grid);
        QSet<qint64> seen;
        for (int r = 0; r < m->rowCount(); ++r) {
            EXPECT_FALSE(seen.contains(m->rowId(r)));
            seen.insert(m->rowId(r));
            EXPECT_FALSE(removed.contains(m->rowId(r)));
        }
        qm::EventDb reader;
        reader.open(app + "Log.abs");
        const int now = reader.query("SELECT count(*) FROM Camera")[0][0].toInt();
        // Every row there now was shown (the new ones sort after what was read).
        EXPECT_EQ(seen.size(), now);
    }
}

namespace {

// A second process adds rows and truncates the write-ahead log; it prints what the
// checkpoint could not finish.
QString writeAndCheckpoint(const QString &dbPath, int rows)
{
    const QString script = QStringLiteral(
        "import sqlite3, sys\n"
        "c = sqlite3.connect(sys.argv[1], timeout=10, isolation_level=None)\n"
        "c.execute('BEGIN')\n"
        "c.executemany('INSERT INTO System (Grade, Time, Msg, TimeCode) VALUES (?, ?, ?, ?)',\n"
        "              ((i % 6, '2024-05-01 10:00:00', '* written %d' % i, '20240501100000') for i in range(int(sys.argv[2]))))\n"
        "c.execute('COMMIT')\n"
        "print(*c.execute('PRAGMA wal_checkpoint(TRUNCATE)').fetchone())\n");
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"), {"-c", script, dbPath, QString::number(rows)});
    if (!p.waitForFinished(120000))
        return QStringLiteral("timed out");
    if (p.exitCode() != 0)
        return QString::fromUtf8(p.readAllStandardError());
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

} // namespace

TEST_F(AnnalisPaging, NoStatementLeftOpenStopsTheWritersCheckpoint)
{
    {
        qm::EventDb db;
        db.open(app + "Log.abs");
        db.exec("INSERT INTO System (Grade, Time, Msg, TimeCode) "
                "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49999) "
                "SELECT i % 6, '2024-04-01 10:00:00', '* row ' || i, printf('20240401%06d', i % 240000) FROM n");
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    Viewer v(app);
    ASSERT_TRUE(v.started);
    v.click("SB_sysLog");
    annalis::TDBGrid *grid = v.form->systemGrid();
    const QString wal = app + "Log.abs-wal";
    const struct {
        const char *step;
        std::function<void()> act;
    } steps[] = {
        {"open", [] {}},
        {"scroll", [&] {
             for (int i = 0; i < 5; ++i) {
                 grid->scrollToBottom();
                 QCoreApplication::processEvents();
             }
             EXPECT_GT(grid->logModel()->rowsRead(), LogModel::PAGE_ROWS);
         }},
        {"filter", [&] { v.choose("CB_sys_level", 2); }},
        {"sort", [&] { v.clickTitle(grid, 2); }},
        {"search", [&] { v.search("row 1"); }},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.step);
        s.act();
        EXPECT_GT(grid->logModel()->rowCount(), 0);
        EXPECT_EQ(writeAndCheckpoint(app + "Log.abs", 20000), QStringLiteral("0 0 0"));
        EXPECT_LT(QFileInfo(wal).size(), 64 * 1024);
    }
}

TEST_F(AnnalisPaging, APageThatCannotBeReadWhileScrollingIsReported)
{
    addManyCameraRows(app + "Log.abs", 1000);
    Viewer v(app);
    ASSERT_TRUE(v.started);
    annalis::TDBGrid *grid = v.form->cameraGrid();
    ASSERT_FALSE(grid->logModel()->atEnd());
    qm::EventDb other;
    other.open(app + "Log.abs");
    other.exec("ALTER TABLE Camera RENAME TO CameraAway");
    Prompts prompts;
    grid->scrollToBottom();
    ASSERT_TRUE(testsupport::waitFor([&] { return !prompts.seen.isEmpty(); }));
    EXPECT_TRUE(prompts.seen[0].contains("Camera")) << prompts.seen[0].toStdString();
    EXPECT_TRUE(grid->logModel()->atEnd());
    EXPECT_EQ(grid->logModel()->rowCount(), LogModel::PAGE_ROWS);
    // Once the table is back, the full log reads it all again.
    other.exec("ALTER TABLE CameraAway RENAME TO Camera");
    v.menu("AllLogs");
    scrollToEnd(grid);
    EXPECT_EQ(grid->logModel()->rowCount(), 1000 + 7);
    EXPECT_EQ(prompts.seen.size(), 1);
}
