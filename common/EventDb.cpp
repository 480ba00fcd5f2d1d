#include "EventDb.h"
#include "OwnerOnly.h"

#include <QFileInfo>
#include <QThread>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace {

[[noreturn]] void fail(sqlite3 *db, const QString &what)
{
    throw EventDbError((what + ": " + QString::fromUtf8(db ? sqlite3_errmsg(db) : "out of memory")).toStdString(),
                       db ? sqlite3_errcode(db) & 0xFF : SQLITE_NOMEM);
}

void bindAll(sqlite3 *db, sqlite3_stmt *st, const QVariantList &params)
{
    for (int i = 0; i < params.size(); ++i) {
        const QVariant &v = params[i];
        int rc;
        if (v.isNull())
            rc = sqlite3_bind_null(st, i + 1);
        else if (v.typeId() == QMetaType::Int || v.typeId() == QMetaType::LongLong || v.typeId() == QMetaType::Bool)
            rc = sqlite3_bind_int64(st, i + 1, v.toLongLong());
        else if (v.typeId() == QMetaType::Double)
            rc = sqlite3_bind_double(st, i + 1, v.toDouble());
        else {
            const QByteArray u = v.toString().toUtf8();
            rc = sqlite3_bind_text(st, i + 1, u.constData(), int(u.size()), SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK)
            fail(db, QStringLiteral("bind"));
    }
}

} // namespace

QString checkSummary(const QStringList &findings)
{
    // SQLite stops counting at this many (the checks' default limit).
    constexpr int CHECK_LIMIT = 100;
    constexpr int SHOWN = 160;
    QStringList lines;
    for (const QString &f : findings)
        for (const QString &l : f.split(QLatin1Char('\n'))) {
            const QString t = l.trimmed();
            if (!t.isEmpty() && !(t.startsWith(QLatin1String("*** in database")) && t.endsWith(QLatin1String("***"))))
                lines << t;
        }
    if (lines.isEmpty())
        return findings.isEmpty() ? QString() : findings.join(QStringLiteral("; ")).simplified();
    QString first = lines.first();
    if (first.size() > SHOWN)
        first = first.left(SHOWN - 3) + QStringLiteral("...");
    if (lines.size() == 1)
        return first;
    return (lines.size() >= CHECK_LIMIT ? QStringLiteral("%1 or more findings, the first: %2")
                                        : QStringLiteral("%1 findings, the first: %2"))
        .arg(lines.size())
        .arg(first);
}

bool OpenerLock::take(const QString &dbPath, int op, int waitMs, QString *error)
{
    release();
    const QString path = pathFor(dbPath);
    // Another account that could open the lock file could hold it and keep the repair
    // from ever taking it: it is the user's alone, like the database.
    owner::createFile(path);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, owner::FILE_MODE);
    if (fd < 0) {
        if (error)
            *error = QStringLiteral("cannot open the lock file %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    for (int waited = 0;; waited += 50) {
        if (::flock(fd, op | LOCK_NB) == 0) {
            fd_ = fd;
            return true;
        }
        const int e = errno;
        if (e == EINTR)
            continue;
        if (e != EWOULDBLOCK || waited >= waitMs) {
            ::close(fd);
            if (error)
                *error = e == EWOULDBLOCK ? (op == LOCK_EX ? QStringLiteral("another program has the event database open")
                                                           : QStringLiteral("another program is repairing the event database"))
                                          : QStringLiteral("cannot lock %1: %2").arg(path, QString::fromLocal8Bit(strerror(e)));
            return false;
        }
        QThread::msleep(50);
    }
}

bool OpenerLock::lockShared(const QString &dbPath, int waitMs, QString *error) { return take(dbPath, LOCK_SH, waitMs, error); }
bool OpenerLock::lockExclusive(const QString &dbPath, QString *error) { return take(dbPath, LOCK_EX, 0, error); }

void OpenerLock::release()
{
    if (fd_ >= 0) {
        ::close(fd_); // drops the flock
        fd_ = -1;
    }
}

const char *EventDb::schemaSql()
{
    return "CREATE TABLE IF NOT EXISTS System (Grade INTEGER, Time TEXT, Msg TEXT, TimeCode TEXT);"
           "CREATE TABLE IF NOT EXISTS Camera (Time TEXT, TimeCode TEXT, Camera TEXT, Type TEXT, File TEXT);"
           "CREATE TABLE IF NOT EXISTS Sensor (Time TEXT, TimeCode TEXT, Sid TEXT, Sname TEXT, Remarks TEXT);";
}

const char *EventDb::indexSql()
{
    return "CREATE INDEX IF NOT EXISTS System_TimeCode ON System (TimeCode);"
           "CREATE INDEX IF NOT EXISTS Camera_TimeCode ON Camera (TimeCode);"
           "CREATE INDEX IF NOT EXISTS Sensor_TimeCode ON Sensor (TimeCode);"
           "CREATE INDEX IF NOT EXISTS Camera_File ON Camera (File);";
}

