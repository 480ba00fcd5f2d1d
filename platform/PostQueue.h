#pragma once
#include <QString>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace platform {

// Posts window messages to one title and keeps those that could not be delivered (the
// receiver stopped for a moment, its socket queue full) to send again later, in order.
// The queue is bounded: when it is full the oldest message is dropped and counted.
class PostQueue {
public:
    PostQueue(QString title, std::size_t capacity);

    // Sends what waits, oldest first, then this message; whatever cannot be sent now
    // waits for the next flush().
    void post(int32_t msg, int32_t wParam, int32_t lParam);
    // Sends what waits, oldest first, up to the first post that fails. Returns true when
    // nothing is left waiting.
    bool flush();

    std::size_t pending() const { return queue_.size(); }
    std::size_t capacity() const { return capacity_; }
    // Messages handed to post(); those that had to wait (sent late, dropped or still
    // waiting); those dropped because the queue was full.
    uint64_t posted() const { return posted_; }
    uint64_t delayed() const { return delayed_; }
    uint64_t dropped() const { return dropped_; }

private:
    struct Message {
        int32_t msg, wParam, lParam;
    };
    QString title_;
    std::size_t capacity_;
    std::deque<Message> queue_;
    uint64_t posted_ = 0;
    uint64_t delayed_ = 0;
    uint64_t dropped_ = 0;
};

} // namespace platform
