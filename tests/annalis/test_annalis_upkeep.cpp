// Deleting entries and database upkeep in the viewer, driven as a user does: clearing by
// age, deleting selected rows with their media files, compacting; with other writers and
// readers of the file at work.
#include <QCryptographicHash>
#include <QPushButton>
#include <QProcess>
#include <QThread>
#include <sqlite3.h>

#include "AnnalisTestSupport.h"
#include "Upkeep.h"
#include "platform/Widgets.h"

using namespace annalistest;

namespace {

// Each test gets a fresh temporary folder with a program folder, the path of its log database and
// a started viewer. Every helper below goes through the viewer's own database object, so rows they
// add are seen by the viewer without reopening the file.
struct AnnalisUpkeep : ::testing::Test {
    void SetUp() override
    {
        testsupport::isolateNamespace(QStringLiteral("annalis-upkeep"));
        app = makeProgramFolder(tmp);
        db = app + "Log.abs";
        viewer = std::make_unique<Viewer>(app);
        // A fatal failure in SetUp keeps the test body from running, so no test drives a viewer
        // that did not start.
        ASSERT_TRUE(viewer->started);
    }
    // Tests install prompt answerers that capture their own locals by reference. Resetting to an
    // empty answerer keeps a later test from calling into a finished one.
    void TearDown() override { platform::Prompt::setAnswerer({}); }

    qm::EventDb &database() { return viewer->form->database(); }
    // An empty media file (or any file) at path, its folders made.
    QString touch(const QString &rel)
    {
        // The path is relative to the temporary folder. Opening for writing creates the file
        // empty, and the file is closed when f leaves scope. A failed open is recorded, but the
        // path is still returned.
        const QString path = tmp.path() + "/" + rel;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        return path;
    }
    // The File column is the path that the clearing and deleting code reads to find the media file
    // to remove. Time comes from storedTimeOf(code), so both columns agree.
    void addCameraFile(const QString &code, const QString &file)
    {
        database().exec("INSERT INTO Camera (Time, TimeCode, Camera, Type, File) VALUES (?, ?, '1', 'M', ?)",
                        {storedTimeOf(code), code, file});
    }
    // Gives the TimeCode of every row in ascending order, duplicates included, so a result of
    // {code} means exactly one row is left. The table name is pasted into the SQL, so only fixed
    // names are passed.
    QStringList codes(const QString &table)
    {
        QStringList out;
        for (const auto &r : database().query("SELECT TimeCode FROM " + table + " ORDER BY TimeCode"))
            out << r[0].toString();
        return out;
    }
    // rows System rows of 200 characters each, in one transaction.
    void fillSystem(int rows)
    {
        // One transaction means thousands of rows cost one commit. The letter cycles with i: row 0
        // gets 'a', row 25 gets 'z', and row 26 gets 'a' again. Every row shares one TimeCode.
        database().exec("BEGIN");
        for (int i = 0; i < rows; ++i)
            database().exec("INSERT INTO System (Grade, Time, Msg, TimeCode) VALUES (0, 'x', ?1, '20240101000000')",
                            {QString(200, QChar('a' + i % 26))});
        database().exec("COMMIT");
    }
    void answer(QMessageBox::StandardButton b)
    {
        platform::Prompt::setAnswerer([b](const QString &) { return b; });
    }

    // Members are destroyed in reverse order: the viewer goes first and the temporary folder last.
    // So the viewer's database is closed before its folder is removed.
    QTemporaryDir tmp;
    QString app, db;
    std::unique_ptr<Viewer> viewer;
};

// Returns the SHA-256 of the whole file, or an empty array when it cannot be opened. Two equal
// hashes show the file was not changed byte for byte.
QByteArray hashOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256) : QByteArray();
}

QDateTime at(int y, int mo, int d, int h, int mi, int s) { return QDateTime(QDate(y, mo, d), QTime(h, mi, s)); }

} // namespace

