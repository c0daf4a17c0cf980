#pragma once
// Waiting in tests: the one loop that runs the Qt event loop (where there is one) while a
// condition is polled.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <functional>

// Runs the event loop until pred holds or timeoutMs passes; returns pred's last value, which is
// checked once more after the time is up. pollMs: the pause between checks, for conditions that
// cost round trips to a server. Without a QCoreApplication it just polls.
inline bool pumpUntil(const std::function<bool()>& pred, int timeoutMs = 3000, int pollMs = 5) {
    QElapsedTimer t;
    t.start();
    while (true) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (pred()) return true;
        if (t.elapsed() > timeoutMs) return false;
        QThread::msleep(pollMs);
    }
}

inline void pumpFor(int ms) {
    pumpUntil([] { return false; }, ms);
}
