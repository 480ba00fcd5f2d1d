#include "EventLogQueue.h"

#include "common/DbRepair.h"
#include "common/EventDb.h"
#include "common/OwnerOnly.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <cstdio>
#include <exception>
#include <sys/stat.h>

EventLogQueue::EventLogQueue(qm::EventDb &db, QString path, Notes notes, QObject *parent)
    : QObject(parent), db_(db), path_(std::move(path)), notes_(std::move(notes))
{
    retry_.setInterval(RETRY_MS);
    connect(&retry_, &QTimer::timeout, this, &EventLogQueue::tick);
    retry_.start();
}

EventLogQueue::~EventLogQueue()
{
    // The form that shows the notes is going away.
    notes_ = {};
    retry_.stop();
    if (!rows_.empty())
        finish();
    if (!rows_.empty())
        saveUnsaved();
}

QString EventLogQueue::systemInsertSql()
{
    return QStringLiteral("INSERT INTO System (Grade, Time, Msg, TimeCode) VALUES (?1, ?2, ?3, ?4)");
}

bool EventLogQueue::settled()
{
    struct stat st;
    QString seen = QStringLiteral("none");
    if (::stat(QFile::encodeName(path_).constData(), &st) == 0)
        seen = QStringLiteral("%1:%2:%3:%4.%5")
                   .arg(quint64(st.st_dev))
                   .arg(quint64(st.st_ino))
                   .arg(qint64(st.st_size))
                   .arg(qint64(st.st_mtim.tv_sec))
                   .arg(qint64(st.st_mtim.tv_nsec));
    if (seen != settleSeen_ || !settleSince_.isValid()) {
        settleSeen_ = seen;
        settleSince_.start();
        return false;
    }
    return settleSince_.elapsed() >= SETTLE_MS;
}

void EventLogQueue::letGo(const qm::EventDb::Files &went)
{
    lostFile_ = true;
    lostSince_.start();
    journalMoved_ = false;
    journalKept_.clear();
    went_ = went;
    settleSince_.invalidate(); // the path is looked at afresh
}

QString EventLogQueue::prepare(bool ending, bool *deferred)
{
    *deferred = false;
    if (!lostFile_ && db_.isOpen() && db_.fileMoved()) {
        // Let go of the file that went at once: no row goes into it, and its journal
        // leaves the path before anything (the viewer, too) opens what comes there.
        letGo(db_.files());
        // What its log holds goes into the file that went, which matters when it was
        // only renamed; nothing waits for a reader.
        try {
            db_.exec(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)"));
        } catch (const qm::EventDbError &) {
        }
        db_.close(); // SQLite neither checkpoints nor deletes the journal of a moved file
    }
    if (lostFile_) {
        if (!journalMoved_) {
            try {
                journalKept_ = qm::keepStaleSideFiles(path_, went_);
                journalMoved_ = true;
            } catch (const qm::EventDbError &e) {
                return QString::fromUtf8(e.what());
            }
        }
        if (!ending && !settled()) {
            // Said only when the path keeps changing for long.
            *deferred = lostSince_.isValid() && lostSince_.elapsed() < SETTLE_SAY_MS;
            return QStringLiteral("the event database file %1 was deleted or replaced, and what is at its place keeps "
                                  "changing")
                .arg(path_);
        }
        qm::OpenReport report;
        try {
            report = qm::openRepairing(db_, path_);
        } catch (const qm::EventDbError &e) {
            settleSince_.invalidate(); // looked at afresh before the next try
            return QStringLiteral("the event database file %1 was deleted or replaced and cannot be opened again: %2")
                .arg(path_, QString::fromUtf8(e.what()));
        }
        if (report.journalKept.isEmpty())
            report.journalKept = journalKept_;
        lostFile_ = false;
        journalKept_.clear();
        if (notes_.reopened)
            notes_.reopened(report);
    }
    if (!db_.isOpen())
        return QStringLiteral("the event database is not open");
    if (db_.readOnly()) {
        // SQLite opened a file it could not write for reading only, and keeps it so: a
        // connection made now may write.
        try {
            db_.open(path_);
        } catch (const qm::EventDbError &e) {
            // It cannot be opened the ordinary way any longer: as a file that went.
            letGo({});
            return QString::fromUtf8(e.what());
        }
        if (db_.readOnly())
            return QStringLiteral("the event database file %1 cannot be written (it is read-only)").arg(path_);
    }
    return {};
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
    bool deferred = false;
    QString failure = prepare(false, &deferred);
    if (failure.isEmpty()) {
        if (!rows_.empty()) {
            // The notes of a file opened again came first; this row follows them.
            keep(std::move(row), QString());
            flush(WAIT_MS);
            return;
        }
        failure = tryWrite({row}, WAIT_MS);
        if (failure.isEmpty())
            return;
    }
    lastFailure_ = failure;
    keep(std::move(row), deferred ? QString() : failure);
}