const QStringList &EventDb::tableNames()
{
    static const QStringList names{QStringLiteral("System"), QStringLiteral("Camera"), QStringLiteral("Sensor")};
    return names;
}

const QStringList &EventDb::indexNames()
{
    static const QStringList names{QStringLiteral("System_TimeCode"), QStringLiteral("Camera_TimeCode"),
                                   QStringLiteral("Sensor_TimeCode"), QStringLiteral("Camera_File")};
    return names;
}

EventDb::~EventDb() { close(); }

void EventDb::close()
{
    if (db_) {
        // A file that was deleted or replaced is not checkpointed on close, nor are its
        // -wal and -shm deleted: SQLite sees that the file moved.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
    lock_.release();
    files_ = {};
    schemaError_.clear();
}

bool EventDb::readOnly() const { return db_ && sqlite3_db_readonly(db_, "main") == 1; }

bool EventDb::fileMoved() const
{
    if (!db_)
        return false;
    // SQLite compares the inode of the file it holds with the one at its path (a path
    // without a file counts as moved).
    int moved = 0;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK)
        return !QFileInfo::exists(path_);
    return moved != 0;
}

EventDb::FileId EventDb::fileIdOf(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return {quint64(st.st_dev), quint64(st.st_ino)};
}

void EventDb::open(const QString &path) { openConnection(path, false); }

void EventDb::restrictFiles(const QString &path)
{
    // SQLite gives a new -wal and -shm the mode of the database file, so a restricted
    // file keeps its journal to its user as well.
    for (const QString &f : {path, path + QStringLiteral("-wal"), path + QStringLiteral("-shm"), OpenerLock::pathFor(path)})
        owner::restrictFile(f);
}

