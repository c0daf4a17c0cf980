/*
 * Decides when the mirror should run and carries the decision out. Mic and camera use, the browser
 * extension's requests and the user's mode end up as timestamps and settings; wantsMirror() turns
 * them into a yes or no, and reconcile() starts or stops the mirror to match. Starting, stopping
 * and restarting are coroutines, so the state can change, or this object can go away, while one is
 * suspended: hence the weak pointers, and the pending flags that applySettingsAfterStart() works
 * off. The launch sequence installs its callbacks first and takes the first decision last.
 */
#include "AppDelegate.h"

#include <QCoreApplication>
#include <QPointer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include <QJsonArray>

#include "Alerts.h"
#include "Applications.h"
#include "Bundle.h"
#include "DefaultsStore.h"
#include "HiddenIDs.h"
#include "LoginItem.h"
#include "Permission.h"
#include "PickMode.h"
#include "StatusItem.h"
#include "TaskListHider.h"
#include "Tasks.h"
#include "artwork/Symbols.h"
#include "core/DeviceUsage.h"
#include "core/Settings.h"
#include "link/ExtensionLink.h"
#include "menu/AppNames.h"
#include "selftest/SelfTest.h"

namespace {
const QString kDidFirstLaunch = QStringLiteral("didFirstLaunch");
// Seconds after the launch of a hidden application at which appLaunched() has the filter rebuilt:
// four refreshes for one launch, the first without delay.
const double kLaunchRefreshDelays[] = {0.0, 0.3, 1.0, 3.0};
const QString kExtensionLastSeen = QStringLiteral("extensionLastSeen");

QJsonObject errorBody(const QString& text) { return QJsonObject{{QStringLiteral("error"), text}}; }
QJsonObject okBody() { return QJsonObject{{QStringLiteral("ok"), true}}; }

// Wraps a finished answer in a task, so that the server's handler, a plain lambda and not a
// coroutine, can return one. The response is taken by value and so lives in the coroutine's own
// frame.
QCoro::Task<LinkResponse> readyResponse(LinkResponse response) { co_return response; }

// Without lookups every application is named by its ID.
class NoApplications : public Applications {
public:
    std::vector<RunningApplication> runningApplications(const QString&) override { return {}; }
    std::optional<InstalledApplication> installedApplication(const QString&) override { return std::nullopt; }
};

// How long the mirror stays after the last meeting signal: meetingGrace, unless the environment
// sets UL_TEST_MEETING_GRACE (seconds, read once). That variable is for tests of the whole
// program only, so that they need not wait out the real minute; anything but a positive number
// leaves the real grace.
double effectiveMeetingGrace() {
    // Worked out on the first call and kept, so a later change of the environment has no effect.
    // "5" gives 5 seconds; an unset variable, "abc", "0" or "-3" gives 60.
    static const double grace = [] {
        bool ok = false;
        const double seconds = qEnvironmentVariable("UL_TEST_MEETING_GRACE").toDouble(&ok);
        return ok && std::isfinite(seconds) && seconds > 0 ? seconds : AppDelegate::meetingGrace;
    }();
    return grace;
}
}  // namespace

// Only stores what it is given; the work begins in applicationDidFinishLaunching(). AppServices
// holds references and plain pointers, so the services must outlive this object.
AppDelegate::AppDelegate(std::optional<QString> selfTestDir, AppServices services, MirrorServices mirrorServices)
    : m_s(services),
      m_mirror(mirrorServices),
      m_server(&mirrorServices.log),
      m_selfTestDir(std::move(selfTestDir)),
      m_screens(mirrorServices.screens),
      m_ownPID(mirrorServices.ownPID) {}

AppDelegate::~AppDelegate() = default;

const QString& AppDelegate::welcomeMessage() {
    static const QString text = QStringLiteral("Umbraline is in your system tray");
    return text;
}

