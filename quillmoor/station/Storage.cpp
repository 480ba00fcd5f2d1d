#include "Storage.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocale>
#include <QMouseEvent>
#include <QBoxLayout>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <optional>

#include "common/EventDb.h"
#include "common/MediaNames.h"
#include "common/OwnerOnly.h"
#include "core/FormMain.h"
#include "core/Volumes.h"
#include "platform/capture/AviRepair.h"
#include "platform/capture/AviWriter.h"
#include "platform/capture/TVideoCapX.h"
#include "channels/Channel.h"
#include "common/PanelColors.h"
#include "remote/FtpUpload.h"
#include "UnfinishedRecordings.h"

namespace qm::storage {

namespace {

QLocale groupingLocale()
{
    QLocale locale = QLocale::system();
    locale.setNumberOptions(locale.numberOptions() & ~QLocale::OmitGroupSeparator);
    return locale;
}

// A folder path as the log lines show it: without its final "/".
QString shown(const QString &folder) { return folder.endsWith('/') ? folder.chopped(1) : folder; }

// The folder that holds a storage folder.
QString parentOf(const QString &folder) { return QFileInfo(shown(folder)).absolutePath(); }

} // namespace

struct CameraRow {
    qint64 rowid = 0;
    QString file;
    QVariant timeCode;
};

// The files in use, as the clean-ups compare them with a row's file: by the cleaned path,
// and by the resolved one where the file exists (a folder reached through a link).
class FilesInUse {
public:
    explicit FilesInUse(const QStringList &files)
    {
        for (const QString &f : files) {
            if (f.isEmpty())
                continue;
            paths_.insert(QDir::cleanPath(f));
            if (const QString real = QFileInfo(f).canonicalFilePath(); !real.isEmpty())
                paths_.insert(real);
        }
    }
    bool contains(const QString &file) const
    {
        if (paths_.isEmpty() || file.isEmpty())
            return false;
        if (paths_.contains(QDir::cleanPath(file)))
            return true;
        const QString real = QFileInfo(file).canonicalFilePath();
        return !real.isEmpty() && paths_.contains(real);
    }

private:
    QSet<QString> paths_;
};

// A clean-up under way: the volume it cleans, where it has got to in the Camera rows
// (the last row looked at; the next page starts after it), and what it found and did.
struct Storage::CleanJob {
    enum class Phase { Measure, Delete };
    QString root;
    qint64 limit = 0;
    qint64 target = 0; // the limit and its margin
    bool user = false;
    Phase phase = Phase::Measure;
    std::optional<CameraRow> after;
    qint64 wanted = 0; // bytes the volume lacks to reach the target
    qint64 found = 0;  // bytes of the files it may delete, as far as measured
    bool reachable = true;
    qint64 free = 0;
    qint64 reserve = 0;
    CleanUp done;
};

namespace {

// One page of Camera rows, oldest first, after the row given (none: from the start).
QVector<CameraRow> cameraPage(qm::EventDb &db, const CameraRow *after, int count)
{
    static const QString select = QStringLiteral("SELECT rowid, File, TimeCode FROM Camera ");
    static const QString order = QStringLiteral(" ORDER BY TimeCode, rowid LIMIT ");
    QVector<QVariantList> rows;
    if (!after)
        rows = db.query(select + order + QString::number(count));
    else if (after->timeCode.isNull())
        rows = db.query(select + QStringLiteral("WHERE (TimeCode IS NULL AND rowid > ?1) OR TimeCode IS NOT NULL") + order +
                            QString::number(count),
                        {after->rowid});
    else
        rows = db.query(select + QStringLiteral("WHERE (TimeCode, rowid) > (?1, ?2)") + order + QString::number(count),
                        {after->timeCode, after->rowid});
    QVector<CameraRow> out;
    out.reserve(rows.size());
    for (const QVariantList &r : rows)
        out.append({r.value(0).toLongLong(), r.value(1).toString(), r.value(2)});
    return out;
}

void deleteRow(qm::EventDb &db, qint64 rowid) { db.exec(QStringLiteral("DELETE FROM Camera WHERE rowid = ?1"), {rowid}); }

constexpr int PAGE_ROWS = 64;

} // namespace

QString formatWithCents(qint64 value)
{
    const QLocale locale = groupingLocale();
    // "#,#.00": no digit before the point for zero.
    if (value == 0)
        return locale.decimalPoint() + QStringLiteral("00");
    return locale.toString(double(value), 'f', 2);
}

QString formatGrouped(qint64 value)
{
    if (value == 0)
        return {};
    return groupingLocale().toString(value);
}

double splitSizeFrom(const QString &text)
{
    bool ok = false;
    const double v = text.trimmed().toDouble(&ok);
    return ok && std::isfinite(v) && v >= 1.0 ? v : 2.0;
}

bool reportDue(const QString &lastReportDay, const QDate &today)
{
    bool okY = false, okM = false, okD = false;
    const int yy = lastReportDay.left(2).toInt(&okY);
    const int mm = lastReportDay.mid(2, 2).toInt(&okM);
    const int dd = lastReportDay.mid(4, 2).toInt(&okD);
    QDate last(today.year() / 100 * 100 + yy, mm, dd);
    if (lastReportDay.size() != 6 || !okY || !okM || !okD || !last.isValid())
        return true;
    // The century that puts the day nearest to today.
    if (last > today.addYears(50))
        last = last.addYears(-100);
    else if (last < today.addYears(-50))
        last = last.addYears(100);
    return today > last;
}

Storage::Storage(TFormMain &form, std::shared_ptr<VolumeSource> volumes)
    : QObject(&form), form_(form), volumes_(std::move(volumes))
{
    setObjectName(QStringLiteral("Storage"));
    slices_ = new QTimer(this);
    slices_->setObjectName(QStringLiteral("T_storage_cleanup"));
    slices_->setInterval(0);
    connect(slices_, &QTimer::timeout, this, &Storage::runSlice);
}

Storage::~Storage() = default;

void Storage::setSteadyClock(SteadyClock clock) { steady_ = std::move(clock); }

qint64 Storage::steadyNow() const
{
    if (steady_)
        return steady_();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Storage::noteWritten(const QString &file)
{
    if (!file.isEmpty())
        lastWritten_.insert(QDir::cleanPath(file), steadyNow());
}

void Storage::forgetOldNotes()
{
    // A file noted longer ago than it counts as new goes back to its wall-clock signs;
    // after a clock change those can only keep it longer, never take it sooner.
    const qint64 now = steadyNow();
    for (auto it = lastWritten_.begin(); it != lastWritten_.end();)
        it = now - *it < qint64(NEW_FILE_MINUTES) * 60 * 1000 ? std::next(it) : lastWritten_.erase(it);
}

bool Storage::prepareFolder(const QString &folder)
{
    if (folder.isEmpty() || !QFileInfo(parentOf(folder)).isDir())
        return false;
    const QString base = folder.endsWith('/') ? folder : folder + '/';
    return volumes_->makeFolder(shown(base)) && volumes_->makeFolder(shown(qm::media::videoFolder(base))) &&
           volumes_->makeFolder(shown(qm::media::frameFolder(base)));
}

qint64 Storage::limitFor(const QString &folder) const
{
    return volumes_->sameVolume(folder, volumes_->systemRoot()) ? SYSTEM_VOLUME_LIMIT_MB : OTHER_VOLUME_LIMIT_MB;
}

bool Storage::usableFolder(const QString &folder)
{
    if (folder.isEmpty() || !QFileInfo(parentOf(folder)).isDir() || volumes_->freeBytes(folder) <= 0)
        return false;
    return prepareFolder(folder);
}

QString Storage::searchVolume(qint64 minBytes, bool strictlyMore)
{
    for (const QString &root : volumes_->roots()) {
        const qint64 free = volumes_->freeBytes(root);
        if (free < 0)
            continue;
        const bool enough = strictlyMore ? Volumes::megabytes(free) > Volumes::megabytes(minBytes) : free >= minBytes;
        if (enough && prepareFolder(volumes_->storageFolder(root)))
            return root;
    }
    return {};
}

QString Storage::programFolder() const { return form_.AppPath + qm::media::STORAGE_FOLDER + '/'; }

void Storage::logFree(qint64 mb, bool withCents)
{
    form_.Log(form_.LangText("log_logdisk_free") + (withCents ? formatWithCents(mb) : formatGrouped(mb)) + " Mb.", -1);
}

QString Storage::chooseFolder()
{
    auto withSlash = [](QString f) { return f.isEmpty() || f.endsWith('/') ? f : f + '/'; };
    const QString user = withSlash(form_.System->value("E_storage_user"));
    if (form_.System->value("RB_storage_user") == "True") {
        if (usableFolder(user)) {
            form_.Log(form_.LangText("log_use_user_folder") + user, -1);
            logFree(volumes_->freeMegabytes(user), true);
            return user;
        }
        // The user's folder stays the setting, so the next start tries it again; this
        // run stores on the first volume with a little room.
        form_.Log(form_.LangText("log_drive_not_exist"), -4);
        const QString root = searchVolume(USER_FALLBACK_MB * 1048576, false);
        if (!root.isEmpty())
            return volumes_->storageFolder(root);
    } else {
        const QString last = withSlash(form_.System->value("SYS_last_log"));
        if (!last.isEmpty() && usableFolder(last)) {
            form_.Log(form_.LangText("log_use_last_log") + last, -1);
            logFree(volumes_->freeMegabytes(last), true);
            return last;
        }
        const QString root = searchVolume(START_SEARCH_BYTES, false);
        if (!root.isEmpty()) {
            const QString folder = volumes_->storageFolder(root);
            form_.Log(form_.LangText("log_folder_setup") + shown(folder) + ".", -1);
            logFree(volumes_->freeMegabytes(folder), true);
            return folder;
        }
    }
    // No volume with room: the program's own folder, made ready so recordings work.
    const QString folder = programFolder();
    form_.Log(form_.LangText("log_no_space") + shown(folder) + ".", -1);
    qm::owner::makeFolderPath(qm::media::videoFolder(folder));
    qm::owner::makeFolderPath(qm::media::frameFolder(folder));
    return folder;
}

bool Storage::lowSpaceNoteDue()
{
    const QDateTime now = form_.Now();
    if (lowSpace_ && lastNote_.isValid() && lastNote_.secsTo(now) < LOW_SPACE_NOTE_SECONDS && lastNote_ <= now)
        return false;
    lowSpace_ = true;
    lastNote_ = now;
    return true;
}

void Storage::tick()
{
    if (busy_)
        return; // a tick that runs nested inside this one's pending messages
    busy_ = true;
    auto *timer = form_.Find<QTimer>("T_Sys");

    // 1. The daily report.
    const QDate today = form_.Now().date();
    if (reportDue(form_.LastReportDay, today) && form_.System->value("CB_daily_report") == "True") {
        form_.LastReportDay = today.toString(QStringLiteral("yyMMdd"));
        form_.DailyReport();
    }

    // What this run made or saw written long ago is forgotten (alarm pictures are noted
    // while nothing records too).
    forgetOldNotes();

    // 2. The rest while something records, or is meant to, and from the first recording
    // on whatever records: a volume that filled up must still be watched, cleaned and
    // made room on when every recording has ended by itself.
    bool recording = false, owed = false;
    for (int n = 0; n < CHANNEL_COUNT; ++n) {
        recording = recording || form_.isRecording(n);
        owed = owed || form_.channel(n).Recording.RestartWanted;
    }
    seenRecording_ = seenRecording_ || recording;
    if (recording || owed || seenRecording_) {
        if (timer)
            timer->setInterval(30000);
        // What the channels write now counts as new for a while after it is closed.
        filesInUse();
        watchSpace();
        restartRecordings();
        completeCutFiles();
        rotate();
        if (timer)
            timer->setInterval(1000);
    }
    QCoreApplication::processEvents();
    busy_ = false;
}

void Storage::watchSpace()
{
    const QString storage = form_.StoragePath;
    const qint64 free = volumes_->freeMegabytes(storage);
    const qint64 limit = limitFor(storage);
    if (free > limit) {
        lowSpace_ = false;
        nothingLeftNoted_ = false;
        onlyNewNoted_ = false;
        tooFullNoted_ = false;
        unreachableRoot_.clear();
        return;
    }
    const bool notes = lowSpaceNoteDue();
    if (notes)
        form_.Log(form_.LangText("msg_log_full") + " [" + QString::number(free) + "]", 5);
    // A clean-up under way goes on in its slices; the next starts when it has ended.
    if (job_)
        return;

    if (form_.System->value("RB_storage_user") == "True") {
        cleanUserFolder(limit, notes);
        return;
    }
    if (notes)
        form_.Log(form_.LangText("msg_log_searching"), 0);
    const QString root = searchVolume(limit * 1048576, true);
    if (!root.isEmpty()) {
        form_.Log(form_.LangText("msg_log_found") + root, 0);
        if (root != volumes_->rootOf(storage))
            switchTo(root, volumes_->freeMegabytes(root));
        return;
    }
    if (notes)
        form_.Log(form_.LangText("msg_log_cleancurrent"), 0);
    // The clean-up ends with the move to the cleaned volume when it is another one.
    cleanOldest(limit, notes);
}

void Storage::noteNothingLeft()
{
    if (nothingLeftNoted_)
        return;
    nothingLeftNoted_ = true;
    form_.Log(form_.LangText("log_clean_nothing_left") + shown(form_.StoragePath), 5);
}

void Storage::noteOnlyNew()
{
    if (onlyNewNoted_)
        return;
    onlyNewNoted_ = true;
    form_.Log(form_.LangText("log_clean_only_new") + shown(form_.StoragePath), 5);
}

QStringList Storage::filesInUse()
{
    QStringList files;
    for (int n = 0; n < CHANNEL_COUNT; ++n)
        if (const platform::TVideoCapX *v = form_.captureControl(n); v && v->IsCapturing()) {
            files << v->capFilename(); // the recording, or the paused file
            noteWritten(files.last());
        }
    if (const FtpUpload *mirror = form_.ftpUpload())
        files << mirror->filesInUse();
    return files;
}

bool Storage::madeRecently(const QDateTime &t, const QDateTime &now)
{
    return t.isValid() && std::abs(t.secsTo(now)) < NEW_FILE_MINUTES * 60;
}

bool Storage::isNewFile(const QString &file, const QString &timeCode) const
{
    // A file this run made or saw written: the steady clock says how long ago that was,
    // whatever the wall clock did since (a jump ahead must not age the newest evidence).
    if (const auto it = lastWritten_.constFind(QDir::cleanPath(file)); it != lastWritten_.constEnd())
        return steadyNow() - *it < qint64(NEW_FILE_MINUTES) * 60 * 1000;
    // A file of an earlier run (or one noted long ago): any sign of a recent making
    // counts, the row's time (the start of a recording, the moment of a picture) and the
    // file's own time of its last change. A time far in the future (a clock set right
    // since) does not keep a file for ever.
    const QDateTime now = form_.Now();
    const auto recent = [&](const QDateTime &t) { return madeRecently(t, now); };
    if (recent(QDateTime::fromString(timeCode, QStringLiteral("yyyyMMddHHmmss"))))
        return true;
    const QFileInfo info(file);
    return info.exists() && recent(info.lastModified());
}

void Storage::cleanOldest(qint64 limit, bool notes)
{
    if (!form_.dbConnected())
        return; // the old files are found through their rows; start-up said there are none
    qm::EventDb &db = form_.database();
    QString root;
    try {
        const QVector<CameraRow> first = cameraPage(db, nullptr, 1);
        if (first.isEmpty()) {
            noteNothingLeft();
            return;
        }
        root = volumes_->rootOf(first.first().file);
        if (root.isEmpty() || volumes_->freeBytes(root) < 0) {
            if (notes)
                form_.Log(form_.LangText("log_clean_unmeasured") + first.first().file, 4);
            return;
        }
    } catch (const qm::EventDbError &e) {
        form_.Log(form_.LangText("log_clean_db_fail") + QString::fromUtf8(e.what()), 4);
        return;
    }
    startCleanUp(root, limit, false);
}

void Storage::cleanUserFolder(qint64 limit, bool notes)
{
    if (!form_.dbConnected())
        return; // as in cleanOldest
    const QString root = volumes_->rootOf(form_.StoragePath);
    if (root.isEmpty() || volumes_->freeBytes(root) < 0) {
        if (notes)
            form_.Log(form_.LangText("log_clean_unmeasured") + shown(form_.StoragePath), 4);
        return;
    }
    startCleanUp(root, limit, true);
}

void Storage::startCleanUp(const QString &root, qint64 limit, bool user)
{
    job_ = std::make_unique<CleanJob>();
    CleanJob &job = *job_;
    job.root = root;
    job.limit = limit;
    job.target = limit + CLEANUP_MARGIN_MB;
    job.user = user;
    job.free = volumes_->freeMegabytes(root);
    job.wanted = (job.target - job.free + 1) * 1048576;
    // A volume found too full for its limit a short while ago is not measured again yet.
    const QDateTime now = form_.Now();
    if (unreachableRoot_ == root && unreachableSince_.isValid() && unreachableSince_ <= now &&
        unreachableSince_.secsTo(now) < LOW_SPACE_NOTE_SECONDS) {
        job.reachable = false;
        job.phase = CleanJob::Phase::Delete;
        noteTooFull(root, job.free, limit);
    }
    runSlice();
    if (job_)
        slices_->start();
}

void Storage::runSlice()
{
    if (!job_ || inSlice_)
        return;
    if (form_.closing() || !form_.dbConnected()) {
        job_.reset();
        slices_->stop();
        return;
    }
    inSlice_ = true;
    auto sliceOver = qScopeGuard([this] { inSlice_ = false; });
    CleanJob &job = *job_;
    QElapsedTimer spent;
    spent.start();
    bool ended = false;
    try {
        qm::EventDb &db = form_.database();
        const FilesInUse inUse(filesInUse());
        job.free = volumes_->freeMegabytes(job.root);
        job.reserve = reserveMegabytes();
        while (!ended && spent.elapsed() < CLEANUP_SLICE_MS) {
            const QVector<CameraRow> page = cameraPage(db, job.after ? &*job.after : nullptr, PAGE_ROWS);
            bool phaseEnded = page.isEmpty();
            for (const CameraRow &row : page) {
                const bool more = job.phase == CleanJob::Phase::Measure ? measureStep(job, row, inUse)
                                                                         : deleteStep(job, row, inUse);
                job.after = row;
                if (!more) {
                    phaseEnded = true;
                    break;
                }
                if (spent.elapsed() >= CLEANUP_SLICE_MS)
                    break;
            }
            if (!phaseEnded)
                continue;
            if (job.phase == CleanJob::Phase::Delete) {
                ended = true;
                break;
            }
            // Measured: either deleting can bring the volume to its limit and margin, or
            // it only makes room for what the channels record next, so the newest
            // evidence is not given up for room that cannot be made.
            job.reachable = job.found >= job.wanted;
            if (job.reachable) {
                unreachableRoot_.clear();
            } else {
                unreachableRoot_ = job.root;
                unreachableSince_ = form_.Now();
                noteTooFull(job.root, job.free, job.limit);
            }
            job.phase = CleanJob::Phase::Delete;
            job.after.reset();
        }
    } catch (const qm::EventDbError &e) {
        form_.Log(form_.LangText("log_clean_db_fail") + QString::fromUtf8(e.what()), 4);
        job_.reset();
        slices_->stop();
        return;
    }
    sliceOver.dismiss();
    inSlice_ = false;
    if (ended)
        finishCleanUp();
}

bool Storage::measureStep(CleanJob &job, const CameraRow &row, const FilesInUse &inUse)
{
    if (volumes_->rootOf(row.file) != job.root)
        return job.user; // the automatic clean-up stops at another volume's row
    if (inUse.contains(row.file) || (job.user && refusedNoted_.contains(row.file)) || !isStoredMediaFile(row.file) ||
        isNewFile(row.file, row.timeCode.toString()))
        return true;
    job.found += std::max<qint64>(0, volumes_->fileSize(row.file));
    return job.found < job.wanted;
}

bool Storage::deleteStep(CleanJob &job, const CameraRow &row, const FilesInUse &inUse)
{
    if (volumes_->rootOf(row.file) != job.root)
        return job.user; // user mode: deleting another volume's recording frees nothing here
    // A recording still written or copied stays with its row; the next page starts after
    // it, so it is not read again.
    if (inUse.contains(row.file))
        return true;
    if (job.free > job.target || (!job.reachable && job.free > job.reserve)) {
        job.done.aimReached = true;
        return false;
    }
    const bool stored = isStoredMediaFile(row.file);
    // A new recording or picture is kept: deleting it would give up the latest evidence
    // for little room, and recording comes back when the space does.
    if (stored && isNewFile(row.file, row.timeCode.toString())) {
        job.done.keptNew = true;
        return true;
    }
    const QString deleteKey = job.user ? QStringLiteral("log_clear") : QStringLiteral("msg_log_del");
    if (job.user && stored && refusedNoted_.contains(row.file)) {
        // Refused before and said so: tried again quietly, and passed over.
        if (!volumes_->removeFile(row.file))
            return true;
        refusedNoted_.remove(row.file);
        form_.Log(form_.LangText(deleteKey) + row.file, 1);
    } else {
        form_.Log(form_.LangText(deleteKey) + row.file, 1);
        if (stored && !volumes_->removeFile(row.file)) {
            form_.Log(form_.LangText("msg_log_del_fail") + row.file, 5);
            if (job.user) {
                // The row stays, and the clean-up passes over it as over a file in use;
                // the failure is said once.
                refusedNoted_.insert(row.file);
                return true;
            }
        }
    }
    deleteRow(form_.database(), row.rowid);
    ++job.done.taken;
    job.free = volumes_->freeMegabytes(job.root);
    return true;
}

void Storage::finishCleanUp()
{
    slices_->stop();
    if (!job_)
        return;
    const CleanJob job = std::move(*job_);
    job_.reset();
    const QString storage = form_.StoragePath;
    const bool storageVolume = job.root == volumes_->rootOf(storage);
    // It went through every row without reaching its aim: what is left is said once.
    if (!job.done.aimReached && (job.user || storageVolume) && volumes_->freeMegabytes(storage) <= job.limit) {
        if (job.done.keptNew)
            noteOnlyNew();
        else if (job.done.taken == 0)
            noteNothingLeft();
    }
    if (!job.user && !storageVolume)
        switchTo(job.root, job.free);
}

void Storage::noteTooFull(const QString &root, qint64 free, qint64 limit)
{
    if (tooFullNoted_)
        return;
    tooFullNoted_ = true;
    form_.Log(form_.LangText("log_clean_too_full") + shown(root) + " [" + QString::number(free) + " MB free, " +
                  QString::number(limit) + " MB wanted]",
              5);
}

bool Storage::needsRoom(int n) const
{
    if (form_.isRecording(n) || form_.channel(n).Recording.RestartWanted)
        return true;
    const Channel &c = form_.channel(n);
    return c.meantToBeArmed() && form_.System->value("CB_motion_rec") == "True";
}

double Storage::channelBytesPerSecond(int n) const
{
    if (const platform::TVideoCapX *v = form_.captureControl(n))
        if (const double rate = v->recordingBytesPerSecond(); rate > 0)
            return rate;
    return std::max(FALLBACK_KBPS, platform::capture::xvidBitrateKbps()) * 1000.0 / 8.0;
}

qint64 Storage::reserveMegabytes() const
{
    double bytes = 0;
    bool any = false;
    for (int n = 0; n < CHANNEL_COUNT; ++n)
        if (needsRoom(n)) {
            any = true;
            bytes += channelBytesPerSecond(n) * RESERVE_MINUTES * 60;
        }
    if (!any)
        return 0;
    return std::max(RESERVE_FLOOR_MB, qint64(std::ceil(bytes / 1048576.0)));
}

void Storage::restartRecordings()
{
    for (int n = 0; n < CHANNEL_COUNT; ++n) {
        RecordingState &rec = form_.channel(n).Recording;
        if (!rec.RestartWanted)
            continue;
        if (form_.isRecording(n)) {
            // A motion recording that started first keeps the restart owed: the
            // continuous recording takes over when its stop timer ends it (T_R0Timer).
            if (!(rec.T_R->isActive() && !rec.AlarmWithoutRecording))
                rec.RestartWanted = false; // started again otherwise
            continue;
        }
        restartRecording(n);
    }
}

bool Storage::restartRecording(int n)
{
    RecordingState &rec = form_.channel(n).Recording;
    platform::TVideoCapX *v = form_.captureControl(n);
    if (!rec.RestartWanted || !v || !v->connected())
        return false; // nothing owed, or it waits for its device
    const qint64 free = volumes_->freeMegabytes(form_.StoragePath);
    const qint64 need =
        std::max<qint64>(1, qint64(std::ceil(channelBytesPerSecond(n) * RESTART_MINUTES * 60 / 1048576.0)));
    const QString ns = QString::number(n);
    if (free < need) {
        if (!rec.RestartNoted)
            form_.Log(form_.LangText("log_rec_restart_wait") + ns + " [" + QString::number(free) + " MB free]", 4);
        rec.RestartNoted = true;
        return false;
    }
    QString file, reason;
    if (form_.startRecording(v, &file, &reason)) {
        rec.RestartWanted = false;
        rec.RestartNoted = false;
        form_.channel(n).P_rec->setColor(QColor(QRgb(qm::panel::Red)));
        form_.Log(form_.LangText("log_rec_restarted") + ns + ": " + v->capFilename(), 5);
        return true;
    }
    if (!rec.RestartNoted)
        form_.Log(form_.LangText("log_rec_restart_fail") + ns + ": " + file + " <" + reason + ">", 4);
    rec.RestartNoted = true;
    return false;
}

void Storage::noteMediaLost(Media kind, const QString &line, int grade)
{
    bool &noted = mediaLossNoted_[size_t(kind)];
    if (noted)
        return;
    noted = true;
    form_.Log(line, grade);
}

void Storage::noteMediaWritten(Media kind) { mediaLossNoted_[size_t(kind)] = false; }

void Storage::noteCutFile(const QString &file)
{
    if (file.isEmpty())
        return;
    noteWritten(file);
    if (cutFiles_.contains(file) || !platform::capture::aviNeedsCompleting(file))
        return;
    cutFiles_ << file;
    while (cutFiles_.size() > 64)
        cutTried_.remove(cutFiles_.takeFirst());
}

void Storage::completeUnfinishedRecordings()
{
    if (unfinished_ || form_.StoragePath.isEmpty())
        return;
    unfinished_ = new UnfinishedRecordings(this);
    unfinished_->start(form_.StoragePath, [this](const UnfinishedResult &r) {
        for (const QString &file : r.withoutIndex)
            if (!cutFiles_.contains(file))
                cutFiles_ << file;
        const int done = r.completed + int(r.withoutIndex.size());
        if (done == 0 && r.failed.isEmpty())
            return;
        QString line = form_.LangText("log_rec_completed") + QString::number(done);
        if (!r.failed.isEmpty())
            line += "; " + form_.LangText("log_rec_complete_fail") + QString::number(r.failed.size());
        form_.Log(line, r.failed.isEmpty() ? 0 : 3);
    });
}

bool Storage::completingUnfinished() const { return unfinished_ && unfinished_->running(); }

void Storage::completeCutFiles()
{
    const QDateTime now = form_.Now();
    for (auto it = cutFiles_.begin(); it != cutFiles_.end();) {
        const QString file = *it;
        const QFileInfo info(file);
        if (!info.isFile() || !platform::capture::aviNeedsCompleting(file)) {
            cutTried_.remove(file);
            it = cutFiles_.erase(it);
            continue;
        }
        // The index takes 16 bytes a chunk; a file is tried when there is room for an
        // index as large as itself, and at most once a minute while it does not fit.
        const auto last = cutTried_.constFind(file);
        const bool due = last == cutTried_.constEnd() || *last > now || last->secsTo(now) >= LOW_SPACE_NOTE_SECONDS;
        if (!due || volumes_->freeMegabytes(file) <= 1 + info.size() / 1048576) {
            ++it;
            continue;
        }
        cutTried_.insert(file, now);
        if (platform::capture::completeCutAvi(file) == platform::capture::AviRepair::WithoutIndex) {
            ++it;
            continue;
        }
        cutTried_.remove(file);
        it = cutFiles_.erase(it);
    }
}

void Storage::switchTo(const QString &root, qint64 lastFree)
{
    const QString folder = volumes_->storageFolder(root);
    if (!prepareFolder(folder))
        return;
    form_.Log(form_.LangText("log_folder_setup") + shown(folder) + ".", -1);
    logFree(lastFree, false);
    form_.StoragePath = folder;
    lowSpace_ = false;
    nothingLeftNoted_ = false;
    onlyNewNoted_ = false;
    tooFullNoted_ = false;
    unreachableRoot_.clear();
    // Continuous recordings go on in the new folder; a motion recording ends by its
    // timer and the next one starts there.
    for (int n = 0; n < CHANNEL_COUNT; ++n)
        if (form_.isRecording(n) && !form_.stopTimer(n)->isActive())
            form_.StartRec(form_.captureControl(n));
}

void Storage::rotate()
{
    const bool advanced = form_.System->value("RB_rec_advanced") == "True";
    const double split = splitSizeFrom(form_.System->value("E_split_size"));
    const QDateTime now = form_.Now();
    const QString today = now.toString(QStringLiteral("yyMMdd"));
    // A failed switch leaves the recording in its file; it is tried again a minute later
    // rather than logged at every tick.
    auto startNext = [&](int n, platform::TVideoCapX *v) {
        if (form_.StartRec(v))
            return true;
        retryRotation_[size_t(n)] = now.addSecs(LOW_SPACE_NOTE_SECONDS);
        return false;
    };
    for (int n = 0; n < CHANNEL_COUNT; ++n) {
        QCoreApplication::processEvents();
        if (!form_.isRecording(n))
            continue;
        const QDateTime &retry = retryRotation_[size_t(n)];
        if (retry.isValid() && now < retry && retry.addSecs(-LOW_SPACE_NOTE_SECONDS) <= now)
            continue;
        platform::TVideoCapX *v = form_.captureControl(n);
        if (advanced) {
            const QString file = v->capFilename();
            const float size = float(double(v->GetCapFileSize()) / 1048576.0);
            if (size < split)
                continue;
            if (!startNext(n, v))
                continue; // the recording goes on in its file; nothing is queued
            if (size < 1.5 * split) {
                if (form_.System->value("CB_rec_copy") == "True")
                    if (auto *memo = form_.Find<QPlainTextEdit>("M_copy"))
                        memo->appendPlainText(file);
                if (form_.System->value("CB_rec_ftp") == "True")
                    if (auto *memo = form_.Find<QPlainTextEdit>("M_ftp"))
                        memo->appendPlainText(file);
            }
        } else {
            if (form_.stopTimer(n)->isActive())
                continue; // motion recordings are not rotated
            const QString name = QFileInfo(v->capFilename()).fileName();
            if (name.mid(name.indexOf('_') + 1, 6) != today)
                startNext(n, v);
        }
    }
}

} // namespace qm::storage

// ---------------------------------------------------------------- the form's entry points

namespace {

// Left-button presses and releases on the record and snapshot panels.
class PanelPresses : public QObject {
public:
    explicit PanelPresses(TFormMain *form) : QObject(form), form_(form) {}

protected:
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() != QEvent::MouseButtonPress && e->type() != QEvent::MouseButtonRelease)
            return false;
        if (static_cast<QMouseEvent *>(e)->button() != Qt::LeftButton)
            return false;
        const bool press = e->type() == QEvent::MouseButtonPress;
        if (o->objectName().startsWith(QLatin1String("P_rec"), Qt::CaseInsensitive)) {
            if (press)
                form_->P_rec0MouseDown(o);
        } else if (press) {
            form_->P_snap0MouseDown(o);
        } else {
            form_->P_snap0MouseUp(o);
        }
        return false;
    }

private:
    TFormMain *form_;
};

} // namespace

