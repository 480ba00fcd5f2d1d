// The event log: rows of the event database and lines of the on-screen log.
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <sqlite3.h>
#include <unistd.h>

#include "EventLogTestSupport.h"
#include "common/EventDb.h"
#include "core/EventLog.h"
#include "core/EventLogQueue.h"

namespace {

using eventlogtest::lastScreenLine;
using eventlogtest::lineColour;
using eventlogtest::screen;
using eventlogtest::Station;

// Returns the newest row of the table by rowid, with its columns in the order the caller listed
// them. Returns an empty list when the table has no rows. The table and column names are pasted
// into the SQL text, so callers pass only fixed names.
QVariantList lastRow(TFormMain &form, const QString &table, const QString &columns)
{
    const auto rows = form.database().query("SELECT " + columns + " FROM " + table + " ORDER BY rowid DESC LIMIT 1");
    return rows.isEmpty() ? QVariantList() : rows.first();
}

// Opens its own EventDb connection on the file rather than using the form's. The count is
// therefore what SQLite lets any other connection see, and the connection closes when db leaves
// scope.
qint64 rowCount(const QString &dbPath, const QString &table)
{
    qm::EventDb db;
    db.open(dbPath);
    return db.query("SELECT count(*) FROM " + table).first().first().toLongLong();
}

// A fixed instant for tests that need a known time. Its time of day shows up as the trailing
// 090503 of the expected TimeCode and as the seconds that later steps add to it.
const QDateTime kNineOFiveOThree(QDate(2024, 3, 7), QTime(9, 5, 3));

// Compares each table's column names in their declared order, so a renamed, added or reordered
// column fails this test. It also checks that Grade is declared INTEGER.
TEST(EventDatabase, TablesHaveTheirColumns)
{
    qm::EventDb db;
    // Opens the event database in the test application folder itself, not a copy made for this
    // test.
    db.open(QStringLiteral(QM_TEST_APPDIR) + "/" + qm::EVENT_DB_FILE);
    const struct {
        const char *table;
        QStringList columns;
    } tables[] = {{"System", {"Grade", "Time", "Msg", "TimeCode"}},
                  {"Camera", {"Time", "TimeCode", "Camera", "Type", "File"}},
                  {"Sensor", {"Time", "TimeCode", "Sid", "Sname", "Remarks"}}};
    for (const auto &t : tables) {
        QStringList names;
        for (const auto &row : db.query(QStringLiteral("PRAGMA table_info(%1)").arg(t.table)))
            names << row[1].toString();
        EXPECT_EQ(names, t.columns) << t.table;
    }
    EXPECT_EQ(db.query("SELECT type FROM pragma_table_info('System') WHERE name = 'Grade'").first().first().toString(),
              "INTEGER");
}

TEST(EventLog, GradesGiveStoredGradePrefixAndColour)
{
    Station s("eventlog-grades");
    TFormMain &form = *s.form;
    // Each case gives the grade passed to LogAt, the Grade value expected in the row, the star
    // prefix and the colour of the screen line. Grades 1 to 5 give that many stars, and 0 gives
    // "-". Any grade outside 0..5 (-1, 7, -4 here) is stored as 0 with an empty prefix and a white
    // line.
    const struct {
        int grade;
        int stored;
        const char *prefix;
        QColor colour;
    } cases[] = {
        {-1, 0, "", QColor(255, 255, 255)},     {0, 0, "-", QColor(128, 128, 128)},
        {1, 1, "*", QColor(204, 204, 0)},       {2, 2, "**", QColor(255, 255, 0)},
        {3, 3, "***", QColor(253, 152, 0)},     {4, 4, "****", QColor(255, 128, 64)},
        {5, 5, "*****", QColor(255, 0, 0)},     {7, 0, "", QColor(255, 255, 255)},
        {-4, 0, "", QColor(255, 255, 255)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.grade);
        const QString text = QStringLiteral("grade test %1").arg(c.grade);
        // LogAt takes the time as an argument, so both the stored Time and the screen prefix are
        // known in advance.
        form.LogAt(text, c.grade, kNineOFiveOThree);

        // typeof(Grade) must be "integer": the grade has to be bound as a number, not as text,
        // even though the column is declared INTEGER.
        const auto row = lastRow(form, "System", "Grade, Msg, typeof(Grade)");
        EXPECT_EQ(row[0].toInt(), c.stored);
        EXPECT_EQ(row[2].toString(), "integer");
        // The stored message is prefix, one blank, then the text. For an out-of-range grade the
        // prefix is empty, so the message starts with a blank.
        EXPECT_EQ(row[1].toString(), QString::fromLatin1(c.prefix) + " " + text);

        // The screen line is screenTime, ": ", then the same prefixed message. For grade 2 that is
        // "<time>: ** grade test 2".
        const QString expectedLine =
            qm::eventlog::screenTime(kNineOFiveOThree) + ": " + QString::fromLatin1(c.prefix) + " " + text;
        EXPECT_EQ(lastScreenLine(form), expectedLine);
        EXPECT_EQ(lineColour(screen(form)->lastBlock()), c.colour);
    }
    // An unmarked line: stored with a leading blank, shown with two blanks after the colon.
    EXPECT_TRUE(lastScreenLine(form).contains(":  grade test -4"));
}

// Apostrophes in a message, a file path, a sensor name and remarks must come back exactly as
// given, one each, in both the row and the screen line.
TEST(EventLog, SingleQuotesAreStoredAndShownOnce)
{
    Station s("eventlog-quotes");
    TFormMain &form = *s.form;
    form.Log("Camera 'Front' isn't ready", 3);
    EXPECT_EQ(lastRow(form, "System", "Msg")[0].toString(), "*** Camera 'Front' isn't ready");
    EXPECT_TRUE(lastScreenLine(form).endsWith(": *** Camera 'Front' isn't ready"));

    // AlarmLog's three arguments land in the Camera table's Camera, Type and File columns, in that
    // order.
    form.AlarmLog("12", "M", "/srv/QMLog/Video/O'Brien's/V12_240307_090503.avi");
    const auto cam = lastRow(form, "Camera", "Camera, Type, File");
    EXPECT_EQ(cam, QVariantList({"12", "M", "/srv/QMLog/Video/O'Brien's/V12_240307_090503.avi"}));

    // SensorLog's arguments land in Sid, Sname and Remarks.
    form.SensorLog("3", "Bob's door", "it's open");
    EXPECT_EQ(lastRow(form, "Sensor", "Sid, Sname, Remarks"), QVariantList({"3", "Bob's door", "it's open"}));
}

TEST(EventLog, TimeCodeAndTimeNameTheSameInstantInEveryTable)
{
    Station s("eventlog-time");
    TFormMain &form = *s.form;
    form.LogAt("morning", 0, kNineOFiveOThree);
    form.AlarmLogAt("12", "P", "/x/V12.jpg", kNineOFiveOThree);
    form.SensorLogAt("7", "Gate", "Input went from low to high", kNineOFiveOThree);
    // Every table stores the same instant twice: TimeCode as 14 digits in yyyyMMddHHmmss form, and
    // Time as "yyyy-MM-dd HH:mm:ss".
    for (const char *table : {"System", "Camera", "Sensor"}) {
        SCOPED_TRACE(table);
        const auto row = lastRow(form, table, "TimeCode, Time");
        EXPECT_EQ(row[0].toString(), "20240307090503");
        EXPECT_TRUE(row[0].toString().endsWith("090503"));
        EXPECT_EQ(row[1].toString(), "2024-03-07 09:05:03");
    }
    EXPECT_TRUE(lastScreenLine(form).startsWith(qm::eventlog::screenTime(kNineOFiveOThree) + ": - morning"));

    // With the clock: the row and the screen line carry one instant.
    form.Log("now", 2);
    // Log without a time reads the clock, so the value can't be known here. The test checks that
    // TimeCode has 14 digits and equals Time with its separators removed. It then parses TimeCode
    // back to the instant the screen line must start with. Separate clock reads for the row and
    // the line could straddle a second and fail this.
    const auto row = lastRow(form, "System", "TimeCode, Time");
    const QString code = row[0].toString();
    ASSERT_TRUE(QRegularExpression("^[0-9]{14}$").match(code).hasMatch()) << code.toStdString();
    EXPECT_EQ(code, row[1].toString().remove(QRegularExpression("[^0-9]")));
    const QDateTime stored = QDateTime::fromString(code, "yyyyMMddHHmmss");
    EXPECT_TRUE(lastScreenLine(form).startsWith(qm::eventlog::screenTime(stored) + ": ** now"));
}

TEST(EventLog, ScreenTimeUsesTheLocaleSeparators)
{
    const struct {
        const char *locale;
        const char *text;
    } cases[] = {{"C", "03/07/24 09:05:03"},     {"en_US", "03/07/24 09:05:03"}, {"de_DE", "03.07.24 09:05:03"},
                 {"fi_FI", "03.07.24 09.05.03"}, {"sv_SE", "03-07-24 09:05:03"}, {"ko_KR", "03.07.24 09:05:03"}};
    for (const auto &c : cases)
        EXPECT_EQ(qm::eventlog::screenTime(kNineOFiveOThree, QLocale(c.locale)), QString::fromLatin1(c.text)) << c.locale;
}

TEST(EventLog, ScreenLinesArePlainTextOnOneLine)
{
    Station s("eventlog-plain");
    TFormMain &form = *s.form;
    const int before = screen(form)->blockCount();
    // Expected on screen: "a\tb" becomes "a b", "\nc" becomes " c", "\r\nd" becomes "  d" (two
    // characters, two blanks), and U+2029 and U+2028 each become one blank. The markup and the
    // entity stay literal.
    const QString text = QStringLiteral("<b>bold</b> &amp; a\tb\nc\r\nd") + QChar(0x2029) + "e" + QChar(0x2028) + "f";
    form.Log(text, 1);
    // Exactly one new block: none of the line breaks in the text may start a paragraph of its own.
    EXPECT_EQ(screen(form)->blockCount(), before + 1);
    EXPECT_TRUE(lastScreenLine(form).endsWith(": * <b>bold</b> &amp; a b c  d e f")) << lastScreenLine(form).toStdString();
    // The first fragment of the line isn't bold, so "<b>" was not read as HTML.
    EXPECT_FALSE(screen(form)->lastBlock().begin().fragment().charFormat().font().bold());
    // The stored message keeps the text as it was.
    EXPECT_EQ(lastRow(form, "System", "Msg")[0].toString(), "* " + text);
}

TEST(EventLog, The1001stLineDropsTheFirst)
{
    Station s("eventlog-trim");
    TFormMain &form = *s.form;
    form.database().exec("PRAGMA synchronous=OFF"); // speed only: 1001 commits
    form.logView()->clear();

    // Trimming runs no other handler: a queued call stays queued.
    bool ranInside = false;
    // Queued with a zero delay before the loop. It can run only when the event loop runs, so it
    // stays pending unless logging or trimming processes events while lines are added.
    QTimer::singleShot(0, &form, [&] { ranInside = true; });
    for (int i = 1; i <= 1001; ++i)
        form.Log(QStringLiteral("line %1").arg(i), i % 6);
    EXPECT_FALSE(ranInside);

    QTextDocument *doc = screen(form);
    ASSERT_EQ(doc->blockCount(), qm::eventlog::LOG_MAX_LINES);
    EXPECT_TRUE(doc->firstBlock().text().endsWith(" line 2"));
    EXPECT_TRUE(doc->lastBlock().text().endsWith(" line 1001"));
    // Each remaining line keeps its own colour.
    EXPECT_EQ(lineColour(doc->firstBlock()), qm::eventlog::grade(2).colour);
    EXPECT_EQ(lineColour(doc->lastBlock()), qm::eventlog::grade(1001 % 6).colour);
    EXPECT_EQ(lineColour(doc->findBlockByNumber(500)), qm::eventlog::grade(502 % 6).colour);
    // The newest line is where the caret is.
    EXPECT_EQ(form.logView()->textCursor().position(), doc->characterCount() - 1);

    // waitFor runs the event loop, so the queued call now runs. This shows it was only held back,
    // not dropped.
    testsupport::waitFor([&] { return ranInside; }, 2000);
    EXPECT_TRUE(ranInside);
}

TEST(EventLog, NothingIsWrittenOrShownWhileNotConnected)
{
    Station s("eventlog-closed");
    TFormMain &form = *s.form;
    const QString db = s.app + "/" + qm::EVENT_DB_FILE;
    // Taken before the form's connection is closed, each through a separate connection.
    const qint64 system = rowCount(db, "System"), camera = rowCount(db, "Camera"), sensor = rowCount(db, "Sensor");
    const QString screenBefore = form.logView()->toPlainText();

    form.database().close();
    // Covers in-range and out-of-range grades alike. No line may appear on screen and no row may
    // be written once the form's database is closed.
    for (int grade : {-1, 0, 3, 5, 7})
        form.Log("not stored", grade);
    form.AlarmLog("1", "M", "/x.avi");
    form.SensorLog("1", "Door", "open");

    EXPECT_EQ(form.logView()->toPlainText(), screenBefore);
    EXPECT_EQ(rowCount(db, "System"), system);
    EXPECT_EQ(rowCount(db, "Camera"), camera);
    EXPECT_EQ(rowCount(db, "Sensor"), sensor);
}

// A second program holding the write lock of the database.
class LockHolder {
public:
    // Starts the sqlite3 shell on the file and sends the begin statement. The default, BEGIN
    // IMMEDIATE, takes the write lock. It then asks for 'locked', which the shell prints only
    // after the begin has run. A caller may pass a different begin, such as a plain BEGIN with a
    // read, to hold a read transaction instead.
    explicit LockHolder(const QString &db, const QByteArray &begin = "BEGIN IMMEDIATE;")
    {
        proc_.start("sqlite3", {db});
        EXPECT_TRUE(proc_.waitForStarted(5000));
        proc_.write(begin + "\nSELECT 'locked';\n");
        EXPECT_TRUE(testsupport::waitFor([&] {
            // waitForReadyRead drives the pipe without an event loop. Output builds up in out_
            // because the marker may arrive over several reads.
            proc_.waitForReadyRead(10);
            out_ += proc_.readAllStandardOutput();
            return out_.contains("locked");
        }, 10000)) << proc_.readAllStandardError().toStdString();
    }
    ~LockHolder() { release(); }
    // Does nothing once the shell has exited, so calling it and then the destructor is harmless.
    // ROLLBACK ends the transaction, closing stdin ends the shell's input, and the shell is killed
    // if it hasn't exited within five seconds.
    void release()
    {
        if (proc_.state() == QProcess::NotRunning)
            return;
        proc_.write("ROLLBACK;\n.quit\n");
        proc_.closeWriteChannel();
        if (!proc_.waitForFinished(5000))
            proc_.kill();
        proc_.waitForFinished(1000);
    }
    // Lets go of the lock by itself after the given seconds, while this process is busy.
    void releaseAfter(int seconds)
    {
        // The shell runs the sleep itself, so the rollback happens without this process doing
        // anything. That matters while this process is blocked in a destructor that is waiting for
        // the lock.
        proc_.write(".shell sleep " + QByteArray::number(seconds) + "\nROLLBACK;\n.quit\n");
        proc_.waitForBytesWritten(5000); // this process will not run its event loop meanwhile
        proc_.closeWriteChannel();
    }

private:
    // The shell process; the lock lasts as long as its transaction is open.
    QProcess proc_;
    // Everything read from the shell's standard output so far.
    QByteArray out_;
};

// Counts screen lines containing the text, so a note shown twice gives 2.
int countLines(TFormMain &form, const QString &part)
{
    int n = 0;
    for (QTextBlock b = screen(form)->firstBlock(); b.isValid(); b = b.next())
        n += b.text().contains(part) ? 1 : 0;
    return n;
}

TEST(EventLog, RowsWrittenWhileAPeerHoldsTheLockArriveAfterIt)
{
    Station s("eventlog-locked");
    TFormMain &form = *s.form;
    form.Timer->stop(); // the start-up timer's lines would join the rows that wait
    // Must not be empty. An empty note would turn the ": ***** " check below into a match for
    // every grade-5 line.
    const QString note = form.LangText("log_db_write_fail");
    ASSERT_FALSE(note.isEmpty());
    const QDateTime when = kNineOFiveOThree;
    {
        // The lock is held until this block ends, when the holder's destructor rolls back.
        LockHolder lock(s.app + "/" + qm::EVENT_DB_FILE);
        EXPECT_NO_THROW(form.LogAt("while locked", 4, when));
        EXPECT_NO_THROW(form.AlarmLogAt("2", "P", "/x/V2.jpg", when.addSecs(1)));
        EXPECT_NO_THROW(form.SensorLogAt("2", "Door", "open", when.addSecs(2)));
        EXPECT_NO_THROW(form.LogAt("still locked", 1, when.addSecs(3)));
        // The lines show at once, with one note that rows wait.
        EXPECT_EQ(countLines(form, ": **** while locked"), 1);
        EXPECT_EQ(countLines(form, ": * still locked"), 1);
        EXPECT_EQ(countLines(form, ": ***** " + note), 1);
        // The last line is still the grade-1 row, so no note was added after the later rows.
        EXPECT_EQ(lineColour(screen(form)->lastBlock()), qm::eventlog::grade(1).colour);
        // One queued row per call: System, Camera, Sensor, System. The note isn't queued, and the
        // three-row check further down shows it is never stored either.
        EXPECT_EQ(form.logQueue()->pending(), 4);
        // Retries while the lock is held keep the rows.
        QTest::qWait(2500);
        EXPECT_EQ(form.logQueue()->pending(), 4);
        EXPECT_EQ(form.database().query("SELECT count(*) FROM System WHERE Msg LIKE '%locked%'").first().first().toInt(), 0);
    }
    // Once the peer lets go, the timer writes them, with their own times, in order.
    ASSERT_TRUE(testsupport::waitFor([&] { return form.logQueue()->pending() == 0; }, 15000));
    form.Log("after the lock", 0);
    // The last three System rows by rowid. They are the two queued rows and the new one, in the
    // order logged, with nothing between them because the start-up timer was stopped.
    const auto rows = form.database().query("SELECT Grade, Msg, Time, TimeCode FROM System WHERE rowid > "
                                            "(SELECT max(rowid) - 3 FROM System) ORDER BY rowid");
    ASSERT_EQ(rows.size(), 3);
    // Each row keeps the time it was logged with, not the time it was flushed. "while locked"
    // keeps ...090503, and "still locked" at +3 s keeps ...090506. The camera row at +1 s and the
    // sensor row at +2 s keep ...090504 and ...090505.
    EXPECT_EQ(rows[0], QVariantList({4, "**** while locked", qm::eventlog::storedTime(when), "20240307090503"}));
    EXPECT_EQ(rows[1], QVariantList({1, "* still locked", qm::eventlog::storedTime(when.addSecs(3)), "20240307090506"}));
    EXPECT_EQ(rows[2][1].toString(), "- after the lock");
    EXPECT_EQ(lastRow(form, "Camera", "Time, TimeCode, Camera, Type, File"),
              QVariantList({qm::eventlog::storedTime(when.addSecs(1)), "20240307090504", "2", "P", "/x/V2.jpg"}));
    EXPECT_EQ(lastRow(form, "Sensor", "Time, TimeCode, Sid, Sname, Remarks"),
              QVariantList({qm::eventlog::storedTime(when.addSecs(2)), "20240307090505", "2", "Door", "open"}));
    // Four rows are far below the queue's capacity, so none were dropped.
    EXPECT_EQ(form.logQueue()->lost(), 0);
}

TEST(EventLog, RowsStillWaitingAreWrittenWhenTheProgramEnds)
{
    Station s("eventlog-lockedend");
    const QString db = s.app + "/" + qm::EVENT_DB_FILE;
    // Taken before the row is logged, so the row can only be queued.
    LockHolder lock(db);
    s.form->LogAt("written at the end", 3, kNineOFiveOThree);
    ASSERT_EQ(s.form->logQueue()->pending(), 1);
    // The shell will drop the lock on its own after a second. This process can't help, because
    // reset() below blocks.
    lock.releaseAfter(1);
    s.form.reset(); // waits for the lock, then writes
    // A separate connection, opened after the form is gone, checks that the row reached the file
    // with the time it was logged with.
    qm::EventDb check;
    check.open(db);
    const auto rows = check.query("SELECT Time FROM System WHERE Msg = '*** written at the end'");
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0][0].toString(), qm::eventlog::storedTime(kNineOFiveOThree));
}