const QString& AppDelegate::welcomeInformativeText() {
    static const QString text =
        QStringList{
            QStringLiteral(
                "Look for the eye icon in your panel's system tray. It turns on by itself whenever an app uses "
                "your mic or camera, or when you start sharing your screen in Chrome."),
            QString(),
            QStringLiteral("Two quick steps:"),
            QStringLiteral(
                "1. Log in to an X11 session (not Wayland), so Umbraline can see your screen, then reopen Umbraline."),
            QStringLiteral("2. Add the Chrome extension, so screen sharing offers the private screen automatically."),
        }
            .join(QLatin1Char('\n'));
    return text;
}

void AppDelegate::applicationDidFinishLaunching() {
    if (m_selfTestDir) {
        if (!m_s.selfTest) {
            // Built without the platform's self-test services: say so instead of pretending.
            std::fprintf(stderr, "Umbraline: the self-test is not available in this version\n");
            // exit() has an effect only while the event loop runs, which is one reason to call
            // this method from inside the loop.
            QCoreApplication::exit(1);
            return;
        }
        // The self-test alone, then quit: no tray item, server, observers, timer or policy.
        startTask(this, &AppDelegate::selfTestTask);
        return;
    }

    // The tray icon.
    m_statusItem = m_s.statusBar.makeStatusItem();
    if (m_statusItem) {
        QPointer<AppDelegate> self(this);
        // The entries are built anew on each request; once this object is gone the menu is empty.
        m_statusItem->setMenuProvider([self] { return self ? self->menuNeedsUpdate() : std::vector<MenuEntry>{}; });
    }

    // Mirror changes refresh the icon.
    QPointer<AppDelegate> weak(this);
    // Installed before the first reconcile() below, so that changes made by the first start
    // already reach the icon and the task lists.
    m_mirror.onChange = [weak] {
        if (!weak) return;
        weak->refreshIcon();
        weak->syncTaskList();
    };
    refreshIcon();

    // The extension's server, answered by handleRequest().
    startServer();

    // System observers.
    m_s.events.setOnApplicationLaunched([weak](const LaunchedApplication& app) {
        if (weak) weak->appLaunched(app);
    });
    m_s.events.setOnWake([weak] {
        if (weak) weak->didWake();
    });
    m_s.events.setOnScreensChanged([weak] {
        if (weak) weak->screensChanged();
    });
    m_s.events.setOnActivationChanged([weak] {
        if (weak) weak->activationChanged();
    });
    // Edits of the settings file while the program runs.
    m_s.settings.defaults().setOnExternalChange([weak](const QStringList& keys) {
        if (weak) weak->settingsChanged(keys);
    });

    // The policy timer; its first tick comes one interval after scheduling.
    m_timer = m_s.clock.every(tickInterval, [weak] {
        if (weak) weak->tick();
    });

    // Welcome alert, first launch only.
    showWelcomeIfFirstLaunch();

    // Screen-capture permission.
    if (!m_s.permission.preflight()) m_s.permission.request();

    // The first meeting signal, then the first decision.
    refreshMeetingSignal();
    // Without this call the first decision would wait for the first tick, 2 seconds away. On a
    // first launch it is reached only after the modal welcome alert has been answered.
    reconcile();
}

void AppDelegate::showWelcomeIfFirstLaunch() {
    DefaultsStore& defaults = m_s.settings.defaults();
    if (defaults.boolForKey(kDidFirstLaunch)) return;
    // Stored before anything is shown, so the alert never appears twice.
    defaults.setBool(kDidFirstLaunch, true);
    m_s.alerts.activateIgnoringOtherApps();
    AlertSpec alert;
    if (auto icon = m_s.bundle.resourcePath(QStringLiteral("logo-on-dark"), QStringLiteral("png")))
        alert.icon = QImage(*icon);
    alert.message = welcomeMessage();
    alert.informativeText = welcomeInformativeText();
    alert.buttons = {QStringLiteral("Get Chrome Extension…"), QStringLiteral("Later")};
    alert.suppressionTitle = QStringLiteral("Open Umbraline at login (recommended)");
    alert.suppressionTicked = true;
    const AlertResult answer = runModalAlert(alert);
    if (answer.suppressionTicked) (void)m_s.loginItem.registerItem();  // an error is swallowed
    // The alert activated the program, so the mirror is put at the back again, as
    // activationChanged() does.
    m_mirror.sendToBack();
    // 1000 is the answer for the first title in alert.buttons, here the extension's; with "Later"
    // nothing more happens.
    if (answer.button == 1000) setUpChromeExtension();
}

