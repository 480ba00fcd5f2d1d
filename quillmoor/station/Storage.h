#pragma once
// The storage of recordings and pictures: the choice of the storage folder at start, and
// the system timer's work while channels record (the free-space watch, the move to
// another volume, the clean-up of the oldest recordings with their Camera rows, and the
// rotation of recording files by size or by day). Everything runs on the GUI thread; a
// clean-up that has many files to delete does it in short slices, so the window, the
// alarms and the remote doors are served between them.
#include <QDate>
#include <QDateTime>
#include <QObject>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <array>
#include <functional>
#include <memory>

class QTimer;

#include "common/Constants.h"
#include "common/MediaNames.h"

#include "VolumeSource.h"

class TFormMain;

namespace qm::storage {

// The free-space limits of the storage volume, in megabytes.
constexpr qint64 SYSTEM_VOLUME_LIMIT_MB = 2500;
constexpr qint64 OTHER_VOLUME_LIMIT_MB = 1200;
// A user folder's volume is replaced when it is missing by the first with this much.
constexpr qint64 USER_FALLBACK_MB = 50;
// The search at start wants this much.
constexpr qint64 START_SEARCH_BYTES = 524288000;
// The clean-up goes on until the volume has the limit and this much more.
constexpr qint64 CLEANUP_MARGIN_MB = 500;
// Low-space notes are repeated at most this often while low space lasts, and a rotation
// whose new file could not be made is tried again after this long.
constexpr int LOW_SPACE_NOTE_SECONDS = 60;
// Where deleting cannot bring the volume up to its limit, the clean-ups keep the newest
// recordings and pictures while the volume has room for this many minutes of what the
// channels record (and never less than the floor, while any channel needs room).
constexpr int RESERVE_MINUTES = 5;
constexpr qint64 RESERVE_FLOOR_MB = 16;
// The clean-ups never delete a recording or picture made (or last written, or cut off by
// a full volume) this recently.
constexpr int NEW_FILE_MINUTES = 10;
// A clean-up works at most about this long at a time on the GUI thread before it lets the
// other events run.
constexpr int CLEANUP_SLICE_MS = 20;
// A recording that ended by itself starts again once its channel has room for this long.
constexpr int RESTART_MINUTES = 1;
// What a channel is taken to record while its own rate is not known yet, in kbit/s (at
// least this, or the Xvid bitrate setting when higher).
constexpr int FALLBACK_KBPS = 1000;

// "#,#.00" and "#,#": thousands grouped with the system's separator.
QString formatWithCents(qint64 value);
QString formatGrouped(qint64 value);

// A file the clean-ups may delete (the rule of common/MediaNames, which the viewer's
// deletes follow too).
using qm::media::isStoredMediaFile;

// The split size in megabytes from its setting: 2 when it is no number or below 1.
double splitSizeFrom(const QString &text);

// Whether a daily report is due: today is later than the day of the last report
// ("YYMMDD", read in the century that puts it nearest to today).
bool reportDue(const QString &lastReportDay, const QDate &today);

// A row of the Camera table as the clean-ups read it, and the files in use as they compare
// them with a row's file.
struct CameraRow;
class FilesInUse;
class UnfinishedRecordings;

class Storage : public QObject {
    Q_OBJECT
public:
    Storage(TFormMain &form, std::shared_ptr<VolumeSource> volumes);
    ~Storage() override;

    VolumeSource &volumes() const { return *volumes_; }

