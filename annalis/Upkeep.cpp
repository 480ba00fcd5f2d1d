/*
 * Removes old or selected log rows along with their media files, compacts the event database, and
 * runs such work on a worker thread while the window ignores input. clearOlderThan and deleteRows
 * write inside inTransaction and remove files only after their rows have committed. compactFile
 * runs VACUUM with a progress handler and turns to qm::repairEventDb when a damage code appears.
 * runBlocked installs an application-wide filter that swallows input and window closes, runs the
 * work on a new QThread, spins a local event loop until the thread finishes, and rethrows the
 * worker's exception. The form handlers confirm with the user, run this work, then reopen the page
 * models.
 */
#include "Upkeep.h"

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <exception>
#include <memory>
#include <sqlite3.h>

#include "FormMain.h"
#include "common/Constants.h"
#include "common/EventDb.h"
#include "common/MediaNames.h"
#include "platform/Prompt.h"
#include "ui_FormMain.h"

namespace annalis {

using namespace platform;

// ---------------------------------------------------------------------------------------
// Clearing and deleting

std::optional<QDateTime> clearCutOff(int item, const QDateTime &now)
{
    // Items 1 to 7 map to cut-offs; any other item gives no cut-off and the caller does nothing.
    // addMonths clamps to the month's last valid day.
    switch (item) {
    case 1: return now.addDays(-1);
    case 2: return now.addDays(-7);
    case 3: return now.addDays(-21);
    case 4: return now.addMonths(-1);
    case 5: return now.addMonths(-3);
    case 6: return now.addMonths(-6);
    case 7: return now.addMonths(-12);
    default: return std::nullopt;
    }
}

// Fixed-width digits, largest unit first, so comparing the text orders the times correctly.
QString timeCodeOf(const QDateTime &t) { return t.toString(QStringLiteral("yyyyMMddHHmmss")); }

bool removeMediaFile(const QString &path)
{
    // False when the path is not a stored media file or the removal fails.
    return qm::media::isStoredMediaFile(path) && QFile::remove(path);
}

namespace {

// One write transaction; rolled back when the work throws.
template <typename Work> void inTransaction(qm::EventDb &db, Work work)
{
    // IMMEDIATE takes the write lock at BEGIN, so a busy database fails here rather than midway
    // through the work.
    db.exec(QStringLiteral("BEGIN IMMEDIATE"));
    try {
        work();
        db.exec(QStringLiteral("COMMIT"));
    } catch (...) {
        // Autocommit is on when no transaction is open, for example after a COMMIT that failed and
        // ended it; only an open transaction is rolled back.
        if (db.handle() && !sqlite3_get_autocommit(db.handle()))
            sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

} // namespace

ClearResult clearOlderThan(qm::EventDb &db, const QString &cutOff, int chunkRows, int pauseMs)
{
    ClearResult r;
    // A larger page cache for the chunks: each one touches pages of the table and of
    // its indexes all over the file.
    db.exec(QStringLiteral("PRAGMA cache_size = -65536"));
    QElapsedTimer hold;
    bool first = true;
    // Sleeps pauseMs before every chunk except the first, letting other connections use the file
    // between write locks.
    const auto begin = [&] {
        if (!first)
            QThread::msleep(pauseMs);
        first = false;
        hold.start();
    };
    // Measures from the start of the chunk's transaction to its commit, and keeps the longest.
    const auto held = [&] { r.longestHoldMs = qMax(r.longestHoldMs, hold.elapsed()); };
    // Sensor and system rows: a chunk of the oldest rows at a time.
    for (const auto &[table, count] : {std::pair{QStringLiteral("Sensor"), &r.sensorRows},
                                       std::pair{QStringLiteral("System"), &r.systemRows}}) {
        for (;;) {
            qint64 n = 0;
            begin();
            inTransaction(db, [&] {
                // The rowid subquery limits each statement to chunkRows of the oldest matching
                // rows.
                db.exec(QStringLiteral("DELETE FROM %1 WHERE rowid IN (SELECT rowid FROM %1 WHERE TimeCode < ?1 LIMIT ?2)").arg(table),
                        {cutOff, chunkRows});
                n = sqlite3_changes(db.handle());
            });
            held();
            *count += n;
            // A short chunk means no old rows are left. With 1000 per chunk and 2500 old rows:
            // 1000, 1000, 500, then stop; with exactly 2000, a third chunk deletes 0.
            if (n < chunkRows)
                break;
        }
    }
    // Camera rows: each chunk's rows are read to their end and deleted; their files go
    // once the deletion has committed.
    for (;;) {
        QVector<QVariantList> rows;
        begin();
        inTransaction(db, [&] {
            // Read inside the same transaction, so the list matches exactly the rows deleted.
            rows = db.query(QStringLiteral("SELECT rowid, File FROM Camera WHERE TimeCode < ?1 LIMIT ?2"), {cutOff, chunkRows});
            // No rows: the empty transaction commits, and the size check below ends the loop.
            if (rows.isEmpty())
                return;
            sqlite3_stmt *st = nullptr;
            // One statement is prepared per chunk and reset after each row.
            if (sqlite3_prepare_v2(db.handle(), "DELETE FROM Camera WHERE rowid = ?1", -1, &st, nullptr) != SQLITE_OK)
                throw qm::EventDbError(sqlite3_errmsg(db.handle()), sqlite3_errcode(db.handle()) & 0xFF);
            for (const QVariantList &row : rows) {
                sqlite3_bind_int64(st, 1, row[0].toLongLong());
                if (sqlite3_step(st) != SQLITE_DONE) {
                    const QString msg = QString::fromUtf8(sqlite3_errmsg(db.handle()));
                    const int code = sqlite3_errcode(db.handle()) & 0xFF;
                    // Finalized before throwing; inTransaction then rolls the chunk back and no
                    // files are touched.
                    sqlite3_finalize(st);
                    throw qm::EventDbError(("delete: " + msg).toStdString(), code);
                }
                sqlite3_reset(st);
            }
            sqlite3_finalize(st);
        });
        held();
        r.cameraRows += rows.size();
        // A file that fails to go still has its row deleted; filesRemoved counts only successes.
        for (const QVariantList &row : rows)
            if (removeMediaFile(row.value(1).toString()))
                ++r.filesRemoved;
        if (rows.size() < chunkRows)
            break;
    }
    return r;
}

QStringList deleteKeyFields(const QString &table)
{
    if (table == QLatin1String("Camera"))
        return {QStringLiteral("File")};
    if (table == QLatin1String("Sensor"))
        return {QStringLiteral("TimeCode"), QStringLiteral("Sid")};
    // Any table other than Camera or Sensor is keyed by TimeCode and Msg.
    return {QStringLiteral("TimeCode"), QStringLiteral("Msg")};
}

int deleteRows(qm::EventDb &db, const QString &table, const QVector<QVariantList> &keys, const QStringList &files)
{
    const QStringList fields = deleteKeyFields(table);
    QStringList terms;
    for (int i = 0; i < fields.size(); ++i)
        terms << QStringLiteral("%1 IS ?%2").arg(fields[i]).arg(i + 1);
    const QString sql = QStringLiteral("DELETE FROM %1 WHERE %2").arg(table, terms.join(QStringLiteral(" AND ")));
    // All keys are deleted in one transaction: one failure rolls back every deletion, and the
    // exception skips the file removal.
    inTransaction(db, [&] {
        for (const QVariantList &key : keys)
            db.exec(sql, key);
    });
    int removed = 0;
    for (const QString &f : files)
        removed += removeMediaFile(f) ? 1 : 0;
    // Counts removed files, not deleted rows.
    return removed;
}

// ---------------------------------------------------------------------------------------
// Compacting

namespace {

qint64 fileSize(const QString &path) { return QFileInfo(path).size(); }

// The progress of VACUUM, measured in virtual-machine steps: it copies every row of
// every table, and every index entry, so the expected count follows the rows.
struct VacuumProgress {
    // The handler runs once per 1000 virtual-machine steps.
    static constexpr int STEPS_PER_CALL = 1000;
    // At least 1, so the percentage never divides by zero.
    double expected = 1;
    qint64 calls = 0;
    // Starts at -1 so the first call always reports.
    int last = -1;
    std::function<void(int)> tell;
};

int onVacuumStep(void *p)
{
    auto *v = static_cast<VacuumProgress *>(p);
    ++v->calls;
    // With 150000 expected steps, call 30 gives 30000 × 100 / 150000 = 20 %. The value is capped
    // at 99, so 100 comes only after the checkpoint.
    const int pct = int(qMin(99.0, v->calls * double(VacuumProgress::STEPS_PER_CALL) * 100.0 / v->expected));
    if (pct != v->last && v->tell) {
        v->last = pct;
        v->tell(pct);
    }
    // Zero lets VACUUM go on; a non-zero value would interrupt it.
    return 0;
}

} // namespace

CompactResult compactFile(const QString &path, const std::function<void(int)> &compact,
                          const std::function<void(int)> &repair)
{
    CompactResult r;
    r.sizeBefore = fileSize(path);
    // Records the attempt, repairs with the repair callback, and measures the file afterwards.
    const auto repairNow = [&] {
        r.repairTried = true;
        r.repair = qm::repairEventDb(path, repair);
        r.sizeAfter = fileSize(path);
    };
    qm::EventDb db;
    try {
        db.open(path);
    } catch (const qm::EventDbError &e) {
        // Only a damage code leads to repair; any other open failure is reported as an error.
        if (qm::isDamageCode(e.code()))
            repairNow(); // the check decides whether it is damaged
        else
            r.error = QString::fromUtf8(e.what());
        return r;
    }
    VacuumProgress progress;
    progress.tell = compact;
    try {
        // Steps per row, measured: about 15 for the row and 1 to 3 for each of its index
        // entries.
        double steps = 0;
        for (const QString &t : qm::EventDb::tableNames()) {
            const double rows = db.query(QStringLiteral("SELECT count(*) FROM %1").arg(t)).value(0).value(0).toDouble();
            const double indexes =
                db.query(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = ?1"), {t})
                    .value(0)
                    .value(0)
                    .toDouble();
            // A table of 10000 rows with 2 indexes adds 10000 × (15 + 4) = 190000 steps.
            steps += rows * (15.0 + 2.0 * indexes);
        }
        progress.expected = qMax(1.0, steps);
    } catch (const qm::EventDbError &e) {
        // A damage code while counting does not stop the work: expected stays 1, and VACUUM's own
        // result decides whether to repair.
        if (!qm::isDamageCode(e.code())) {
            r.error = QString::fromUtf8(e.what());
            return r;
        }
    }
    if (compact)
        compact(0);
    sqlite3_progress_handler(db.handle(), VacuumProgress::STEPS_PER_CALL, onVacuumStep, &progress);
    QElapsedTimer t;
    t.start();
    char *err = nullptr;
    const int rc = sqlite3_exec(db.handle(), "VACUUM;", nullptr, nullptr, &err);
    r.holdMs = t.elapsed();
    // Removed before the checkpoint queries so they do not report progress.
    sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        // The message from sqlite3_exec is preferred and freed; otherwise the connection's last
        // error is used.
        const QString msg = QString::fromUtf8(err ? err : sqlite3_errmsg(db.handle()));
        sqlite3_free(err);
        const int code = sqlite3_errcode(db.handle()) & 0xFF;
        // Closed first, since a repair needs the file without this connection.
        db.close();
        if (qm::isDamageCode(code))
            repairNow();
        else
            r.error = code == SQLITE_FULL ? QStringLiteral("no room on the disk to compact the file (%1)").arg(msg) : msg;
        return r;
    }
    // The file shrinks when the log is written back. Another program's unfinished read
    // holds that off: try again for a moment; a later checkpoint returns the space.
    db.setBusyTimeout(200);
    // At most 15 attempts of up to 200 ms busy wait plus a 200 ms sleep each. A zero in the first
    // column means the checkpoint was not blocked.
    for (int i = 0; i < 15; ++i) {
        try {
            const auto rows = db.query(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
            if (!rows.isEmpty() && rows[0].value(0).toInt() == 0)
                break;
        } catch (const qm::EventDbError &) {
            // busy: try again
        }
        QThread::msleep(200);
    }
    db.close();
    if (compact)
        compact(100);
    // Set even when no checkpoint succeeded, in which case sizeAfter may still show the old size.
    r.compacted = true;
    r.sizeAfter = fileSize(path);
    return r;
}

// ---------------------------------------------------------------------------------------
// Blocking input during long work

namespace {

class InputBlocker : public QObject {
public:
    // Input events are swallowed; painting, timers and queued calls still pass, so progress stays
    // visible.
    bool eventFilter(QObject *o, QEvent *e) override
    {
        switch (e->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::ContextMenu:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TabletPress:
        case QEvent::TabletRelease:
            return true;
        case QEvent::Close:
            // A top-level window's close is ignored, so the window stays open while the work runs.
            if (o->isWidgetType() && static_cast<QWidget *>(o)->isWindow()) {
                e->ignore();
                return true;
            }
            return false;
        default:
            return false;
        }
    }
};

} // namespace

void runBlocked(const std::function<void()> &work)
{
    std::exception_ptr failure;
    InputBlocker blocker;
    // Installed on the application, so it sees events for every object.
    qApp->installEventFilter(&blocker);
    QEventLoop loop;
    // The work and the failure are captured by reference; both outlive the thread because of the
    // wait below.
    QThread *thread = QThread::create([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // Queued, so a thread that finishes before exec starts still ends the loop once it runs.
    QObject::connect(thread, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    thread->start();
    loop.exec();
    // The finished signal can precede full exit; wait makes the delete safe.
    thread->wait();
    delete thread;
    // Reports the worker queued before it ended are drawn before input comes back.
    QCoreApplication::sendPostedEvents();
    qApp->removeEventFilter(&blocker);
    // The worker's exception resumes on the caller's thread.
    if (failure)
        std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------------------
// The form's handlers

TFormMain::Page *TFormMain::shownPage()
{
    // Any tab other than the three log tabs gives no page.
    QWidget *w = ui->PGC->currentWidget();
    if (w == ui->Tab_camLog)
        return &cam_;
    if (w == ui->Tab_senLog)
        return &sen_;
    if (w == ui->Tab_sysLog)
        return &sys_;
    return nullptr;
}

void TFormMain::CB_ClearLogChange(int item)
{
    if (busy())
        return;
    // An item with no cut-off returns before anything is asked.
    const auto cut = clearCutOff(item, now());
    if (!cut)
        return;
    const QString question = LangText(QStringLiteral("msg_confirm_delete")) + ui->CB_ClearLog->currentText() + "?";
    // Only Yes deletes: closing the box or Escape keeps everything.
    if (Prompt::ask(question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No, VIEWER_TITLE, Prompt::Question) !=
        QMessageBox::Yes)
        return;
    // The worker thread opens its own connection on this path, and the text is fetched here on the
    // GUI thread.
    const QString path = DB.path();
    const QString damagedText = LangText(QStringLiteral("msg_db_damaged_view"));
    ClearResult done;
    {
        BusyScope busy(*this, LangText(QStringLiteral("msg_deleting_data")));
        run([&] {
            runBlocked([&] {
                qm::EventDb worker;
                // Nothing is deleted from a damaged file.
                const QString damage = worker.openChecked(path);
                if (!damage.isEmpty())
                    throw qm::EventDbError((damagedText + damage).toStdString());
                done = clearOlderThan(worker, timeCodeOf(*cut));
            });
        });
    }
    // The page models are reopened only after BusyScope has ended.
    lastClear_ = done;
    // The pages show what is left; the camera page only changes when camera rows went.
    run([&] {
        sen_.model->reopen();
        sys_.model->reopen();
        if (done.cameraRows > 0)
            cam_.model->reopen();
    });
}

void TFormMain::SB_deleteClick()
{
    ui->P_msg->setCaption(LangText(QStringLiteral("msg_deleting_data")));
    Page *page = shownPage();
    if (!page || busy())
        return;
    // Selected ids that rowOf cannot find (-1) are skipped below.
    const QList<qint64> ids = page->grid->selectedRowIds();
    if (ids.isEmpty())
        return;
    BusyScope busy(*this, LangText(QStringLiteral("msg_deleting_data")));
    const QString table = page->model->table();
    const QStringList fields = deleteKeyFields(table);
    QVector<QVariantList> keys;
    QStringList files;
    for (qint64 id : ids) {
        const int row = page->model->rowOf(id);
        if (row < 0)
            continue;
        QVariantList key;
        // Values go in field order, matching ?1, ?2 in deleteRows.
        for (const QString &f : fields)
            key << page->model->value(row, f);
        keys << key;
        // Only Camera rows carry files to remove.
        if (table == QLatin1String("Camera"))
            files << page->model->value(row, QStringLiteral("File")).toString();
    }
    // When run reports failure, the model is not reopened and the selection stays.
    if (!run([&] { deleteRows(DB, table, keys, files); }))
        return;
    run([&] { page->model->reopen(); });
    page->grid->clearSelection();
}

void TFormMain::DBBeforeCompact()
{
    const QString text = LangText(QStringLiteral("msg_compact_database"));
    // Every caption shown is also appended to busyTexts_.
    busyTexts_ << text;
    ui->P_msg->setCaption(text);
    ui->P_msg->show();
    ui->P_msg->raise();
}

void TFormMain::DBCompactProgress(int percent)
{
    // Percent is appended directly, for example the text followed by "42%".
    const QString text = LangText(QStringLiteral("msg_compact_database")) + QString::number(percent) + "%";
    busyTexts_ << text;
    ui->P_msg->setCaption(text);
    ui->P_msg->show();
}

void TFormMain::DBRepairProgress(int percent)
{
    const QString text = LangText(QStringLiteral("msg_compact_failed")) + QString::number(percent) + "%";
    busyTexts_ << text;
    ui->P_msg->setCaption(text);
    ui->P_msg->show();
}

void TFormMain::DBAfterCompact() { ui->P_msg->hide(); }

void TFormMain::CompactLogDatabaseClick()
{
    if (busy())
        return;
    if (Prompt::ask(LangText(QStringLiteral("msg_close_dataapp")), QMessageBox::Ok | QMessageBox::Cancel,
                    QMessageBox::Cancel, VIEWER_TITLE, Prompt::Warning) != QMessageBox::Ok)
        return;
    // With the database closed, the default file in AppPath is used.
    const QString path = DB.isOpen() ? DB.path() : AppPath + qm::EVENT_DB_FILE;
    // The viewer's own connection goes: compacting and a repair need the file without it.
    DB.close();
    DBBeforeCompact();
    // Reports come back queued, newest only, to the GUI thread.
    const auto post = [this](bool repairing) {
        return [this, repairing, last = std::make_shared<int>(-1)](int percent) {
            if (percent == *last)
                return;
            *last = percent;
            // Queued to this object's thread, so the captions change only on the GUI thread.
            QMetaObject::invokeMethod(
                this, [this, repairing, percent] { repairing ? DBRepairProgress(percent) : DBCompactProgress(percent); },
                Qt::QueuedConnection);
        };
    };
    CompactResult result;
    try {
        // An exception from the worker, rethrown by runBlocked, becomes the error text.
        runBlocked([&] { result = compactFile(path, post(false), post(true)); });
    } catch (const std::exception &e) {
        result.error = QString::fromUtf8(e.what());
    }
    DBAfterCompact();
    lastCompact_ = result;
    // An error is reported first; a refused repair is reported only when there is no error.
    if (!result.error.isEmpty())
        Prompt::message(LangText(QStringLiteral("msg_compact_failed")) + "\n" + result.error, VIEWER_TITLE, Prompt::Error);
    else if (result.repairTried && result.repair.outcome == qm::RepairResult::Refused)
        Prompt::message(LangText(QStringLiteral("msg_compact_failed")) + "\n" + result.repair.reason, VIEWER_TITLE,
                        Prompt::Error);
    // The full log opens the database again.
    if (run([&] { openDatabase(path); }))
        AllLogsClick();
}

} // namespace annalis