AppDelegate::ModalScope::ModalScope(AppDelegate& app) : m_app(&app) { app.setModal(true); }

// The alert's nested event loop may have outlived the delegate; the QPointer is null then and
// there is no depth left to lower.
AppDelegate::ModalScope::~ModalScope() {
    if (m_app) m_app->setModal(false);
}

void AppDelegate::setModal(bool opening) {
    // Scopes can nest, so a depth is kept and the timer is touched only at the outermost one. Two
    // nested alerts take it 0, 1, 2, 1, 0: the timer pauses at the first 1 and resumes at the last
    // 0. While there is no timer, only the depth is counted.
    m_modalDepth += opening ? 1 : -1;
    // Paused when the first opens, resumed when the last closes.
    if (m_timer && m_modalDepth == (opening ? 1 : 0)) m_timer->setPaused(opening);
}

AlertResult AppDelegate::runModalAlert(const AlertSpec& alert) {
    // Lives until runModal() has returned, so the policy timer stays paused for the whole time the
    // alert is open.
    ModalScope modal(*this);
    return m_s.alerts.runModal(alert);
}

void AppDelegate::refreshMeetingSignal() {
    // The time moves on only while a device is in use. When the use ends it stays at the last
    // check that saw it, and the grace counts from there.
    if (!m_s.devices.microphoneUsers().isEmpty() || m_s.devices.cameraInUse()) lastMeetingSignal = m_s.clock.now();
}

void AppDelegate::tick() {
    // Must come before reconcile(), or a microphone that has just come into use would not count
    // until the next tick.
    refreshMeetingSignal();
    reconcile();
}

// ---- Policy --------------------------------------------------------------------------------

bool AppDelegate::wantsMirror() const {
    switch (m_s.settings.mode()) {
    case Mode::always: return true;
    case Mode::off: return false;
    case Mode::automatic: break;
    }
    const Date now = m_s.clock.now();
    // The bound is exclusive: with a signal at time 100 and a grace of 60 the mirror is wanted at
    // 159 and no longer at 160.
    if (now - lastMeetingSignal < effectiveMeetingGrace()) return true;
    // A share signal holds for 45 seconds, so the extension has to repeat its heartbeat within
    // that time. Either signal alone is enough to want the mirror.
    return now - lastShareHeartbeat < heartbeatTimeout;
}

// Compares what is wanted with what is and does at most one thing about it, so it can be called as
// often as needed. The starts and stops it launches finish later, and the icon is refreshed on
// every way out.
void AppDelegate::reconcile() {
    if (wantsMirror()) {
        // A start under way counts as running here; otherwise a tick during a slow start would
        // launch a second one.
        if (m_mirror.isRunning() || m_mirror.isStarting()) {
            refreshIcon();
            return;
        }
        // A recent start failed: wait out its back-off. A later tick tries again if the mirror is
        // still wanted.
        if (m_s.clock.now() < nextStartAllowed) {
            refreshIcon();
            return;
        }
        startTask(this, &AppDelegate::startMirror);
        refreshIcon();
        return;
    }
    // A mirror that is still starting is not stopped here. Once it runs, the next tick stops it if
    // it is still unwanted.
    if (!m_mirror.isRunning()) {
        refreshIcon();
        return;
    }
    startTask(this, &AppDelegate::stopTask);
    refreshIcon();
}

QCoro::Task<> AppDelegate::stopTask() { co_await m_mirror.stop(); }

// Finishes when the attempt is over, whether it worked or not; callers look at isRunning() for the
// outcome. It does not check nextStartAllowed itself, as that is the part of reconcile().
QCoro::Task<> AppDelegate::startMirror() {
    QPointer<AppDelegate> weak(this);
    co_await m_mirror.start();
    if (!weak) co_return;
    // A failure at time 100 keeps reconcile() from trying again before 120, instead of failing
    // anew on every 2-second tick.
    if (!m_mirror.isRunning()) nextStartAllowed = m_s.clock.now() + startBackoff;
}

