#pragma once
// The owner of the org.freedesktop.Notifications name on a D-Bus bus (the session bus unless told
// otherwise), followed through the bus's NameOwnerChanged signal. Every question to the bus is
// asynchronous, so ownerPID() never waits.
#include <QDBusConnection>
#include <QObject>
#include <QString>

#include "Notifications.h"

class QDBusServiceWatcher;

class DBusNotificationServer : public QObject, public NotificationServer {
    Q_OBJECT
public:
    explicit DBusNotificationServer(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
    ~DBusNotificationServer() override;

    std::optional<int32_t> ownerPID() override { return m_pid; }
    void setOnOwnerChange(std::function<void()> fn) override { m_onChange = std::move(fn); }

    static const QString& serviceName();

private:
    void ownerChanged(const QString& uniqueName);  // empty: no owner
    void askOwner();
    void askPID(const QString& uniqueName);
    void setPID(std::optional<int32_t> pid);

    QDBusConnection m_bus;
    QDBusServiceWatcher* m_watcher = nullptr;
    QString m_owner;             // the owner's unique connection name, empty when none
    bool m_heardSignal = false;  // an owner change came in: the first question's answer is older
    std::optional<int32_t> m_pid;
    std::function<void()> m_onChange;
};
