/*
 * Turns logind's sleep signal and Qt's application state into calls of stored callbacks, and hands
 * the screens callback on to Screens. The constructor connects the sources before a callback can
 * be set, so the handlers test a callback before they call it.
 */
#include "DesktopSystemEvents.h"

#include <QDBusConnection>
#include <QGuiApplication>

#include "Log.h"
#include "Screens.h"

DesktopSystemEvents::DesktopSystemEvents(Screens& screens, Log& log) : m_screens(screens) {
    QDBusConnection bus = QDBusConnection::systemBus();
    const bool subscribed =
        bus.isConnected() &&
        bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                    QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                    SLOT(prepareForSleep(bool)));
    if (!subscribed)
        log.write(QStringLiteral("Umbraline: no system bus; waking from sleep will not restart the mirror"));

    // Under a plain QCoreApplication the cast gives null, and activation is then not reported. The
    // suspended and hidden states call nothing.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if ((state == Qt::ApplicationActive || state == Qt::ApplicationInactive) && m_activation) m_activation();
        });
    }
}

void DesktopSystemEvents::setOnScreensChanged(std::function<void()> fn) { m_screens.setOnChange(std::move(fn)); }

void DesktopSystemEvents::prepareForSleep(bool starting) {
    // The signal comes with true before sleeping and with false after waking.
    if (!starting && m_wake) m_wake();
}
