#pragma once
// Tells a motion engine that hangs from one that works. The engine raises a count at the
// end of every frame tick (common/FrameTaken.h), five times a second; its channel looks
// at the count once a second. An engine whose count has not moved over HUNG_MS of looks,
// while the channel's size block named a picture at every one of them, hangs.
//
// Only looks that come on time add up. A look that comes more than LATE_MS after the one
// before finds that the station itself did not run for a while (its window thread busy,
// the process stopped, the machine suspended); the engine may not have run either, so
// the wait starts afresh there. The clock counts a suspended machine's time too.
#include <QtGlobal>
#include <cstdint>

class EngineWatch {
public:
    static constexpr qint64 HUNG_MS = 10000;
    static constexpr int LOOK_MS = 1000;
    static constexpr qint64 LATE_MS = 3000;

    // A new engine: its count as it is now.
    void start(uint64_t count, qint64 nowMs);
    // One look at the count; true when the engine hangs.
    bool look(uint64_t count, bool pictureOffered, qint64 nowMs);
    // For how long the looks have found the count standing still (0 while it moves).
    qint64 idleMs() const { return idle_; }

    // Milliseconds of a clock that goes on while the machine is suspended.
    static qint64 clockMs();
    // Whether a size block's text names a picture (not empty, not "0").
    static bool pictureOffered(const void *sizeView);

private:
    uint64_t count_ = 0;
    qint64 lastLook_ = 0;
    qint64 idle_ = 0;
};
