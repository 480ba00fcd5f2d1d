#pragma once
#include <QString>
#include <cstddef>
#include <cstdint>

namespace platform {

using SharedMemoryHandle = intptr_t;

// Creates or opens the per-user block "/" + ns + "." + name of `size` bytes and maps it
// whole into *view. A newly created block is zero-filled; an existing one is left as it
// is (its size is checked first). Returns 0 and sets *view to nullptr on any failure;
// never throws. *created tells whether this call made the block. Every process that
// maps a block holds a shared lock on it for as long as it keeps the handle, so that
// releaseSharedMemory can tell whether anybody else still uses it.
SharedMemoryHandle MapSharedMemory(const QString &name, std::size_t size, void **view, bool *created = nullptr);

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