void AppDelegate::restartMirror() { startTask(this, &AppDelegate::restartTask); }

QCoro::Task<> AppDelegate::selfTestTask() {
    QPointer<AppDelegate> weak(this);
    // Dereferences both without a test: applicationDidFinishLaunching() starts this task only when
    // the directory and the self-test services are there.
    co_await SelfTest::run(m_mirror, *m_selfTestDir, *m_s.selfTest);
    if (weak) QCoreApplication::quit();
}

QCoro::Task<> AppDelegate::restartTask() {
    QPointer<AppDelegate> weak(this);
    // The windows stay out of task lists across the restart: restored only if it fails.
    ++m_restarts;
    // While m_restarts is above zero syncTaskList() returns at once, so the stop reported through
    // onChange does not restore the windows. It is a count and not a flag because restarts may
    // overlap.
    co_await m_mirror.stop();
    if (!weak) co_return;
    // Drops the back-off of an earlier failure; if the start below fails too, startMirror() sets a
    // fresh one.
    nextStartAllowed = kDistantPast;
    co_await startMirror();
    if (!weak) co_return;
    --m_restarts;
    // Makes up for the calls skipped meanwhile: it applies the hiding again if the mirror runs and
    // restores the windows if the start failed.
    syncTaskList();
}

// A running mirror is restarted; a stopped one only loses its back-off, so that the next tick may
// start it if it is wanted.
void AppDelegate::didWake() {
    nextStartAllowed = kDistantPast;
    if (m_mirror.isRunning()) restartMirror();
}

void AppDelegate::screensChanged() {
    // Only a change that concerns the capture restarts it; a work area that changed (a panel
    // resized, a desktop switched) or another display that moved leaves it running.
    if (m_mirror.isStarting()) {
        // The start may have chosen its display from the screens as they were: look again once
        // it is done.
        m_pendingScreenCheck = true;
        // One waiting task is enough. settingsChanged() shares this flag, and the task handles
        // whatever either of them has left pending.
        if (!m_waitingForStart) {
            m_waitingForStart = true;
            startTask(this, &AppDelegate::applySettingsAfterStart);
        }
        return;
    }
    if (!m_mirror.isRunning()) return;
    if (m_mirror.screensNeedRestart())
        restartMirror();
    else
        m_mirror.placeAgain();
}

void AppDelegate::activationChanged() { m_mirror.sendToBack(); }

void AppDelegate::appLaunched(const LaunchedApplication& app) {
    if (!m_mirror.isRunning()) return;
    if (!app.bundleIdentifier || app.bundleIdentifier->isEmpty()) return;
    if (!m_s.settings.isHidden(*app.bundleIdentifier)) return;
    // Points at the mirror and not at this object, since the delayed calls need nothing else. A
    // refresh whose mirror has gone by then does nothing.
    QPointer<MirrorController> mirror(&m_mirror);
    for (double delay : kLaunchRefreshDelays) {
        m_s.clock.schedule(delay, [mirror] {
            if (mirror) startTask(mirror.data(), &MirrorController::refreshFilter);
        });
    }
}

void AppDelegate::settingsChanged(const QStringList& keys) {
    static const QStringList restartKeys{QStringLiteral("displayID"), QStringLiteral("placement"),
                                         QStringLiteral("cornerVisiblePoints")};
    static const QStringList filterKeys{QStringLiteral("hiddenBundleIDs"), QStringLiteral("hideNotifications")};
    const auto any = [&keys](const QStringList& of) {
        return std::any_of(of.begin(), of.end(), [&keys](const QString& k) { return keys.contains(k); });
    };
    const bool restart = any(restartKeys);
    const bool refresh = any(filterKeys);
    // Done before the checks on the mirror below, because syncTaskList() deals with a stopped
    // mirror itself, by restoring the windows.
    if (refresh || keys.contains(QStringLiteral("hideFromTaskList"))) syncTaskList();
    // This may begin a start. Display or filter keys from the same change are then queued by the
    // isStarting() branch below rather than lost.
    if (keys.contains(QStringLiteral("mode"))) reconcile();
    if (!restart && !refresh) return;
    if (m_mirror.isStarting()) {
        // The start may have read the old values already: apply the change once it is done.
        m_pendingRestart = m_pendingRestart || restart;
        m_pendingRefresh = m_pendingRefresh || refresh;
        if (!m_waitingForStart) {
            m_waitingForStart = true;
            startTask(this, &AppDelegate::applySettingsAfterStart);
        }
        return;
    }
    if (!m_mirror.isRunning()) return;  // the next start reads the new values
    if (restart)
        restartMirror();  // a restart builds a new filter too
    else
        startTask(&m_mirror, &MirrorController::refreshFilter);
}