void EventDb::openConnection(const QString &path, bool readOnly)
{
    close();
    const QFileInfo info(path);
    if (info.isDir())
        throw EventDbError(QStringLiteral("the event database %1 is a folder, not a file").arg(path).toStdString());
    if (!info.isFile())
        throw EventDbError(QStringLiteral("the event database %1 does not exist").arg(path).toStdString());
    restrictFiles(path);
    QString lockError;
    if (!lock_.lockShared(path, REPAIR_WAIT_MS, &lockError))
        throw EventDbError(QStringLiteral("cannot open %1: %2").arg(path, lockError).toStdString(), SQLITE_BUSY);
    sqlite3 *db = nullptr;
    const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &db,
                                   (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const QString msg = QStringLiteral("cannot open %1: %2").arg(path, QString::fromUtf8(db ? sqlite3_errmsg(db) : "out of memory"));
        const int code = db ? sqlite3_errcode(db) & 0xFF : SQLITE_NOMEM;
        sqlite3_close_v2(db);
        lock_.release();
        throw EventDbError(msg.toStdString(), code);
    }
    db_ = db;
    path_ = path;
    sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
    sqlite3_extended_result_codes(db_, 1);
    // WAL lets the viewer read while Quillmoor writes. A failure here (a read-only
    // folder, a busy peer) leaves the journal mode as it was; the file still works.
    if (!readOnly)
        sqlite3_exec(db_, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
    // Not a database at all shows up on the first read.
    char *err = nullptr;
    const int read = sqlite3_exec(db_, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, &err);
    if (read != SQLITE_OK) {
        const QString reason = QString::fromUtf8(err ? err : "");
        sqlite3_free(err);
        if (readOnly && (read & 0xFF) == SQLITE_CORRUPT) {
            // A schema that cannot be read whole: the file is cut short, or a schema row
            // is garbled. A connection that cannot write takes the part of the schema it
            // can read (SQLite's writable_schema only skips the schema's errors here;
            // nothing can be written), so what is left can be shown until the file is
            // repaired.
            schemaError_ = reason.isEmpty() ? QStringLiteral("the schema cannot be read") : reason;
            sqlite3_exec(db_, "PRAGMA writable_schema=ON;", nullptr, nullptr, nullptr);
            noteSideFiles();
            return;
        }
        close();
        if ((read & 0xFF) == SQLITE_NOTADB)
            throw EventDbError(QStringLiteral("%1 is not an event database (%2)").arg(path, reason).toStdString(), SQLITE_NOTADB);
        throw EventDbError(QStringLiteral("cannot read %1: %2").arg(path, reason).toStdString(), read & 0xFF);
    }
    noteSideFiles();
    if (readOnly)
        return;
    // An empty file, or one that lost tables, gets them back: without them every row
    // of the run would be lost.
    try {
        ensureSchema();
    } catch (const EventDbError &e) {
        close();
        throw EventDbError(QStringLiteral("cannot complete the tables of %1: %2").arg(path, QString::fromUtf8(e.what())).toStdString(),
                           e.code());
    }
}

void EventDb::noteSideFiles()
{
    // The connection has read, so a file in WAL mode has its -wal and -shm open now.
    files_.main = fileIdOf(path_);
    files_.wal = fileIdOf(path_ + QStringLiteral("-wal"));
    files_.shm = fileIdOf(path_ + QStringLiteral("-shm"));
}

QString EventDb::openChecked(const QString &path)
{
    // First a connection that cannot write, for the check.
    openConnection(path, true);
    if (!schemaError_.isEmpty()) {
        // Whatever the check says of the pages it can reach, the file is damaged.
        const QString found = quickCheck();
        return found.isEmpty() || found.contains(schemaError_) ? schemaError_ : schemaError_ + QStringLiteral("; ") + found;
    }
    const QString damage = quickCheck();
    if (!damage.isEmpty())
        return damage; // stays open read-only
    open(path);
    return {};
}

void EventDb::ensureSchema()
{
    const auto present = query(QStringLiteral("SELECT name FROM sqlite_master WHERE type IN ('table', 'index')"));
    QStringList have;
    for (const auto &r : present)
        have << r.value(0).toString();
    auto lacks = [&](const QStringList &names) {
        for (const QString &n : names)
            if (!have.contains(n, Qt::CaseInsensitive))
                return true;
        return false;
    };
    const bool tables = lacks(tableNames());
    if (!tables && !lacks(indexNames()))
        return;
    char *err = nullptr;
    const QByteArray sql = QByteArray("BEGIN IMMEDIATE;") + schemaSql() + indexSql() + "COMMIT;";
    if (sqlite3_exec(db_, sql.constData(), nullptr, nullptr, &err) != SQLITE_OK) {
        const QString msg = QString::fromUtf8(err ? err : "");
        sqlite3_free(err);
        if (!sqlite3_get_autocommit(db_))
            sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
        // Without its tables the file cannot take a row. The indexes only make reading
        // faster: a file that cannot take them now (read-only, or a peer holding the
        // write lock) is used as it is, and the next open tries again.
        if (tables)
            throw EventDbError(msg.toStdString(), sqlite3_errcode(db_) & 0xFF);
    }
}

void EventDb::setBusyTimeout(int ms)
{
    if (db_)
        sqlite3_busy_timeout(db_, ms);
}

void EventDb::createIfMissing(const QString &path)
{
    OpenerLock lock;
    QString lockError;
    if (!lock.lockShared(path, REPAIR_WAIT_MS, &lockError))
        throw EventDbError(QStringLiteral("cannot create %1: %2").arg(path, lockError).toStdString(), SQLITE_BUSY);
    // SQLite would make the file with the umask's mode; an empty file is a database to it.
    if (!owner::createFile(path))
        restrictFiles(path);
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        const QString msg = QString::fromUtf8(db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close_v2(db);
        throw EventDbError(QStringLiteral("cannot create %1: %2").arg(path, msg).toStdString());
    }
    sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
    char *err = nullptr;
    const int rc = sqlite3_exec(db, (QByteArray("PRAGMA journal_mode=WAL;") + schemaSql() + indexSql()).constData(),
                                nullptr, nullptr, &err);
    const QString msg = QString::fromUtf8(err ? err : "");
    sqlite3_free(err);
    sqlite3_close_v2(db);
    if (rc != SQLITE_OK)
        throw EventDbError(QStringLiteral("cannot create the tables and indexes of %1: %2").arg(path, msg).toStdString());
}

void EventDb::exec(const QString &sql, const QVariantList &params)
{
    query(sql, params); // a statement without a result gives no rows
}

QVector<QVariantList> EventDb::query(const QString &sql, const QVariantList &params)
{
    if (!db_)
        throw EventDbError("the event database is not open");
    sqlite3_stmt *st = nullptr;
    const QByteArray u = sql.toUtf8();
    if (sqlite3_prepare_v2(db_, u.constData(), int(u.size()), &st, nullptr) != SQLITE_OK)
        fail(db_, QStringLiteral("prepare"));
    QVector<QVariantList> rows;
    try {
        bindAll(db_, st, params);
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            QVariantList row;
            const int n = sqlite3_column_count(st);
            for (int c = 0; c < n; ++c) {
                switch (sqlite3_column_type(st, c)) {
                case SQLITE_INTEGER: row << QVariant(qlonglong(sqlite3_column_int64(st, c))); break;
                case SQLITE_FLOAT: row << QVariant(sqlite3_column_double(st, c)); break;
                case SQLITE_NULL: row << QVariant(); break;
                default:
                    row << QVariant(QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(st, c)),
                                                      sqlite3_column_bytes(st, c)));
                }
            }
            rows << row;
        }
        if (rc != SQLITE_DONE)
            fail(db_, QStringLiteral("query"));
    } catch (...) {
        sqlite3_finalize(st);
        throw;
    }
    sqlite3_finalize(st);
    return rows;
}

QString EventDb::quickCheck()
{
    try {
        const auto rows = query(QStringLiteral("PRAGMA quick_check;"));
        QStringList problems;
        for (const auto &r : rows)
            if (!r.isEmpty() && r[0].toString() != QLatin1String("ok"))
                problems << r[0].toString();
        return checkSummary(problems);
    } catch (const EventDbError &e) {
        return QString::fromStdString(e.what());
    }
}

} // namespace qm
