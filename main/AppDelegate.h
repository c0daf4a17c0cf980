#pragma once
// The program's hub: owns the mirror, the status item, the policy timer and the policy state, and
// runs the launch sequence.
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <memory>
#include <optional>

#include "Alerts.h"
#include "Clock.h"
#include "MirrorController.h"
#include "StatusItem.h"
#include "SystemEvents.h"
#include "link/LocalServer.h"

class Applications;
class PickMode;
class Bundle;
class CapturePermission;
class DeviceUsage;
class LoginItem;
class Panels;
class Screens;
class Settings;
class TaskListHider;
struct ExtensionSetupServices;
struct SelfTestServices;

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
    // Running and installed applications, for display names; none: every application is named
    // by its ID.
    Applications* applications = nullptr;
    // The mirror's pick mode; none: the pick tile is not shown.
    PickMode* pickMode = nullptr;
    // Where the extension's server listens: the program passes LocalServer::port; 0 takes a free
    // port (tests).
    quint16 serverPort = 0;
    // The file dialog, the About panel and opening addresses; none: those entries do nothing.
    Panels* panels = nullptr;
    // The browser, the clipboard and the user's files for the extension's set-up; none: the
    // set-up does nothing.
    ExtensionSetupServices* extensionSetup = nullptr;
    // What the self-test reads of the platform; none: a self-test launch says it cannot run.
    SelfTestServices* selfTest = nullptr;
    // Keeps the hidden applications' windows out of task lists while the mirror runs; none: task
    // lists are left alone.
    TaskListHider* taskList = nullptr;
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

    // ---- The tray item and its menu.
    // Recomputes the tray's image and tool tip (redrawn only when they change).
    void refreshIcon();
    // The tray symbol refreshIcon() shows.
    QString iconSymbol() const;
    // One to three lines of state (and a fourth when the settings file is wrong): the top of the
    // menu and the tool tip.
    QStringList statusLines() const;
    // The menu's entries, built anew from the current state just before it opens.
    std::vector<MenuEntry> menuNeedsUpdate();
    // The "Apps to Hide" submenu.
    std::vector<MenuEntry> appsMenu();
    // Menu actions; those taking an entry read its parameter and ignore one of the wrong type.
    void setMode(const MenuEntry& entry);
    void chooseScreen(const MenuEntry& entry);
    void toggleNotifications();
    void toggleTaskList();
    void toggleLogin();
    void showAbout();
    void quit();
    void toggleApp(const MenuEntry& entry);
    void chooseApp();
    // Helps the user install the browser extension (link/ExtensionSetup.cpp).
    void setUpChromeExtension();
    static const QString& chooseAppMessage();
    static constexpr int appIconSize = 16;

    // The browser extension's requests (installed as the server's handler at launch).
    QCoro::Task<LinkResponse> handleRequest(QString method, QString path, std::optional<QString> origin);
    QJsonObject statusJSON() const;
    // Display names of the hidden list, one per identifier, in its order.
    QStringList hiddenAppNames() const;

    // The share is starting and the mirror did not come up: a critical alert, at most once a
    // minute.
    void warnShareUnprotected();
    // Makes sure the mirror runs, then shows the pick tile for a minute; returns at once.
    void showPickTile();
    // What lets this program capture the screen: on this desktop an X11 session, which an alert
    // explains (there is no settings pane to open).
    void openScreenRecordingSettings();

    static constexpr double warningInterval = 60;
    static constexpr double pickTileSeconds = 60;
    static constexpr double pickTileStartWait = 3;
    static constexpr double shareStartWait = 2.5;
    static const QString& permissionNeededError();
    static const QString& permissionButtonTitle();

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
    LocalServer& server() { return m_server; }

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
    QCoro::Task<> selfTestTask();
    QCoro::Task<> restartTask();
    QCoro::Task<> stopTask();
    void refreshMeetingSignal();
    void showWelcomeIfFirstLaunch();
    QCoro::Task<> applySettingsAfterStart();
    void setModal(bool opening);
    QCoro::Task<LinkResponse> shareStarting();
    QCoro::Task<> pickTileTask();
    void beginPicking(double seconds);
    void endPicking();
    void startServer();
    // Hides the hidden applications from task lists while the mirror runs and the setting is on;
    // restores them otherwise.
    void syncTaskList();
    // The application lookups, or ones that find nothing.
    Applications& applications() const;

    AppServices m_s;
    MirrorController m_mirror;
    LocalServer m_server;
    std::optional<QString> m_selfTestDir;
    std::unique_ptr<StatusItem> m_statusItem;
    std::unique_ptr<Clock::Repeating> m_timer;
    std::optional<QString> m_serverError;
    Screens& m_screens;
    int32_t m_ownPID = 0;
    std::optional<std::pair<QString, QString>> m_iconShown;  // symbol and tool tip shown now
    int m_modalDepth = 0;                                    // modal alerts or panels of ours open now
    // Settings and screen changes that came during a start, applied once it is done.
    bool m_waitingForStart = false;
    bool m_pendingRefresh = false;
    bool m_pendingRestart = false;
    bool m_pendingScreenCheck = false;  // the screens changed during a start
    bool m_taskListApplied = false;     // the task-list hider holds windows hidden
    int m_restarts = 0;                 // restarts under way: the task lists wait for their end
};
