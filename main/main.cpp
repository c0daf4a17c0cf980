// The entry point: "--probe" prints the microphone users and the camera state and exits before
// anything else exists; otherwise the tray application starts with an AppDelegate.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QApplication>
#include <QDir>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <functional>

#include "AppDelegate.h"
#include "AppIdentityResolver.h"
#include "Applications.h"
#include "DBusNotificationServer.h"
#include "DesktopCapturePermission.h"
#include "DesktopEntryApplications.h"
#include "DesktopSystemEvents.h"
#include "FileBundle.h"
#include "InstanceLock.h"
#include "JsonFileDefaultsStore.h"
#include "LaunchOptions.h"
#include "ProcCameraDevices.h"
#include "ProcRunningApplications.h"
#include "PulseAudioProcesses.h"
#include "QtAlerts.h"
#include "QtClipboard.h"
#include "QtClock.h"
#include "QtPanels.h"
#include "QtStatusBar.h"
#include "SyslogLog.h"
#include "WindowedApplications.h"
#include "X11CaptureService.h"
#include "X11Display.h"
#include "X11LaunchWatcher.h"
#include "X11MirrorWindow.h"
#include "X11OwnWindows.h"
#include "X11Permission.h"
#include "X11Screens.h"
#include "X11TaskListHider.h"
#include "X11WindowCapture.h"
#include "X11WindowList.h"
#include "XdgBrowsers.h"
#include "XdgLoginItem.h"
#include "XdgUserFiles.h"
#include "artwork/Brand.h"
#include "artwork/PrivacyCard.h"
#include "core/DeviceUsage.h"
#include "core/Settings.h"
#include "link/ExtensionSetup.h"
#include "selftest/SelfTest.h"

namespace {

// The system log, and standard error as well unless that is the journal already: started from a
// terminal, the program shows there the faults it logs (a slip in the settings file, say).
class ProgramLog : public Log {
public:
    ProgramLog() : m_toStandardError(!standardErrorIsJournal()) {}
    void write(const QString& line) override {
        m_syslog.write(line);
        if (m_toStandardError) {
            std::fprintf(stderr, "%s\n", line.toUtf8().constData());
            std::fflush(stderr);
        }
    }

private:
    // systemd names the journal stream it connected as "device:inode" in JOURNAL_STREAM.
    static bool standardErrorIsJournal() {
        const QList<QByteArray> stream = qgetenv("JOURNAL_STREAM").split(':');
        struct stat st {};
        if (stream.size() != 2 || ::fstat(STDERR_FILENO, &st) != 0) return false;
        return stream[0].toULongLong() == st.st_dev && stream[1].toULongLong() == st.st_ino;
    }

