#pragma once
#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace platform {

using SharedMemoryHandle = intptr_t;

// Creates or opens the per-user block "/" + ns + "." + name of `size` bytes and maps it
// whole into *view. A newly created block is zero-filled; an existing one is left as it
// is (its size is checked first). Returns 0 and sets *view to nullptr on any failure;
// never throws. *created tells whether this call made the block. Every process that
// maps a block holds a shared lock on it for as long as it keeps the handle, so that
// releaseSharedMemory can tell whether anybody else still uses it.
SharedMemoryHandle MapSharedMemory(const QString &name, std::size_t size, void **view, bool *created = nullptr);

// Opens the existing block of that name (never creates one); 0 when there is none, or it
// is another user's or smaller than `size`.
SharedMemoryHandle OpenSharedMemory(const QString &name, std::size_t size, void **view);

// Creates a new block under a name of its own, `name` + "." + 16 random hexadecimal
// digits, made exclusively: a name that exists already (another account may make any name
// it can guess) is passed over for another, so the block is always ours and new (zeros).
// Returns 0 and the reason in *error when none could be made; *uniqueName gets the name.
constexpr int UNIQUE_NAME_TRIES = 16;
SharedMemoryHandle CreateUniqueSharedMemory(const QString &name, std::size_t size, void **view, QString *uniqueName,
                                            QString *error = nullptr);

// Removes the names of this user's blocks of the namespace that nobody maps and whose name
// (the part after "<ns>.") `matches` accepts: what runs that ended without removing
// their blocks left behind. Returns how many were removed.
int removeUnusedSharedMemory(const std::function<bool(const QString &)> &matches);

// The POSIX name used for a block (for tests and clean-up).
QByteArray sharedMemoryName(const QString &name);

// Whether the block behind `handle` is still the one that its name leads to: false once
// the name was removed, or leads to a block made since.
bool sharedMemoryIsCurrent(const QString &name, SharedMemoryHandle handle);

// Sets the first `size` bytes of a mapped view to zero. Whole pages are given back to
// the system rather than written, so clearing does not make an unused block take memory.
void clearSharedMemory(void *view, std::size_t size);

// Unmaps a view, closes its handle and sets both to their empty values. With
// UnlinkIfUnused the block's name is removed too when no other process has the block
// mapped; with UnlinkAlways it is removed in any case (a process that still maps the
// block keeps its memory until it lets go). A name that leads to a newer block is never
// removed.
enum class ReleaseMode { KeepName, UnlinkIfUnused, UnlinkAlways };
void releaseSharedMemory(const QString &name, SharedMemoryHandle &handle, void *&view, std::size_t size,
                         ReleaseMode mode);

} // namespace platform
