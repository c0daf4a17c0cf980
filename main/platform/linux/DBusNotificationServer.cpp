/*
 * Asks the session bus whether the notification name is registered and then which process holds
 * it, and gives none at the first step without an answer.
 */
#include "DBusNotificationServer.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>

std::optional<int32_t> DBusNotificationServer::ownerPID() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return std::nullopt;
    QDBusConnectionInterface* iface = bus.interface();
    if (!iface) return std::nullopt;
    const QString name = QStringLiteral("org.freedesktop.Notifications");
    QDBusReply<bool> registered = iface->isServiceRegistered(name);
    if (!registered.isValid() || !registered.value()) return std::nullopt;
    QDBusReply<uint> pid = iface->servicePid(name);
    // The owner can leave the bus between the two calls.
    if (!pid.isValid() || pid.value() == 0) return std::nullopt;
    return static_cast<int32_t>(pid.value());
}
