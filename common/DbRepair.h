#pragma once
// Repair of a damaged event database, shared by Quillmoor's open and the viewer's
// compaction.
//
// 1. PRAGMA integrity_check. Nothing found: nothing to repair.
// 2. Only index entries that disagree with their tables: REINDEX, then check again.
// 3. Otherwise the rows are salvaged into a new file in the same folder, made from the
//    common schema: the pages of the old file (and its write-ahead log) are read one by
//    one (DbPageScan), so rows are found when the header, the schema or an interior
//    page is gone or the file was cut short; then the indexes are made and the new file
//    is checked. A file in which nothing can be read gives an empty new file.
// 4. The new file takes the database's name only when no other program has the file
//    open (the exclusive lock on the opener lock file, taken without waiting). The
//    original becomes "<name>.bad" (then ".bad.1", ...; an older copy is never
//    replaced) with its -wal and -shm renamed to match, so the new file never meets the
//    old write-ahead log.
// 5. What cannot be done leaves the original as it was and says why.
#include <QString>
#include <functional>

#include "EventDb.h"

namespace qm {

struct RepairResult {
    enum Outcome {
        Sound,     // the check found nothing
        Reindexed, // only the indexes were wrong; they were rebuilt in place
        Salvaged,  // a new file took the database's name; the original is badPath
        Refused,   // nothing changed: reason says why
    };
    Outcome outcome = Refused;
    QString problems;  // what the check found, in short (empty when sound)
    QString reason;    // why the repair was refused
    QString badPath;   // where the damaged original was kept
    qint64 rowsKept = 0;
    // Rows that could not be read: cells that do not decode and the rowids under pages
    // that are gone (estimated from the neighbouring pages where the range is open-ended,
    // as at the end of a file cut short).
    qint64 rowidsLost = 0;

    bool repaired() const { return outcome == Reindexed || outcome == Salvaged; }
};

// Percentage of the work done, 0..100; called on the caller's thread.
using RepairProgress = std::function<void(int percent)>;

// Checks and, where needed, repairs the database file at path. The caller must not hold
// a connection to it (its own lock would refuse the swap).
RepairResult repairEventDb(const QString &path, const RepairProgress &progress = {});

// Whether an SQLite result code reports a damaged file (SQLITE_CORRUPT or SQLITE_NOTADB).
bool isDamageCode(int code);

// Whether index problems alone are in this integrity_check report ("row N missing from
// index ...", "wrong # of entries in index ..."), which REINDEX mends.
bool onlyIndexProblems(const QStringList &problems);

// The name the damaged original takes: "<path>.bad", else "<path>.bad.1", ... the first
// for which no file, -wal, -shm or -journal exists.
QString freeBadName(const QString &path);

// Opens the event database as the writer starts. A missing file is made anew with its
// tables (created). When the open fails on a damaged file
// (also one whose header is gone, or one that is no database at all), or the quick check
// finds damage, the file is repaired and opened again: what can be read of it is kept in
// a new file, the original is kept aside. damage is what was found (empty when the file
// was sound); repair holds the outcome when a repair was tried. Throws EventDbError when
// the file cannot be opened even after that (the repair refused, a file that cannot be
// read at all).
//
// A -wal, -shm or -journal at the path without its database file belongs to a file that
// went: it is never laid over a new file. It is kept aside under the repair's name for a
// damaged original ("<path>.bad-wal", ...) before a new file is made (journalKept).
struct OpenReport {
    bool created = false;
    QString damage;
    bool repairTried = false;
    RepairResult repair;
    QString journalKept; // where a journal of a file that went was kept ("<path>.bad-wal", ...)
};
OpenReport openRepairing(EventDb &db, const QString &path);

// Moves the side files at path that belong to no file there aside, under one free
// "<path>.bad" name: all of them when the path has no file; when another file than
// went.main is there, those that are went's -wal and -shm; none while went.main itself
// is there. Returns their new names, joined by ", " (empty: nothing was moved). Throws
// EventDbError when one cannot be moved.
QString keepStaleSideFiles(const QString &path, const EventDb::Files &went = {});

} // namespace qm
