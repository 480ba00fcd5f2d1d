/*
 * Puts the storage volumes behind one interface. The base class supplies default folder and file
 * operations, plus free-megabyte and same-volume checks built on the virtual roots and free bytes.
 * SystemVolumes hands every question to core Volumes and places the storage folder under the home
 * folder on the home volume. FolderVolumes treats given folders as volumes: it keeps them as
 * clean, absolute paths ending in "/", maps a path to the longest root it starts with, and prefers
 * a free-space figure that was set over a measured one. defaultVolumes picks FolderVolumes when
 * the environment variable names folders.
 */
#include "VolumeSource.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>

#include "common/MediaNames.h"
#include "common/OwnerOnly.h"
#include "core/Volumes.h"

namespace qm::storage {

namespace {

QString withSlash(QString path)
{
    // The trailing "/" keeps the prefix test in rootOf from matching "/a/bc" against the root
    // "/a/b".
    if (!path.endsWith('/'))
        path += '/';
    return path;
}

QString cleanAbsolute(const QString &path) { return QDir::cleanPath(QDir(path).absolutePath()); }

} // namespace

QString VolumeSource::storageFolder(const QString &root) const { return root + qm::media::STORAGE_FOLDER + '/'; }

bool VolumeSource::makeFolder(const QString &path)
{
    const QFileInfo fi(path);
    // A folder that already exists is accepted as it is, with its mode left unchanged.
    if (fi.isDir())
        return true;
    // A folder made here is the user's alone; one that exists (chosen by the user) keeps
    // its mode.
    return qm::owner::makeFolder(path) && QFileInfo(path).isDir();
}

bool VolumeSource::removeFile(const QString &path) { return QFile::remove(path); }

qint64 VolumeSource::fileSize(const QString &path) const
{
    const QFileInfo fi(path);
    // A folder or a missing path counts as 0 bytes.
    return fi.isFile() ? fi.size() : 0;
}

qint64 VolumeSource::freeMegabytes(const QString &path) const { return Volumes::megabytes(freeBytes(path)); }

bool VolumeSource::sameVolume(const QString &a, const QString &b) const
{
    const QString ra = rootOf(a);
    // Two paths that map to no volume give empty roots, and this check keeps them from counting as
    // the same volume.
    return !ra.isEmpty() && ra == rootOf(b);
}

// ---------------------------------------------------------------- mounted volumes

QStringList SystemVolumes::roots() const
{
    QStringList out;
    for (const Volumes::Volume &v : Volumes::mountedVolumes())
        out << v.root;
    return out;
}

QString SystemVolumes::rootOf(const QString &path) const { return Volumes::volumeRoot(path); }

QString SystemVolumes::systemRoot() const { return Volumes::volumeRoot(QStringLiteral("/")); }

qint64 SystemVolumes::freeBytes(const QString &path) const { return Volumes::freeBytes(path); }

QString SystemVolumes::storageFolder(const QString &root) const
{
    const QString home = QDir::homePath();
    // For example, a home of /home/u on the root volume gives /home/u/QMLog/. A home of "/" falls
    // back to the folder at the volume root.
    if (!home.isEmpty() && home != QLatin1String("/") && rootOf(home) == root)
        return withSlash(home) + qm::media::STORAGE_FOLDER + '/';
    return VolumeSource::storageFolder(root);
}

// ---------------------------------------------------------------- folders as volumes

FolderVolumes::FolderVolumes(const QStringList &folders)
{
    // Empty entries are dropped. "/t/a/../b" is stored as "/t/b/".
    for (const QString &f : folders)
        if (!f.isEmpty())
            roots_ << withSlash(cleanAbsolute(f));
}

QStringList FolderVolumes::roots() const
{
    QStringList out;
    // Roots whose folder is currently missing are left out of the search, though rootOf still maps
    // paths to them.
    for (const QString &r : roots_)
        if (QFileInfo(r).isDir())
            out << r;
    return out;
}

QString FolderVolumes::rootOf(const QString &path) const
{
    if (path.isEmpty())
        return {};
    const QString p = withSlash(cleanAbsolute(path));
    QString best;
    // The longest matching root wins. With roots "/t/" and "/t/v/", the path "/t/v/x" belongs to
    // "/t/v/", so nested folders act as separate volumes.
    for (const QString &r : roots_)
        if (p.startsWith(r) && r.size() > best.size())
            best = r;
    return best;
}

QString FolderVolumes::systemRoot() const { return roots_.isEmpty() ? QString() : roots_.first(); }

qint64 FolderVolumes::freeBytes(const QString &path) const
{
    const QString root = rootOf(path);
    // Returns -1 when the path is outside every root, or its root folder is gone, even if a figure
    // was set for that root.
    if (root.isEmpty() || !QFileInfo(root).isDir())
        return -1;
    const auto it = free_.constFind(root);
    // A figure set through setFreeBytes takes the place of the real measurement.
    if (it != free_.constEnd())
        return *it;
    QStorageInfo info(root);
    return info.isValid() && info.isReady() ? info.bytesAvailable() : -1;
}

// The key is normalised the same way as the roots, so it matches what rootOf returns.
void FolderVolumes::setFreeBytes(const QString &root, qint64 bytes) { free_.insert(withSlash(cleanAbsolute(root)), bytes); }

std::shared_ptr<VolumeSource> defaultVolumes()
{
    const QString folders = qEnvironmentVariable("QUILLMOOR_VOLUMES");
    // Folders are separated by ':', and empty pieces are skipped.
    if (!folders.isEmpty())
        return std::make_shared<FolderVolumes>(folders.split(':', Qt::SkipEmptyParts));
    return std::make_shared<SystemVolumes>();
}

} // namespace qm::storage
