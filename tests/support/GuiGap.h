#pragma once
// The longest pause of the GUI thread while a test runs: a short timer on that thread
// notes the longest time between two of its ticks. The thread must run its event loop
// meanwhile (waitFor does).
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

namespace testsupport {

class GuiGapMeter {
public:
    explicit GuiGapMeter(int intervalMs = 10)
    {
        timer_.setInterval(intervalMs);
        QObject::connect(&timer_, &QTimer::timeout, [this] { longest_ = std::max(longest_, since_.restart()); });
        since_.start();
        timer_.start();
    }
    // The longest gap so far, the time since the last tick included.
    qint64 longestMs() const { return std::max(longest_, since_.elapsed()); }

private:
    QTimer timer_;
    QElapsedTimer since_;
    qint64 longest_ = 0;
};

} // namespace testsupport
