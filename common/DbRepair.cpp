/*
 * Checks an event database and repairs it: a check under the shared opener lock, a REINDEX in
 * place when only index entries disagree, and otherwise a salvage under the exclusive lock. The
 * salvage fills "<path>.repair" with the rows the page scan finds, then renames the original and
 * its side files to a free ".bad" name and moves the new file in. Helpers report failure by
 * throwing RepairFailure, which repairEventDb catches to delete the half-built file and refuse.
 * openRepairing wraps EventDb::open with this repair, and keepStaleSideFiles moves aside journals
 * that belong to no file at the path.
 */
#include "DbRepair.h"

#include "DbPageScan.h"
#include "EventDb.h"
#include "OwnerOnly.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <vector>
#include <sqlite3.h>
#include <stdexcept>
#include <unistd.h>

namespace qm {

namespace {

// Journal files that go with a database; they are removed, renamed and probed for name clashes
// together with it.
const char *const SIDE_FILES[] = {"-wal", "-shm", "-journal"};

// A null handle means sqlite3_open_v2 could not even allocate one.
QString message(sqlite3 *db) { return QString::fromUtf8(db ? sqlite3_errmsg(db) : "out of memory"); }

// A connection of the repair's own. It never checkpoints on close, so a damaged file
// keeps its write-ahead log as it was.
struct Conn {
    sqlite3 *db = nullptr;
    Conn() = default;
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
    ~Conn() { close(); }
    int open(const QString &path, int flags)
    {
        // Closing first lets one Conn be opened again without leaking the earlier handle.
        close();
        const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &db, flags, nullptr);
        if (db) {
            sqlite3_busy_timeout(db, EventDb::BUSY_TIMEOUT_MS);
            sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        }
        return rc;
    }
    void close()
    {
        if (db) {
            sqlite3_close_v2(db);
            db = nullptr;
        }
    }
};

struct Stmt {
    sqlite3_stmt *st = nullptr;
    Stmt() = default;
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;
    ~Stmt() { sqlite3_finalize(st); }
    int prepare(sqlite3 *db, const QString &sql)
    {
        // Finalizing a null statement is a no-op, so a fresh Stmt can be prepared too.
        sqlite3_finalize(st);
        st = nullptr;
        const QByteArray u = sql.toUtf8();
        return sqlite3_prepare_v2(db, u.constData(), int(u.size()), &st, nullptr);
    }
};

// The integrity check's findings; rc is the check's own result (SQLITE_DONE when it ran
// to its end).
QStringList integrityCheck(sqlite3 *db, int *rc)
{
    QStringList problems;
    Stmt s;
    *rc = s.prepare(db, QStringLiteral("PRAGMA integrity_check;"));
    if (*rc != SQLITE_OK) {
        problems << message(db);
        return problems;
    }
    // A sound file yields a single "ok" row, so the list stays empty; a step error after some
    // findings keeps them and adds the error text.
    while ((*rc = sqlite3_step(s.st)) == SQLITE_ROW) {
        const QString line = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(s.st, 0)));
        if (line != QLatin1String("ok"))
            problems << line;
    }
    if (*rc != SQLITE_DONE)
        problems << message(db);
    return problems;
}

// Fails the repair with a reason; the caller leaves the original as it was.
struct RepairFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void failWith(sqlite3 *db, const QString &what)
{
    // The low byte is the primary result code, so every extended SQLITE_FULL code also gives the
    // disk-full message.
    const int code = db ? sqlite3_errcode(db) & 0xFF : SQLITE_NOMEM;
    if (code == SQLITE_FULL)
        throw RepairFailure(QStringLiteral("no room on the disk for the repaired file (%1)").arg(what).toStdString());
    throw RepairFailure(QStringLiteral("%1: %2").arg(what, message(db)).toStdString());
}

void execOrFail(sqlite3 *db, const char *sql, const QString &what)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        failWith(db, what);
}

void removeFileSet(const QString &path)
{
    QFile::remove(path);
    for (const char *s : SIDE_FILES)
        QFile::remove(path + QLatin1String(s));
}