TEST_F(AnnalisUpkeep, ClearByAgeKeepsTheCutOffSecondAndRemovesOlderRowsWithTheirFiles)
{
    // One period of the clear box, where item is its index in CB_ClearLog. Each case keeps the row
    // exactly at the cut-off and removes the row one second older, so the boundary second itself
    // survives.
    struct Case {
        const char *what;
        QDateTime now;
        int item;
        QString kept, removed; // the cut-off second, and the one before it
    };
    // The cut-off is now minus the period, with a month step clamped to the last day that exists.
    // 31 March 2024 minus a month gives 29 February 2024, 31 March 2023 gives 28 February 2023,
    // and 29 February 2024 minus a year gives 28 February 2023.
    const Case cases[] = {
        {"a week before 15 March 10:00:00", at(2024, 3, 15, 10, 0, 0), 2, "20240308100000", "20240308095959"},
        {"a day", at(2024, 3, 1, 0, 0, 0), 1, "20240229000000", "20240228235959"},
        {"three weeks", at(2024, 3, 22, 8, 30, 0), 3, "20240301083000", "20240301082959"},
        {"a month before 31 March of a leap year", at(2024, 3, 31, 10, 0, 0), 4, "20240229100000", "20240229095959"},
        {"a month before 31 March", at(2023, 3, 31, 10, 0, 0), 4, "20230228100000", "20230228095959"},
        {"three months before 31 May", at(2024, 5, 31, 12, 0, 0), 5, "20240229120000", "20240229115959"},
        {"six months before 31 August", at(2024, 8, 31, 12, 0, 0), 6, "20240229120000", "20240229115959"},
        {"a year before 29 February", at(2024, 2, 29, 10, 0, 0), 7, "20230228100000", "20230228095959"},
    };
    QStringList questions;
    // Every question is recorded and answered Yes, so each case must ask exactly once and then
    // clear.
    platform::Prompt::setAnswerer([&](const QString &text) {
        questions << text;
        return QMessageBox::Yes;
    });
    auto *combo = viewer->find<QComboBox>("CB_ClearLog");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const char *t : {"System", "Sensor", "Camera"})
            database().exec(QStringLiteral("DELETE FROM %1").arg(t));
        for (const QString &code : {c.kept, c.removed}) {
            addSystem(database(), code, 1, "* line");
            addSensor(database(), code, "2", "Door", "opened");
        }
        // The old recording lies in another storage folder than the new one; an old row
        // that names no media file keeps its file.
        const QString newFile = touch("store/QMLog/Video/V1_" + c.kept.mid(2, 6) + "_" + c.kept.mid(8) + ".avi");
        // The name is built from the code: mid(2, 6) is the date without the century and mid(8) is
        // the time. So 20240308095959 gives V1_240308_095959.avi.
        const QString oldFile = touch("other/QMLog/Video/V1_" + c.removed.mid(2, 6) + "_" + c.removed.mid(8) + ".avi");
        const QString notMedia = touch("other/QMLog/Video/notes.txt");
        addCameraFile(c.kept, newFile);
        addCameraFile(c.removed, oldFile);
        // A second Camera row under the removed code: the row goes, its .txt file stays.
        addCameraFile(c.removed, notMedia);
        // The form's clock is fixed to the case's time, so the cut-off does not depend on the day
        // the test runs.
        viewer->form->setNow([n = c.now] { return n; });
        combo->setCurrentIndex(c.item);
        questions.clear();
        viewer->form->CB_ClearLogChange(c.item);

        // Asserted so that questions[0] is never read from an empty list.
        ASSERT_EQ(questions.size(), 1);
        EXPECT_EQ(questions[0], viewer->form->LangText("msg_confirm_delete") + combo->itemText(c.item) + "?");
        for (const char *t : {"System", "Sensor", "Camera"})
            EXPECT_EQ(codes(t), QStringList{c.kept}) << t;
        EXPECT_TRUE(QFile::exists(newFile));
        EXPECT_FALSE(QFile::exists(oldFile));
        EXPECT_TRUE(QFile::exists(notMedia));
        // The pages show what is left, and the box keeps the period.
        EXPECT_EQ(shownCodes(viewer->form->systemModel()), QStringList{c.kept});
        EXPECT_EQ(shownCodes(viewer->form->cameraModel()), QStringList{c.kept});
        EXPECT_EQ(combo->currentIndex(), c.item);
        EXPECT_FALSE(viewer->form->busy());
    }
}

