#pragma once
// The real clock: wall-clock time and Qt timers on the main thread.
#include "Clock.h"

class QtClock : public Clock {
public:
    Date now() const override;
    void schedule(double delaySeconds, std::function<void()> fn) override;
    QCoro::Task<> sleep(double delaySeconds) override;
    std::unique_ptr<Repeating> every(double intervalSeconds, std::function<void()> fn) override;
};
