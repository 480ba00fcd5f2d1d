#pragma once
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>
#include <stdexcept>

struct sqlite3;

namespace qm {

// The error of an event-database call, with SQLite's message.
class EventDbError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    EventDbError(const std::string &what, int code) : std::runtime_error(what), code_(code) {}
    // SQLite's primary result code (SQLITE_CORRUPT, SQLITE_BUSY, ...); 0 when the error
    // did not come from SQLite.
    int code() const { return code_; }

private:
    int code_ = 0;
};

// What SQLite's integrity or quick check found, as one short line: the first finding and
// how many there are ("*** in database main ***" headings left out). Empty for none.
QString checkSummary(const QStringList &findings);

// The lock file beside the database ("Log.abs.lock"). Every opener holds a shared flock
// on it for as long as its connection lives, so the repair can tell when no other
// program has the file open before it puts a rebuilt file in its place.
class OpenerLock {
public:
    OpenerLock() = default;
    ~OpenerLock() { release(); }
    OpenerLock(const OpenerLock &) = delete;
    OpenerLock &operator=(const OpenerLock &) = delete;

    static QString pathFor(const QString &dbPath) { return dbPath + QStringLiteral(".lock"); }
    // Takes the shared lock, waiting up to waitMs while a repair holds it exclusively.
    bool lockShared(const QString &dbPath, int waitMs, QString *error);
    // Takes the exclusive lock without waiting; false while any other opener holds it.
    bool lockExclusive(const QString &dbPath, QString *error);
    void release();
    bool held() const { return fd_ >= 0; }

private:
    bool take(const QString &dbPath, int op, int waitMs, QString *error);
    int fd_ = -1;
};

// The shared event database: one SQLite file with the log tables System, Camera and
// Sensor. Every program opens it through this class, so all agree on WAL mode and the
// busy timeout that let Quillmoor and Annalis share the file.
class EventDb {
public:
    EventDb() = default;
    ~EventDb();
    EventDb(const EventDb &) = delete;
    EventDb &operator=(const EventDb &) = delete;

    // Opens an existing file read-write. It is never created here: a missing file is an
    // error. A file that SQLite takes as a database (an empty file too) gets its missing
    // log tables and indexes; a file that is not a database is refused. Throws
    // EventDbError.
    void open(const QString &path);
    // Opens the file for a program that must not write into a damaged file: it is
    // checked first (SQLite's quick check) on a connection that cannot write. A sound
    // file is then opened as by open(); a damaged one stays open read-only, with nothing
    // written into it (no journal mode, no tables or indexes), and what the check found
    // is returned (empty: sound). A file whose schema cannot be read whole (cut short, a
    // garbled schema row) counts as damaged too: the connection then reads the tables
    // that the readable part of the schema names. Throws EventDbError as open() does,
    // and for a file that is no database at all.
    QString openChecked(const QString &path);
    // Creates the file with its tables and indexes when it does not exist (the install
    // step); an existing file is left as it is, apart from adding missing tables and
    // indexes.
    static void createIfMissing(const QString &path);
    // Brings the file, its -wal, -shm and lock file to the user alone (0600), where they
    // are the user's; open() and createIfMissing() do it first. Another account that can
    // read the file can read every row, and its open read transaction stops checkpoints.
    static void restrictFiles(const QString &path);

    void close();
    bool isOpen() const { return db_ != nullptr; }
    // Whether the open connection cannot write: the file (or its folder) could not be
    // opened for writing when the connection was made. SQLite then falls back to
    // reading, and it stays so until the file is opened again.
    bool readOnly() const;
    // Whether the file at path() is no longer the file this connection has open: it was
    // deleted, or another file was put in its place. Rows written now would go into a
    // file that nobody will read.
    bool fileMoved() const;

    // A file's identity on its device.
    struct FileId {
        quint64 dev = 0;
        quint64 ino = 0;
        bool operator==(const FileId &) const = default;
        bool valid() const { return ino != 0; }
    };
    static FileId fileIdOf(const QString &path); // invalid when there is no file
    // The file, its write-ahead log ("-wal") and the log's index ("-shm") as they were
    // when this connection was made (invalid: none, as the -wal with a rollback
    // journal). They tell the files that belong to a file that went from those of its
    // successor.
    struct Files {
        FileId main, wal, shm;
    };
    Files files() const { return files_; }
    QString path() const { return path_; }
    sqlite3 *handle() const { return db_; }

    // Runs one statement with bound parameters (?1, ?2, ...). Throws EventDbError.
    void exec(const QString &sql, const QVariantList &params = {});
    // Runs a query; each row as a list of column values. Throws EventDbError.
    QVector<QVariantList> query(const QString &sql, const QVariantList &params = {});
    // SQLite's quick check: empty when the file is sound, else what it found (in short,
    // checkSummary).
    QString quickCheck();

    // How long a statement waits for a peer's lock before it fails (default
    // BUSY_TIMEOUT_MS); the open connection keeps it.
    void setBusyTimeout(int ms);

    static constexpr int BUSY_TIMEOUT_MS = 5000;
    // The three log tables, each "CREATE TABLE IF NOT EXISTS".
    static const char *schemaSql();
    // The indexes of the log tables, each "CREATE INDEX IF NOT EXISTS": TimeCode on all
    // three tables (every page is read ordered by it) and Camera(File) (rows are deleted
    // by their file). Names carry their table, since index names are per database, and
    // the columns compare plainly, as the statements that use them do.
    static const char *indexSql();
    // The names of the tables and of the indexes above.
    static const QStringList &tableNames();
    static const QStringList &indexNames();

    // Creates the tables and indexes that the open file lacks, in one transaction; does
    // nothing (and takes no write lock) when all are there. Throws EventDbError when
    // tables are missing and cannot be made; missing indexes that cannot be made now are
    // left for the next open.
    void ensureSchema();

    // How long an open waits while another program repairs the file.
    static constexpr int REPAIR_WAIT_MS = 10000;

private:
    void openConnection(const QString &path, bool readOnly);
    void noteSideFiles();

    sqlite3 *db_ = nullptr;
    QString path_;
    OpenerLock lock_;
    Files files_;
    QString schemaError_; // why the schema could not be read whole (read-only opens only)
};

} // namespace qm