// Every row is dated 1 January, older than item 2's week before 15 March. So only the answer keeps
// them.
TEST_F(AnnalisUpkeep, OnlyYesClears)
{
    viewer->form->setNow([] { return at(2024, 3, 15, 10, 0, 0); });
    const QString file = touch("store/QMLog/Video/V1_240101_100000.avi");
    addCameraFile("20240101100000", file);
    addSystem(database(), "20240101100000", 0, "- old");
    addSensor(database(), "20240101100000", "1", "Door", "opened");
    // No, a closed box (Escape or the window's close button) and the unattended default.
    for (QMessageBox::StandardButton b : {QMessageBox::No, QMessageBox::Escape, QMessageBox::Cancel, QMessageBox::NoButton}) {
        // Each answer is tried in turn on the same rows. After each one, all three tables still
        // hold their row and the file exists.
        answer(b);
        viewer->form->CB_ClearLogChange(2);
        for (const char *t : {"System", "Sensor", "Camera"})
            EXPECT_EQ(codes(t).size(), 1) << t << " answer " << int(b);
        EXPECT_TRUE(QFile::exists(file));
    }
    // Item 0 asks nothing.
    Prompts prompts;
    // Yes is set so that a question, had item 0 asked one, would be accepted. Nothing seen and the
    // row kept show that item 0 neither asks nor clears.
    answer(QMessageBox::Yes);
    viewer->form->CB_ClearLogChange(0);
    EXPECT_TRUE(prompts.seen.isEmpty());
    EXPECT_EQ(codes("System").size(), 1);
}

// System and Sensor rows are older than item 2's week, but the only Camera row, 14 March, is
// within it. The clear must remove the old rows and neither the camera row nor its file.
TEST_F(AnnalisUpkeep, ClearingWithNoOldCameraRowTouchesNoFile)
{
    viewer->form->setNow([] { return at(2024, 3, 15, 10, 0, 0); });
    const QString file = touch("store/QMLog/Video/V1_240314_100000.avi");
    addCameraFile("20240314100000", file);
    addSystem(database(), "20240101100000", 0, "- old");
    addSensor(database(), "20240101100000", "1", "Door", "opened");
    answer(QMessageBox::Yes);
    viewer->form->CB_ClearLogChange(2);
    EXPECT_TRUE(codes("System").isEmpty());
    EXPECT_TRUE(codes("Sensor").isEmpty());
    EXPECT_EQ(codes("Camera"), QStringList{"20240314100000"});
    EXPECT_TRUE(QFile::exists(file));
    EXPECT_EQ(viewer->form->lastClear().filesRemoved, 0);
}

// Each kind of file path is checked: one in another storage folder, one that does not exist, one
// that is no media file, and one that a second row also names.
TEST_F(AnnalisUpkeep, DeletingSelectedCameraRowsRemovesTheirMediaFilesOnly)
{
    const QString elsewhere = touch("other/QMLog/Video/V1_240101_000001.avi");
    const QString missing = tmp.path() + "/store/QMLog/Video/V1_240101_000002.avi";
    const QString notMedia = touch("store/notes.txt");
    const QString shared = touch("store/QMLog/Frame/V3_240101_000003.jpg");
    const QString kept = touch("store/QMLog/Video/V1_240101_000009.avi");
    addCameraFile("20240101000001", elsewhere);
    addCameraFile("20240101000002", missing);
    addCameraFile("20240101000003", notMedia);
    addCameraFile("20240101000004", shared);
    addCameraFile("20240101000005", shared); // not selected: it names the same file
    addCameraFile("20240101000009", kept);
    viewer->form->AllLogsClick();
    QList<qint64> ids;
    // Codes ...01 to ...04 are the four selected rows; ...05 and ...09 stay unselected.
    for (const auto &r : database().query("SELECT rowid FROM Camera WHERE TimeCode <= '20240101000004'"))
        ids << r[0].toLongLong();
    viewer->form->cameraGrid()->selectRowIds(ids);
    ASSERT_EQ(viewer->form->cameraGrid()->selectedRowIds().size(), 4);

    Prompts prompts;
    viewer->click("SB_delete");
    // The delete asks nothing and reports nothing, not even for the row whose file is missing.
    EXPECT_TRUE(prompts.seen.isEmpty()) << prompts.seen.join("|").toStdString();
    // Only ...09 is left. Row ...05 goes too, although it was not selected.
    EXPECT_EQ(codes("Camera"), QStringList{"20240101000009"});
    EXPECT_EQ(shownCodes(viewer->form->cameraModel()), QStringList{"20240101000009"});
    EXPECT_TRUE(viewer->form->cameraGrid()->selectedRowIds().isEmpty());
    EXPECT_FALSE(QFile::exists(elsewhere));
    EXPECT_FALSE(QFile::exists(shared));
    EXPECT_TRUE(QFile::exists(notMedia));
    EXPECT_TRUE(QFile::exists(kept));
    EXPECT_FALSE(viewer->form->busy());
}

