#include "SingleCopy.h"

#include "platform/Namespace.h"
#include "platform/NamedMutex.h"

namespace annalis {

CopyGuard takeSingleCopyGuard(const QString &name, QString *reason)
{
    QString error;
    // A runtime folder that cannot be used is no sign of another copy.
    if (platform::runtimeDir(&error).isEmpty()) {
        if (reason)
            *reason = error;
        return CopyGuard::Unusable;
    }
    if (platform::acquireNamedMutex(name, &error))
        return CopyGuard::Taken;
    if (reason)
        *reason = error;
    return error.contains(QLatin1String("held by another process")) ? CopyGuard::Held : CopyGuard::Unusable;
}

} // namespace annalis
