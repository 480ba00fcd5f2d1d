/*
 * Holds one engine's hang check: start() takes the count and the clock, and each look() adds the
 * time since the last look while the count stands still and a picture is offered, starting afresh
 * otherwise.
 */
#include "EngineWatch.h"

#include <ctime>

void EngineWatch::start(uint64_t count, qint64 nowMs)
{
    count_ = count;
    lastLook_ = nowMs;
    idle_ = 0;
}

bool EngineWatch::look(uint64_t count, bool pictureOffered, qint64 nowMs)
{
    const qint64 since = nowMs - lastLook_;
    lastLook_ = nowMs;
    // A moved count, no picture, a clock that went back, or a late look each clear the wait.
    if (count != count_ || !pictureOffered || since < 0 || since > LATE_MS) {
        count_ = count;
        idle_ = 0;
        return false;
    }
    idle_ += since;
    // Ten on-time looks 1000 ms apart reach 10000 ms, so the tenth returns true.
    return idle_ >= HUNG_MS;
}

qint64 EngineWatch::clockMs()
{
    timespec ts{};
    // Where the boot clock fails, a monotonic clock stands in, which stops while the machine is
    // suspended.
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0)
        clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool EngineWatch::pictureOffered(const void *sizeView)
{
    const auto *text = static_cast<const char *>(sizeView);
    return text && text[0] >= '1' && text[0] <= '9';
}
