#pragma once
// The program's hub: owns the mirror, the status item, the policy timer and the policy state, and
// runs the launch sequence.
#include <QObject>
#include <QPointer>
#include <QCoro/QCoroTask>
#include <memory>
#include <optional>

#include "Alerts.h"
#include "Clock.h"
#include "MirrorController.h"
#include "SystemEvents.h"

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

    // While one of these lives, a modal alert, panel or flow of ours is open: Qt's nested event
    // loop keeps timers firing, so the policy timer is paused (a tick could otherwise start or
    // stop the mirror in the middle of the step that opened it). Its next tick comes one interval
    // after the last of them closed.
    class ModalScope {
    public:
        explicit ModalScope(AppDelegate& app);
        ~ModalScope();
        ModalScope(const ModalScope&) = delete;
        ModalScope& operator=(const ModalScope&) = delete;

    private:
        QPointer<AppDelegate> m_app;
    };
    // Shows a modal alert of ours, within a ModalScope.
    AlertResult runModalAlert(const AlertSpec& alert);
    bool isModal() const { return m_modalDepth > 0; }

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
    void setModal(bool opening);

    AppServices m_s;
    MirrorController m_mirror;
    std::optional<QString> m_selfTestDir;
    std::unique_ptr<StatusItem> m_statusItem;
    std::unique_ptr<Clock::Repeating> m_timer;
    std::optional<QString> m_serverError;
    std::optional<bool> m_iconShowsRunning;  // what the status item shows now
    int m_modalDepth = 0;                    // modal alerts or panels of ours open now
    // Settings and screen changes that came during a start, applied once it is done.
    bool m_waitingForStart = false;
    bool m_pendingRefresh = false;
    bool m_pendingRestart = false;
    bool m_pendingScreenCheck = false;  // the screens changed during a start
};
