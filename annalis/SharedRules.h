#pragma once
// The rules the viewer shares with Quillmoor: the language-file reader and the grade
// colours. They are reached through here so the viewer has one place that names them.
#include <QColor>
#include <QString>

#include "common/ValueList.h"

namespace annalis {

// Reads the language file; false (and the reason) when it cannot be read.
bool readLanguageFile(const QString &path, qm::ValueList &out, QString *error = nullptr);
// The colour of grades 0..5; invalid for any other grade.
QColor gradeColour(int grade);

} // namespace annalis
