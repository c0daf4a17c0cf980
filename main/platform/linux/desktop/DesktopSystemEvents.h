#pragma once
// System events on a Linux desktop: waking from sleep (logind's PrepareForSleep(false) on the
// system bus), screen configuration changes (from the screens adapter), this application becoming
// or resigning active (Qt's application state), and application launches (reported by a watcher
// of new client windows through applicationLaunched()). A missing source is logged once.
#include <QObject>

#include "SystemEvents.h"

class Log;
class Screens;

class DesktopSystemEvents : public QObject, public SystemEvents {
    Q_OBJECT
public:
    DesktopSystemEvents(Screens& screens, Log& log);

    void setOnWake(std::function<void()> fn) override { m_wake = std::move(fn); }
    void setOnScreensChanged(std::function<void()> fn) override;
    void setOnActivationChanged(std::function<void()> fn) override { m_activation = std::move(fn); }
    void setOnApplicationLaunched(std::function<void(const LaunchedApplication&)> fn) override {
        m_launched = std::move(fn);
    }

    // Called by the launch watcher on the main thread.
    void applicationLaunched(const LaunchedApplication& app) {
        if (m_launched) m_launched(app);
    }

private slots:
    void prepareForSleep(bool starting);

private:
    Screens& m_screens;
    std::function<void()> m_wake, m_activation;
    std::function<void(const LaunchedApplication&)> m_launched;
};
