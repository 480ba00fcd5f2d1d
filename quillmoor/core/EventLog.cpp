// The event log: the System table of the event database and the on-screen log RE_Log,
// and the Camera and Sensor rows of recordings, alarm pictures and sensor alarms.
#include "EventLog.h"

#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <exception>

#include "EventLogQueue.h"
#include "FormMain.h"
#include "common/Constants.h"
#include "common/DbRepair.h"

namespace {

using qm::eventlog::Grade;

// Appends one line to the on-screen log in the grade's colour, shows the newest line and
// drops the oldest lines beyond the limit. The text goes in as plain text.
void appendScreenLine(QTextEdit *view, const QDateTime &when, const Grade &g, const QString &text)
{
    QTextDocument *doc = view->document();
    // A log is never undone; an undo history would only grow.
    if (doc->isUndoRedoEnabled())
        doc->setUndoRedoEnabled(false);

    QTextCursor cursor(doc);
    cursor.movePosition(QTextCursor::End);
    if (!doc->isEmpty())
        cursor.insertBlock();
    QTextCharFormat format;
    format.setForeground(g.colour);
    cursor.insertText(qm::eventlog::screenTime(when) + ": " + g.prefix + ' ' + qm::eventlog::screenText(text), format);

    while (doc->blockCount() > qm::eventlog::LOG_MAX_LINES) {
        QTextCursor first(doc->firstBlock());
        first.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
        first.removeSelectedText();
    }

    cursor.movePosition(QTextCursor::End);
    view->setTextCursor(cursor);
    view->ensureCursorVisible();
}

} // namespace

void TFormMain::Log(const QString &text, int grade) { LogAt(text, grade, QDateTime::currentDateTime()); }

void TFormMain::AlarmLog(const QString &camera, const QString &type, const QString &file)
{
    AlarmLogAt(camera, type, file, QDateTime::currentDateTime());
}

void TFormMain::SensorLog(const QString &sensor, const QString &name, const QString &remarks)
{
    SensorLogAt(sensor, name, remarks, QDateTime::currentDateTime());
}

void TFormMain::reportWriteFailure(const QString &note)
{
    appendScreenLine(RE_Log, QDateTime::currentDateTime(), qm::eventlog::grade(5), note);
}

void TFormMain::LogAt(const QString &text, int grade, const QDateTime &when)
{
    const Grade g = qm::eventlog::grade(grade);
    if (!logTakesRows()) {
        // Without a database at all the station still shows what it does.
        if (!dbUnavailable_.isEmpty())
            appendScreenLine(RE_Log, when, g, text);
        return;
    }
    LogQueue->insert(EventLogQueue::systemInsertSql(),
                     {g.stored, qm::eventlog::storedTime(when), g.prefix + ' ' + text, qm::eventlog::timeCode(when)});
    appendScreenLine(RE_Log, when, g, text);
}

void TFormMain::AlarmLogAt(const QString &camera, const QString &type, const QString &file, const QDateTime &when)
{
    if (!logTakesRows())
        return;
    LogQueue->insert(QStringLiteral("INSERT INTO Camera (Time, TimeCode, Camera, Type, File) VALUES (?1, ?2, ?3, ?4, ?5)"),
                     {qm::eventlog::storedTime(when), qm::eventlog::timeCode(when), camera, type, file});
}

void TFormMain::dropCameraRow(const QString &camera, const QString &type, const QString &file)
{
    if (!logTakesRows())
        return;
    LogQueue->insert(QStringLiteral("DELETE FROM Camera WHERE Camera = ?1 AND Type = ?2 AND File = ?3"),
                     {camera, type, file});
}

void TFormMain::SensorLogAt(const QString &sensor, const QString &name, const QString &remarks, const QDateTime &when)
{
    if (!logTakesRows())
        return;
    LogQueue->insert(QStringLiteral("INSERT INTO Sensor (Time, TimeCode, Sid, Sname, Remarks) VALUES (?1, ?2, ?3, ?4, ?5)"),
                     {qm::eventlog::storedTime(when), qm::eventlog::timeCode(when), sensor, name, remarks});
}

void TFormMain::makeLogQueue()
{
    EventLogQueue::Notes notes;
    // Rows wait: said on screen only, since the database cannot take it now.
    notes.waiting = [this](const QString &reason) { reportWriteFailure(LangText("log_db_write_fail") + reason); };
    notes.lost = [this](qint64 lost) { reportWriteFailure(LangText("log_db_rows_lost") + QString::number(lost)); };
    // Once the database takes rows again, the loss is kept in its history too.
    notes.lostRow = [this](qint64 lost) {
        const QDateTime now = QDateTime::currentDateTime();
        const Grade g = qm::eventlog::grade(5);
        return QVariantList{g.stored, qm::eventlog::storedTime(now),
                            g.prefix + ' ' + LangText("log_db_rows_lost") + QString::number(lost),
                            qm::eventlog::timeCode(now)};
    };
    // The file that went, made or opened again: said once, then what the open found.
    notes.reopened = [this](const qm::OpenReport &opened) {
        Log(LangText("log_db_reopened") + AppPath + qm::EVENT_DB_FILE, 5);
        reportDatabaseOpen(opened);
    };
    LogQueue = std::make_unique<EventLogQueue>(DB, AppPath + qm::EVENT_DB_FILE, std::move(notes));
}

bool TFormMain::logTakesRows() const { return LogQueue && (DB.isOpen() || LogQueue->reopening()); }

void TFormMain::reportDatabaseOpen(const qm::OpenReport &opened)
{
    if (opened.created)
        Log(LangText("log_db_created") + AppPath + qm::EVENT_DB_FILE, 5);
    if (!opened.journalKept.isEmpty())
        Log(LangText("log_db_journal_kept") + opened.journalKept, 5);
    if (!opened.damage.isEmpty()) {
        Log(LangText("log_db_damaged") + opened.damage, 5);
        if (opened.repair.repaired())
            Log(LangText("log_db_repaired") +
                    (opened.repair.badPath.isEmpty() ? QString() : " " + LangText("log_db_repair_kept") + opened.repair.badPath),
                5);
        if (opened.repair.outcome == qm::RepairResult::Salvaged)
            Log(LangText("log_db_rows_kept") + QString::number(opened.repair.rowsKept) + LangText("log_db_rows_unreadable") +
                    QString::number(opened.repair.rowidsLost),
                5);
        else if (opened.repairTried && opened.repair.outcome == qm::RepairResult::Refused)
            Log(LangText("log_db_repair_failed") + opened.repair.reason, 5);
    }
}
