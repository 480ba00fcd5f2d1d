#pragma once
// Recordings that a crash (a kill, a power cut) cut off before their writer completed
// them: their header still leaves the sizes open and they have no index, so players find
// no length. At start the storage folder's video folder is searched for them on a thread
// of its own, and each is completed in place by the repair that completes a recording a
// full disk cut off. Only recordings last written before the start are taken: this
// station's new recordings (and, with the single-instance guard, nobody else's) are
// never touched.
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

class QThread;

namespace qm::storage {

struct UnfinishedResult {
    int completed = 0;        // completed, with their index
    QStringList withoutIndex; // completed but for the index: no room for it yet
    QStringList failed;       // could not be read or changed
};

// Completes the unfinished recordings of videoFolder last written before `before`; stops
// between two files once `stop` is set.
UnfinishedResult completeUnfinished(const QString &videoFolder, const QDateTime &before,
                                    const std::atomic<bool> &stop);

class UnfinishedRecordings : public QObject {
    Q_OBJECT
public:
    explicit UnfinishedRecordings(QObject *parent = nullptr);
    // Lets the file under repair be finished, then ends the search.
    ~UnfinishedRecordings() override;

    // Starts the search of the storage folder's video folder (once); `done` is called on
    // this object's thread with what was found.
    void start(const QString &storageFolder, std::function<void(const UnfinishedResult &)> done);
    bool running() const;

private:
    QThread *thread_ = nullptr;
    std::atomic<bool> stop_{false};
    UnfinishedResult result_;
};

} // namespace qm::storage
