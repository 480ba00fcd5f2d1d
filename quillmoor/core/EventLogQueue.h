#pragma once
// The writer of the event log's rows. A row goes into the event database at once when it
// can; while another program holds the database's write lock (the viewer deleting or
// compacting, say), or the file cannot take it for another reason, the row is kept with
// its own time and written later, in order: on a one-second timer and when the program
// ends. The GUI thread waits only briefly for a lock. Only a full queue loses rows (the
// oldest first); they are counted and reported.
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <deque>
#include <functional>

namespace qm {
class EventDb;
}

class EventLogQueue : public QObject {
    Q_OBJECT
public:
    // Rows kept at most; a busy station logs a few rows a second, so this is well over
    // an hour of waiting.
    static constexpr int CAPACITY = 20000;
    // How long one write waits for a peer's lock on the GUI thread.
    static constexpr int WAIT_MS = 100;
    // How often kept rows are tried again.
    static constexpr int RETRY_MS = 1000;
    // How long the final write at the end of the program waits for a lock.
    static constexpr int FINAL_WAIT_MS = 5000;

    // What the queue has to tell: rows began to wait (with the reason), rows were lost
    // (the count since the program started), and the rows lost while waiting were
    // reported in the database. The form shows these on its screen log.
    struct Notes {
        std::function<void(const QString &reason)> waiting;
        std::function<void(qint64 lost)> lost;
        // The System row that records lost rows; empty: none is written.
        std::function<QVariantList(qint64 lost)> lostRow;
    };

    EventLogQueue(qm::EventDb &db, Notes notes, QObject *parent = nullptr);
    // Writes what is kept, waiting up to FINAL_WAIT_MS for a lock.
    ~EventLogQueue() override;

    // Stores one row (an INSERT with its bound values, time columns included) now, or
    // keeps it when rows are waiting already or the database does not take it.
    void insert(const QString &sql, const QVariantList &params);
    // Writes the kept rows in order, in one transaction, waiting up to waitMs for a
    // lock. True when none is left.
    bool flush(int waitMs = WAIT_MS);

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
    QString tryWrite(const std::deque<Row> &rows, int waitMs);

    qm::EventDb &db_;
    Notes notes_;
    std::deque<Row> rows_;
    qint64 lost_ = 0;
    qint64 lostUnreported_ = 0; // lost since the last row that records them
    QTimer retry_;
};
