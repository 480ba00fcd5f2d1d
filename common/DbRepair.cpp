#include "DbRepair.h"

#include "EventDb.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sqlite3.h>
#include <stdexcept>
#include <unistd.h>

namespace qm {

namespace {

const char *const SIDE_FILES[] = {"-wal", "-shm", "-journal"};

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

QStringList columnsOf(sqlite3 *db, const QString &table)
{
    QStringList out;
    Stmt s;
    if (s.prepare(db, QStringLiteral("PRAGMA table_info(\"%1\");").arg(table)) != SQLITE_OK)
        return out;
    while (sqlite3_step(s.st) == SQLITE_ROW)
        out << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(s.st, 1)));
    return out;
}

// Copies one table of the damaged file into the new one by rowid ranges.
class TableCopy {
public:
    TableCopy(sqlite3 *src, sqlite3 *dst, const QString &table, RepairResult &result,
              const std::function<void(double)> &done)
        : src_(src), dst_(dst), result_(result), done_(done)
    {
        const QStringList want = columnsOf(dst, table);
        const QStringList have = columnsOf(src, table);
        QStringList cols;
        for (const QString &c : want)
            if (have.contains(c, Qt::CaseInsensitive))
                cols << '"' + c + '"';
        if (have.isEmpty())
            return; // the table, or the schema itself, cannot be read
        const QString list = cols.isEmpty() ? QString() : ", " + cols.join(", ");
        select_ = QStringLiteral("SELECT rowid%1 FROM \"%2\" NOT INDEXED WHERE rowid BETWEEN ?1 AND ?2 ORDER BY rowid;")
                      .arg(list, table);
        QStringList marks;
        for (int i = 0; i <= cols.size(); ++i)
            marks << QStringLiteral("?");
        if (insert_.prepare(dst, QStringLiteral("INSERT INTO \"%1\" (rowid%2) VALUES (%3);").arg(table, list, marks.join(","))) !=
            SQLITE_OK)
            failWith(dst, QStringLiteral("cannot prepare the copy of %1").arg(table));
        columns_ = int(cols.size()) + 1;
        // The rowid span; when even its ends cannot be read, every rowid is tried.
        Stmt ends;
        if (ends.prepare(src, QStringLiteral("SELECT min(rowid), max(rowid) FROM \"%1\" NOT INDEXED;").arg(table)) == SQLITE_OK &&
            sqlite3_step(ends.st) == SQLITE_ROW) {
            if (sqlite3_column_type(ends.st, 0) == SQLITE_NULL) {
                empty_ = true;
                return;
            }
            lo_ = sqlite3_column_int64(ends.st, 0);
            hi_ = sqlite3_column_int64(ends.st, 1);
        }
    }

    void run()
    {
        if (select_.isEmpty() || empty_)
            return;
        span_ = double(hi_) - double(lo_) + 1.0;
        copyRange(lo_, hi_);
    }

private:
    // Reads [a, b] in rowid order and inserts what it reads. Rows before an unreadable
    // spot are kept; from there the rest is halved until the rowids that cannot be read
    // stand alone.
    void copyRange(qint64 a, qint64 b)
    {
        qint64 cursor = a;
        for (;;) {
            Stmt s;
            if (s.prepare(src_, select_) != SQLITE_OK) {
                // The statement cannot even be made: nothing of this table can be read.
                result_.rowidsLost += 1;
                return;
            }
            sqlite3_bind_int64(s.st, 1, cursor);
            sqlite3_bind_int64(s.st, 2, b);
            bool any = false;
            qint64 last = cursor;
            int rc;
            while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
                for (int c = 0; c < columns_; ++c)
                    sqlite3_bind_value(insert_.st, c + 1, sqlite3_column_value(s.st, c));
                last = sqlite3_column_int64(s.st, 0);
                if (sqlite3_step(insert_.st) != SQLITE_DONE)
                    failWith(dst_, QStringLiteral("cannot write the repaired file"));
                sqlite3_reset(insert_.st);
                any = true;
                ++result_.rowsKept;
                if ((result_.rowsKept & 0x3FFF) == 0)
                    tell(last);
            }
            if (rc == SQLITE_DONE) {
                tell(b);
                return;
            }
            if (any) {
                if (last >= b)
                    return;
                cursor = last + 1; // go on after the last row read
                continue;
            }
            if (cursor == b) {
                ++result_.rowidsLost;
                tell(b);
                return;
            }
            const qint64 mid = cursor + qint64((quint64(b) - quint64(cursor)) / 2);
            copyRange(cursor, mid);
            copyRange(mid + 1, b);
            return;
        }
    }

    void tell(qint64 at)
    {
        if (done_ && span_ > 0)
            done_(qBound(0.0, (double(at) - double(lo_) + 1.0) / span_, 1.0));
    }

    sqlite3 *src_;
    sqlite3 *dst_;
    RepairResult &result_;
    std::function<void(double)> done_;
    QString select_;
    Stmt insert_;
    int columns_ = 1;
    bool empty_ = false;
    qint64 lo_ = std::numeric_limits<qint64>::min();
    qint64 hi_ = std::numeric_limits<qint64>::max();
    double span_ = 0;
};

