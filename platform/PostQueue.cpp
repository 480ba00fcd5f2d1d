#include "PostQueue.h"
#include "WindowIdentity.h"

#include <algorithm>

namespace platform {

PostQueue::PostQueue(QString title, std::size_t capacity)
    : title_(std::move(title)), capacity_(std::max<std::size_t>(capacity, 1))
{
}

void PostQueue::post(int32_t msg, int32_t wParam, int32_t lParam)
{
    ++posted_;
    if (flush() && WindowIdentity::post(title_, msg, wParam, lParam))
        return;
    ++delayed_;
    if (queue_.size() >= capacity_) {
        queue_.pop_front();
        ++dropped_;
    }
    queue_.push_back({msg, wParam, lParam});
}

bool PostQueue::flush()
{
    while (!queue_.empty()) {
        const Message &m = queue_.front();
        if (!WindowIdentity::post(title_, m.msg, m.wParam, m.lParam))
            return false;
        queue_.pop_front();
    }
    return true;
}

} // namespace platform
