#pragma once
#include <QString>

namespace platform {

// The outcome of taking a named lock: taken, held by another live copy, or impossible to
// take at all (the runtime folder or the lock file cannot be made), with the reason.
struct LockResult {
    enum State { Acquired, HeldByAnother, CannotMake };
    State state = CannotMake;
    QString reason; // empty when acquired

    explicit operator bool() const { return state == Acquired; }
};

// A per-user named mutex: an exclusive flock on <runtime>/<name>.lock, held until the
// process ends.
LockResult acquireNamedMutex(const QString &name, QString *error = nullptr);

// The lock of a program folder: an exclusive flock on the folder itself, held until the
// process ends. It keeps two copies started from one folder apart even when their
// runtime folders differ.
LockResult lockProgramFolder(const QString &folder, QString *error = nullptr);

} // namespace platform