QString TFormMain::GetLogFolder() { return storage_->chooseFolder(); }

void TFormMain::T_SysTimer()
{
    // Once the close is confirmed the tick starts nothing (no rotation, no new file).
    if (closing())
        return;
    storage_->tick();
}

void TFormMain::buildRecordingControls()
{
    // The recording mirror's lists, beside the buffer memo on the hidden page.
    if (auto *langPage = Find<QWidget>("Tab_lang"))
        for (const char *name : {"M_copy", "M_ftp"}) {
            if (Find<QPlainTextEdit>(name))
                continue;
            auto *memo = new QPlainTextEdit(langPage);
            memo->setObjectName(name);
            if (langPage->layout())
                langPage->layout()->addWidget(memo);
        }

    // The record-all button, on the configuration centre's menu.
    if (auto *record = Find<platform::TShapeButton>("SB_record"))
        connect(record, &QPushButton::clicked, this, [this] { SB_recordClick(); });

    // The record panel: a press empties the reason, a click toggles; the snapshot
    // button takes its picture on the press and turns grey on the release.
    auto *presses = new PanelPresses(this);
    for (int n = 0; n < CHANNEL_COUNT; ++n) {
        Channel &c = channel(n);
        connect(c.V, &platform::TVideoCapX::OnCaptureEnd, this, [this, v = c.V] { V0CaptureEnd(v); });
        connect(c.P_rec, &platform::TPanel::clicked, this, [this, p = c.P_rec] { P_rec0Click(p); });
        c.P_rec->installEventFilter(presses);
        c.Recording.P_snap->installEventFilter(presses);
    }

    buildSoundTestButtons();

    auto *sys = Find<QTimer>("T_Sys");
    connect(sys, &QTimer::timeout, this, &TFormMain::T_SysTimer);
}
