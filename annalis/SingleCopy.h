#pragma once
// The viewer's single-copy guard.
#include <QString>

namespace annalis {

enum class CopyGuard {
    Taken,    // this is the only copy; the guard lasts as long as the process
    Held,     // another copy runs
    Unusable, // the guard cannot be made (the reason says why)
};

CopyGuard takeSingleCopyGuard(const QString &name, QString *reason);

} // namespace annalis
