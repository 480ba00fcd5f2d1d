#pragma once
// The volumes that recordings can be stored on, behind one small interface: the storage
// object asks it for the volumes in their search order, for the volume that holds a path,
// for free space, and creates its folders and deletes its files through it. The program
// uses the mounted volumes; tests use temporary folders with the free space they choose.
#include <QHash>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <memory>

namespace qm::storage {

class VolumeSource {
public:
    virtual ~VolumeSource() = default;

    // Roots of the volumes in search order, each ending in "/".
    virtual QStringList roots() const = 0;
    // The root of the volume holding path (the path need not exist); empty when none.
    virtual QString rootOf(const QString &path) const = 0;
    // The root of the system volume (the one holding "/").
    virtual QString systemRoot() const = 0;
    // Free bytes of the volume holding path; -1 when it cannot be measured.
    virtual qint64 freeBytes(const QString &path) const = 0;
    // The storage folder on a volume, ending in "/": "QMLog/" at its root.
    virtual QString storageFolder(const QString &root) const;
    // Creates one folder whose parent exists; true when it exists afterwards.
    virtual bool makeFolder(const QString &path);
    // Deletes one file; true when it is gone.
    virtual bool removeFile(const QString &path);
    // The bytes a file takes (0 when it is not there).
    virtual qint64 fileSize(const QString &path) const;

    // The free space in whole megabytes, the remainder dropped; 0 when unmeasurable.
    qint64 freeMegabytes(const QString &path) const;
    bool sameVolume(const QString &a, const QString &b) const;
};

// The mounted volumes. On the volume that holds the home folder, the storage folder is
// $HOME/QMLog/ (a user cannot write at "/" or "/home").
class SystemVolumes : public VolumeSource {
public:
    QStringList roots() const override;
    QString rootOf(const QString &path) const override;
    QString systemRoot() const override;
    qint64 freeBytes(const QString &path) const override;
    QString storageFolder(const QString &root) const override;
};

// Folders that stand for volumes, in the order given; the first stands for the system
// volume. Each one's free space is measured on its file system unless a figure is set.
class FolderVolumes : public VolumeSource {
public:
    explicit FolderVolumes(const QStringList &folders);
    QStringList roots() const override;
    QString rootOf(const QString &path) const override;
    QString systemRoot() const override;
    qint64 freeBytes(const QString &path) const override;
    // Sets the free bytes a volume reports (-1: cannot be measured).
    void setFreeBytes(const QString &root, qint64 bytes);
    void setFreeMegabytes(const QString &root, qint64 mb) { setFreeBytes(root, mb * 1048576); }

private:
    QStringList roots_;
    QHash<QString, qint64> free_;
};

// $QUILLMOOR_VOLUMES (folders separated by ":") when set, else the mounted volumes.
std::shared_ptr<VolumeSource> defaultVolumes();

} // namespace qm::storage
