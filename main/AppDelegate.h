#pragma once
// The program's hub: owns the mirror, the status item, the policy timer and the policy state, and
// runs the launch sequence.
#include <QObject>
#include <QCoro/QCoroTask>
#include <memory>
#include <optional>

#include "Clock.h"
#include "MirrorController.h"
#include "SystemEvents.h"

class Alerts;
class Bundle;
class CapturePermission;
class DeviceUsage;
class LoginItem;
class Settings;
class StatusBar;
class StatusItem;

struct AppServices {
    Settings& settings;
    DeviceUsage& devices;
    Clock& clock;
    Alerts& alerts;
    LoginItem& loginItem;
    CapturePermission& permission;
    SystemEvents& events;
    StatusBar& statusBar;
    Bundle& bundle;
};

class AppDelegate : public QObject {
    Q_OBJECT
public:
    AppDelegate(std::optional<QString> selfTestDir, AppServices services, MirrorServices mirrorServices);
    ~AppDelegate() override;

    // The launch sequence; called once the event loop runs.
    void applicationDidFinishLaunching();
    // The 2-second policy tick.
    void tick();

    // Policy.
    bool wantsMirror() const;
    void reconcile();
    QCoro::Task<> startMirror();
    void restartMirror();
    void didWake();
    void screensChanged();
    void activationChanged();
    void appLaunched(const LaunchedApplication& app);
    // Settings changed (edited in the store from outside, or by the menu): a new hidden list or
    // notification choice reaches the running filter at once; a new display or placement
    // restarts the mirror; a new mode is decided on at once.
    void settingsChanged(const QStringList& keys);

    void refreshIcon();

    MirrorController& mirror() { return m_mirror; }
    const std::optional<QString>& selfTestDir() const { return m_selfTestDir; }
    StatusItem* statusItem() const { return m_statusItem.get(); }
    bool hasTimer() const { return m_timer != nullptr; }
    const std::optional<QString>& serverError() const { return m_serverError; }

    Date lastMeetingSignal = kDistantPast;
    Date lastShareHeartbeat = kDistantPast;
    Date nextStartAllowed = kDistantPast;
    Date lastUnprotectedWarning = kDistantPast;
    static constexpr double meetingGrace = 60;
    static constexpr double heartbeatTimeout = 45;
    static constexpr double startBackoff = 20;
    static constexpr double tickInterval = 2;

    static const QString& welcomeMessage();
    static const QString& welcomeInformativeText();

private:
    QCoro::Task<> restartTask();
    QCoro::Task<> stopTask();
    void refreshMeetingSignal();
    void showWelcomeIfFirstLaunch();
    QCoro::Task<> applySettingsAfterStart();

    AppServices m_s;
    MirrorController m_mirror;
    std::optional<QString> m_selfTestDir;
    std::unique_ptr<StatusItem> m_statusItem;
    std::unique_ptr<Clock::Repeating> m_timer;
    std::optional<QString> m_serverError;
    std::optional<bool> m_iconShowsRunning;  // what the status item shows now
    // Settings changes that came during a start, applied once it is done.
    bool m_waitingForStart = false;
    bool m_pendingRefresh = false;
    bool m_pendingRestart = false;
};