// A commit hook counts the commits of the viewer's connection, showing that all selected rows go
// in one commit.
TEST_F(AnnalisUpkeep, DeletingSelectedSystemRowsIsOneTransaction)
{
    addSystem(database(), "20240101000001", 1, "* can't start");
    addSystem(database(), "20240101000001", 1, "* can't start"); // the same key: goes too
    addSystem(database(), "20240101000002", 2, "** two");
    addSystem(database(), "20240101000003", 3, "*** three");
    addSystem(database(), "20240101000004", 4, "**** four");
    viewer->form->SystemLogClick();
    viewer->form->AllLogsClick();
    QList<qint64> ids;
    // This picks one rowid per TimeCode below ...04, the smaller of the two ...01 rows. That gives
    // three ids for four rows, and the other ...01 row must go with its twin.
    for (const auto &r : database().query("SELECT min(rowid) FROM System WHERE TimeCode < '20240101000004' GROUP BY TimeCode"))
        ids << r[0].toLongLong();
    viewer->form->systemGrid()->selectRowIds(ids);
    ASSERT_EQ(viewer->form->systemGrid()->selectedRowIds().size(), 3);
    int commits = 0;
    // SQLite calls the hook on each commit of this connection. The lambda counts the commit and
    // returns 0, which lets the commit go ahead.
    sqlite3_commit_hook(
        database().handle(), [](void *n) { return ++*static_cast<int *>(n), 0; }, &commits);
    viewer->click("SB_delete");
    // The hook is removed right after the click, so later commits are not counted and nothing
    // keeps pointing at the local counter.
    sqlite3_commit_hook(database().handle(), nullptr, nullptr);
    // Exactly one commit for four deleted rows means they go together or not at all.
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(codes("System"), QStringList{"20240101000004"});
    EXPECT_EQ(shownCodes(viewer->form->systemModel()), QStringList{"20240101000004"});
    EXPECT_TRUE(viewer->form->systemGrid()->selectedRowIds().isEmpty());

    // Nothing selected: nothing happens that a user could see.
    Prompts prompts;
    viewer->click("SB_delete");
    EXPECT_TRUE(prompts.seen.isEmpty());
    EXPECT_FALSE(viewer->form->busy());
    EXPECT_EQ(codes("System"), QStringList{"20240101000004"});
}

// A second connection opened outside the viewer holds the write lock for the whole delete. The
// delete must fail with one message and touch neither the row nor its file.
TEST_F(AnnalisUpkeep, ADeleteThatCannotGetTheWriteLockDeletesNothing)
{
    const QString file = touch("store/QMLog/Video/V1_240101_000001.avi");
    addCameraFile("20240101000001", file);
    viewer->form->AllLogsClick();
    viewer->form->cameraGrid()->selectRowIds({database().query("SELECT rowid FROM Camera").value(0).value(0).toLongLong()});
    sqlite3 *writer = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(db).constData(), &writer), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once and holds it until the ROLLBACK after the
    // click.
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    Prompts prompts;
    viewer->click("SB_delete"); // waits out the busy timeout
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
    ASSERT_EQ(prompts.seen.size(), 1);
    EXPECT_TRUE(prompts.seen[0].contains("locked")) << prompts.seen[0].toStdString();
    EXPECT_EQ(codes("Camera").size(), 1);
    // The file survives because its row was not deleted.
    EXPECT_TRUE(QFile::exists(file));
    EXPECT_FALSE(viewer->form->busy());
}

