/*
 * Gives the current time in seconds and runs callbacks or resumes coroutines after a delay, using
 * Qt timers that need a running event loop.
 */
#include "QtClock.h"

#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QTimer>
#include <chrono>
#include <cmath>

namespace {
// Rounds to the nearest millisecond, so 0.0016 becomes 2; zero and negative delays become 0.
int toMs(double seconds) { return seconds <= 0 ? 0 : static_cast<int>(std::lround(seconds * 1000.0)); }

class QtRepeating : public Clock::Repeating {
public:
    QtRepeating(double interval, std::function<void()> fn) {
        m_timer.setInterval(toMs(interval));
        m_timer.setTimerType(Qt::CoarseTimer);
        // The connection ends with m_timer, so destroying this object stops the calls.
        QObject::connect(&m_timer, &QTimer::timeout, std::move(fn));
        m_timer.start();
    }
    void setPaused(bool paused) override {
        // Starting an active timer would restart its interval, so a repeated resume leaves it
        // alone.
        if (paused)
            m_timer.stop();
        else if (!m_timer.isActive())
            m_timer.start();
    }

private:
    QTimer m_timer;
};
}  // namespace

Date QtClock::now() const { return QDateTime::currentMSecsSinceEpoch() / 1000.0; }

void QtClock::schedule(double delaySeconds, std::function<void()> fn) {
    QTimer::singleShot(toMs(delaySeconds), Qt::PreciseTimer, std::move(fn));
}

QCoro::Task<> QtClock::sleep(double delaySeconds) {
    co_await QCoro::sleepFor(std::chrono::milliseconds(toMs(delaySeconds)));
}

std::unique_ptr<Clock::Repeating> QtClock::every(double intervalSeconds, std::function<void()> fn) {
    return std::make_unique<QtRepeating>(intervalSeconds, std::move(fn));
}
