#pragma once
// Language files: "Lang/<language>.lan" in the program folder, one "key=text" entry a line.
// Quillmoor and the viewer read the active file with the same rules.
#include <QString>

#include "ValueList.h"

namespace qm::language {

// The folder of the language files in the program folder, and the active file in it.
inline const QString FOLDER = QStringLiteral("Lang");
inline const QString ACTIVE_FILE = QStringLiteral("default.lan");

// appDir + "Lang/default.lan" (appDir with or without its trailing "/").
QString activeFilePath(const QString &appDir);

// Reads a language file (UTF-8, or Windows-1252 when it is not valid UTF-8) into rows of
// key and text; the text is everything after the first "=" (it may hold "=" itself).
// Lines without "=" match no key and are left out. False and a reason when the file
// cannot be read; out is then left as it was.
bool readFile(const QString &path, ValueList &out, QString *error = nullptr);

} // namespace qm::language
