#pragma once
// Language files and the translation of a form's controls by their names.
#include <QObject>
#include <QString>
#include <QVector>

#include "common/LanguageFile.h"
#include "common/ValueList.h"

namespace qm::language {

// The language file reader (readFile, ACTIVE_FILE) is common/LanguageFile.h.

// Sets the captions and hints of the controls of form (and their descendants) from lang:
// labels, speed buttons and shape buttons (unless their Tag is -999) and panels get
// caption = lang[Name] and hint = lang[Name + "_H"]; check boxes, radio buttons and page
// tabs their caption; track bars the hint lang[first 7 characters of Name + "_H"];
// capture controls V<n> the hint lang["V_H1"] + LF + lang["V_H2"]. A control matches only
// as its exact kind, and a missing key gives an empty text.
void translate(QObject *form, const ValueList &lang);

// A language file of a Lang folder other than the active one.
struct Choice {
    QString name;     // as listed: the file name without its ".lan"
    QString fileName; // as on disk
};
// The language files (".lan" in any case) of folder langDir, by name, leaving out the
// active file "default.lan" whatever its case.
QVector<Choice> choices(const QString &langDir);

// Makes the language called name (one of choices(langDir)) the active one: its file is
// copied to a temporary file in langDir, which then replaces "default.lan" in one step,
// so the folder always holds a whole active file. False, with a reason, when name is not
// a language of the folder or the copy fails; the active file is then unchanged.
bool activate(const QString &langDir, const QString &name, QString *error = nullptr);

} // namespace qm::language
