#pragma once
// The mirror's privacy under test: the whole program's mirror (MirrorController with the real
// adapters) on a private X server with a window manager of the test's choice, test applications
// of known colours (hidden ones launched as the application "org.example.Hidden"), and the
// sampler of privacy_sampler.h reading the mirror window in every sample.
#include <gtest/gtest.h>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <deque>
#include <memory>

#include "AppIdentityResolver.h"
#include "Layer.h"
#include "MirrorController.h"
#include "MirrorWindow.h"
#include "QtClock.h"
#include "X11CaptureService.h"
#include "X11Display.h"
#include "X11MirrorWindow.h"
#include "X11Permission.h"
#include "X11Screens.h"
#include "core/Settings.h"
#include "fakes/Fakes.h"
#include "privacy_sampler.h"
#include "support/XServer.h"
#include "window_support.h"

namespace privacy {

using WM = XServer::WindowManager;

// A test application: one ul_colorwin process and its main window.
struct App {
    std::unique_ptr<ChildProcess> process;
    uint32_t window = 0;
    bool ok() const { return process && window; }
    bool command(const QString& line) { return process && process->command(line); }
    // The window id an "ok <id>" answer named.
    uint32_t answerId() const { return process->lastLine().section(QLatin1Char(' '), 1, 1).toUInt(); }
};

// The mirror of the whole program, wired to the real adapters, on a private X server of its own
// with the chosen window manager.
class Harness {
public:
    explicit Harness(WM wm, QString screen = QStringLiteral("1280x800x24")) {
        XServer::Options o;
        o.windowManager = wm;
        o.screen = screen;
        server = std::make_unique<XServer>(o);
        if (!server->ok()) return;
        // The hidden application's desktop entry lives in the session's own data folder, where
        // every resolver of the program looks (the capture's own thread makes one too).
        QDir().mkpath(dir.path() + QStringLiteral("/share/applications"));
        qputenv("XDG_DATA_HOME", (dir.path() + QStringLiteral("/share")).toLocal8Bit());
        desktopFile = dir.path() + QStringLiteral("/share/applications/org.example.Hidden.desktop");
        writeDesktopEntry({});
        settings.setHiddenBundleIDs({QStringLiteral("org.example.Hidden")});
        observer = std::make_unique<XProbe>();
        display = std::make_unique<X11Display>(&log);
        screens = std::make_unique<X11Screens>(*display);
        windows = std::make_unique<X11WindowSystem>(*display, *screens);
        capture = std::make_unique<X11CaptureService>(identity);
        mirror = std::make_unique<MirrorController>(
            MirrorServices{settings, *capture, *screens, permission, *windows, clock, log, nullptr, int32_t(getpid())});
    }
    ~Harness() {
        sampler.stop();
        if (mirror) QCoro::waitFor(mirror->stop());
        mirror.reset();
        capture.reset();
        windows.reset();
        screens.reset();
        display.reset();
        apps.clear();
        observer.reset();
        server.reset();
    }

    bool ok() const { return server && server->ok() && display && display->isConnected() && observer->ok(); }

    // The hidden application's desktop entry; startupWMClass: the WM_CLASS its windows carry, by
    // which they are known without the launch variable (written before the mirror starts).
    void writeDesktopEntry(const QString& startupWMClass) {
        QFile f(desktopFile);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
        // Exec names a program no test runs: every ul_colorwin is not this application, only
        // those launched with its launch variable (or carrying its StartupWMClass).
        f.write("[Desktop Entry]\nType=Application\nName=Hidden Example\nExec=ul_example_hidden\n");
        if (!startupWMClass.isEmpty()) f.write("StartupWMClass=" + startupWMClass.toUtf8() + "\n");
    }
    std::string error() const { return server ? server->error().toStdString() : "no server"; }

    // Starts a test application's window and waits until it is shown (and, under a window
    // manager, managed). hidden: launched as the hidden application.
    App& launch(uint32_t color, QRect g, bool hidden, QStringList extra = {}) {
        auto p = std::make_unique<ChildProcess>();
        QStringList args{QStringLiteral("--color"), hex(color), QStringLiteral("--geometry"), geometry(g)};
        args += extra;
        const QString env = hidden ? QStringLiteral("GIO_LAUNCHED_DESKTOP_FILE=") + desktopFile
                                   : QStringLiteral("GIO_LAUNCHED_DESKTOP_FILE");
        EXPECT_TRUE(p->start(colorwinPath(), args, {env}));
        EXPECT_TRUE(p->waitFor(QStringLiteral("ready"))) << p->lastLine().toStdString();
        App app;
        app.window = p->lastLine().section(QLatin1Char(' '), 1, 1).toUInt();
        app.process = std::move(p);
        apps.push_back(std::move(app));
        if (!extra.contains(QStringLiteral("--override-redirect"))) waitManaged(apps.back().window);
        return apps.back();
    }

