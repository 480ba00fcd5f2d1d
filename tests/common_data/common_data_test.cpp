// The rules that Quillmoor and the viewer share: value lists and language files, the
// media file names, the event log's grades, the event database's tables and indexes, and
// the one write that replaces a file.
#include "common/AtomicWrite.h"
#include "common/EventDb.h"
#include "common/EventLogRules.h"
#include "common/LanguageFile.h"
#include "common/MediaNames.h"
#include "common/ValueList.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <functional>
#include <cstdlib>
#include <sys/stat.h>

#include "support/FileSizeLimit.h"

namespace {

QString writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
    return path;
}

TEST(ValueListLines, LineWithoutEqualsDefinesNothing)
{
    // A bare key before the real row would otherwise be the first row of the key and hide it.
    qm::ValueList list;
    list.setText(QStringLiteral("CB_remote_tcp\r\nCB_remote_tcp=True\r\nE_pop=mail=x\r\n=\r\nlone"));
    EXPECT_EQ(list.value("CB_remote_tcp"), "True");
    EXPECT_EQ(list.value("E_pop"), "mail=x");
    EXPECT_EQ(list.count(), 3); // the empty design row "=" stays a row
    EXPECT_FALSE(list.contains("lone"));
    EXPECT_EQ(list.lines(), QStringList({"CB_remote_tcp=True", "E_pop=mail=x", "="}));
}

