#pragma once
// Small file and text helpers that Quillmoor's operations share.
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include "common/AtomicWrite.h"

namespace MiscUtils {

// Copies source to target unless target exists. Readers never see a half-written
// target: the copy goes to a temporary name in the target's folder (PARTIAL_PREFIX +
// six characters) and is then linked to the final name, which fails when the name
// exists. On file systems without hard links (FAT, exFAT, some network mounts) the final
// name is claimed by an exclusive create and the complete copy is renamed over it. A
// failure leaves nothing behind; a crash can leave the temporary file.
bool CopyFileNoOverwrite(const QString &source, const QString &target);

// The prefix of those temporary names. It begins with ".", so they are hidden.
inline constexpr const char *PARTIAL_PREFIX = qm::PARTIAL_PREFIX;
// Whether a file name is one that no queue walker may take: a temporary copy, or any
// other hidden name.
bool IsPartialName(const QString &fileName);
// The files of a queue folder (outgoing mail, FTP uploads, ...) that are complete: names
// matching one of nameFilters (all when empty; without regard to case), sorted by name,
// without the names of IsPartialName and without empty files (a name that a copy on a
// file system without hard links has claimed and not yet filled). Every queue walker
// lists its folder with this.
QStringList QueueFiles(const QString &folder, const QStringList &nameFilters = {});

// The size of a file in bytes. Throws std::runtime_error when it cannot be opened.
qint64 GetFileSizeOf(const QString &path);

// Suspends the calling thread; no events are processed meanwhile.
void SleepMs(int milliseconds);

// The 32 bits of value as "0"/"1" characters, most significant bit first.
QString IntToBinStr(qint32 value);

// URL decoding: "+" becomes a blank first, then each "%" takes the next two characters
// as a hexadecimal code (1..255 appended; 0 or non-hexadecimal append nothing).
QString DecodeUrlText(const QString &text);

} // namespace MiscUtils
