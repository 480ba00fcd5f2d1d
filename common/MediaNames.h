#pragma once
// The media files of the storage folder, one spelling for every program:
//
//   <storage>/~V<n>.avi                          paused capture file of channel n
//   <storage>/Video/V<n>_YYMMDD_HHMMSS.avi       recording (the time is its start)
//   <storage>/Frame/V<n>_YYMMDD_HHMMSS.jpg|.bmp  alarm picture
//   <storage>/CAM<n>_SNAP_YYMMDDHHMMSS.jpg|.bmp  snapshot button (year, month, day,
//                                                hour, minute, second)
//
// n is the channel number in decimal without leading zeros. Linux names are
// case-sensitive, so the folders are always spelt "Video" and "Frame" as below.
#include <QDateTime>
#include <QString>
#include <optional>

namespace qm::media {

// The storage folder's name at the root of a drive in automatic mode.
inline const QString STORAGE_FOLDER = QStringLiteral("QMLog");
inline const QString VIDEO_FOLDER = QStringLiteral("Video");
inline const QString FRAME_FOLDER = QStringLiteral("Frame");

inline const QString AVI_EXT = QStringLiteral(".avi");
inline const QString JPG_EXT = QStringLiteral(".jpg");
inline const QString BMP_EXT = QStringLiteral(".bmp");

// "yyMMdd_HHmmss": the time part of recordings and alarm pictures (13 characters).
inline const QString RECORDING_TIME_FORMAT = QStringLiteral("yyMMdd_HHmmss");
constexpr int RECORDING_TIME_LENGTH = 13;
// "yyMMddHHmmss": the twelve digits of a snapshot button's picture. They hold the day, so
// two snapshots taken at the same time of day in one month do not share a name.
inline const QString SNAPSHOT_TIME_FORMAT = QStringLiteral("yyMMddHHmmss");

// "V" + n: the channel's capture control, and the first part of its media names.
QString captureControlName(int channel);

// "~V" + n + ".avi".
QString pausedCaptureFileName(int channel);
// "V" + n + "_" + YYMMDD_HHMMSS + ".avi".
QString recordingFileName(int channel, const QDateTime &start);
// "V" + n + "_" + YYMMDD_HHMMSS + ".jpg" or ".bmp".
QString alarmPictureFileName(int channel, const QDateTime &when, bool bmp);
// "CAM" + n + "_SNAP_" + YYMMDDHHMMSS (the caller adds ".jpg" or ".bmp").
QString snapshotBaseName(int channel, const QDateTime &when);

// The full paths in a storage folder (given with or without its trailing "/").
QString pausedCapturePath(const QString &storage, int channel);
QString recordingPath(const QString &storage, int channel, const QDateTime &start);
QString alarmPicturePath(const QString &storage, int channel, const QDateTime &when, bool bmp);
QString snapshotBasePath(const QString &storage, int channel, const QDateTime &when);
// storage + "/Video/" and storage + "/Frame/".
QString videoFolder(const QString &storage);
QString frameFolder(const QString &storage);

// A recording's start time from its name: the 13 characters before the first ".avi"
// (in any case) of the file-name part, read as YYMMDD_HHMMSS (years 2000..2099).
// Nothing when the name has no such part.
std::optional<QDateTime> recordingStartTime(const QString &path);

// A media file that a clean-up or a delete may remove: a regular file (not a link) named
// like a recording or an alarm picture ("V" + channel + "_YYMMDD_HHMMSS" + ".avi", ".jpg"
// or ".bmp") in a "Video" or "Frame" folder.
bool isStoredMediaFile(const QString &path);

} // namespace qm::media