void removeFileSet(const QString &path)
{
    QFile::remove(path);
    for (const char *s : SIDE_FILES)
        QFile::remove(path + QLatin1String(s));
}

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

// Builds the new file from what can be read of the old one.
void salvage(const QString &path, const QString &newPath, RepairResult &r, const RepairProgress &progress)
{
    Conn src;
    src.open(path, SQLITE_OPEN_READWRITE); // a file SQLite cannot read gives no rows
    Conn dst;
    if (dst.open(newPath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) != SQLITE_OK)
        failWith(dst.db, QStringLiteral("cannot create %1").arg(newPath));
    execOrFail(dst.db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", QStringLiteral("cannot set up the repaired file"));
    execOrFail(dst.db, EventDb::schemaSql(), QStringLiteral("cannot create the tables of the repaired file"));
    execOrFail(dst.db, "BEGIN;", QStringLiteral("cannot write the repaired file"));
    const QStringList &tables = EventDb::tableNames();
    for (int i = 0; i < tables.size(); ++i) {
        TableCopy copy(src.db, dst.db, tables[i], r, [&](double f) {
            if (progress)
                progress(int((i + f) * 90.0 / tables.size()));
        });
        copy.run();
    }
    execOrFail(dst.db, "COMMIT;", QStringLiteral("cannot write the repaired file"));
    execOrFail(dst.db, EventDb::indexSql(), QStringLiteral("cannot index the repaired file"));
    if (progress)
        progress(95);
    int rc = 0;
    const QStringList left = integrityCheck(dst.db, &rc);
    if (!left.isEmpty())
        throw RepairFailure(QStringLiteral("the repaired file failed its check: %1").arg(left.join("; ")).toStdString());
    execOrFail(dst.db, "PRAGMA journal_mode=DELETE;", QStringLiteral("cannot finish the repaired file"));
    dst.close();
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
    moves.append({path, bad});
    moves.append({newPath, path});
    for (int i = 0; i < moves.size(); ++i) {
        if (renameNoReplace(moves[i].first, moves[i].second, error))
            continue;
        for (int j = i - 1; j >= 0; --j) {
            QString ignored;
            renameNoReplace(moves[j].second, moves[j].first, &ignored);
        }
        return false;
    }
    syncPath(QFileInfo(path).absolutePath(), true);
    return true;
}

} // namespace

bool isDamageCode(int code) { return (code & 0xFF) == SQLITE_CORRUPT || (code & 0xFF) == SQLITE_NOTADB; }

bool onlyIndexProblems(const QStringList &problems)
{
    static const QRegularExpression index(QStringLiteral("^(row \\d+ missing from index |wrong # of entries in index )"));
    if (problems.isEmpty())
        return false;
    for (const QString &p : problems)
        if (!index.match(p).hasMatch())
            return false;
    return true;
}

QString freeBadName(const QString &path)
{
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
        if (rc != SQLITE_OK && rc != SQLITE_DONE && !isDamageCode(rc)) {
            // Busy, locked, unreadable: nothing is known about the file.
            r.reason = QStringLiteral("cannot check %1: %2").arg(path, problems.join("; "));
            return r;
        }
        if (problems.isEmpty()) {
            r.outcome = RepairResult::Sound;
            return r;
        }
        r.problems = problems.join("; ");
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
    if (!alone.lockExclusive(path, &r.reason))
        return r;
    const QString newPath = path + QStringLiteral(".repair");
    removeFileSet(newPath);
    try {
        salvage(path, newPath, r, progress);
    } catch (const RepairFailure &e) {
        removeFileSet(newPath);
        r.reason = QString::fromUtf8(e.what());
        r.rowsKept = 0;
        return r;
    }
    const QString bad = freeBadName(path);
    if (!swapIn(path, newPath, bad, &r.reason)) {
        removeFileSet(newPath);
        return r;
    }
    r.badPath = bad;
    r.outcome = RepairResult::Salvaged;
    if (progress)
        progress(100);
    return r;
}

OpenReport openRepairing(EventDb &db, const QString &path)
{
    OpenReport rep;
    try {
        db.open(path);
        rep.damage = db.quickCheck();
        if (rep.damage.isEmpty())
            return rep;
        db.close();
    } catch (const EventDbError &e) {
        if (!isDamageCode(e.code()))
            throw;
        // A file that is not SQLite's at all is not ours to replace. The failed open
        // left no connection of ours to the file, so reading its header here drops no
        // lock.
        QFile f(path);
        if (e.code() == SQLITE_NOTADB && (!f.open(QIODevice::ReadOnly) || f.read(16) != QByteArray("SQLite format 3", 16)))
            throw;
        rep.damage = QString::fromUtf8(e.what());
    }
    rep.repairTried = true;
    rep.repair = repairEventDb(path);
    db.open(path);
    return rep;
}

} // namespace qm
