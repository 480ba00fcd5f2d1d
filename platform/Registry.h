#pragma once
#include <QString>
#include <QVariant>

namespace platform {

// The per-user settings file that stands in for the registry values the programs keep
// (codec settings, proxy, the settings-file key). It lives in
// $QUILLMOOR_REGISTRY when set, else <config>/quillmoor/registry.ini.
class Registry {
public:
    static QString path();
    static QVariant value(const QString &key, const QVariant &defaultValue = QVariant());
    // A change replaces the file whole (common/AtomicWrite.h); false when it could not
    // be written, and the file is then as it was.
    static bool setValue(const QString &key, const QVariant &value);
    static bool remove(const QString &key);
};

} // namespace platform
