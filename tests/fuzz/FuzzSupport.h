#pragma once
// What the fuzz targets share. For a parser that reads a file by its name, the input is
// written to a file of this process's own, in memory where there is such a folder
// (/dev/shm); the files are removed when the run ends.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include "common/ValueList.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace fuzzsupport {

inline QString folder()
{
    // Kept in a plain array: it is still needed when the run ends and statics go.
    static char path[4096];
    static const QString dir = [] {
        const QString base = QDir("/dev/shm").exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
        QByteArray pattern = QFile::encodeName(base + "/qm-fuzz-XXXXXX");
        if (pattern.size() >= qsizetype(sizeof path) || !mkdtemp(pattern.data()))
            std::abort();
        std::strcpy(path, pattern.constData());
        std::atexit([] {
            for (const char *name : {"/a", "/b"})
                std::remove((std::string(path) + name).c_str());
            rmdir(path);
        });
        return QFile::decodeName(pattern);
    }();
    return dir;
}

// The file "a" or "b" of the folder, holding the bytes given.
inline QString write(const char *name, const uint8_t *data, size_t size)
{
    const QString file = folder() + "/" + QString::fromLatin1(name);
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || f.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
        std::abort();
    return file;
}

// The name of file "a" or "b" of the folder, for a parser that writes it.
inline QString path(const char *name) { return folder() + "/" + QString::fromLatin1(name); }

// Whether two value lists hold the same rows in the same order.
inline bool sameRows(const qm::ValueList &a, const qm::ValueList &b)
{
    if (a.count() != b.count())
        return false;
    for (int i = 0; i < a.count(); ++i)
        if (a.row(i).key != b.row(i).key || a.row(i).value != b.row(i).value)
            return false;
    return true;
}

} // namespace fuzzsupport