    // Waits until the window manager has framed the window and stopped moving it.
    void waitManaged(uint32_t window) {
        if (server->windowManager() == WM::none) return;
        pumpUntil(
            [&] {
                return !observer->property(window, "WM_STATE").isEmpty() &&
                       observer->parent(window) != observer->root();
            },
            5000);
        QRect last;
        pumpUntil(
            [&] {
                const QRect now = frameRect(window);
                const bool same = now == last;
                last = now;
                return same;
            },
            2000);
    }

    // The window's rectangle on the root, and that of its top-level (the window manager's frame,
    // border included).
    QRect clientRect(uint32_t window) { return observer->rootGeometry(window); }
    QRect frameRect(uint32_t window) { return observer->frameRect(window); }

    // A window's own content (its Composite pixmap) read at once from the observer's connection;
    // null when it has none (unmapped).
    QImage windowImage(xcb_window_t w) { return observer->windowImage(w); }

    // The screen as the X server shows it (through a compositing manager's overlay too).
    QImage screenImage() { return observer->screenImage(); }

    // Starts the mirror and the sampler; false (with a failure recorded) when it does not run.
    // fromMap: the sampler reads the window from the moment it is first mapped.
    bool startMirror(bool fromMap = false) {
        if (fromMap && !sampling) {
            sampling = sampler.startWhenMapped(MirrorController::windowTitle().toUtf8());
            EXPECT_TRUE(sampling) << "the sampler watches for the mirror window";
        }
        QCoro::waitFor(mirror->start());
        EXPECT_TRUE(mirror->isRunning()) << mirror->lastError().value_or(QString()).toStdString();
        if (!mirror->isRunning()) return false;
        if (!sampling) {
            sampling = sampler.start(mirror->window()->windowNumber());
            EXPECT_TRUE(sampling) << "the sampler reads the mirror window";
        }
        QCoro::waitFor(mirror->waitUntilReady(4));
        EXPECT_TRUE(mirror->hasFrame());
        return mirror->hasFrame() && sampling;
    }

    // Runs the event loop until pred holds on the newest sample.
    bool settle(const std::function<bool(const QImage&)>& pred, int timeoutMs = 4000) {
        return pumpUntil([&] { return pred(sampler.latest()); }, timeoutMs);
    }

    std::unique_ptr<XServer> server;
    QTemporaryDir dir;
    QString desktopFile;
    FakeDefaultsStore store;
    Settings settings{store};
    FakeLog log;
    QtClock clock;
    // Desktop entries from the test's own data folder and the system's.
    AppIdentityResolver identity{QStringLiteral("/proc"),
                                 {dir.path() + QStringLiteral("/share"), QStringLiteral("/usr/share")}};
    X11CapturePermission permission;
    std::unique_ptr<XProbe> observer;
    std::unique_ptr<X11Display> display;
    std::unique_ptr<X11Screens> screens;
    std::unique_ptr<X11WindowSystem> windows;
    std::unique_ptr<X11CaptureService> capture;
    std::unique_ptr<MirrorController> mirror;
    std::deque<App> apps;  // references stay valid as apps are added
    MirrorSampler sampler;
    bool sampling = false;
};

// "openbox", ...: names of parameterised tests.
// The window managers every privacy test of the mirror runs under (one CTest test each).
inline const auto kEveryWindowManager =
    ::testing::Values(WM::openbox, WM::fluxbox, WM::icewm, WM::xfwm4, WM::i3, WM::awesome, WM::mutter, WM::muffin);

inline std::string wmName(const ::testing::TestParamInfo<WM>& info) { return XServer::name(info.param).toStdString(); }

// A test with the whole program's mirror under the window manager it is given.
class UnderWindowManager : public ::testing::TestWithParam<WM> {
protected:
    void SetUp() override {
        h = std::make_unique<Harness>(GetParam());
        ASSERT_TRUE(h->ok()) << h->error();
    }
    void TearDown() override { h.reset(); }
    std::unique_ptr<Harness> h;
};

}  // namespace privacy
