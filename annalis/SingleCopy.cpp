#include "SingleCopy.h"

#include "platform/NamedMutex.h"

namespace annalis {

CopyGuard takeSingleCopyGuard(const QString &name, QString *reason)
{
    const platform::LockResult lock = platform::acquireNamedMutex(name);
    if (reason)
        *reason = lock.reason;
    switch (lock.state) {
    case platform::LockResult::Acquired: return CopyGuard::Taken;
    case platform::LockResult::HeldByAnother: return CopyGuard::Held;
    case platform::LockResult::CannotMake: break;
    }
    // A runtime folder or lock file that cannot be made is no sign of another copy.
    return CopyGuard::Unusable;
}

} // namespace annalis
