#include "LanguageFile.h"

namespace qm::language {

QString activeFilePath(const QString &appDir)
{
    return (appDir.endsWith('/') ? appDir : appDir + '/') + FOLDER + '/' + ACTIVE_FILE;
}

bool readFile(const QString &path, ValueList &out, QString *error)
{
    ValueList rows;
    if (!rows.loadFromFile(path, error)) // the list rules already skip lines without "="
        return false;
    out = rows;
    return true;
}

} // namespace qm::language
