#include "EventLogQueue.h"

#include "common/EventDb.h"

#include <exception>

EventLogQueue::EventLogQueue(qm::EventDb &db, Notes notes, QObject *parent)
    : QObject(parent), db_(db), notes_(std::move(notes))
{
    retry_.setInterval(RETRY_MS);
    connect(&retry_, &QTimer::timeout, this, [this] { flush(WAIT_MS); });
}

EventLogQueue::~EventLogQueue()
{
    if (!rows_.empty())
        flush(FINAL_WAIT_MS);
}

QString EventLogQueue::systemInsertSql()
{
    return QStringLiteral("INSERT INTO System (Grade, Time, Msg, TimeCode) VALUES (?1, ?2, ?3, ?4)");
}

QString EventLogQueue::tryWrite(const std::deque<Row> &rows, int waitMs)
{
    if (!db_.isOpen())
        return QStringLiteral("the event database is not open");
    db_.setBusyTimeout(waitMs);
    QString failure;
    try {
        if (rows.size() == 1) {
            db_.exec(rows.front().sql, rows.front().params);
        } else {
            // All or nothing, so a failure part-way leaves no row written twice.
            db_.exec(QStringLiteral("BEGIN IMMEDIATE"));
            try {
                for (const Row &r : rows)
                    db_.exec(r.sql, r.params);
                db_.exec(QStringLiteral("COMMIT"));
            } catch (...) {
                try {
                    db_.exec(QStringLiteral("ROLLBACK"));
                } catch (...) {
                }
                throw;
            }
        }
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
        if (failure.isEmpty())
            failure = QStringLiteral("unknown error");
    }
    db_.setBusyTimeout(qm::EventDb::BUSY_TIMEOUT_MS);
    return failure;
}

void EventLogQueue::insert(const QString &sql, const QVariantList &params)
{
    Row row{sql, params};
    if (!rows_.empty()) {
        // Behind the rows that wait, so the table keeps the order of events; the timer
        // writes them together.
        keep(std::move(row), QString());
        return;
    }
    const QString failure = tryWrite({row}, WAIT_MS);
    if (!failure.isEmpty())
        keep(std::move(row), failure);
}

void EventLogQueue::keep(Row row, const QString &reason)
{
    const bool first = rows_.empty();
    if (int(rows_.size()) >= CAPACITY) {
        rows_.pop_front();
        ++lost_;
        ++lostUnreported_;
        // Said once when losing starts, then every thousand rows.
        if (notes_.lost && (lostUnreported_ == 1 || lost_ % 1000 == 0))
            notes_.lost(lost_);
    }
    rows_.push_back(std::move(row));
    if (first) {
        if (notes_.waiting)
            notes_.waiting(reason);
        retry_.start();
    }
}

bool EventLogQueue::flush(int waitMs)
{
    if (rows_.empty()) {
        retry_.stop();
        return true;
    }
    std::deque<Row> batch = rows_;
    if (lostUnreported_ > 0 && notes_.lostRow) {
        const QVariantList params = notes_.lostRow(lostUnreported_);
        if (!params.isEmpty())
            batch.push_back({systemInsertSql(), params});
    }
    if (!tryWrite(batch, waitMs).isEmpty())
        return false;
    rows_.clear();
    lostUnreported_ = 0;
    retry_.stop();
    return true;
}