// A second program inserts rows in a loop (a row every few milliseconds) with a busy
// timeout of one second while the viewer clears a large part of the file and deletes
// rows: none of its inserts fails.
TEST_F(AnnalisUpkeep, AnotherWriterLosesNoRowWhileTheViewerDeletes)
{
    {
        // This writes 150000 System rows, a Camera row for each even i (75000) and a Sensor row
        // for every fourth i, all in one commit. The ten-digit pad of 100000000 + i after "2023"
        // gives 20230100000000 for i = 0 and 20230100149999 for i = 149999.
        database().exec("BEGIN");
        for (int i = 0; i < 150000; ++i) {
            const QString code = QStringLiteral("2023%1").arg(100000000 + i % 1000000, 10, 10, QLatin1Char('0'));
            database().exec("INSERT INTO System (Grade, Time, Msg, TimeCode) VALUES (0, 'x', '- old line', ?1)", {code});
            if (i % 2 == 0)
                database().exec("INSERT INTO Camera (Time, TimeCode, Camera, Type, File) VALUES ('x', ?1, '1', 'M', '/nowhere/V1_x.avi')", {code});
            if (i % 4 == 0)
                database().exec("INSERT INTO Sensor (Time, TimeCode, Sid, Sname, Remarks) VALUES ('x', ?1, '1', 'Door', 'opened')", {code});
        }
        database().exec("COMMIT");
    }
    addSystem(database(), "20240101000001", 1, "* selected");
    // The writer inserts until this file exists and it has made at least 20 inserts. It then
    // prints its insert count and failure count, separated by a space.
    const QString stop = tmp.path() + "/stop";
    QProcess writer;
    // The writer opens the same file with a one-second busy timeout and autocommit. Each insert is
    // its own transaction and fails if it waits longer than that for the lock. Its rows carry
    // 20230401000000.
    writer.start("/usr/bin/python3", {"-c", R"PY(
import os, sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], timeout=1.0, isolation_level=None)
n = failed = 0
while not os.path.exists(sys.argv[2]) or n < 20:
    try:
        db.execute("INSERT INTO System (Grade, Time, Msg, TimeCode) VALUES (0, 'x', 'writer', '20230401000000')")
        n += 1
        time.sleep(0.005)  # a few hundred rows a second, far more than a station logs
    except sqlite3.Error as e:
        failed += 1
        print(e, file=sys.stderr)
print(n, failed)
)PY", db, stop});
    ASSERT_TRUE(writer.waitForStarted());
    // Waits up to 20 seconds for the writer's first row, so the writer is already inserting when
    // the clear starts.
    ASSERT_TRUE(testsupport::waitFor([&] { return database().query("SELECT count(*) FROM System WHERE Msg = 'writer'")[0][0].toInt() > 0; },
                                     20000));
    answer(QMessageBox::Yes);
    Prompts prompts;
    viewer->form->setNow([] { return at(2024, 3, 15, 10, 0, 0); });
    // Item 7 on 15 March 2024 10:00 is the year period, with cut-off 20230315100000. That lies
    // after every filler code and before the writer's 20230401000000, so only filler rows go, all
    // 150000 and 75000 of them.
    viewer->form->CB_ClearLogChange(7);
    EXPECT_EQ(prompts.seen.size(), 1) << prompts.seen.join("|").toStdString(); // the question only
    EXPECT_EQ(viewer->form->lastClear().systemRows, 150000);
    EXPECT_EQ(viewer->form->lastClear().cameraRows, 75000);
    viewer->form->SystemLogClick();
    viewer->form->AllLogsClick();
    viewer->form->systemGrid()->selectRowIds(
        {database().query("SELECT rowid FROM System WHERE Msg = '* selected'").value(0).value(0).toLongLong()});
    viewer->click("SB_delete");
    EXPECT_TRUE(codes("Sensor").isEmpty());
    EXPECT_EQ(database().query("SELECT count(*) FROM System WHERE Msg <> 'writer'")[0][0].toInt(), 0);

    QFile(stop).open(QIODevice::WriteOnly);
    ASSERT_TRUE(writer.waitForFinished(30000));
    // The last part still holds the newline, hence the trim.
    const QStringList out = QString::fromUtf8(writer.readAllStandardOutput()).split(' ');
    ASSERT_EQ(out.size(), 2) << writer.readAllStandardError().toStdString();
    EXPECT_EQ(out[1].trimmed(), "0") << writer.readAllStandardError().toStdString();
    // Every insert the writer counted is in the table, so the deletes undid none of them.
    EXPECT_EQ(database().query("SELECT count(*) FROM System WHERE Msg = 'writer'")[0][0].toInt(), out[0].toInt());
}