void EventLogQueue::keep(Row row, const QString &reason)
{
    if (int(rows_.size()) >= CAPACITY) {
        rows_.pop_front();
        ++lost_;
        ++lostUnreported_;
        // Said once when losing starts, then every thousand rows.
        if (notes_.lost && (lostUnreported_ == 1 || lost_ % 1000 == 0))
            notes_.lost(lost_);
    }
    rows_.push_back(std::move(row));
    // Said once while rows wait; a passing cause (a path settling) is not said.
    if (!reason.isEmpty() && !waitingSaid_) {
        waitingSaid_ = true;
        if (notes_.waiting)
            notes_.waiting(reason);
    }
}

bool EventLogQueue::flushRows(int waitMs, bool ending)
{
    if (rows_.empty())
        return true;
    bool deferred = false;
    QString failure = prepare(ending, &deferred);
    if (failure.isEmpty()) {
        std::deque<Row> batch = rows_;
        if (lostUnreported_ > 0 && notes_.lostRow) {
            const QVariantList params = notes_.lostRow(lostUnreported_);
            if (!params.isEmpty())
                batch.push_back({systemInsertSql(), params});
        }
        failure = tryWrite(batch, waitMs);
        if (failure.isEmpty()) {
            rows_.clear();
            lostUnreported_ = 0;
            waitingSaid_ = false;
            return true;
        }
    }
    lastFailure_ = failure;
    if (!deferred && !waitingSaid_) {
        waitingSaid_ = true;
        if (notes_.waiting)
            notes_.waiting(failure);
    }
    return false;
}

bool EventLogQueue::flush(int waitMs) { return flushRows(waitMs, false); }

bool EventLogQueue::finish() { return flushRows(FINAL_WAIT_MS, true); }

void EventLogQueue::tick()
{
    if (!rows_.empty()) {
        flushRows(WAIT_MS, false);
        return;
    }
    // Nothing waits: only whether the file is still the one open.
    if (lostFile_ || (db_.isOpen() && db_.fileMoved())) {
        bool deferred = false;
        prepare(false, &deferred);
    }
}

void EventLogQueue::saveUnsaved()
{
    static const QRegularExpression table(QStringLiteral("^\\s*INSERT\\s+INTO\\s+\"?(\\w+)"),
                                          QRegularExpression::CaseInsensitiveOption);
    const auto escaped = [](QString v) {
        v.replace('\\', QLatin1String("\\\\"));
        v.replace('\t', QLatin1String("\\t"));
        v.replace('\n', QLatin1String("\\n"));
        v.replace('\r', QLatin1String("\\r"));
        return v;
    };
    const QString reason = lastFailure_.isEmpty() ? QStringLiteral("unknown error") : lastFailure_;
    QByteArray text = "# " + QDateTime::currentDateTime().toString(Qt::ISODate).toUtf8() + ": " +
                      QByteArray::number(qint64(rows_.size())) + " event log rows that could not be stored in " +
                      path_.toUtf8() + " (" + reason.toUtf8() + ")";
    if (lost_ > 0)
        text += "; " + QByteArray::number(lost_) + " rows before them were lost while they waited";
    text += "\n# one row a line: the table, then its values, separated by tabs\n";
    for (const Row &r : rows_) {
        QStringList cells{table.match(r.sql).captured(1)};
        for (const QVariant &v : r.params)
            cells << escaped(v.toString());
        text += cells.join('\t').toUtf8() + '\n';
    }
    const QString file = path_ + QLatin1String(UNSAVED_SUFFIX);
    // The rows are the log's: the user's alone, like the database.
    if (!qm::owner::createFile(file))
        qm::owner::restrictFile(file);
    QFile f(file);
    const bool saved = f.open(QIODevice::Append) && f.write(text) == text.size() && f.flush();
    f.close();
    std::fprintf(stderr, "Quillmoor: %lld event log rows could not be stored in %s (%s); %s\n", qint64(rows_.size()),
                 qPrintable(path_), qPrintable(reason),
                 saved ? qPrintable(QStringLiteral("they were written as text to %1").arg(file))
                       : qPrintable(QStringLiteral("%1 cannot be written either (%2); they follow").arg(file, f.errorString())));
    if (!saved)
        std::fputs(text.constData(), stderr);
    std::fflush(stderr);
}
