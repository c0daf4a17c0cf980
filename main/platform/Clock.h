#pragma once
// Wall-clock time and main-thread scheduling, injectable so that policies and timeouts can be
// tested with a movable clock instead of sleeping.
#include <QCoro/QCoroTask>
#include <functional>

// A wall-clock time point in seconds since the Unix epoch; an elapsed time is a difference.
using Date = double;
// A time point so far back that every "less than N seconds ago" test is false for it.
constexpr Date kDistantPast = -62135596800.0;  // 0001-01-01T00:00:00Z

class Clock {
public:
    virtual ~Clock() = default;
    virtual Date now() const = 0;
    // Runs fn on the main thread after delay seconds (0: after the current step returns).
    virtual void schedule(double delaySeconds, std::function<void()> fn) = 0;
    // Resumes the awaiting coroutine on the main thread after delay seconds.
    virtual QCoro::Task<> sleep(double delaySeconds) = 0;

    // A repeating timer on the main thread; it runs until the returned handle is destroyed.
    class Repeating {
    public:
        virtual ~Repeating() = default;
        // A paused timer does not fire; once resumed, its next run comes one interval later.
        virtual void setPaused(bool paused) = 0;
    };
    virtual std::unique_ptr<Repeating> every(double intervalSeconds, std::function<void()> fn) = 0;
};