// Half the rows are deleted and the log is checkpointed, so the measured file holds freed space
// that compaction can return.
TEST_F(AnnalisUpkeep, CompactingShrinksTheFileAndKeepsTheRows)
{
    fillSystem(20000);
    database().exec("DELETE FROM System WHERE rowid % 2 = 0");
    // TRUNCATE writes the log into the main file and empties the log, so the main file's size
    // reflects every change.
    database().exec("PRAGMA wal_checkpoint(TRUNCATE)");
    const qint64 before = QFileInfo(db).size();

    // Cancel leaves everything as it was.
    answer(QMessageBox::Cancel);
    viewer->form->CompactLogDatabaseClick();
    EXPECT_TRUE(viewer->form->databaseOpen());
    EXPECT_EQ(QFileInfo(db).size(), before);

    Prompts prompts;
    answer(QMessageBox::Ok);
    viewer->menu("CompactLogDatabase");
    EXPECT_EQ(prompts.seen, QStringList{viewer->form->LangText("msg_close_dataapp")});
    EXPECT_TRUE(viewer->form->lastCompact().compacted) << viewer->form->lastCompact().error.toStdString();
    // With half the rows gone, the file must shrink by more than a third.
    EXPECT_LT(QFileInfo(db).size(), before * 2 / 3);
    EXPECT_TRUE(viewer->form->databaseOpen());
    EXPECT_EQ(database().query("SELECT count(*) FROM System")[0][0].toInt(), 10000);
    EXPECT_EQ(viewer->form->systemModel()->rowCount(), annalis::LogModel::PAGE_ROWS); // the full log again
    const QString text = viewer->form->LangText("msg_compact_database");
    const QStringList &shown = viewer->form->busyTexts();
    EXPECT_TRUE(shown.contains(text));
    EXPECT_TRUE(shown.contains(text + "100%")) << shown.join("|").toStdString();
    EXPECT_FALSE(viewer->form->busy());
}

// A writer with an uncommitted insert blocks the compaction. The failure follows the warning, no
// repair is tried, and the file stays byte for byte as before.
TEST_F(AnnalisUpkeep, ACompactionThatMeetsAWriterChangesNothing)
{
    addSystem(database(), "20240101000001", 1, "* line");
    database().exec("DELETE FROM System");
    database().exec("PRAGMA wal_checkpoint(TRUNCATE)");
    const QByteArray before = hashOf(db);
    sqlite3 *writer = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(db).constData(), &writer), SQLITE_OK);
    // The insert stays uncommitted, with the write lock held, until the ROLLBACK after the
    // compaction returns.
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE; INSERT INTO Sensor (TimeCode) VALUES ('1');", nullptr, nullptr, nullptr), SQLITE_OK);
    Prompts prompts;
    answer(QMessageBox::Ok);
    viewer->form->CompactLogDatabaseClick();
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    ASSERT_EQ(prompts.seen.size(), 2);
    EXPECT_TRUE(prompts.seen[1].startsWith(viewer->form->LangText("msg_compact_failed"))) << prompts.seen[1].toStdString();
    EXPECT_FALSE(viewer->form->lastCompact().compacted);
    EXPECT_FALSE(viewer->form->lastCompact().repairTried);
    EXPECT_EQ(hashOf(db), before);
    // No .bad copy exists, so the damaged-file path was not taken.
    EXPECT_FALSE(QFile::exists(db + ".bad"));
    EXPECT_TRUE(viewer->form->databaseOpen());
    sqlite3_close(writer);
}