    SyslogLog m_syslog;
    bool m_toStandardError;
};

// Running applications from /proc and the window list, installed ones from desktop entries.
class DesktopApplications : public Applications {
public:
    DesktopApplications(ProcRunningApplications& running, WindowedApplications& windowed,
                        DesktopEntryApplications& installed)
        : m_running(running), m_windowed(windowed), m_installed(installed) {}
    std::vector<RunningApplication> runningApplications(const QString& id) override { return m_running.find(id); }
    std::optional<InstalledApplication> installedApplication(const QString& id) override {
        return m_installed.find(id);
    }
    std::vector<RunningApplication> regularApplications() override { return m_windowed.list(); }
    QImage icon(const QString& id, int size) override { return m_installed.iconImageOrGeneric(id, size); }

private:
    ProcRunningApplications& m_running;
    WindowedApplications& m_windowed;
    DesktopEntryApplications& m_installed;
};

// The extension's port. UL_LINK_PORT is for tests and benchmarks only, which run the program next
// to others on one machine.
quint16 linkPort() {
    bool ok = false;
    const uint port = qEnvironmentVariable("UL_LINK_PORT").toUInt(&ok);
    return ok && port > 0 && port <= 65535 ? static_cast<quint16>(port) : LocalServer::port;
}

// The mirror's pick mode, for the delegate that is made before its mirror can be named.
class MirrorPickMode : public PickMode {
public:
    void beginPicking(double seconds) override {
        if (mirror) mirror->beginPicking(seconds);
    }
    void endPicking() override {
        if (mirror) mirror->endPicking();
    }
    MirrorController* mirror = nullptr;
};

// SIGTERM, SIGINT and SIGHUP end the program as they always did (by the signal), but first, on the
// main thread, `before` runs: the windows kept out of task lists get their own state back.
class EndBySignal {
public:
    explicit EndBySignal(std::function<void()> before) : m_before(std::move(before)) {
        if (::pipe2(s_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
        m_notifier = std::make_unique<QSocketNotifier>(s_pipe[0], QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { ended(); });
        struct sigaction action {};
        action.sa_handler = [](int signal) {
            const char byte = char(signal);
            (void)!::write(s_pipe[1], &byte, 1);  // async-signal-safe; the main thread does the rest
        };
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
    }

private:
    void ended() {
        char byte = 0;
        if (::read(s_pipe[0], &byte, 1) != 1) return;
        if (m_before) m_before();
        std::signal(byte, SIG_DFL);
        std::raise(byte);
    }

    static inline int s_pipe[2] = {-1, -1};
    std::function<void()> m_before;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

int probe() {
    AppIdentityResolver identity;
    PulseAudioProcesses audio(identity);
    ProcCameraDevices cameras;
    DeviceUsage usage(audio, cameras, getpid());
    cameras.settle();  // a single answer: wait for the first look, which the program's ticks never do
    const QString microphones = probeListLiteral(usage.microphoneUsers());
    const bool camera = usage.cameraInUse();
    std::printf("microphone in use by: %s\n", microphones.toUtf8().constData());
    std::printf("camera in use: %s\n", camera ? "true" : "false");
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
    const LaunchOptions options = parseLaunchOptions(arguments, QDir::currentPath());
    if (options.probe) return probe();

    // One program per user and display: a second start says so and leaves. The self-test, a
    // command that quits when done, runs beside a running program.
    InstanceLock instance(qEnvironmentVariable("DISPLAY"));
    if (!options.selfTestDir && !instance.acquire()) {
        const QByteArray reason = instance.errorString().toUtf8();
        if (instance.alreadyRunning()) {
            std::fprintf(stderr, "Umbraline: %s, so this one does not start\n", reason.constData());
            return 1;
        }
        // Cannot tell: starting is better than not running at all.
        std::fprintf(stderr, "Umbraline: cannot tell whether another copy runs (%s); starting anyway\n",
                     reason.constData());
    }

    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Umbraline"));
    app.setQuitOnLastWindowClosed(false);  // a tray application: alerts closing must not quit it

    ProgramLog log;
    JsonFileDefaultsStore defaults(JsonFileDefaultsStore::defaultPath(), log);
    Settings settings(defaults);
    FileBundle bundle;
    // Named like the installed desktop entry, <app ID>.desktop.
    app.setDesktopFileName(bundle.infoValue(QStringLiteral("CFBundleIdentifier")).toString());
    QtClock clock;
    AppIdentityResolver identity;
    // This program is the bundle's application also where no desktop entry names its process.
    identity.setOwnApplication(getpid(), AppInfo{bundle.infoValue(QStringLiteral("CFBundleIdentifier")).toString(),
                                                 bundle.infoValue(QStringLiteral("CFBundleName")).toString()});
    PulseAudioProcesses audio(identity);
    ProcCameraDevices cameras;
    DeviceUsage devices(audio, cameras, getpid());
    QtAlerts alerts;
    XdgLoginItem loginItem;
    if (!options.selfTestDir) {
        if (const MaybeError moved = loginItem.updateLocation())
            log.write(QStringLiteral("Umbraline: the login item could not be updated: ") + moved->message);
    }
    QtStatusBar statusBar;
    DBusNotificationServer notifications;
    ProcRunningApplications running(identity);
    DesktopEntryApplications installed(AppIdentityResolver::defaultDataDirs());
    // One event-driven window list on a connection of its own: the running applications of the
    // menu, and the overlay, which tells hidden windows by the same resolver and rule as the capture.
    X11WindowList windowList(identity);
    WindowedApplications windowed(windowList, identity);
    DesktopApplications applications(running, windowed, installed);
    QtPanels panels(installed);
    XdgBrowsers browsers;
    QtClipboard clipboard;
    XdgUserFiles userFiles;
    ExtensionSetupServices extensionSetup{browsers, clipboard, userFiles};

    X11Display x(&log);
    X11Screens screens(x);
    X11WindowSystem windows(x, screens);
    X11CapturePermission sessionPermission;
    DesktopCapturePermission permission(sessionPermission);
    X11CaptureService capture(identity);
    DesktopSystemEvents events(screens, log);
    X11LaunchWatcher launches(x, identity,
                              [&events](const LaunchedApplication& launched) { events.applicationLaunched(launched); });

    Brand brand(bundle);
    PrivacyCard card(brand);
    MirrorPickMode pickMode;
    // The self-test's window captures keep every window redirected while they exist: made for a
    // self-test run only. It finds the mirror among the windows of this process.
    X11OwnWindows ownWindows(x, getpid());
    std::unique_ptr<X11WindowCapture> windowCapture;
    std::optional<SelfTestServices> selfTest;
    if (options.selfTestDir) {
        windowCapture = std::make_unique<X11WindowCapture>();
        selfTest.emplace(
            SelfTestServices{capture, *windowCapture, windowList, ownWindows, screens, permission, windows, clock});
    }

    // The program's own task-list hider, on a connection of its own; made first thing, it undoes
    // what a run that crashed left. Never in the self-test, which runs beside the program.
    std::unique_ptr<X11TaskListHider> taskList;
    if (!options.selfTestDir) taskList = std::make_unique<X11TaskListHider>(identity, getpid());
    std::optional<EndBySignal> endBySignal;
    if (taskList) endBySignal.emplace([&taskList] { taskList->restoreAll(); });

    AppDelegate delegate(
        options.selfTestDir,
        AppServices{settings, devices, clock, alerts, loginItem, permission, events, statusBar, bundle, &applications,
                    &pickMode, linkPort(), &panels, &extensionSetup, selfTest ? &*selfTest : nullptr, taskList.get()},
        MirrorServices{settings, capture, screens, permission, windows, clock, log, &notifications,
                       static_cast<int32_t>(getpid())});
    pickMode.mirror = &delegate.mirror();
    delegate.mirror().setOverlaySources(
        OverlaySources{&windowList, &identity, [&card](QSizeF size, double scale) { return card.image(size, scale); }});
    QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
    return app.exec();
}
