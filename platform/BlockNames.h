#pragma once
// The names under which the running station's blocks can be found. Blocks are made under
// names of their own for each run (CreateUniqueSharedMemory), so no other account can
// take them first; the station lists them in the file "FrameBlocks" of the private runtime
// folder (mode 0700, see runtimeDir), one line "<kind>=<block name>" each (for example
// "CamFrame3=CamFrame3.5f0c9e2a71d4b836"), and its engines look their blocks up there.
#include <QMap>
#include <QString>

namespace platform {

// The file's path; empty (and the reason) when the runtime folder cannot be had.
QString blockNamesFile(QString *error = nullptr);

// Replaces the list as a whole (written beside it and renamed over it, so a reader sees
// the old list or the new one, never a part).
bool publishBlockNames(const QMap<QString, QString> &names, QString *error = nullptr);

// The list as published; empty when there is none (no station runs).
QMap<QString, QString> publishedBlockNames();

// Removes the list.
void withdrawBlockNames();

} // namespace platform