    // Chooses the storage folder (ending in "/") and makes it ready.
    QString chooseFolder();
    // One tick of the system timer.
    void tick();
    // Makes sure a storage folder and its "Video" and "Frame" subfolders exist. Only those
    // are created, never a missing parent.
    bool prepareFolder(const QString &folder);
    // The limit for a storage folder: 2500 MB on the system volume, else 1200 MB.
    qint64 limitFor(const QString &folder) const;
    // Whole megabytes free on the volume of path (0 when it cannot be measured).
    qint64 freeMegabytes(const QString &path) const { return volumes_->freeMegabytes(path); }
    // The room the channels that record, or are meant to (a recording owed a restart, an
    // armed channel with motion recording), need for the next few minutes, in megabytes.
    qint64 reserveMegabytes() const;
    // A recording whose capture ended by itself: it counts as new for the clean-ups, and
    // when a full volume cut it, its index is added once there is room again.
    void noteCutFile(const QString &file);
    // Completes, on a thread of its own, the recordings of the storage folder that a crash
    // left unfinished, and logs once how many; one that still lacks room for its index
    // gets it later like a recording a full disk cut off.
    void completeUnfinishedRecordings();
    // Whether that search is still going on.
    bool completingUnfinished() const;
    // Starts the continuous recording owed to channel n (its capture ended by itself)
    // when its control is connected and the volume has room for it; the wait or a failed
    // try is said once. True when it records again.
    bool restartRecording(int n);
    // Recordings that got no picture and pictures not written whole (a full volume) leave
    // nothing behind; the loss of each kind is said once, until one of that kind is
    // written whole again.
    enum class Media { Recording, Picture };
    void noteMediaLost(Media kind, const QString &line, int grade = 5);
    void noteMediaWritten(Media kind);
    // Whether a clean-up is under way (it goes on in slices between the other events).
    bool cleaning() const { return bool(job_); }
    // A recording or picture this run made, or saw a channel write, now. Newness of such a
    // file is measured by the steady clock, which a change of the wall clock (NTP after a
    // flat battery, the user setting the time) does not move.
    void noteWritten(const QString &file);
    // Whether a clean-up must keep this file for now: a recording or picture made, last
    // written, or cut off within the last minutes. What this run made or saw written is
    // judged by the steady clock alone; for the files of earlier runs the signs are the
    // wall-clock times of the row, and of the file's last change, against the form's clock.
    bool isNewFile(const QString &file, const QString &timeCode) const;
    // Milliseconds of a clock that only goes forward at its own pace (tests set one).
    using SteadyClock = std::function<qint64()>;
    void setSteadyClock(SteadyClock clock);
    // Whether t lies within NEW_FILE_MINUTES of now, either way.
    static bool madeRecently(const QDateTime &t, const QDateTime &now);

private:
    // A folder whose parent exists, on a volume that reports free space; prepared.
    bool usableFolder(const QString &folder);
    // The first volume (in order) measured with at least minBytes free (more than
    // moreThanBytes, when that is set) whose storage folder can be prepared; its root.
    QString searchVolume(qint64 minBytes, bool strictlyMore);
    QString programFolder() const;
    void logFree(qint64 mb, bool withCents);
    bool lowSpaceNoteDue();
    void watchSpace();
    // What a clean-up did: how many rows it removed, and why it stopped.
    struct CleanUp {
        int taken = 0;
        bool aimReached = false; // it stopped with room enough, before files it could delete
        bool keptNew = false;    // it passed over new files it would have deleted
    };
    // The clean-ups, oldest rows first. Both pass over the files in use, which stay with
    // their rows, and the new files. The automatic mode's deletes from the volume of the
    // oldest row; its volume is the one to move to when it is not the storage volume.
    // Each starts a clean-up job and runs its first slice.
    void cleanOldest(qint64 limit, bool notes);
    void cleanUserFolder(qint64 limit, bool notes);
    void startCleanUp(const QString &root, qint64 limit, bool user);
    // One slice of the clean-up under way: first whether deleting every file it may
    // delete would bring the volume above its limit and margin (that verdict is kept for
    // a minute while it cannot), then the deleting, oldest rows first.
    void runSlice();
    // A step of each phase on one row; false when the phase has ended.
    struct CleanJob;
    bool measureStep(CleanJob &job, const CameraRow &row, const FilesInUse &inUse);
    bool deleteStep(CleanJob &job, const CameraRow &row, const FilesInUse &inUse);
    void finishCleanUp();
    void noteTooFull(const QString &root, qint64 free, qint64 limit);
    // Bytes a second channel n records (measured, else from its codec settings).
    double channelBytesPerSecond(int n) const;
    bool needsRoom(int n) const;
    void restartRecordings();
    std::array<bool, 2> mediaLossNoted_{};
    void completeCutFiles();
    // A clean-up that could free nothing more: said once while low space lasts.
    void noteNothingLeft();
    // A clean-up that found only new files left to delete: said once while low space lasts.
    void noteOnlyNew();
    // The recordings open now, which the clean-ups leave alone with their rows: each
    // channel's capture file, as its capture control reports it, and those the recording
    // mirror is copying or uploading, as the mirror reports them. A channel's file is
    // remembered as written now, so it counts as new for a while after it is closed.
    QStringList filesInUse();
    void switchTo(const QString &root, qint64 lastFree);
    void rotate();

    TFormMain &form_;
    std::shared_ptr<VolumeSource> volumes_;
    bool busy_ = false;
    bool lowSpace_ = false;
    bool nothingLeftNoted_ = false;
    bool onlyNewNoted_ = false;
    bool tooFullNoted_ = false;
    bool seenRecording_ = false;
    // Files the user-folder clean-up could not delete, said once each.
    QSet<QString> refusedNoted_;
    // A volume found too full to reach its limit, and when that was found.
    QString unreachableRoot_;
    QDateTime unreachableSince_;
    // The recordings and pictures this run made or last saw written by a channel (or cut
    // off), and when, by the steady clock; kept while they count as new.
    QHash<QString, qint64> lastWritten_;
    SteadyClock steady_;
    qint64 steadyNow() const;
    void forgetOldNotes();
    // The clean-up under way, and the timer of its next slice.
    std::unique_ptr<CleanJob> job_;
    QTimer *slices_ = nullptr;
    bool inSlice_ = false;
    // The search for recordings a crash left unfinished.
    UnfinishedRecordings *unfinished_ = nullptr;
    // Recordings cut off by a full volume that still lack their index.
    QStringList cutFiles_;
    QHash<QString, QDateTime> cutTried_;
    QDateTime lastNote_;
    // A channel whose new file could not be made is tried again from this time on.
    std::array<QDateTime, CHANNEL_COUNT> retryRotation_;
};

} // namespace qm::storage
