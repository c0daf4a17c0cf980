#pragma once
// Starting asynchronous tasks on the main thread: the body runs after the current step returns
// (a queued call), and the task is detached; awaits are its only interleaving points.
#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <functional>

// body must be a plain callable that returns the task of a coroutine (typically a member
// function called on a captured pointer), so the coroutine frame owns everything it uses.
inline void startTask(std::function<QCoro::Task<>()> body) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [body = std::move(body)]() { (void)body(); }, Qt::QueuedConnection);
}