// Compaction still succeeds while another process has a statement half read. The file shrinks only
// after that reader finishes and a checkpoint runs.
TEST_F(AnnalisUpkeep, AHalfReadStatementOfAnotherProgramHoldsOffOnlyTheShrinking)
{
    fillSystem(20000);
    database().exec("DELETE FROM System WHERE rowid > 2000");
    database().exec("PRAGMA wal_checkpoint(TRUNCATE)");
    const qint64 before = QFileInfo(db).size();
    QProcess reader;
    // The reader fetches one row, prints "reading", then waits for a line on its input before
    // reading the rest and closing.
    reader.start("/usr/bin/python3", {"-c", R"PY(
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
cur = db.execute("SELECT * FROM System")
cur.fetchone()
print("reading", flush=True)
sys.stdin.readline()
cur.fetchall()
db.close()
)PY", db});
    // Waiting for "reading" makes sure the statement is open when compaction starts.
    ASSERT_TRUE(reader.waitForReadyRead(20000));
    Prompts prompts;
    answer(QMessageBox::Ok);
    viewer->form->CompactLogDatabaseClick();
    EXPECT_EQ(prompts.seen.size(), 1) << prompts.seen.join("|").toStdString(); // the warning only
    EXPECT_TRUE(viewer->form->lastCompact().compacted) << viewer->form->lastCompact().error.toStdString();
    reader.write("done\n");
    ASSERT_TRUE(reader.waitForFinished(20000));
    // This checkpoint, run after the reader is gone, brings the compacted content into the main
    // file.
    database().exec("PRAGMA wal_checkpoint(TRUNCATE)");
    // 2000 of 20000 rows are a tenth of the data, so the file must fall below a quarter of its
    // size.
    EXPECT_LT(QFileInfo(db).size(), before / 4);
    EXPECT_EQ(database().query("SELECT count(*) FROM System")[0][0].toInt(), 2000);
}

// A leaf page of the Camera table is overwritten on disk. Compaction must find the damage, salvage
// most rows into a sound file and keep the damaged file as .bad.
TEST_F(AnnalisUpkeep, ACompactionThatFindsTheFileDamagedRepairsIt)
{
    database().exec("BEGIN");
    for (int i = 0; i < 3000; ++i)
        database().exec("INSERT INTO Camera (Time, TimeCode, Camera, Type, File) VALUES ('x', '20240101000000', '1', 'M', ?1)",
                        {QStringLiteral("/store/QMLog/Video/V1_240101_%1.avi").arg(i, 6, 10, QLatin1Char('0'))});
    database().exec("COMMIT");
    database().exec("PRAGMA wal_checkpoint(TRUNCATE)");
    // dbstat lists the file's pages, and this takes the sixth Camera leaf in page order, well
    // inside the table.
    const int page = database()
                         .query("SELECT pageno FROM dbstat WHERE name = 'Camera' AND pagetype = 'leaf' ORDER BY pageno LIMIT 1 OFFSET 5")
                         .value(0)
                         .value(0)
                         .toInt();
    // Page 1 holds the database header, so damage there would not be damage to a table.
    ASSERT_GT(page, 1);
    {
        // SQLite numbers pages from 1, and the seek assumes 4096-byte pages, so page p starts at
        // (p - 1) × 4096. The file is closed at the block's end, before compaction reads it.
        QFile f(db);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        f.seek(qint64(page - 1) * 4096);
        f.write(QByteArray(4096, char(0x7f)));
    }
    answer(QMessageBox::Ok);
    viewer->form->CompactLogDatabaseClick();
    const annalis::CompactResult &r = viewer->form->lastCompact();
    EXPECT_TRUE(r.repairTried);
    EXPECT_EQ(r.repair.outcome, qm::RepairResult::Salvaged) << r.repair.reason.toStdString();
    EXPECT_TRUE(QFile::exists(db + ".bad"));
    const int kept = database().query("SELECT count(*) FROM Camera")[0][0].toInt();
    EXPECT_GT(kept, 2800);
    EXPECT_LT(kept, 3000);
    EXPECT_EQ(database().query("PRAGMA integrity_check")[0][0].toString(), "ok");
    const QString repairing = viewer->form->LangText("msg_compact_failed");
    bool seen = false;
    for (const QString &t : viewer->form->busyTexts())
        seen = seen || (t.startsWith(repairing) && t.endsWith("%"));
    EXPECT_TRUE(seen) << viewer->form->busyTexts().join("|").toStdString();
}

// runBlocked must refuse input and closing while the work runs, accept input afterwards, and pass
// the work's exception on to the caller.
TEST(AnnalisBlockedWork, InputAndClosingAreRefusedWhileWorkRuns)
{
    QWidget window;
    auto *button = new QPushButton("x", &window);
    window.show();
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    bool workerRan = false;
    annalis::runBlocked([&] {
        // The work sends a mouse click, a space key and a close through the button's object. None
        // of them may take effect before runBlocked returns.
        QMetaObject::invokeMethod(button, [&] {
            QTest::mouseClick(button, Qt::LeftButton);
            QTest::keyClick(button, Qt::Key_Space);
            window.close();
        });
        QThread::msleep(300);
        workerRan = true;
    });
    EXPECT_TRUE(workerRan);
    EXPECT_EQ(clicks, 0);
    EXPECT_TRUE(window.isVisible());
    // Once runBlocked has returned, the same click counts, so the button itself works.
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
    // An exception of the work reaches the caller.
    EXPECT_THROW(annalis::runBlocked([] { throw std::runtime_error("failed"); }), std::runtime_error);
}
