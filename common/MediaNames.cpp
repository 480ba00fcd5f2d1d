/*
 * Builds the names and full paths of the storage folder's media files from a channel number and a
 * time, reads a recording's start time back from its name, and tells whether a file is one a
 * clean-up may remove. Every name begins with captureControlName, and every path joins the storage
 * folder, through withSlash, with a subfolder and a name.
 */
#include "MediaNames.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace qm::media {

namespace {
QString withSlash(const QString &folder) { return folder.endsWith('/') ? folder : folder + '/'; }
} // namespace

QString captureControlName(int channel) { return QStringLiteral("V") + QString::number(channel); }

QString pausedCaptureFileName(int channel) { return '~' + captureControlName(channel) + AVI_EXT; }

QString recordingFileName(int channel, const QDateTime &start)
{
    return captureControlName(channel) + '_' + start.toString(RECORDING_TIME_FORMAT) + AVI_EXT;
}

QString alarmPictureFileName(int channel, const QDateTime &when, bool bmp)
{
    return captureControlName(channel) + '_' + when.toString(RECORDING_TIME_FORMAT) + (bmp ? BMP_EXT : JPG_EXT);
}

QString snapshotBaseName(int channel, const QDateTime &when)
{
    return QStringLiteral("CAM") + QString::number(channel) + QStringLiteral("_SNAP_") + when.toString(SNAPSHOT_TIME_FORMAT);
}

QString videoFolder(const QString &storage) { return withSlash(storage) + VIDEO_FOLDER + '/'; }
QString frameFolder(const QString &storage) { return withSlash(storage) + FRAME_FOLDER + '/'; }

QString pausedCapturePath(const QString &storage, int channel) { return withSlash(storage) + pausedCaptureFileName(channel); }

QString recordingPath(const QString &storage, int channel, const QDateTime &start)
{
    return videoFolder(storage) + recordingFileName(channel, start);
}

QString alarmPicturePath(const QString &storage, int channel, const QDateTime &when, bool bmp)
{
    return frameFolder(storage) + alarmPictureFileName(channel, when, bmp);
}

QString snapshotBasePath(const QString &storage, int channel, const QDateTime &when)
{
    return withSlash(storage) + snapshotBaseName(channel, when);
}

std::optional<QDateTime> recordingStartTime(const QString &path)
{
    // lastIndexOf gives -1 when there is no slash, so the whole path is then taken as the name.
    const QString name = path.mid(path.lastIndexOf('/') + 1);
    const int p = name.indexOf(AVI_EXT, 0, Qt::CaseInsensitive);
    // Also rejects a name without ".avi" (p is -1) and one with fewer than 13 characters before
    // it; for "V3_" plus the stamp, p is 16 and the stamp is characters 3..15.
    if (p < RECORDING_TIME_LENGTH)
        return std::nullopt;
    const QString stamp = name.mid(p - RECORDING_TIME_LENGTH, RECORDING_TIME_LENGTH);
    // Two-digit years count from 2000, as the recordings were written.
    const QDateTime t = QDateTime::fromString(QStringLiteral("20") + stamp, QStringLiteral("yyyyMMdd_HHmmss"));
    // Digits out of range, such as a month of 13, give an invalid time.
    if (!t.isValid())
        return std::nullopt;
    return t;
}

bool isStoredMediaFile(const QString &path)
{
    static const QRegularExpression name(QStringLiteral("^V[0-9]+_[0-9]{6}_[0-9]{6}\\.(avi|jpg|bmp)$"),
                                         QRegularExpression::CaseInsensitiveOption);
    const QFileInfo fi(path);
    // isFile follows links, so links are refused first.
    if (fi.isSymLink() || !fi.isFile())
        return false;
    if (!name.match(fi.fileName()).hasMatch())
        return false;
    // The parent folder's name is compared in any case, although the paths built above spell it
    // exactly.
    const QString folder = QFileInfo(fi.absolutePath()).fileName();
    return folder.compare(VIDEO_FOLDER, Qt::CaseInsensitive) == 0 || folder.compare(FRAME_FOLDER, Qt::CaseInsensitive) == 0;
}

} // namespace qm::media
