#pragma once
// Files and folders that the programs make are their user's alone, whatever the umask:
// files 0600, folders 0700. Nothing here changes what another account owns, and a folder
// that existed already keeps its mode (it may be one the user chose).
#include <QString>

namespace qm::owner {

constexpr unsigned FILE_MODE = 0600;
constexpr unsigned FOLDER_MODE = 0700;

// Makes the folder with mode 0700 when it does not exist (its parent must); true when it
// is a folder afterwards. An existing folder is left as it is.
bool makeFolder(const QString &path);
// The same for the folder and each missing parent on the way to it.
bool makeFolderPath(const QString &path);
// Creates an empty file with mode 0600 when no file of that name exists (a link is never
// followed); true when this call created it.
bool createFile(const QString &path);
// Takes the group's and others' rights from an existing regular file (not a link) that
// the user owns; anything else is left alone. True when the file now allows nobody else.
bool restrictFile(const QString &path);

} // namespace qm::owner
