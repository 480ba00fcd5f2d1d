#pragma once
// Replacing a file whole. Every file the programs replace (settings, profiles, the
// schedule, the language file, queue texts, pictures, the viewer's window file) is written
// here: the new content goes to a hidden temporary file in the same folder, every write is
// checked, the file is synced, and only then is it renamed over the old one and the folder
// synced. A full disk, a file-size limit or any other failing write therefore keeps the old
// file as it was, removes the temporary file and returns the reason; a power cut leaves
// either the old file or the new one.
#include <QByteArray>
#include <QString>
#include <functional>

namespace qm {

// The prefix of temporary names in a folder. It begins with ".", so they are hidden and
// no queue walker takes them.
inline constexpr const char *PARTIAL_PREFIX = ".~part-";

// Writes size bytes to the descriptor, going on after short writes and interruptions.
// False with errno set when a write fails.
bool writeAll(int fd, const char *data, qint64 size);

// Makes the folder's entries (a file renamed into it) durable. A file system that cannot
// sync a folder counts as done.
bool syncFolder(const QString &folder, QString *error = nullptr);

// Replaces path (the file a symbolic link names, when path is one) by what fill writes to
// the descriptor it is given; fill returns false with a reason when it cannot. The new file
// is private to its owner when ownerOnly is set; otherwise it keeps the old file's
// permissions, and a new file gets the usual ones. Returns false and a reason on failure;
// the old file is then left as it was.
bool replaceFile(const QString &path, const std::function<bool(int fd, QString *error)> &fill, bool ownerOnly,
                 QString *error = nullptr);

// replaceFile with the given bytes.
bool writeFileAtomically(const QString &path, const QByteArray &bytes, QString *error = nullptr,
                         bool ownerOnly = true);

// Copies a file over `to` the same way: the target is replaced only by a complete copy,
// and an existing one is kept when the copy fails. An owner-only copy is 0600 whatever
// the umask.
bool copyFileReplacing(const QString &from, const QString &to, QString *error = nullptr, bool ownerOnly = false);

} // namespace qm