// Polls until the start is over, then applies everything that gathered meanwhile as one action. A
// placement change and two edits of the hidden list during a start give a single restart.
QCoro::Task<> AppDelegate::applySettingsAfterStart() {
    QPointer<AppDelegate> weak(this);
    while (m_mirror.isStarting()) {
        co_await m_s.clock.sleep(0.05);
        if (!weak) co_return;
    }
    // From the end of the loop to the last exchange() there is no co_await, so no change can slip
    // in between. One that comes later finds the flag clear and goes its own way.
    m_waitingForStart = false;
    const bool screens = std::exchange(m_pendingScreenCheck, false);
    const bool restart =
        std::exchange(m_pendingRestart, false) || (screens && m_mirror.isRunning() && m_mirror.screensNeedRestart());
    const bool refresh = std::exchange(m_pendingRefresh, false);
    // The flags have been cleared even so: the start failed or was stopped, and the next one reads
    // the current settings anyway.
    if (!m_mirror.isRunning()) co_return;
    if (screens && !restart) m_mirror.placeAgain();
    if (restart)
        restartMirror();
    else if (refresh)
        co_await m_mirror.refreshFilter();
}

void AppDelegate::syncTaskList() {
    // Also returns during a restart; restartTask() calls again when that is over.
    if (!m_s.taskList || m_restarts > 0) return;
    if (!m_mirror.isRunning() || !m_s.settings.hideFromTaskList()) {
        // The flag makes restoreAll() run once for each time the hiding was applied, not on every
        // mirror change while stopped.
        if (std::exchange(m_taskListApplied, false)) m_s.taskList->restoreAll();
        return;
    }
    // The rule of Settings::isHidden over the list as it stands now: a change of the list applies
    // it anew.
    QStringList hidden = m_s.settings.hiddenBundleIDs();
    if (m_s.settings.hideNotifications()) hidden += Settings::notificationBundleIDs();
    // The list is captured by copy, so the rule does not follow later edits of the settings.
    // settingsChanged() therefore calls this method again to hand over a new one.
    m_s.taskList->apply([hidden](const QString& id) { return isHiddenBy(id, hidden); });
    m_taskListApplied = true;
}

// ---- Browser extension ---------------------------------------------------------------------

void AppDelegate::startServer() {
    QPointer<AppDelegate> weak(this);
    m_server.handler = [weak](const QString& method, const QString& path,
                              const std::optional<QString>& origin) -> QCoro::Task<LinkResponse> {
        // The delegate is gone, so there is no state to answer from.
        if (!weak) return readyResponse(LinkResponse{503, QJsonObject()});
        return weak->handleRequest(method, path, origin);
    };
    try {
        m_server.start(m_s.serverPort);
    } catch (const LocalServerError& error) {
        // A failure here does not stop the launch: the text is kept for serverError(), and the
        // program goes on without the extension's link.
        m_serverError = QStringLiteral("Chrome link unavailable: ") + error.description();
    }
}