TEST(EventLog, OnlyAFullQueueLosesRowsAndTheLossIsRecorded)
{
    QTemporaryDir tmp;
    const QString path = tmp.path() + "/Log.abs";
    qm::EventDb::createIfMissing(path);
    qm::EventDb db;
    db.open(path);
    QStringList waiting;
    QList<qint64> lostNotes;
    // Callbacks the queue uses. waiting gets a reason when rows start to wait, and lost gets a
    // number when rows are dropped. lostRow builds the System row values (Grade, Time, Msg,
    // TimeCode) that record n lost rows.
    EventLogQueue::Notes notes;
    notes.waiting = [&](const QString &reason) { waiting << reason; };
    notes.lost = [&](qint64 n) { lostNotes << n; };
    notes.lostRow = [](qint64 n) { return QVariantList{5, "t", "***** lost " + QString::number(n), "20240101000000"}; };
    EventLogQueue queue(db, path, notes);

    // A raw SQLite connection holds BEGIN IMMEDIATE, so every insert the queue tries fails on the
    // lock.
    sqlite3 *peer = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &peer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(peer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const int extra = 5;
    // The first CAPACITY inserts fill the queue. Each of the 5 after that drops the oldest waiting
    // row, so Sids 0 to 4 are lost and CAPACITY rows remain.
    for (int i = 0; i < EventLogQueue::CAPACITY + extra; ++i)
        queue.insert("INSERT INTO Sensor (Time, TimeCode, Sid, Sname, Remarks) VALUES (?1, ?2, ?3, ?4, ?5)",
                     {"t", "20240101000000", QString::number(i), "n", "r"});
    // waiting is called once for the whole run of failures, not once per row, and its reason names
    // the lock.
    ASSERT_EQ(waiting.size(), 1);
    EXPECT_TRUE(waiting[0].contains("locked")) << waiting[0].toStdString();
    EXPECT_EQ(queue.pending(), EventLogQueue::CAPACITY);
    EXPECT_EQ(queue.lost(), extra);
    // lost is called once, with 1, the count at the first drop, even though five rows go in all.
    EXPECT_EQ(lostNotes, QList<qint64>({1}));
    // flush reports false while the peer still holds the lock; the rows stay queued.
    EXPECT_FALSE(queue.flush());

    ASSERT_EQ(sqlite3_exec(peer, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(peer);
    // With the lock gone, one flush writes every waiting row and then the row recording the loss.
    EXPECT_TRUE(queue.flush());
    EXPECT_EQ(queue.pending(), 0);
    // The oldest rows were the ones lost; the loss has its own row after the rest.
    const auto sids = db.query("SELECT min(CAST(Sid AS INTEGER)), max(CAST(Sid AS INTEGER)), count(*) FROM Sensor");
    // The survivors are Sids 5 to CAPACITY + 4: CAPACITY rows in all, exactly the newest ones.
    EXPECT_EQ(sids[0], QVariantList({extra, EventLogQueue::CAPACITY + extra - 1, EventLogQueue::CAPACITY}));
    // The only System row is the one lostRow built for the total of 5.
    EXPECT_EQ(db.query("SELECT Msg FROM System").value(0).value(0).toString(), "***** lost 5");
    // Later rows go straight in again.
    queue.insert("INSERT INTO System (Grade, Time, Msg, TimeCode) VALUES (0, 't', '- next', '20240101000001')", {});
    EXPECT_EQ(queue.pending(), 0);
    EXPECT_EQ(db.query("SELECT count(*) FROM System").value(0).value(0).toInt(), 2);
}

TEST(EventLog, AnEmptyDatabaseFileStoresRowsAndANonDatabaseIsKeptAside)
{
    testsupport::isolateNamespace("eventlog-empty");
    QTemporaryDir tmp;
    const QString app = eventlogtest::copyProgramFolder(tmp);
    const QString dbPath = app + "/" + qm::EVENT_DB_FILE;
    {
        // A zero-length file at the database path.
        QFile f(dbPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    }
    {
        // The empty file is used as a database: rows from this start and both new calls go
        // straight into it.
        TFormMain form(app);
        form.AlarmLog("3", "M", "/srv/QMLog/Video/V3_240307_090503.avi");
        form.SensorLog("1", "Door", "open");
        EXPECT_EQ(form.logQueue()->pending(), 0);
        EXPECT_GE(rowCount(dbPath, "System"), 2); // the start's own lines
        EXPECT_EQ(rowCount(dbPath, "Camera"), 1);
        EXPECT_EQ(rowCount(dbPath, "Sensor"), 1);
    }
    {
        QFile f(dbPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // 8192 bytes that don't form an SQLite file.
        f.write(QByteArray(8192, 'x'));
    }
    // The writer does not stop for its log: the file is kept aside and a new one started.
    TFormMain form(app);
    ASSERT_TRUE(form.database().isOpen());
    // The unreadable file is kept byte for byte at the path with ".bad" added.
    QFile kept(dbPath + ".bad");
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray(8192, 'x'));
    const QString text = form.logView()->toPlainText();
    EXPECT_TRUE(text.contains("is not an event database")) << text.toStdString();
    // The LangText pieces are joined to the numbers with no separator, so any spacing comes from
    // the texts themselves. Nothing could be read, so both counts are 0.
    EXPECT_TRUE(text.contains(": ***** " + form.LangText("log_db_rows_kept") + "0" + form.LangText("log_db_rows_unreadable") + "0"))
        << text.toStdString();
    form.AlarmLog("3", "M", "/srv/QMLog/Video/V3_240307_090504.avi");
    // The file started in its place stores rows: one Camera row after one call.
    EXPECT_EQ(rowCount(dbPath, "Camera"), 1);
}

// A station writes its rows, the file is damaged while it is down, and the next start
// keeps the damaged file aside, salvages every row that can still be read into a new
// one, says how many rows were kept and how many could not be read, and goes on.
TEST(EventLog, ADamagedDatabaseIsSalvagedAtStartAndTheCountsAreLogged)
{
    enum Damage { CutInTheMiddle, HeaderZeroed };
    const struct {
        const char *what;
        Damage damage;
    } cases[] = {{"cut short in the middle", CutInTheMiddle}, {"its first 100 bytes zeroed", HeaderZeroed}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::isolateNamespace("eventlog-salvage");
        QTemporaryDir tmp;
        const QString app = eventlogtest::copyProgramFolder(tmp);
        const QString dbPath = app + "/" + qm::EVENT_DB_FILE;
        // Enough rows that the tables fill many pages, so damage to part of the file leaves rows
        // on both sides of it.
        constexpr int LINES = 3000;
        const QDateTime start(QDate(2024, 3, 7), QTime(9, 0, 0));
        qint64 written = 0, pageSize = 0;
        QHash<QString, QHash<qint64, QVariantList>> before; // table -> rowid -> row
        {
            TFormMain form(app);
            qm::EventDb &db = form.database();
            // One transaction for the whole loop, so the 3000 logs cost one commit.
            db.exec("BEGIN");
            for (int i = 0; i < LINES; ++i) {
                const QDateTime when = start.addSecs(i);
                form.LogAt(QStringLiteral("Cam %1 armed, one of the lines a station writes all day long").arg(i % 16), i % 6, when);
                // A camera row every 10th line (300 in all) and a sensor row every 7th (0, 7, ...,
                // 2996: 429 in all).
                if (i % 10 == 0)
                    form.AlarmLogAt(QString::number(i % 16), "M", QStringLiteral("/srv/QMLog/Video/V%1_%2.avi").arg(i % 16).arg(i), when);
                if (i % 7 == 0)
                    form.SensorLogAt(QString::number(i % 8), "Back door", "opened", when);
            }
            db.exec("COMMIT");
            // Copies the journal into the main file and empties it, so every row is in the bytes
            // the damage below works on.
            db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
            // Records each row under its table and rowid, so rows in the repaired file can be
            // matched to the originals.
            for (const QString &t : qm::EventDb::tableNames())
                for (const auto &row : db.query("SELECT rowid, * FROM " + t)) {
                    before[t][row[0].toLongLong()] = row;
                    ++written;
                }
            pageSize = db.query("PRAGMA page_size").first().first().toLongLong();
        }
        qint64 readable = written, partly = 0; // rows on whole pages, and on the page cut into
        if (c.damage == CutInTheMiddle) {
            // The cut falls 100 bytes past the middle, inside a page rather than on a boundary.
            // Pages are numbered from 1, so cutAt / pageSize whole pages survive and page cutAt /
            // pageSize + 1 is the one cut into. With 4096-byte pages and cutAt 409700, pages 1 to
            // 100 are whole and page 101 keeps 100 bytes.
            const qint64 cutAt = QFileInfo(dbPath).size() / 2 + 100;
            qm::EventDb db;
            db.open(dbPath);
            // dbstat gives, for each leaf page of the three log tables, ncell, the number of rows
            // it stores. Summing over the whole pages gives the rows that must survive; the cut
            // page's count gives those that may.
            const QString leaves = "SELECT coalesce(sum(ncell), 0) FROM dbstat WHERE name IN ('System', 'Camera', 'Sensor') AND "
                                   "pagetype = 'leaf' AND ";
            readable = db.query(leaves + "pageno <= ?1", {cutAt / pageSize}).first().first().toLongLong();
            partly = db.query(leaves + "pageno = ?1", {cutAt / pageSize + 1}).first().first().toLongLong();
            db.close();
            ASSERT_TRUE(QFile::resize(dbPath, cutAt));
        } else {
            QFile f(dbPath);
            ASSERT_TRUE(f.open(QIODevice::ReadWrite));
            // Zeroes the first 100 bytes, which is the SQLite file header; the pages after it are
            // untouched.
            ASSERT_EQ(f.write(QByteArray(100, '\0')), 100);
        }
        QFile damaged(dbPath);
        ASSERT_TRUE(damaged.open(QIODevice::ReadOnly));
        // The bytes as damaged, to compare with the file kept aside.
        const QByteArray damagedBytes = damaged.readAll();
        damaged.close();

        TFormMain form(app);
        ASSERT_TRUE(form.database().isOpen());
        const QString text = form.logView()->toPlainText();
        EXPECT_TRUE(text.contains(": ***** " + form.LangText("log_db_damaged"))) << text.toStdString();
        EXPECT_TRUE(text.contains(": ***** " + form.LangText("log_db_repaired") + " " + form.LangText("log_db_repair_kept") +
                                  dbPath + ".bad"))
            << text.toStdString();
        // One line says how many rows were kept and how many could not be read.
        const QRegularExpression counts(QRegularExpression::escape(": ***** " + form.LangText("log_db_rows_kept")) + "(\\d+)" +
                                        QRegularExpression::escape(form.LangText("log_db_rows_unreadable")) + "(\\d+)");
        const auto m = counts.match(text);
        ASSERT_TRUE(m.hasMatch()) << text.toStdString();
        const qint64 kept = m.captured(1).toLongLong();
        // Rows on the cut page may or may not be recovered, so the kept count lies between the two
        // bounds.
        EXPECT_GE(kept, readable);
        EXPECT_LE(kept, readable + partly);
        // A cut loses rows, so some are unreadable. With only the header zeroed, the test expects
        // every row to be read.
        if (c.damage == CutInTheMiddle) {
            EXPECT_GT(m.captured(2).toLongLong(), 0);
        } else {
            EXPECT_EQ(m.captured(2).toLongLong(), 0);
        }
        // The check's findings fill one short line, not one per damaged page.
        for (const QString &line : text.split('\n')) {
            if (line.contains(form.LangText("log_db_damaged"))) {
                EXPECT_LT(line.size(), 400) << line.toStdString();
            }
        }

        QFile bad(dbPath + ".bad");
        ASSERT_TRUE(bad.open(QIODevice::ReadOnly));
        EXPECT_EQ(bad.readAll(), damagedBytes);
        // The salvaged rows are in the new file as they were written, beside this start's.
        qint64 same = 0;
        for (const QString &t : qm::EventDb::tableNames())
            for (const auto &row : form.database().query("SELECT rowid, * FROM " + t))
                same += before[t].value(row[0].toLongLong()) == row ? 1 : 0;
        EXPECT_EQ(same, kept);
        // The repaired file takes new rows directly, with nothing left queued.
        form.SensorLog("2", "Gate", "opened");
        EXPECT_EQ(form.logQueue()->pending(), 0);
    }
}

// The System rows a start stored, oldest first.
QVector<QVariantList> systemRows(TFormMain &form)
{
    return form.database().query("SELECT Grade, Msg, TimeCode, Time FROM System ORDER BY rowid");
}

TEST(EventLog, FirstStartOfAFreshProgramFolder)
{
    Station s("eventlog-firststart");
    TFormMain &form = *s.form;
    // There are no saved settings yet; the first row must treat that as a new profile, not as an
    // error.
    ASSERT_FALSE(QFile::exists(s.app + "/Profile/system.dat"));
    const auto rows = systemRows(form);
    ASSERT_GE(rows.size(), 2);

    // No settings saved yet is no damage: a plain line says the defaults are used, then
    // only port lines, then the plain free-space line.
    EXPECT_EQ(rows[0][0].toInt(), 0);
    EXPECT_EQ(rows[0][1].toString(), " " + form.LangText("msg_sys_prof_new"));
    EXPECT_FALSE(form.LangText("msg_sys_prof_new").isEmpty());
    for (const auto &row : rows)
        EXPECT_FALSE(row[1].toString().contains(form.LangText("msg_sys_prof_err")));
    // A default setting is in effect.
    EXPECT_EQ(form.System->value("E_ParallelPortAddr"), "0x378");
    int i = 1;
    // Every row after the first, up to the first grade-0 row, must be a port line: grade 4 for a
    // port that failed, or grade 3 for the SMS port error. The grade-0 row that ends the run must
    // be the free-space line.
    while (i < rows.size() && rows[i][0].toInt() != 0) {
        const QString msg = rows[i][1].toString();
        EXPECT_TRUE((rows[i][0].toInt() == 4 && msg.startsWith("**** " + form.LangText("log_port_fail"))) ||
                    (rows[i][0].toInt() == 3 && msg.endsWith(form.LangText("log_sms_porterr"))))
            << msg.toStdString();
        ++i;
    }
    ASSERT_LT(i, rows.size());
    const QString freeLine = rows[i][1].toString();
    EXPECT_TRUE(freeLine.startsWith(" " + form.LangText("log_sys_up"))) << freeLine.toStdString();
    EXPECT_TRUE(freeLine.endsWith(form.LangText("log_free_space")));
    // Fixes the English wording, with the number allowing digits, dots, commas and blanks.
    EXPECT_TRUE(QRegularExpression("^ System up\\. Free space: [0-9.,\\s]* MB$").match(freeLine).hasMatch())
        << freeLine.toStdString();

    for (const auto &row : rows) {
        const QString code = row[2].toString();
        // Each start row's TimeCode must match its Time with the separators removed.
        EXPECT_TRUE(QRegularExpression("^[0-9]{14}$").match(code).hasMatch()) << code.toStdString();
        EXPECT_EQ(code, row[3].toString().remove(QRegularExpression("[^0-9]")));
    }

    // The screen shows the same lines in the same order.
    QTextBlock block = screen(form)->firstBlock();
    // The screen must show the stored rows from the first block on, each line ending with ": " and
    // the stored message.
    for (const auto &row : rows) {
        ASSERT_TRUE(block.isValid());
        EXPECT_TRUE(block.text().endsWith(": " + row[1].toString())) << block.text().toStdString();
        block = block.next();
    }
}

TEST(EventLog, ADamagedDatabaseIsReportedAndRepairedAtStart)
{
    testsupport::isolateNamespace("eventlog-damaged");
    QTemporaryDir tmp;
    const QString app = eventlogtest::copyProgramFolder(tmp);
    const QString dbPath = app + "/" + qm::EVENT_DB_FILE;

    // A table of its own whose first page is then overwritten: the log tables stay whole.
    int page = 0, pageSize = 0;
    {
        qm::EventDb db;
        db.open(dbPath);
        db.exec("INSERT INTO System (Grade, Time, Msg, TimeCode) VALUES (0, 'x', '- before the damage', '20240101000000')");
        // 50 blobs of 1000 bytes give Filler pages of its own; its root page is read from
        // sqlite_master.
        db.exec("CREATE TABLE Filler (x BLOB)");
        for (int i = 0; i < 50; ++i)
            db.exec("INSERT INTO Filler VALUES (zeroblob(1000))");
        page = db.query("SELECT rootpage FROM sqlite_master WHERE name = 'Filler'").first().first().toInt();
        pageSize = db.query("PRAGMA page_size").first().first().toInt();
        // Copies the journal into the main file, so the overwrite below hits the page as it is
        // stored.
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    // Page 1 holds the file header and the schema, and overwriting it would damage more than one
    // table.
    ASSERT_GT(page, 1);
    {
        QFile f(dbPath);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // Pages are numbered from 1, so page n starts at byte (n - 1) * pageSize; page 5 of
        // 4096-byte pages starts at 16384.
        ASSERT_TRUE(f.seek(qint64(page - 1) * pageSize));
        // Overwrites the first 64 bytes of Filler's root page.
        ASSERT_EQ(f.write(QByteArray(64, char(0x7f))), 64);
    }

    TFormMain form(app);
    const QString damaged = form.LangText("log_db_damaged");
    ASSERT_FALSE(damaged.isEmpty());
    bool found = false;
    // Every screen line reporting the damage must be grade 5, and at least one must exist.
    for (QTextBlock b = screen(form)->firstBlock(); b.isValid(); b = b.next())
        if (b.text().contains(": ***** " + damaged)) {
            found = true;
            EXPECT_EQ(lineColour(b), qm::eventlog::grade(5).colour);
        }
    EXPECT_TRUE(found) << form.logView()->toPlainText().toStdString();

    // The file was repaired at the open: the damaged original is kept beside it, and the
    // log's rows are in the new file.
    EXPECT_TRUE(form.logView()->toPlainText().contains(": ***** " + form.LangText("log_db_repaired") + " " +
                                                       form.LangText("log_db_repair_kept") + dbPath + ".bad"))
        << form.logView()->toPlainText().toStdString();
    EXPECT_TRUE(QFile::exists(dbPath + ".bad"));
    // The file now in use passes SQLite's integrity check.
    EXPECT_EQ(form.database().query("PRAGMA integrity_check").value(0).value(0).toString(), "ok");
    // The row written before the damage was carried into the repaired file.
    EXPECT_EQ(form.database().query("SELECT count(*) FROM System WHERE Msg = '- before the damage'").value(0).value(0).toInt(), 1);
}

} // namespace

// Whatever became of the database file, the station starts: a missing file is made anew
// (and said), a folder in its place leaves the station without stored rows (said once on
// screen), and a schema row that makes its table by an endless query is repaired without
// running it. "System ready" arrives every time.
TEST(EventLog, TheStationStartsWhateverBecameOfItsDatabaseFile)
{
    enum What { Missing, Folder, QuerySchema };
    const struct {
        const char *what;
        What damage;
    } cases[] = {{"no file", Missing}, {"a folder in its place", Folder}, {"a table made by an endless query", QuerySchema}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::isolateNamespace("eventlog-whatever");
        QTemporaryDir tmp;
        const QString app = eventlogtest::copyProgramFolder(tmp);
        const QString dbPath = app + "/" + qm::EVENT_DB_FILE;
        qint64 earlier = 0;
        // Each case leaves the file at the database path in a different state before the form
        // starts.
        switch (c.damage) {
        case Missing:
            ASSERT_TRUE(QFile::remove(dbPath));
            break;
        case Folder:
            ASSERT_TRUE(QFile::remove(dbPath));
            // The subfolder lets the test check afterwards that the folder was left as it was
            // found.
            ASSERT_TRUE(QDir().mkpath(dbPath + "/inside"));
            break;
        case QuerySchema: {
            {
                qm::EventDb db;
                db.open(dbPath);
                db.exec("BEGIN");
                // 500 earlier rows, written in one transaction and checkpointed into the main
                // file, that a repair must recover.
                for (int i = 0; i < 500; ++i)
                    db.exec("INSERT INTO System (Grade, Time, Msg, TimeCode) VALUES (1, '2024-03-07 09:00:00', ?1, '20240307090000')",
                            {QStringLiteral("* a line of an earlier run, number %1").arg(i)});
                db.exec("COMMIT");
                db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
                earlier = db.query("SELECT count(*) FROM System").first().first().toLongLong();
            }
            sqlite3 *raw = nullptr;
            ASSERT_EQ(sqlite3_open(QFile::encodeName(dbPath).constData(), &raw), SQLITE_OK);
            // writable_schema lets the stored CREATE text of System be replaced with a CREATE
            // TABLE AS over an endless recursive query. Only the schema row changes, so the
            // table's pages and the 500 rows stay on disk. Running that text would never finish.
            ASSERT_EQ(sqlite3_exec(raw,
                                   "PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql = 'CREATE TABLE System AS WITH RECURSIVE "
                                   "c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x AS Grade, x AS Time, x AS Msg, "
                                   "x AS TimeCode FROM c' WHERE name = 'System';",
                                   nullptr, nullptr, nullptr),
                      SQLITE_OK)
                << sqlite3_errmsg(raw);
            sqlite3_close(raw);
            break;
        }
        }

        TFormMain form(app);
        // Runs the timer's handler once by hand. Afterwards the ready line must be on screen
        // exactly once in every case.
        form.TimerTimer();
        const QString text = form.logView()->toPlainText();
        EXPECT_EQ(text.count(form.LangText("log_sys_ready")), 1) << text.toStdString();
        // A folder at the path leaves the database closed and the folder as it was. A single
        // grade-5 line says so and names the cause. Later lines still reach the screen but nothing
        // is queued for storing.
        if (c.damage == Folder) {
            EXPECT_FALSE(form.database().isOpen());
            EXPECT_TRUE(QFileInfo(dbPath).isDir());
            EXPECT_TRUE(QFileInfo::exists(dbPath + "/inside"));
            // Said once, in red, and nothing else about it.
            EXPECT_EQ(text.count(form.LangText("log_db_unavailable")), 1) << text.toStdString();
            EXPECT_TRUE(text.contains(": ***** " + form.LangText("log_db_unavailable"))) << text.toStdString();
            EXPECT_TRUE(text.contains("is a folder")) << text.toStdString();
            form.AlarmLog("3", "M", "/srv/QMLog/Video/V3_240307_090503.avi");
            form.Log("shown only", 3);
            EXPECT_TRUE(lastScreenLine(form).endsWith(": *** shown only"));
            EXPECT_EQ(form.logQueue()->pending(), 0);
            continue;
        }
        ASSERT_TRUE(form.database().isOpen());
        EXPECT_EQ(text.count(form.LangText("log_db_unavailable")), 0);
        // A missing file is made anew and said with its path; the bad schema is repaired with the
        // old file kept at ".bad".
        if (c.damage == Missing) {
            EXPECT_TRUE(text.contains(": ***** " + form.LangText("log_db_created") + dbPath)) << text.toStdString();
        } else {
            EXPECT_TRUE(text.contains(": ***** " + form.LangText("log_db_repaired"))) << text.toStdString();
            EXPECT_TRUE(QFileInfo::exists(dbPath + ".bad"));
        }
        // Rows are stored again: the start's own, and new ones in every table.
        form.AlarmLog("3", "M", "/srv/QMLog/Video/V3_240307_090503.avi");
        form.SensorLog("1", "Door", "open");
        EXPECT_EQ(form.logQueue()->pending(), 0);
        EXPECT_EQ(rowCount(dbPath, "Camera"), 1);
        EXPECT_EQ(rowCount(dbPath, "Sensor"), 1);
        // The ready line is stored once, as well as shown once.
        const auto ready = form.database().query("SELECT count(*) FROM System WHERE Msg LIKE ?1",
                                                 {"%" + form.LangText("log_sys_ready") + "%"});
        EXPECT_EQ(ready.first().first().toLongLong(), 1);
        if (c.damage == Missing) {
            // The line saying the file was made is stored with grade 5.
            EXPECT_EQ(form.database()
                          .query("SELECT Grade FROM System WHERE Msg LIKE ?1", {"%" + form.LangText("log_db_created") + "%"})
                          .value(0)
                          .value(0)
                          .toInt(),
                      5);
        } else {
            // The earlier run's rows were found page by page.
            EXPECT_GE(rowCount(dbPath, "System"), earlier);
        }
    }
}

namespace {

// Keeps this process from writing a file, by its permissions (which do not bind the
// administrator) or by the immutable flag (which needs the right to set it). Set and
// cleared by other programs, so no descriptor of this process touches the file's locks.
class ReadOnlyFile {
public:
    enum How { Permissions, Immutable };
    // Permissions mode takes effect only when the effective user isn't root, because root isn't
    // held by permission bits; it then leaves read access only. Immutable mode runs chattr +i and
    // counts as on only if chattr exits with 0. on_ records whether anything was set, so release
    // undoes only what was done.
    ReadOnlyFile(const QString &path, How how) : path_(path), how_(how)
    {
        if (how == Permissions)
            on_ = ::geteuid() != 0 && QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
        else
            on_ = QProcess::execute("chattr", {"+i", path}) == 0;
    }
    ~ReadOnlyFile() { release(); }
    bool on() const { return on_; }
    // Gives the owner read and write access back, or clears the immutable flag. on_ is set to
    // false, so the destructor doesn't repeat it.
    void release()
    {
        if (!on_)
            return;
        if (how_ == Permissions)
            QFile::setPermissions(path_, QFile::ReadOwner | QFile::WriteOwner);
        else
            QProcess::execute("chattr", {"-i", path_});
        on_ = false;
    }

private:
    // The file the restriction was put on.
    QString path_;
    // Which restriction, so release undoes the same kind.
    How how_;
    // True only while the restriction put on by this object is in place.
    bool on_ = false;
};

// Counts screen lines containing the text, so a note repeated on screen counts more than once.
int screenLinesWith(TFormMain &form, const QString &part)
{
    int n = 0;
    for (QTextBlock b = screen(form)->firstBlock(); b.isValid(); b = b.next())
        n += b.text().contains(part) ? 1 : 0;
    return n;
}

} // namespace

// A station started on a file it cannot write keeps every row of the run; they are
// written once the file can be written, or, when it never can, kept as text beside it
// when the station ends. The cause is said once.
TEST(EventLog, RowsOfARunOnAReadOnlyFileAreWrittenOnceItCanBeWritten)
{
    const struct {
        const char *what;
        ReadOnlyFile::How how;
        bool madeWritable;
    } cases[] = {{"read-only permissions, then writable", ReadOnlyFile::Permissions, true},
                 {"immutable, then writable", ReadOnlyFile::Immutable, true},
                 {"immutable to the end", ReadOnlyFile::Immutable, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::isolateNamespace("eventlog-readonly");
        QTemporaryDir tmp;
        const QString app = eventlogtest::copyProgramFolder(tmp);
        const QString dbPath = app + "/" + qm::EVENT_DB_FILE;
        // Counted before the file is restricted, through a separate connection.
        const qint64 before = rowCount(dbPath, "System");
        ReadOnlyFile readOnly(dbPath, c.how);
        // Where the restriction couldn't be put in place, the case prints a skip line and moves on
        // rather than failing.
        if (!readOnly.on()) {
            std::printf("[ SKIPPED  ] %s: this process can write the file whatever is set, or cannot set it\n", c.what);
            continue;
        }
        int rowsOfTheRun = 0;
        {
            TFormMain form(app);
            form.TimerTimer();
            form.Log("while the file is read-only", 3);
            form.AlarmLog("3", "M", "/srv/QMLog/Video/V3_240307_090503.avi");
            form.SensorLog("1", "Door", "open");
            const QString note = form.LangText("log_db_write_fail");
            // The three calls above plus the start's own lines are all waiting, so more than 3.
            EXPECT_GT(form.logQueue()->pending(), 3);
            // Long enough for at least two retries to find the file still read-only; the note must
            // still appear only once.
            QTest::qWait(2 * EventLogQueue::RETRY_MS + 500); // tries that find it read-only still
            EXPECT_EQ(screenLinesWith(form, note), 1);
            // The note carries the cause, with the file's path, on the same line.
            EXPECT_EQ(screenLinesWith(form, note + "the event database file " + dbPath + " cannot be written (it is read-only)"), 1);
            if (c.madeWritable) {
                // Lifts the restriction while the form runs; the queue must then write everything
                // within 20 seconds.
                readOnly.release();
                EXPECT_TRUE(testsupport::waitFor([&] { return form.logQueue()->pending() == 0; }, 20000));
                form.Log("after the file became writable", 1);
                EXPECT_EQ(form.logQueue()->pending(), 0);
            }
            EXPECT_EQ(screenLinesWith(form, note), 1);
            // Every screen line but the note is a System row of the run.
            rowsOfTheRun = screen(form)->blockCount() - 1;
        }
        const QString unsaved = dbPath + EventLogQueue::UNSAVED_SUFFIX;
        if (c.madeWritable) {
            // The rows added to System are exactly the screen lines of the run, all written once
            // the file could be written.
            EXPECT_EQ(rowCount(dbPath, "System") - before, rowsOfTheRun);
            EXPECT_EQ(rowCount(dbPath, "Camera"), 1);
            EXPECT_EQ(rowCount(dbPath, "Sensor"), 1);
            qm::EventDb check;
            check.open(dbPath);
            EXPECT_EQ(check.query("SELECT count(*) FROM System WHERE Msg IN ('*** while the file is read-only', "
                                  "'* after the file became writable')")
                          .value(0)
                          .value(0)
                          .toInt(),
                      2);
            // With every row written, no file of unsaved rows is left beside the database.
            EXPECT_FALSE(QFileInfo::exists(unsaved));
            continue;
        }
        // Nothing reached the file; every row is in the text beside it.
        readOnly.release();
        EXPECT_EQ(rowCount(dbPath, "System"), before);
        QFile f(unsaved);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        // One row per line, tab-separated, starting with the table name. The first line states the
        // cause.
        const QList<QByteArray> lines = f.readAll().split('\n');
        int system = 0, camera = 0, sensor = 0;
        for (const QByteArray &l : lines) {
            system += l.startsWith("System\t") ? 1 : 0;
            camera += l.startsWith("Camera\t") ? 1 : 0;
            sensor += l.startsWith("Sensor\t") ? 1 : 0;
        }
        EXPECT_EQ(system, rowsOfTheRun);
        EXPECT_EQ(camera, 1);
        EXPECT_EQ(sensor, 1);
        EXPECT_TRUE(lines.first().contains("read-only")) << lines.first().toStdString();
        bool found = false;
        for (const QByteArray &l : lines)
            found = found || (l.startsWith("System\t3\t") && l.contains("\t*** while the file is read-only\t"));
        EXPECT_TRUE(found);
    }
}

// The file deleted or replaced while the station runs: later rows go into the file at
// the path, made or opened as at the start, and that is said once. The journal of the
// file that went is never laid over the one that comes, and a program that still reads
// the old file (as the viewer may) does not disturb it.
TEST(EventLog, AFileDeletedOrReplacedWhileRunningIsOpenedAgainAndSaidOnce)
{
    enum Change { AllDeletedThenACopy, OnlyTheFileDeleted, RenamedOverWithAReaderOnTheOld };
    const struct {
        const char *what;
        Change change;
    } cases[] = {{"Log.abs* deleted, then a valid copy put in place", AllDeletedThenACopy},
                 {"only Log.abs deleted, its -wal and -shm left", OnlyTheFileDeleted},
                 {"another file renamed over it while a reader holds the old one", RenamedOverWithAReaderOnTheOld}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Station s("eventlog-replaced");
        TFormMain &form = *s.form;
        const QString dbPath = s.app + "/" + qm::EVENT_DB_FILE;
        // Runs the timer's handler once by hand before the change.
        form.TimerTimer();
        form.Log("in the first file", 1);
        ASSERT_EQ(form.logQueue()->pending(), 0);
        // The row is still only in the -wal journal, so if the old journal were applied to the new
        // file, that row would show up there.
        ASSERT_GT(QFileInfo(dbPath + "-wal").size(), 0); // its rows are in its journal

        // The copy, with a row of its own.
        const QString copy = s.tmp.path() + "/copy.abs";
        qm::EventDb::createIfMissing(copy);
        {
            qm::EventDb db;
            db.open(copy);
            db.exec("INSERT INTO System (Grade, Time, Msg, TimeCode) VALUES (0, 't', '- from the copy', '20240101000000')");
        }
        std::unique_ptr<LockHolder> reader;
        switch (c.change) {
        case AllDeletedThenACopy:
            // Removes the main file and its -wal and -shm, then puts the copy in place, so the old
            // file leaves no journal behind.
            for (const QString &f : QDir(s.app).entryList({"Log.abs*"}, QDir::Files))
                ASSERT_TRUE(QFile::remove(s.app + "/" + f)) << f.toStdString();
            ASSERT_TRUE(QFile::copy(copy, dbPath));
            break;
        // Only the main file goes; the old file's -wal and -shm stay at the path.
        case OnlyTheFileDeleted: ASSERT_TRUE(QFile::remove(dbPath)); break;
        case RenamedOverWithAReaderOnTheOld:
            // A shell with an open read transaction keeps the old file open while another file is
            // renamed over its path.
            reader = std::make_unique<LockHolder>(dbPath, "BEGIN; SELECT count(*) FROM System;");
            ASSERT_TRUE(QFile::copy(copy, s.app + "/incoming.abs"));
            // POSIX rename replaces the path in one step; the reader still holds the old file.
            ASSERT_EQ(::rename(QFile::encodeName(s.app + "/incoming.abs").constData(), QFile::encodeName(dbPath).constData()), 0);
            break;
        }
        form.Log("after the change", 2);
        form.AlarmLog("3", "M", "/srv/QMLog/Video/V3_240307_090503.avi");
        // The first writes after the change find the file gone or replaced, and the queue is
        // reopening right after them.
        EXPECT_TRUE(form.logQueue()->reopening());
        // Runs the event loop until the reopen is done and nothing waits, for up to 30 seconds.
        ASSERT_TRUE(testsupport::waitFor([&] { return !form.logQueue()->reopening() && form.logQueue()->pending() == 0; },
                                         30000));
        form.Log("later still", 0);
        EXPECT_EQ(form.logQueue()->pending(), 0);
        if (reader)
            reader->release();

        const QString text = form.logView()->toPlainText();
        // The reopen is said once. No write-failure note appears, and a "created" line appears
        // only when nothing was at the path.
        EXPECT_EQ(text.count(form.LangText("log_db_reopened")), 1) << text.toStdString();
        EXPECT_EQ(text.count(form.LangText("log_db_write_fail")), 0) << text.toStdString();
        EXPECT_EQ(text.count(form.LangText("log_db_created")), c.change == OnlyTheFileDeleted ? 1 : 0) << text.toStdString();
        qm::EventDb check;
        check.open(dbPath);
        // quickCheck returns an empty string when it finds no problem.
        EXPECT_EQ(check.quickCheck(), QString());
        const auto msgs = [&](const QString &like) {
            return check.query("SELECT count(*) FROM System WHERE Msg LIKE ?1", {like}).value(0).value(0).toInt();
        };
        EXPECT_EQ(msgs("** after the change"), 1);
        EXPECT_EQ(msgs("- later still"), 1);
        EXPECT_EQ(msgs("%" + form.LangText("log_db_reopened") + "%"), 1);
        EXPECT_EQ(check.query("SELECT count(*) FROM Camera").value(0).value(0).toInt(), 1);
        // Nothing of the first file came along: not through its journal either.
        EXPECT_EQ(msgs("* in the first file"), 0);
        // The copy's own row is there whenever the copy is at the path. When the file was only
        // deleted, a new file was made and the row is absent.
        EXPECT_EQ(msgs("- from the copy"), c.change == OnlyTheFileDeleted ? 0 : 1);
        if (c.change != AllDeletedThenACopy) {
            // The first file's journal was kept aside, and said.
            EXPECT_TRUE(QFileInfo::exists(dbPath + ".bad-wal"));
            EXPECT_EQ(text.count(form.LangText("log_db_journal_kept")), 1) << text.toStdString();
        }
    }
}
