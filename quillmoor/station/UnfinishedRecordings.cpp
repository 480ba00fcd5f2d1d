/*
 * Finds the recordings a crash left unfinished in a video folder and completes them in place, then
 * reports how each one turned out. completeUnfinished takes the folder's AVI files in name order
 * and skips any that fail the station's media-name rule, were last written at or after the cut-off
 * time, or need nothing. UnfinishedRecordings::start runs that scan once on a low-priority thread
 * owned by the object. When the thread finishes, the result reaches `done` on the object's own
 * thread. The destructor sets the stop flag and waits for the thread to end.
 */
#include "UnfinishedRecordings.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>

#include "common/MediaNames.h"
#include "platform/capture/AviRepair.h"

namespace qm::storage {

UnfinishedResult completeUnfinished(const QString &videoFolder, const QDateTime &before,
                                    const std::atomic<bool> &stop)
{
    using platform::capture::AviRepair;
    UnfinishedResult out;
    // The two patterns catch lower-case and upper-case extensions, and QDir::Name keeps the files
    // in name order.
    const QFileInfoList files =
        QDir(videoFolder).entryInfoList({QStringLiteral("*.avi"), QStringLiteral("*.AVI")}, QDir::Files, QDir::Name);
    for (const QFileInfo &info : files) {
        // The flag is read only between files, so a repair already under way always runs to its
        // end before the loop stops.
        if (stop.load())
            break;
        const QString file = info.absoluteFilePath();
        // A recording by this station's names, last written before this start.
        if (!qm::media::isStoredMediaFile(file) || !info.fileName().endsWith(qm::media::AVI_EXT, Qt::CaseInsensitive) ||
            info.lastModified() >= before || !platform::capture::aviNeedsCompleting(file))
            continue;
        QString error;
        // Complete means the file needed nothing and is not counted; WithoutIndex files are handed
        // back so the caller can add their index later.
        switch (platform::capture::completeCutAvi(file, &error)) {
        case AviRepair::Complete:
            break;
        case AviRepair::Completed:
            ++out.completed;
            break;
        case AviRepair::WithoutIndex:
            out.withoutIndex << file;
            break;
        case AviRepair::Unreadable:
        case AviRepair::Failed:
            qWarning("unfinished recording %s not completed: %s", qPrintable(file), qPrintable(error));
            out.failed << file;
            break;
        }
    }
    return out;
}

UnfinishedRecordings::UnfinishedRecordings(QObject *parent) : QObject(parent)
{
    setObjectName(QStringLiteral("UnfinishedRecordings"));
}

UnfinishedRecordings::~UnfinishedRecordings()
{
    if (thread_) {
        stop_ = true;
        // Blocks until the repair of the current file has finished.
        thread_->wait();
    }
}

bool UnfinishedRecordings::running() const { return thread_ && !thread_->isFinished(); }

void UnfinishedRecordings::start(const QString &storageFolder, std::function<void(const UnfinishedResult &)> done)
{
    // A second call does nothing, even after the first search has ended, because thread_ stays
    // set.
    if (thread_)
        return;
    const QString folder = qm::media::videoFolder(storageFolder);
    // Files written from now on are this run's own.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    // result_ is written only on the worker thread and read only in the finished handler, after
    // that thread has ended.
    thread_ = QThread::create([this, folder, before] { result_ = completeUnfinished(folder, before, stop_); });
    thread_->setObjectName(QStringLiteral("UnfinishedRecordings"));
    thread_->setParent(this);
    connect(thread_, &QThread::finished, this, [this, done = std::move(done)] {
        // stop_ is set only by the destructor, so `done` is not called while the object is being
        // destroyed.
        if (!stop_ && done)
            done(result_);
    });
    thread_->start(QThread::LowPriority);
}

} // namespace qm::storage
