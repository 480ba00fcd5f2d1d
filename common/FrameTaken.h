#pragma once
// The block "CamFrameTaken<n>" (FRAME_TAKEN_BLOCK_SIZE bytes): an unsigned 64-bit count in
// the machine's byte order of the frame ticks that the channel's engine has finished on
// the channel's frame blocks, each of which read the size text and, when it named a
// picture, examined that picture. The engine raises it at the end of each such tick; a
// count that stops while pictures are offered is an engine that no longer works.
// Both programs touch it only through these two calls (one atomic 8-byte access each;
// the block is page-aligned).
#include <atomic>
#include <cstdint>

namespace qm {

inline uint64_t framesTaken(const void *view)
{
    if (!view)
        return 0;
    return std::atomic_ref<uint64_t>(*static_cast<uint64_t *>(const_cast<void *>(view))).load(std::memory_order_acquire);
}

inline void noteFrameTaken(void *view)
{
    if (view)
        std::atomic_ref<uint64_t>(*static_cast<uint64_t *>(view)).fetch_add(1, std::memory_order_release);
}

} // namespace qm
