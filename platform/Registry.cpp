#include "Registry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "common/AtomicWrite.h"

namespace platform {

namespace {

// QSettings replaces its file through a temporary file of its own and does not always
// see the error of the last write into it, so on a full disk it could put an empty file
// in place of the values. The change is therefore made on a copy in a private folder
// beside the file; only a copy that reads back from the disk with every value replaces
// the file, and through the one checked write. False when the file could not be changed;
// it is then left as it was.
bool change(const QString &key, const QVariant *value)
{
    const QString file = Registry::path();
    const QString folder = QFileInfo(file).absolutePath();
    if (!QDir().mkpath(folder))
        return false;
    QMap<QString, QVariant> values;
    {
        QSettings current(file, QSettings::IniFormat);
        for (const QString &k : current.allKeys())
            values.insert(k, current.value(k));
    }
    if (value)
        values.insert(key, *value);
    else
        values.remove(key);
    QTemporaryDir work(folder + '/' + QLatin1String(qm::PARTIAL_PREFIX) + QStringLiteral("registry-XXXXXX"));
    if (!work.isValid())
        return false;
    const QString copy = work.filePath(QStringLiteral("registry.ini"));
    {
        QSettings s(copy, QSettings::IniFormat);
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            s.setValue(it.key(), it.value());
        s.sync();
        if (s.status() != QSettings::NoError)
            return false;
    }
    QFile written(copy);
    if (!written.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = written.readAll();
    if (written.error() != QFileDevice::NoError)
        return false;
    written.close();
    // Read back from the disk under a name no settings object of this process has seen
    // (they keep what they wrote), after a checked write of those bytes.
    const QString check = work.filePath(QStringLiteral("check.ini"));
    if (!qm::writeFileAtomically(check, bytes, nullptr, true))
        return false;
    {
        QSettings back(check, QSettings::IniFormat);
        if (back.status() != QSettings::NoError || back.allKeys().size() != values.size())
            return false;
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            if (!back.contains(it.key()) || back.value(it.key()).toString() != it.value().toString())
                return false;
    }
    return qm::writeFileAtomically(file, bytes, nullptr, true);
}

} // namespace

QString Registry::path()
{
    const QString forced = qEnvironmentVariable("QUILLMOOR_REGISTRY");
    if (!forced.isEmpty())
        return forced;
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/quillmoor/registry.ini";
}

QVariant Registry::value(const QString &key, const QVariant &defaultValue)
{
    QSettings s(path(), QSettings::IniFormat);
    return s.value(key, defaultValue);
}

bool Registry::setValue(const QString &key, const QVariant &value) { return change(key, &value); }

bool Registry::remove(const QString &key) { return change(key, nullptr); }

} // namespace platform
