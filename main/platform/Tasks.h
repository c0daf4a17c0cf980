#pragma once
// Starting asynchronous tasks on the main thread: the task starts after the current step returns
// (a queued call) and is detached; its awaits are its only interleaving points.
#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QPointer>

// Calls (object->*member)() as a detached task, unless the object is gone by then.
template <class T>
void startTask(T* object, QCoro::Task<> (T::*member)()) {
    QPointer<T> weak(object);
    QMetaObject::invokeMethod(
        object,
        [weak, member] {
            if (weak) (void)((weak.data()->*member)());
        },
        Qt::QueuedConnection);
}