// The parameters are taken by value because this is a coroutine: references to the caller's
// strings could dangle once it suspends. The origin is checked before anything is stored or
// started, and an unknown method or path gets 404.
QCoro::Task<LinkResponse> AppDelegate::handleRequest(QString method, QString path, std::optional<QString> origin) {
    if (!ExtensionLink::isAllowed(origin, ExtensionLink::allowedIDs(m_s.bundle)))
        co_return LinkResponse{403, errorBody(QStringLiteral("forbidden"))};
    // Any request of the extension counts as a sign of it, whatever it asks.
    if (origin) m_s.settings.defaults().setDate(kExtensionLastSeen, m_s.clock.now());

    const bool get = method == u"GET", post = method == u"POST";
    if ((get && path == u"/status") || (post && path == u"/hello")) co_return LinkResponse{200, statusJSON()};
    if (post && path == u"/share-starting") co_return co_await shareStarting();
    if (post && (path == u"/share-started" || path == u"/heartbeat")) {
        // Both requests count the same: each keeps the mirror wanted for another 45 seconds in
        // automatic mode. The share has begun, so the pick tile is no longer needed.
        lastShareHeartbeat = m_s.clock.now();
        endPicking();
        reconcile();
        co_return LinkResponse{200, okBody()};
    }
    if (post && path == u"/share-ended") {
        // Ends the share signal at once instead of letting it run out. The mirror may still stay,
        // in mode always or within the grace of a meeting signal; reconcile() decides.
        lastShareHeartbeat = kDistantPast;
        endPicking();
        reconcile();
        co_return LinkResponse{200, okBody()};
    }
    co_return LinkResponse{404, errorBody(QStringLiteral("not found"))};
}

QCoro::Task<LinkResponse> AppDelegate::shareStarting() {
    if (m_s.settings.mode() == Mode::off)
        co_return LinkResponse{200, QJsonObject{{QStringLiteral("active"), false},
                                                {QStringLiteral("reason"), QStringLiteral("Umbraline is turned off")}}};
    QPointer<AppDelegate> weak(this);
    // Set before the start, so that a tick during the waits below finds the mirror wanted and does
    // not stop it in automatic mode.
    lastShareHeartbeat = m_s.clock.now();
    if (!m_mirror.isRunning()) {
        nextStartAllowed = kDistantPast;  // a share is starting: no back-off holds the mirror
        co_await startMirror();
        if (!weak) co_return LinkResponse{503, QJsonObject()};
    }
    // Holds the answer back for up to 2.5 seconds, so that the mirror can be ready when the
    // extension goes on.
    co_await m_mirror.waitUntilReady(shareStartWait);
    if (!weak) co_return LinkResponse{503, QJsonObject()};
    beginPicking(PickMode::defaultSeconds);
    refreshIcon();
    // Queued, because the warning is modal: shown directly, its nested event loop would hold back
    // the answer until the user closed it.
    if (!m_mirror.isRunning()) {
        // After this answer has been handed to the server.
        QMetaObject::invokeMethod(
            this,
            [weak] {
                if (weak) weak->warnShareUnprotected();
            },
            Qt::QueuedConnection);
    }
    QJsonObject status = statusJSON();
    // "active" is added to the usual status so that the extension learns from one answer whether
    // the mirror came up; "error" then holds the last error, or null.
    status.insert(QStringLiteral("active"), m_mirror.isRunning());
    co_return LinkResponse{200, status};
}

QJsonObject AppDelegate::statusJSON() const {
    const QJsonValue version = m_s.bundle.infoValue(QStringLiteral("CFBundleShortVersionString"));
    const std::optional<QString>& error = m_mirror.lastError();
    return QJsonObject{
        {QStringLiteral("app"), QStringLiteral("Umbraline")},
        {QStringLiteral("version"), version.isString() ? version.toString() : QStringLiteral("?")},
        {QStringLiteral("mode"), ModeRaw::rawValue(m_s.settings.mode())},
        {QStringLiteral("running"), m_mirror.isRunning()},
        {QStringLiteral("windowTitle"), MirrorController::windowTitle()},
        {QStringLiteral("hiding"), QJsonArray::fromStringList(hiddenAppNames())},
        {QStringLiteral("error"), error ? QJsonValue(*error) : QJsonValue(QJsonValue::Null)},
    };
}

Applications& AppDelegate::applications() const {
    // Stands in when no lookup service was given, so that callers need not test for null.
    static NoApplications none;
    return m_s.applications ? *m_s.applications : none;
}

