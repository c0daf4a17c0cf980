#pragma once
// A private D-Bus session bus for one test, and the test notification server ul_notifyd.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QString>
#include <QThread>
#include <functional>

#include "support/Pump.h"
#include "support/XServer.h"

// dbus-daemon with the session configuration, on an address of its own; stopped by PID.
class PrivateBus {
public:
    PrivateBus() {
        if (!m_daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                            QStringLiteral("--print-address")})) {
            m_error = QStringLiteral("could not start dbus-daemon");
            return;
        }
        m_address = m_daemon.readLine(10000).trimmed();
        if (m_address.isEmpty()) m_error = QStringLiteral("dbus-daemon printed no address");
    }
    bool ok() const { return m_error.isEmpty(); }
    const QString& error() const { return m_error; }
    const QString& address() const { return m_address; }
    QString environment() const { return QStringLiteral("DBUS_SESSION_BUS_ADDRESS=") + m_address; }
    pid_t pid() const { return m_daemon.pid(); }

private:
    ChildProcess m_daemon;
    QString m_address;
    QString m_error;
};

// The path of ul_notifyd (next to the test binary).
inline QString notifydPath() {
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return QFileInfo(exe).absolutePath() + QStringLiteral("/ul_notifyd");
}
