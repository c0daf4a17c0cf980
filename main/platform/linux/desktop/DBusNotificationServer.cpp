/*
 * Tracks which process owns the notification service name, in two asynchronous steps: the name's
 * unique connection name first, then that connection's PID. The first owner comes from askOwner(),
 * later ones from the service watcher, and both go through ownerChanged() and askPID() to
 * setPID(), which stores the PID and reports a change. Answers can arrive after the owner has
 * changed again, so m_heardSignal and m_owner serve to discard outdated ones. Replies are
 * delivered by the Qt event loop.
 */
#include "DBusNotificationServer.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QPointer>

namespace {
const QString kBusService = QStringLiteral("org.freedesktop.DBus");
const QString kBusPath = QStringLiteral("/org/freedesktop/DBus");
const QString kBusInterface = QStringLiteral("org.freedesktop.DBus");
}  // namespace

const QString& DBusNotificationServer::serviceName() {
    static const QString name = QStringLiteral("org.freedesktop.Notifications");
    return name;
}

DBusNotificationServer::DBusNotificationServer(QDBusConnection bus, QObject* parent)
    : QObject(parent), m_bus(std::move(bus)) {
    // Without a bus nothing is watched or asked, and ownerPID() stays none.
    if (!m_bus.isConnected()) return;
    m_watcher = new QDBusServiceWatcher(serviceName(), m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString& name, const QString&, const QString& newOwner) {
                if (name != serviceName()) return;
                m_heardSignal = true;
                ownerChanged(newOwner);
            });
    // Asked only after the watcher is connected, so a change between the two is not missed.
    askOwner();
}

DBusNotificationServer::~DBusNotificationServer() = default;

void DBusNotificationServer::askOwner() {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kBusService, kBusPath, kBusInterface, QStringLiteral("GetNameOwner"));
    call << serviceName();
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        // A change signalled since the question was asked is newer than this answer.
        if (m_heardSignal) return;
        QDBusPendingReply<QString> reply = *w;
        ownerChanged(reply.isValid() ? reply.value() : QString());  // an error: the name has no owner
    });
}

void DBusNotificationServer::ownerChanged(const QString& uniqueName) {
    // Recorded before the PID is asked for, because askPID() compares its answer's connection with
    // m_owner. The previous PID stays in place until that answer arrives.
    m_owner = uniqueName;
    if (uniqueName.isEmpty()) {
        setPID(std::nullopt);
        return;
    }
    askPID(uniqueName);
}

void DBusNotificationServer::askPID(const QString& uniqueName) {
    QDBusMessage call = QDBusMessage::createMethodCall(kBusService, kBusPath, kBusInterface,
                                                       QStringLiteral("GetConnectionUnixProcessID"));
    call << uniqueName;
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, uniqueName](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        if (m_owner != uniqueName) return;  // the owner changed again meanwhile
        QDBusPendingReply<uint> reply = *w;
        // The bus sends an unsigned number; the range check keeps the cast to int32_t from turning
        // it negative.
        if (reply.isValid() && reply.value() > 0 && reply.value() <= uint(INT32_MAX))
            setPID(int32_t(reply.value()));
        else
            setPID(std::nullopt);  // gone already, or a bus that does not know its peers' processes
    });
}

void DBusNotificationServer::setPID(std::optional<int32_t> pid) {
    // A new connection of the same process gives the same PID and no callback.
    if (pid == m_pid) return;
    // Stored before the callback runs, so ownerPID() called from there gives the new value.
    m_pid = pid;
    if (m_onChange) m_onChange();
}