QStringList AppDelegate::hiddenAppNames() const {
    Applications& lookup = applications();
    QStringList names;
    for (const QString& id : m_s.settings.hiddenBundleIDs()) names.append(appName(id, lookup));
    return names;
}

void AppDelegate::beginPicking(double seconds) {
    if (m_s.pickMode) m_s.pickMode->beginPicking(seconds);
}

void AppDelegate::endPicking() {
    if (m_s.pickMode) m_s.pickMode->endPicking();
}

// ---- Warning and pick-tile prompt ----------------------------------------------------------

const QString& AppDelegate::permissionNeededError() {
    // warnShareUnprotected() compares the mirror's last error with this text to choose its
    // buttons, so the two must match to the letter.
    static const QString text = QStringLiteral("Screen Recording permission needed");
    return text;
}

const QString& AppDelegate::permissionButtonTitle() {
    static const QString text = QStringLiteral("How to Allow Screen Recording");
    return text;
}

void AppDelegate::warnShareUnprotected() {
    const Date now = m_s.clock.now();
    // With a warning at time 100, another at 160 is still dropped; it must come more than 60
    // seconds later.
    if (!(now - lastUnprotectedWarning > warningInterval)) return;
    // Set before the alert opens: requests are still handled in its nested event loop, and a
    // second warning then returns above instead of opening on top of the first.
    lastUnprotectedWarning = now;
    m_s.alerts.activateIgnoringOtherApps();
    const std::optional<QString> error = m_mirror.lastError();
    AlertSpec alert;
    alert.style = AlertSpec::Style::critical;
    alert.message = QStringLiteral("Umbraline could not start");
    alert.informativeText =
        error.value_or(QStringLiteral("Unknown problem.")) +
        QStringLiteral("\n\nIf you share your entire screen now, ") + hiddenAppNames().join(QStringLiteral(", ")) +
        QStringLiteral(" will be visible. Share a single tab or window instead, or fix the problem first.");
    // An empty error never equals the text, so an unknown problem takes the branch with the single
    // button.
    if (error == permissionNeededError()) {
        alert.buttons = {permissionButtonTitle(), QStringLiteral("OK")};
        const AlertResult answer = runModalAlert(alert);
        if (answer.button == 1000) openScreenRecordingSettings();
    } else {
        (void)runModalAlert(alert);  // the single OK button
    }
    m_mirror.sendToBack();
}

void AppDelegate::openScreenRecordingSettings() {
    // The desktop's privacy settings where it has them; elsewhere the alert says what grants
    // screen capture to this program: an X11 session.
    if (m_s.permission.openSettings()) return;
    m_s.alerts.activateIgnoringOtherApps();
    AlertSpec alert;
    alert.message = QStringLiteral("Screen recording needs an X11 session");
    alert.informativeText = QStringLiteral(
        "Umbraline can see your screen only in an X11 session (Xorg), not in a Wayland session. Log out, choose an "
        "X11 or Xorg session on the login screen, log in again, then reopen Umbraline.");
    (void)runModalAlert(alert);
    m_mirror.sendToBack();
}

void AppDelegate::showPickTile() {
    // In mode auto this counts as a share signal: the mirror is wanted for the heartbeat time-out.
    lastShareHeartbeat = m_s.clock.now();
    startTask(this, &AppDelegate::pickTileTask);
}

QCoro::Task<> AppDelegate::pickTileTask() {
    // A running mirror shows the tile without delay. Otherwise it is started first, any back-off
    // is dropped since the user asked for it, and the tile waits up to 3 seconds for the mirror to
    // be ready.
    if (m_mirror.isRunning()) {
        beginPicking(pickTileSeconds);
        co_return;
    }
    QPointer<AppDelegate> weak(this);
    nextStartAllowed = kDistantPast;
    co_await startMirror();
    if (!weak) co_return;
    co_await m_mirror.waitUntilReady(pickTileStartWait);
    if (!weak) co_return;
    beginPicking(pickTileSeconds);  // shows nothing when the mirror still does not run
}
