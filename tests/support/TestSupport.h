#pragma once
// Helpers shared by the tests: an isolated namespace, a copy of the installed program
// folder, and waiting on the event loop.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QString>
#include <QTemporaryDir>
#include <cstdlib>
#include <functional>

namespace testsupport {

// Removes what a namespace left behind: its shared-memory blocks and runtime folder.
inline void removeNamespace(const QString &ns)
{
    QDir shm(QStringLiteral("/dev/shm"));
    for (const QString &f : shm.entryList({ns + ".*"}, QDir::Files))
        shm.remove(f);
    QByteArray base = qgetenv("XDG_RUNTIME_DIR");
    if (base.isEmpty())
        base = "/tmp";
    QDir(QString::fromLocal8Bit(base) + "/" + ns).removeRecursively();
}

inline QStringList &namespacesToRemove()
{
    static QStringList list;
    return list;
}

// Gives this process a namespace of its own for every named object; what it leaves is
// removed when the test program ends.
inline QString isolateNamespace(const QString &tag)
{
    const QString ns = QStringLiteral("qmtest-%1-%2").arg(tag).arg(QCoreApplication::applicationPid());
    qputenv("QUILLMOOR_NS", ns.toLocal8Bit());
    if (namespacesToRemove().isEmpty())
        std::atexit([] {
            for (const QString &n : namespacesToRemove())
                removeNamespace(n);
        });
    if (!namespacesToRemove().contains(ns))
        namespacesToRemove() << ns;
    return ns;
}

// Copies a folder tree (files and sub-folders).
inline bool copyTree(const QString &from, const QString &to)
{
    QDir src(from);
    if (!src.exists())
        return false;
    QDir().mkpath(to);
    for (const QFileInfo &fi : src.entryInfoList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden)) {
        const QString target = to + "/" + fi.fileName();
        if (fi.isDir()) {
            if (!copyTree(fi.filePath(), target))
                return false;
        } else {
            QFile::remove(target);
            if (!QFile::copy(fi.filePath(), target))
                return false;
            QFile::setPermissions(target, QFile(fi.filePath()).permissions() | QFile::WriteOwner);
        }
    }
    return true;
}

// A program folder at `app` for a form under test: the installed event database,
// language files and profiles copied from the installed program folder.
inline bool makeProgramFolder(const QString &installed, const QString &app)
{
    QDir().mkpath(app);
    return QFile::copy(installed + "/Log.abs", app + "/Log.abs") && copyTree(installed + "/Lang", app + "/Lang") &&
           copyTree(installed + "/Profile", app + "/Profile");
}

// Processes events until pred holds or the time is up.
inline bool waitFor(const std::function<bool()> &pred, int ms = 5000)
{
    QDeadlineTimer deadline(ms);
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

} // namespace testsupport
