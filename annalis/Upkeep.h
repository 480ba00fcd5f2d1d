#pragma once
// Deleting log entries and the upkeep of the event database: clearing by age, deleting
// the selected rows of a page, and compacting (with the repair of a damaged file).
//
// Writes are short: a clear deletes in chunks, each its own transaction, so Quillmoor's
// inserts get through between chunks; deleting selected rows is one transaction. Rows go
// first and their media files only after the transaction committed, so a failed delete
// removes no file. Long work (clearing, compacting, repairing) runs on a worker thread
// with a connection of its own, while the window shows the busy panel and takes no
// input, so no handler runs inside it.
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVector>
#include <functional>
#include <optional>

#include "common/DbRepair.h"

namespace qm {
class EventDb;
}

namespace annalis {

// The cut-off of a CB_ClearLog item (1 day, 1 week, 3 weeks, 1, 3, 6 and 12 months
// before now; a month step keeps the day or takes the shorter month's last day); none
// for item 0 or an unknown item.
std::optional<QDateTime> clearCutOff(int item, const QDateTime &now);
// "yyyyMMddHHmmss", the rows' TimeCode form.
QString timeCodeOf(const QDateTime &t);

struct ClearResult {
    qint64 sensorRows = 0, systemRows = 0, cameraRows = 0;
    qint64 filesRemoved = 0;
    qint64 longestHoldMs = 0; // the longest single hold of the write lock
};

// Deletes the rows of all three tables whose TimeCode is below cutOff, chunkRows rows per
// transaction, sensor rows first, then system rows, then camera rows, each camera chunk's
// media files after its commit. Between two chunks the write lock is left free for
// pauseMs: a waiting writer polls for it every 100 ms at most, and would otherwise miss
// the moment between one commit and the next begin. Throws qm::EventDbError; the chunks
// committed before stay deleted.
ClearResult clearOlderThan(qm::EventDb &db, const QString &cutOff, int chunkRows = 4000, int pauseMs = 100);

// The key of a selected row: the table's delete statement's values (Camera: File;
// Sensor: TimeCode, Sid; System: TimeCode, Msg).
QStringList deleteKeyFields(const QString &table);
// Deletes the rows of these keys in one transaction, then (camera rows) their media
// files. Throws qm::EventDbError with nothing deleted and no file removed.
// Returns the number of files removed.
int deleteRows(qm::EventDb &db, const QString &table, const QVector<QVariantList> &keys, const QStringList &files);

// Removes path when it is a media file (a regular file named like a recording or an
// alarm picture); any other path is passed over, as is a file that cannot be removed.
bool removeMediaFile(const QString &path);

struct CompactResult {
    bool compacted = false;
    QString error;         // why it failed (busy, no room, read-only ...)
    bool repairTried = false;
    qm::RepairResult repair;
    qint64 sizeBefore = 0, sizeAfter = 0;
    qint64 holdMs = 0;     // how long VACUUM held the write lock
};

// Compacts the database file on a connection of its own (VACUUM, then a truncating
// checkpoint, tried again for a moment while a reader holds it off). A damaged file,
// confirmed by the integrity check, is repaired instead. compact and repair are told
// the percentage done.
CompactResult compactFile(const QString &path, const std::function<void(int)> &compact,
                          const std::function<void(int)> &repair);

// Runs work on a worker thread while the application's windows take no input (the
// events are dropped, a window's close is refused); the event loop runs meanwhile, so
// the busy panel is drawn and the progress reports arrive. Returns when the work is
// done; an exception from the work is thrown here.
void runBlocked(const std::function<void()> &work);

} // namespace annalis
