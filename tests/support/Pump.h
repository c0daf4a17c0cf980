#pragma once
// Runs the Qt event loop while a test waits.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <functional>

// Runs the event loop until pred holds or timeoutMs passes; returns pred's last value.
inline bool pumpUntil(const std::function<bool()>& pred, int timeoutMs = 3000) {
    QElapsedTimer t;
    t.start();
    while (true) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (pred()) return true;
        if (t.elapsed() > timeoutMs) return false;
        QThread::msleep(5);
    }
}

inline void pumpFor(int ms) {
    pumpUntil([] { return false; }, ms);
}