// A folder must be opened with O_DIRECTORY to be fsynced, which makes the renames in it last;
// false when the open or the fsync fails.
bool syncPath(const QString &path, bool directory)
{
    const int fd = ::open(QFile::encodeName(path).constData(), (directory ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// A rename that never replaces an existing file.
bool renameNoReplace(const QString &from, const QString &to, QString *error)
{
    const QByteArray f = QFile::encodeName(from), t = QFile::encodeName(to);
    // With RENAME_NOREPLACE the kernel fails with EEXIST when the target exists.
    if (::renameat2(AT_FDCWD, f.constData(), AT_FDCWD, t.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EINVAL || errno == ENOSYS) {
        // A file system without it: a hard link refuses an existing name as well.
        if (::link(f.constData(), t.constData()) == 0) {
            ::unlink(f.constData());
            return true;
        }
    }
    *error = QStringLiteral("cannot rename %1 to %2: %3").arg(from, to, QString::fromLocal8Bit(strerror(errno)));
    return false;
}

// Binds one value found by the page scan.
void bindValue(sqlite3_stmt *st, int at, const pagescan::Value &v)
{
    switch (v.kind) {
    case pagescan::Value::Null: sqlite3_bind_null(st, at); break;
    case pagescan::Value::Integer: sqlite3_bind_int64(st, at, v.integer); break;
    case pagescan::Value::Real: sqlite3_bind_double(st, at, v.real); break;
    // SQLITE_TRANSIENT makes SQLite copy the bytes, since a Value's data is valid only during the
    // sink's call.
    case pagescan::Value::Text: sqlite3_bind_text(st, at, v.data, v.size, SQLITE_TRANSIENT); break;
    case pagescan::Value::Blob: sqlite3_bind_blob(st, at, v.data, v.size, SQLITE_TRANSIENT); break;
    }
}

// Builds the new file from the rows the pages of the old one still hold.
void salvage(const QString &path, const QString &newPath, RepairResult &r, const RepairProgress &progress)
{
    // Declared before the statements, so on a throw they are finalized before the connection
    // closes.
    Conn dst;
    // The rebuilt file takes the damaged one's place: it is the user's alone as well.
    owner::createFile(newPath);
    if (dst.open(newPath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) != SQLITE_OK)
        failWith(dst.db, QStringLiteral("cannot create %1").arg(newPath));
    // The file is deleted on any failure and fsynced at the end, so it needs no journal while it
    // is filled.
    execOrFail(dst.db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", QStringLiteral("cannot set up the repaired file"));
    // The indexes come only after COMMIT, so the inserts do not keep them up to date.
    execOrFail(dst.db, EventDb::schemaSql(), QStringLiteral("cannot create the tables of the repaired file"));
    execOrFail(dst.db, "BEGIN;", QStringLiteral("cannot write the repaired file"));
    const QStringList &tables = EventDb::tableNames();
    std::vector<Stmt> inserts(size_t(tables.size()));
    // The marks are one for the rowid plus one per column: System's four columns give five "?".
    // Values are bound from index 2 in the order of tableColumns().
    for (int i = 0; i < tables.size(); ++i) {
        const QStringList &cols = pagescan::tableColumns()[i];
        QStringList marks{QStringLiteral("?")};
        for (qsizetype c = 0; c < cols.size(); ++c)
            marks << QStringLiteral("?");
        // A rowid met twice (a page read from the log and from the file, a loose copy
        // of a row already read) is taken once.
        const QString sql = QStringLiteral("INSERT OR IGNORE INTO \"%1\" (rowid, \"%2\") VALUES (%3);")
                                .arg(tables[i], cols.join(QStringLiteral("\", \"")), marks.join(","));
        if (inserts[size_t(i)].prepare(dst.db, sql) != SQLITE_OK)
            failWith(dst.db, QStringLiteral("cannot prepare the copy of %1").arg(tables[i]));
    }
    const auto sink = [&](int table, qint64 rowid, const QVector<pagescan::Value> &values) {
        sqlite3_stmt *st = inserts[size_t(table)].st;
        sqlite3_bind_int64(st, 1, rowid);
        for (int c = 0; c < values.size(); ++c)
            bindValue(st, c + 2, values[c]);
        if (sqlite3_step(st) != SQLITE_DONE)
            failWith(dst.db, QStringLiteral("cannot write the repaired file"));
        sqlite3_reset(st);
        // OR IGNORE leaves a duplicate rowid unchanged, so changes() is 0 and the sink tells the
        // scan the row was not taken.
        const bool taken = sqlite3_changes(dst.db) > 0;
        if (taken)
            ++r.rowsKept;
        return taken;
    };
    // The scan takes 0 to 90 percent; indexing and the check bring it to 95, and the caller sets
    // 100 after the swap.
    const pagescan::ScanReport scan = pagescan::scanEventFile(path, sink, [&](double f) {
        if (progress)
            progress(int(f * 90.0));
    });
    // A file that opens but holds no readable row still gives an empty new file; only a file that
    // cannot be read at all fails here.
    if (!scan.opened)
        throw RepairFailure(scan.error.toStdString());
    r.rowidsLost = scan.unreadable;
    inserts.clear();
    execOrFail(dst.db, "COMMIT;", QStringLiteral("cannot write the repaired file"));
    execOrFail(dst.db, EventDb::indexSql(), QStringLiteral("cannot index the repaired file"));
    if (progress)
        progress(95);
    int rc = 0;
    // Any finding on the freshly built file fails the repair; a check that cannot run also lists
    // its error, so it fails too.
    const QStringList left = integrityCheck(dst.db, &rc);
    if (!left.isEmpty())
        throw RepairFailure(QStringLiteral("the repaired file failed its check: %1").arg(checkSummary(left)).toStdString());
    execOrFail(dst.db, "PRAGMA journal_mode=DELETE;", QStringLiteral("cannot finish the repaired file"));
    dst.close();
    // The new file's contents reach the disk before a rename can give it the database's name.
    if (!syncPath(newPath, false))
        throw RepairFailure(QStringLiteral("cannot write %1 to the disk").arg(newPath).toStdString());
}

// Puts the new file in the place of the old one: the old file's -wal, -shm and -journal
// go first, so the new file never meets them, then the old file, then the new one.
// Each step is undone when a later one fails.
bool swapIn(const QString &path, const QString &newPath, const QString &bad, QString *error)
{
    QVector<QPair<QString, QString>> moves;
    for (const char *s : SIDE_FILES)
        if (QFileInfo::exists(path + QLatin1String(s)))
            moves.append({path + QLatin1String(s), bad + QLatin1String(s)});
    // The side files move first, so the original's -wal never sits beside the new file; the new
    // file comes last, into the freed name.
    moves.append({path, bad});
    moves.append({newPath, path});
    for (int i = 0; i < moves.size(); ++i) {
        if (renameNoReplace(moves[i].first, moves[i].second, error))
            continue;
        // Undone in reverse order, so each file goes back to a name that is free again.
        for (int j = i - 1; j >= 0; --j) {
            QString ignored;
            renameNoReplace(moves[j].second, moves[j].first, &ignored);
        }
        return false;
    }
    // Persists the renames; its result is not checked, since the swap has already happened.
    syncPath(QFileInfo(path).absolutePath(), true);
    return true;
}

} // namespace

bool isDamageCode(int code) { return (code & 0xFF) == SQLITE_CORRUPT || (code & 0xFF) == SQLITE_NOTADB; }

bool onlyIndexProblems(const QStringList &problems)
{
    static const QRegularExpression index(QStringLiteral("^(row \\d+ missing from index |wrong # of entries in index )"));
    // An empty list is false, so a sound file is never taken for one with index problems only.
    if (problems.isEmpty())
        return false;
    for (const QString &p : problems)
        if (!index.match(p).hasMatch())
            return false;
    return true;
}

QString freeBadName(const QString &path)
{
    // Example: with "x.bad" free, n=0 gives it; if "x.bad-wal" exists, "x.bad.1" is tried next.
    // The side names are tested too, so renaming the original's journals never clashes.
    for (int n = 0;; ++n) {
        const QString name = path + QStringLiteral(".bad") + (n ? QStringLiteral(".%1").arg(n) : QString());
        bool taken = QFileInfo::exists(name);
        for (const char *s : SIDE_FILES)
            taken = taken || QFileInfo::exists(name + QLatin1String(s));
        if (!taken)
            return name;
    }
}

RepairResult repairEventDb(const QString &path, const RepairProgress &progress)
{
    RepairResult r;
    if (!QFileInfo(path).isFile()) {
        r.reason = QStringLiteral("the event database %1 does not exist").arg(path);
        return r;
    }
    if (progress)
        progress(0);

    // The check, as an ordinary opener.
    {
        // Shared, like every ordinary opener, so the check runs beside them and waits only while a
        // repair holds the lock.
        OpenerLock shared;
        if (!shared.lockShared(path, EventDb::REPAIR_WAIT_MS, &r.reason))
            return r;
        Conn c;
        int rc = c.open(path, SQLITE_OPEN_READWRITE);
        QStringList problems;
        if (rc != SQLITE_OK) {
            problems << message(c.db);
        } else {
            problems = integrityCheck(c.db, &rc);
        }
        // Damage codes and a completed check go on; any other code (busy, I/O) refuses without
        // judging the file.
        if (rc != SQLITE_OK && rc != SQLITE_DONE && !isDamageCode(rc)) {
            // Busy, locked, unreadable: nothing is known about the file.
            r.reason = QStringLiteral("cannot check %1: %2").arg(path, problems.join("; "));
            return r;
        }
        // An open that failed always adds its message, so this is reached only after a check that
        // found nothing.
        if (problems.isEmpty()) {
            r.outcome = RepairResult::Sound;
            return r;
        }
        r.problems = checkSummary(problems);
        // If REINDEX succeeds but the second check still finds problems, control falls through to
        // the salvage.
        if (rc == SQLITE_DONE && onlyIndexProblems(problems)) {
            if (sqlite3_exec(c.db, "REINDEX;", nullptr, nullptr, nullptr) == SQLITE_OK) {
                if (integrityCheck(c.db, &rc).isEmpty()) {
                    r.outcome = RepairResult::Reindexed;
                    if (progress)
                        progress(100);
                    return r;
                }
            } else if (!isDamageCode(sqlite3_errcode(c.db))) {
                r.reason = QStringLiteral("cannot rebuild the indexes of %1: %2").arg(path, message(c.db));
                return r;
            }
            // An index page itself is damaged: salvage.
        }
    }

    // The salvage, alone with the file.
    OpenerLock alone;
    // Fails at once while any other opener holds its shared lock; the check's connection has been
    // closed at the end of its block.
    if (!alone.lockExclusive(path, &r.reason))
        return r;
    const QString newPath = path + QStringLiteral(".repair");
    // Clears what an interrupted earlier repair left.
    removeFileSet(newPath);
    try {
        salvage(path, newPath, r, progress);
    } catch (const RepairFailure &e) {
        removeFileSet(newPath);
        r.reason = QString::fromUtf8(e.what());
        // The counted rows went into the file just deleted.
        r.rowsKept = 0;
        return r;
    }
    const QString bad = freeBadName(path);
    if (!swapIn(path, newPath, bad, &r.reason)) {
        // swapIn has put back whatever it moved, so the original stays in place and the outcome
        // stays Refused.
        removeFileSet(newPath);
        return r;
    }
    r.badPath = bad;
    r.outcome = RepairResult::Salvaged;
    if (progress)
        progress(100);
    return r;
}

QString keepStaleSideFiles(const QString &path, const EventDb::Files &went)
{
    // A dangling symlink counts as a file being there.
    const bool noFile = !QFileInfo::exists(path) && !QFileInfo(path).isSymLink();
    // The same device and inode as the file that went: its journals are its own. An invalid
    // went.main never matches.
    if (!noFile && went.main.valid() && EventDb::fileIdOf(path) == went.main)
        return {}; // the file is still there: its journal is its own
    const EventDb::FileId &wal = went.wal, &shm = went.shm;
    QStringList stale;
    for (const char *s : SIDE_FILES) {
        const QString side = path + QLatin1String(s);
        const EventDb::FileId id = EventDb::fileIdOf(side);
        if (!id.valid())
            continue;
        // With no file, every side file is stale, -journal included; otherwise only those whose
        // identity equals the recorded -wal or -shm.
        if (noFile || (wal.valid() && id == wal) || (shm.valid() && id == shm))
            stale << QLatin1String(s);
    }
    if (stale.isEmpty())
        return {};
    // Example: for "e.db" a stale "-wal" becomes "e.db.bad-wal" when that name is free.
    const QString kept = freeBadName(path);
    QStringList names;
    for (const QString &s : stale) {
        QString error;
        names << kept + s;
        // The first side file that cannot be moved throws; the ones moved before it stay moved.
        if (!renameNoReplace(path + s, kept + s, &error))
            throw EventDbError(QStringLiteral("the journal of an earlier event database file is still at %1 and cannot be "
                                              "moved aside: %2")
                                   .arg(path + s, error)
                                   .toStdString());
    }
    syncPath(QFileInfo(path).absolutePath(), true);
    return names.join(QStringLiteral(", "));
}

OpenReport openRepairing(EventDb &db, const QString &path)
{
    OpenReport rep;
    // A file that is gone (deleted, or a repair's swap cut off) starts anew, empty; a
    // journal it left is not its successor's.
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) {
        // The default went holds no identities, and with no file at the path every side file is
        // moved aside.
        rep.journalKept = keepStaleSideFiles(path);
        EventDb::createIfMissing(path);
        rep.created = true;
    }
    try {
        db.open(path);
        rep.damage = db.quickCheck();
        if (rep.damage.isEmpty())
            return rep;
        // Closed so the repair can take the exclusive lock; a connection of its own would make the
        // swap refuse.
        db.close();
    } catch (const EventDbError &e) {
        // Errors that do not report damage (busy, missing folder) reach the caller unchanged.
        if (!isDamageCode(e.code()))
            throw;
        rep.damage = QString::fromUtf8(e.what());
    }
    rep.repairTried = true;
    rep.repair = repairEventDb(path);
    // Opens whatever is at the path now; after a refused repair this is the damaged file, and a
    // throw here reaches the caller.
    db.open(path);
    return rep;
}

} // namespace qm
