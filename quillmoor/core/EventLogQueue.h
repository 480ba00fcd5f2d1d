#pragma once
// The writer of the event log's rows. A row goes into the event database at once when it
// can; while another program holds the database's write lock (the viewer deleting or
// compacting, say), or the file cannot take it for another reason, the row is kept with
// its own time and written later, in order: on a one-second timer and when the program
// ends. The GUI thread waits only briefly for a lock. Only a full queue loses rows (the
// oldest first); they are counted and reported.
//
// The file itself is watched as well:
// - A connection that could only read (the file was read-only or immutable when it was
//   opened) is opened again at each try, so the rows are written once the file can be
//   written.
// - A file deleted or replaced while it is open is let go of at once (before each write
//   and every second), with its -wal and -shm kept aside (DbRepair). Once the path has
//   shown the same thing (no file, or one file that no longer grows) for SETTLE_MS, the
//   file is made or opened again as at the start, with the start's rules for a missing,
//   damaged or foreign file, and the rows that wait go into it. A file still being
//   copied into place is thus not taken half-written, and one deleted to be replaced at
//   once is not made anew in between.
// - Rows that no file took when the program ends are not dropped silently: they are
//   written as text beside the database (UNSAVED_SUFFIX) and said on standard error.
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <deque>
#include <functional>

#include "common/EventDb.h"

namespace qm {
struct OpenReport;
}

class EventLogQueue : public QObject {
    Q_OBJECT
public:
    // Rows kept at most; a busy station logs a few rows a second, so this is well over
    // an hour of waiting.
    static constexpr int CAPACITY = 20000;
    // How long one write waits for a peer's lock on the GUI thread.
    static constexpr int WAIT_MS = 100;
    // How often kept rows are tried again, and the file is looked at.
    static constexpr int RETRY_MS = 1000;
    // How long the final write at the end of the program waits for a lock.
    static constexpr int FINAL_WAIT_MS = 5000;
    // How long the path of a file that went must stay unchanged before it is used again.
    static constexpr int SETTLE_MS = 3000;
    // How long a path that does not settle waits before that is said.
    static constexpr int SETTLE_SAY_MS = 30000;
    // The rows left at the end go into the database's path + this, as text.
    static constexpr const char *UNSAVED_SUFFIX = ".unsaved.txt";

    // What the queue has to tell: rows began to wait (with the reason), rows were lost
    // (the count since the program started), the rows lost while waiting were reported
    // in the database, and the file that went was made or opened again (what the open
    // found). The form shows these on its screen log.
    struct Notes {
        std::function<void(const QString &reason)> waiting;
        std::function<void(qint64 lost)> lost;
        // The System row that records lost rows; empty: none is written.
        std::function<QVariantList(qint64 lost)> lostRow;
        std::function<void(const qm::OpenReport &report)> reopened;
    };

    // path: the database file, also when db is not open.
    EventLogQueue(qm::EventDb &db, QString path, Notes notes, QObject *parent = nullptr);
    // Writes what is kept (finish), and what no file takes beside the database.
    ~EventLogQueue() override;

    // Stores one row (an INSERT with its bound values, time columns included) now, or
    // keeps it when rows are waiting already or the database does not take it.
    void insert(const QString &sql, const QVariantList &params);
    // Writes the kept rows in order, in one transaction, waiting up to waitMs for a
    // lock. True when none is left.
    bool flush(int waitMs = WAIT_MS);
    // The last write, at the end of the program: a file that went is made or opened
    // again at once, and a lock is waited for up to FINAL_WAIT_MS.
    bool finish();

    // Whether the file went (deleted, replaced) and is not open again yet: rows are
    // still taken, and wait.
    bool reopening() const { return lostFile_; }
    int pending() const { return int(rows_.size()); }
    qint64 lost() const { return lost_; }
    // The System statement for the lost-rows row (grade, time, message, time code).
    static QString systemInsertSql();

private:
    struct Row {
        QString sql;
        QVariantList params;
    };
    void keep(Row row, const QString &reason);
    // Makes the connection fit for writing where it can: empty when it is, else why not.
    // deferred: the reason is passing (a path settling) and is not said.
    QString prepare(bool ending, bool *deferred);
    bool settled();
    // The file at the path is no longer the connection's (went: its files as they were
    // when it was opened; none known): rows wait until the path settles.
    void letGo(const qm::EventDb::Files &went);
    QString tryWrite(const std::deque<Row> &rows, int waitMs);
    bool flushRows(int waitMs, bool ending);
    void tick();
    void saveUnsaved();

    qm::EventDb &db_;
    QString path_;
    Notes notes_;
    std::deque<Row> rows_;
    qint64 lost_ = 0;
    qint64 lostUnreported_ = 0; // lost since the last row that records them
    bool waitingSaid_ = false;  // the rows that wait now were said
    QString lastFailure_;
    // The file went: the connection was let go of, the path is watched until it settles.
    bool lostFile_ = false;
    bool journalMoved_ = false; // its -wal and -shm are off the path
    qm::EventDb::Files went_; // the files of the one that went
    QString journalKept_;
    QString settleSeen_;
    QElapsedTimer settleSince_;
    QElapsedTimer lostSince_;
    QTimer retry_;
};
