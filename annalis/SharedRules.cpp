/*
 * Reads a language file into a value list, keeping only lines that contain '=', and maps grades 0
 * to 5 to fixed colours.
 */
#include "SharedRules.h"

#include <QFile>

namespace annalis {

bool readLanguageFile(const QString &path, qm::ValueList &out, QString *error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = f.errorString();
        return false;
    }
    QStringList lines = qm::ValueList::splitLines(qm::ValueList::decode8Bit(f.readAll()));
    // Lines without '=' are dropped before setLines.
    lines.removeIf([](const QString &line) { return !line.contains('='); });
    out.setLines(lines);
    return true;
}

QColor gradeColour(int grade)
{
    switch (grade) {
    case 0: return QColor(128, 128, 128);
    case 1: return QColor(204, 204, 0);
    case 2: return QColor(255, 255, 0);
    case 3: return QColor(253, 152, 0);
    case 4: return QColor(255, 128, 64);
    case 5: return QColor(255, 0, 0);
    // Any other grade gives a default, invalid QColor.
    default: return {};
    }
}

} // namespace annalis