TEST(LanguageFile, SharedReader)
{
    QTemporaryDir tmp;
    // Windows-1252 text (0x80 is the euro sign), a text with "=", a line without "=".
    const QString path = writeFile(tmp.filePath("x.lan"), "SB_4=Quad\r\nprice=\x80 5\r\nno key here\r\nmsg_sel_cam=Select a camera = first\r\n");
    qm::ValueList lang;
    ASSERT_TRUE(qm::language::readFile(path, lang));
    EXPECT_EQ(lang.value("sb_4"), "Quad");
    EXPECT_EQ(lang.value("price"), QString::fromUtf8("\u20ac 5"));
    EXPECT_EQ(lang.value("msg_sel_cam"), "Select a camera = first");
    EXPECT_EQ(lang.count(), 3);
    EXPECT_EQ(qm::language::activeFilePath("/opt/qm"), "/opt/qm/Lang/default.lan");
    EXPECT_EQ(qm::language::activeFilePath("/opt/qm/"), "/opt/qm/Lang/default.lan");

    QString error;
    EXPECT_FALSE(qm::language::readFile(tmp.filePath("missing.lan"), lang, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(lang.value("SB_4"), "Quad"); // left as it was
}

TEST(MediaNames, OneSpellingOfEveryName)
{
    const QDateTime t(QDate(2008, 6, 22), QTime(14, 5, 9));
    EXPECT_EQ(qm::media::recordingPath("/srv/QMLog/", 3, t), "/srv/QMLog/Video/V3_080622_140509.avi");
    EXPECT_EQ(qm::media::recordingPath("/srv/QMLog", 3, t), "/srv/QMLog/Video/V3_080622_140509.avi");
    EXPECT_EQ(qm::media::alarmPicturePath("/srv/QMLog/", 12, t, false), "/srv/QMLog/Frame/V12_080622_140509.jpg");
    EXPECT_EQ(qm::media::alarmPicturePath("/srv/QMLog/", 12, t, true), "/srv/QMLog/Frame/V12_080622_140509.bmp");
    // Year, month, second, hour, minute, second: no day.
    EXPECT_EQ(qm::media::snapshotBasePath("/srv/QMLog/", 3, t), "/srv/QMLog/CAM3_SNAP_080622140509");
    EXPECT_EQ(qm::media::pausedCapturePath("/srv/QMLog/", 15), "/srv/QMLog/~V15.avi");
    EXPECT_EQ(qm::media::captureControlName(0), "V0");
}

TEST(MediaNames, RecordingStartTimeFromName)
{
    const struct {
        const char *path;
        QDateTime start; // invalid: no start time
    } cases[] = {
        {"/srv/QMLog/Video/V0_080622_134501.avi", QDateTime(QDate(2008, 6, 22), QTime(13, 45, 1))},
        {"/srv/QMLog/video/V15_241231_235959.AVI", QDateTime(QDate(2024, 12, 31), QTime(23, 59, 59))},
        {"/srv/a.avi/V1_240101_000000.avi", QDateTime(QDate(2024, 1, 1), QTime(0, 0))}, // the file-name part only
        {"/srv/QMLog/Video/V0.avi", QDateTime()},
        {"/srv/QMLog/Video/V0_089922_134501.avi", QDateTime()},
        {"/srv/QMLog/Frame/V0_080622_134501.jpg", QDateTime()},
    };
    for (const auto &c : cases) {
        const auto t = qm::media::recordingStartTime(QString::fromUtf8(c.path));
        if (c.start.isValid()) {
            ASSERT_TRUE(t.has_value()) << c.path;
            EXPECT_EQ(*t, c.start) << c.path;
        } else {
            EXPECT_FALSE(t.has_value()) << c.path;
        }
    }
}

TEST(EventLogRules, GradesPrefixesColours)
{
    const struct {
        int grade, stored;
        const char *prefix;
        std::uint32_t rgb;
    } cases[] = {{0, 0, "-", 0x808080},     {1, 1, "*", 0xCCCC00},      {2, 2, "**", 0xFFFF00},
                 {3, 3, "***", 0xFD9800},   {4, 4, "****", 0xFF8040},   {5, 5, "*****", 0xFF0000},
                 {-1, 0, "", 0xFFFFFF},     {7, 0, "", 0xFFFFFF},       {-4, 0, "", 0xFFFFFF}};
    for (const auto &c : cases) {
        const auto r = qm::eventlog::gradeRule(c.grade);
        EXPECT_EQ(r.stored, c.stored) << c.grade;
        EXPECT_EQ(r.prefix, QString::fromLatin1(c.prefix)) << c.grade;
        EXPECT_EQ(r.rgb, c.rgb) << c.grade;
    }
    const QDateTime t(QDate(2024, 3, 7), QTime(9, 5, 3));
    EXPECT_EQ(qm::eventlog::timeCode(t), "20240307090503");
    EXPECT_EQ(qm::eventlog::fromStoredTime(qm::eventlog::storedTime(t)), t);
}

QStringList schemaNames(const QString &path, const char *type)
{
    qm::EventDb db;
    db.open(path);
    QStringList names;
    for (const auto &r : db.query("SELECT name FROM sqlite_master WHERE type = ?1 ORDER BY name", {QString::fromLatin1(type)}))
        names << r.value(0).toString();
    return names;
}

TEST(EventDbSchema, InstallToolAndOpenCreateTheIndexes)
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath("Log.abs");
    qm::EventDb::createIfMissing(path);
    const QStringList indexes = {"Camera_File", "Camera_TimeCode", "Sensor_TimeCode", "System_TimeCode"};
    EXPECT_EQ(schemaNames(path, "index"), indexes);

    // A file of an older install: the tables without indexes. The open adds them.
    const QString old = tmp.filePath("old.abs");
    {
        sqlite3 *raw = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(old).constData(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw, qm::EventDb::schemaSql(), nullptr, nullptr, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw, "INSERT INTO Camera VALUES ('t', '20240101000000', '1', 'M', '/a.avi')", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }
    EXPECT_EQ(schemaNames(old, "index"), indexes);

    // The indexes serve the statements as the programs write them: plain comparison.
    qm::EventDb db;
    db.open(old);
    const auto plan = db.query("EXPLAIN QUERY PLAN SELECT * FROM Camera ORDER BY TimeCode DESC LIMIT 100");
    ASSERT_FALSE(plan.isEmpty());
    EXPECT_TRUE(plan.last().last().toString().contains("Camera_TimeCode")) << plan.last().last().toString().toStdString();
    const auto byFile = db.query("EXPLAIN QUERY PLAN DELETE FROM Camera WHERE File = ?1", {"/a.avi"});
    EXPECT_TRUE(byFile.last().last().toString().contains("Camera_File"));
    EXPECT_EQ(db.query("SELECT Type FROM Camera WHERE File = ?1", {"/a.avi"}).value(0).value(0).toString(), "M");
}

TEST(EventDbSchema, MissingIndexesDoNotKeepALockedFileShut)
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath("old.abs");
    {
        sqlite3 *raw = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw, qm::EventDb::schemaSql(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }
    // A peer holds the write lock: the open goes on without the indexes...
    sqlite3 *peer = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &peer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(peer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    {
        qm::EventDb db;
        ASSERT_NO_THROW(db.open(path));
        EXPECT_TRUE(db.isOpen());
    }
    sqlite3_exec(peer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(peer);
    // ...and the next open adds them.
    EXPECT_EQ(schemaNames(path, "index").size(), 4);
}

TEST(EventDbSchema, EmptyFileGetsItsTablesAndNonDatabaseIsRefused)
{
    QTemporaryDir tmp;
    const QString empty = writeFile(tmp.filePath("Log.abs"), QByteArray());
    {
        qm::EventDb db;
        ASSERT_NO_THROW(db.open(empty));
        db.exec("INSERT INTO System (Grade, Time, Msg, TimeCode) VALUES (1, 't', '* up', '20240101000000')");
        db.exec("INSERT INTO Camera (Time, TimeCode, Camera, Type, File) VALUES ('t', '20240101000000', '0', 'P', '/x.jpg')");
        db.exec("INSERT INTO Sensor (Time, TimeCode, Sid, Sname, Remarks) VALUES ('t', '20240101000000', '0', 'Door', 'open')");
    }
    EXPECT_EQ(schemaNames(empty, "table"), QStringList({"Camera", "Sensor", "System"}));

    // A database that lost one table gets it back; the other tables keep their rows.
    {
        qm::EventDb db;
        db.open(empty);
        db.exec("DROP TABLE Sensor");
    }
    qm::EventDb db;
    db.open(empty);
    EXPECT_EQ(db.query("SELECT count(*) FROM Sensor").value(0).value(0).toInt(), 0);
    EXPECT_EQ(db.query("SELECT Msg FROM System").value(0).value(0).toString(), "* up");
    db.close();

    const QString text = writeFile(tmp.filePath("text.abs"), QByteArray(4096, 'x'));
    qm::EventDb bad;
    try {
        bad.open(text);
        FAIL() << "a text file was opened as the event database";
    } catch (const qm::EventDbError &e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains("is not an event database")) << e.what();
    }
    EXPECT_FALSE(bad.isOpen());
    EXPECT_EQ(QFile(text).size(), 4096); // left as it was
}

} // namespace

namespace {

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every name in the folder, hidden ones too.
QStringList namesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

TEST(AtomicWrite, AFailingDiskKeepsTheOldFileAndSaysWhy)
{
    // The writes run in a child whose files may not grow past 100 bytes (a full disk); its
    // exit code is the call's result and its error output the reason given.
    QTemporaryDir tmp;
    const QString target = tmp.filePath("system.dat");
    const QByteArray old(64, 'A');
    writeFile(target, old);
    const QString source = writeFile(tmp.filePath("source.avi"), QByteArray(4096, 'S'));
    const QByteArray large(4096, 'B');
    const struct {
        const char *what;
        std::function<bool(QString *)> write;
    } cases[] = {
        {"bytes", [&](QString *e) { return qm::writeFileAtomically(target, large, e, true); }},
        {"bytes, old permissions", [&](QString *e) { return qm::writeFileAtomically(target, large, e, false); }},
        {"copy", [&](QString *e) { return qm::copyFileReplacing(source, target, e); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                testsupport::FileSizeLimit full(100);
                QString error;
                const bool ok = c.write(&error);
                std::fprintf(stderr, "reason: %s\n", qPrintable(error));
                std::exit(ok ? 0 : 3);
            },
            ::testing::ExitedWithCode(3), "reason: File too large");
        EXPECT_EQ(readAll(target), old);
        // Nothing is left of the attempt.
        EXPECT_EQ(namesIn(tmp.path()), QStringList({"source.avi", "system.dat"}));
    }
    // With room the same writes replace it.
    QString error;
    ASSERT_TRUE(qm::writeFileAtomically(target, large, &error)) << error.toStdString();
    EXPECT_EQ(readAll(target), large);
    ASSERT_TRUE(qm::copyFileReplacing(source, target, &error)) << error.toStdString();
    EXPECT_EQ(readAll(target), QByteArray(4096, 'S'));
    EXPECT_EQ(namesIn(tmp.path()), QStringList({"source.avi", "system.dat"}));
}

TEST(AtomicWrite, PermissionsLinksAndRefusals)
{
    QTemporaryDir tmp;
    // A private file, a file that keeps its own permissions, a new file.
    const QString kept = writeFile(tmp.filePath("schedule.dat"), "old");
    ASSERT_EQ(::chmod(QFile::encodeName(kept).constData(), 0640), 0);
    ASSERT_TRUE(qm::writeFileAtomically(kept, "new", nullptr, false));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(kept).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_TRUE(qm::writeFileAtomically(kept, "newer", nullptr, true));
    ASSERT_EQ(::stat(QFile::encodeName(kept).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readAll(kept), "newer");

    // A link is written through: it stays a link to the new content.
    QDir().mkpath(tmp.filePath("real"));
    const QString real = writeFile(tmp.filePath("real/default.lan"), "old texts");
    const QString link = tmp.filePath("default.lan");
    ASSERT_TRUE(QFile::link(real, link));
    ASSERT_TRUE(qm::writeFileAtomically(link, "new texts", nullptr, false));
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(readAll(real), "new texts");

    // No folder, a folder in the file's place, no source: refused with a reason.
    QString error;
    EXPECT_FALSE(qm::writeFileAtomically(tmp.filePath("missing/x.dat"), "x", &error));
    EXPECT_FALSE(error.isEmpty());
    error.clear();
    QDir().mkpath(tmp.filePath("dir.dat"));
    EXPECT_FALSE(qm::writeFileAtomically(tmp.filePath("dir.dat"), "x", &error));
    EXPECT_FALSE(error.isEmpty());
    error.clear();
    EXPECT_FALSE(qm::copyFileReplacing(tmp.filePath("none.avi"), kept, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(readAll(kept), "newer");
    EXPECT_EQ(namesIn(tmp.path()), QStringList({"default.lan", "schedule.dat"}));
}
