// The mirror window's own content on a real X server with a window manager (openbox, or the one
// UL_TEST_WINDOW_MANAGER names), read the way a share dialog
// reads it: another connection redirects the window and names its pixmap, sampling fast. Other
// clients resize, move, unmap, remap and put windows into it; the behind placement lies under
// every window; the mirror restarts. No sample may hold a hidden window's pixels, or another
// client's, and the picture stays on show through a restart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "AppIdentityResolver.h"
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
#include "support/XServer.h"
#include "window_sampler.h"
#include "window_support.h"

namespace {

constexpr uint32_t kGreen = 0x00ff00, kRed = 0xff0000, kBlue = 0x0000ff, kMagenta = 0xff00ff;
using Placement = MirrorController::Placement;

const char* name(Placement p) { return p == Placement::behind ? "behind" : "corner"; }

// The window manager named by UL_TEST_WINDOW_MANAGER ("openbox" when unset).
XServer::Options serverOptions() {
    XServer::Options o;
    const QString wanted = qEnvironmentVariable("UL_TEST_WINDOW_MANAGER", QStringLiteral("openbox"));
    using WM = XServer::WindowManager;
    for (WM wm : {WM::none, WM::openbox, WM::fluxbox, WM::icewm, WM::xfwm4, WM::i3, WM::awesome})
        if (XServer::name(wm) == wanted) o.windowManager = wm;
    return o;
}

// The program's mirror wired to the real adapters of a private X server with a window manager.
class MirrorContent : public ::testing::Test {
protected:
    static inline XServer* server = nullptr;
    static void SetUpTestSuite() { server = new XServer(serverOptions()); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(server->ok()) << server->error().toStdString();
        desktopFile = dir.path() + "/org.example.Hidden.desktop";
        settings.setHiddenBundleIDs({"org.example.Hidden"});
        display = std::make_unique<X11Display>(&log);
        ASSERT_TRUE(display->isConnected());
        screens = std::make_unique<X11Screens>(*display);
        windows = std::make_unique<X11WindowSystem>(*display, *screens);
        capture = std::make_unique<X11CaptureService>(identity);
        mirror = std::make_unique<MirrorController>(
            MirrorServices{settings, *capture, *screens, permission, *windows, clock, log, nullptr, int32_t(getpid())});
        ASSERT_TRUE(observer.ok());
    }
    void TearDown() override {
        if (mirror) QCoro::waitFor(mirror->stop());
        pumpFor(20);
    }

    // A test application's window; hidden ones are launched as the application "org.example.Hidden".
    std::unique_ptr<ChildProcess> window(uint32_t color, QRect g, bool hidden, QStringList extra = {}) {
        auto p = std::make_unique<ChildProcess>();
        QStringList args{"--color", QString::number(color, 16).rightJustified(6, '0'), "--geometry",
                         QString("%1x%2+%3+%4").arg(g.width()).arg(g.height()).arg(g.x()).arg(g.y())};
        args += extra;
        EXPECT_TRUE(
            p->start(colorwinPath(), args,
                     {hidden ? "GIO_LAUNCHED_DESKTOP_FILE=" + desktopFile : QString("GIO_LAUNCHED_DESKTOP_FILE")}));
        const QString ready = p->readLine();
        EXPECT_TRUE(ready.startsWith("ready")) << ready.toStdString();
        lastWindowID = ready.section(' ', 1, 1).toUInt(nullptr, 0);
        return p;
    }

    // A visible red window with a hidden green one over its middle.
    void hiddenOverVisible() {
        red = window(kRed, {100, 100, 400, 300}, false);
        redID = lastWindowID;
        redRect = observer.rootGeometry(lastWindowID);
        green = window(kGreen, {150, 150, 300, 200}, true);
        greenRect = observer.rootGeometry(lastWindowID);
        ASSERT_TRUE(redRect.contains(greenRect)) << "the hidden window stands over the red one";
    }

    void startMirror(Placement where) {
        mirror->placementOverride = where;
        QCoro::waitFor(mirror->start());
        ASSERT_TRUE(mirror->isRunning()) << mirror->lastError().value_or("").toStdString();
        QCoro::waitFor(mirror->waitUntilReady(4));
        ASSERT_TRUE(mirror->hasFrame());
    }

    xcb_window_t mirrorWindow() { return mirror->window()->windowNumber(); }
    // The frame the placement gives the window, in root coordinates.
    QRect placed(Placement where) {
        return where == Placement::behind ? QRect(0, 0, 1920, 1080) : QRect(-1919, -1079, 1920, 1080);
    }

    QTemporaryDir dir;
    QString desktopFile;
    uint32_t lastWindowID = 0;
    std::unique_ptr<ChildProcess> red, green;
    xcb_window_t redID = 0;
    QRect redRect, greenRect;
    FakeDefaultsStore store;
    Settings settings{store};
    FakeLog log;
    QtClock clock;
    AppIdentityResolver identity;
    X11CapturePermission permission;
    std::unique_ptr<X11Display> display;
    std::unique_ptr<X11Screens> screens;
    std::unique_ptr<X11WindowSystem> windows;
    std::unique_ptr<X11CaptureService> capture;
    std::unique_ptr<MirrorController> mirror;
    XProbe observer;
};

}  // namespace

TEST_F(MirrorContent, ChangesMadeByAnotherClientNeverShowTheScreen) {
    // Another client changes the mirror window and reads its content in the very next request,
    // before our client has heard of the change, then again and again while the window is put
    // back: a new pixmap of the window starts as a copy of the screen, hidden window included.
    enum class Action { resize, moveOnScreen, moveAndResize, unmapAndMap, unmap };
    struct Case {
        const char* name;
        Placement placement;
        Action action;
    } cases[] = {
        {"behind, resized", Placement::behind, Action::resize},
        {"behind, unmapped and mapped again", Placement::behind, Action::unmapAndMap},
        {"behind, unmapped", Placement::behind, Action::unmap},
        {"corner, moved onto the screen", Placement::corner, Action::moveOnScreen},
        {"corner, moved onto the screen and resized", Placement::corner, Action::moveAndResize},
        {"corner, unmapped and mapped again", Placement::corner, Action::unmapAndMap},
    };
    hiddenOverVisible();
    // Window pixels read: the hidden window's place (window and screen pixels coincide while the
    // window lies at the screen's origin).
    const QRect area = greenRect;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startMirror(c.placement);
        const xcb_window_t w = mirrorWindow();
        observer.redirect(w);
        ASSERT_TRUE(pumpUntil([&] {
            return countColor(observer.windowImage(w, area), kRed) == area.width() * area.height();
        })) << "what lies behind the hidden window shows";

        xcb_connection_t* oc = observer.connection();
        switch (c.action) {
        case Action::resize: {
            const uint32_t size[] = {1200, 800};
            xcb_configure_window(oc, w, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
            break;
        }
        case Action::moveOnScreen: {
            const uint32_t at[] = {0, 0};
            xcb_configure_window(oc, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, at);
            break;
        }
        case Action::moveAndResize: {
            const uint32_t g[] = {0, 0, 1200, 800};
            xcb_configure_window(
                oc, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                g);
            break;
        }
        case Action::unmapAndMap:
            xcb_unmap_window(oc, w);
            xcb_map_window(oc, w);
            break;
        case Action::unmap: xcb_unmap_window(oc, w); break;
        }
        int samples = 0, unreadable = 0, withHidden = 0, worst = 0;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 400) {
            const QImage image = observer.windowImage(w, area);
            ++samples;
            if (image.isNull()) {
                ++unreadable;  // unmapped at that moment
            } else {
                const int n = countColor(image, kGreen);
                withHidden += n > 0;
                worst = std::max(worst, n);
            }
            // Our client hears of the change and puts the window back meanwhile.
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        }
        EXPECT_GT(samples - unreadable, 24) << "sampled at well over 60 per second";
        EXPECT_EQ(withHidden, 0) << "samples showing the hidden window, of " << samples << "; at most " << worst
                                 << " pixels";
        // Put back as the placement says, and painted again.
        EXPECT_TRUE(pumpUntil([&] {
            return observer.isViewable(w) && observer.rootGeometry(w) == placed(c.placement) &&
                   countColor(observer.windowImage(w, area), kRed) == area.width() * area.height();
        })) << "back at "
            << observer.rootGeometry(w).x() << "," << observer.rootGeometry(w).y();
        QCoro::waitFor(mirror->stop());
        pumpFor(20);
    }
}

TEST_F(MirrorContent, WindowsPutIntoTheMirrorWindowAreMovedOut) {
    // A window put into the mirror window by another client would be drawn as part of its
    // content, whoever owns it: it goes back to the root at once, where it stood on the screen,
    // and from there the capture judges it like any other window (a hidden application's is
    // left out; so is one of our own process). A window that is not override-redirect is not
    // even shown inside it meanwhile: its map request comes to the mirror window.
    enum class How { reparented, created };
    struct Case {
        const char* name;
        How how;
        bool overrideRedirect;
        uint32_t colour;
    } cases[] = {
        {"a hidden application's pop-up reparented into it", How::reparented, true, kGreen},
        {"a pop-up created inside it", How::created, true, kMagenta},
        {"a window created and mapped inside it", How::created, false, kMagenta},
    };
    startMirror(Placement::behind);
    const xcb_window_t w = mirrorWindow();
    observer.redirect(w);
    const QRect inside(1400, 650, 200, 150);  // window pixels (the window lies at the screen's origin)
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ChildProcess> other;
        xcb_window_t child = 0;
        if (c.how == How::reparented) {
            other = window(c.colour, {100, 100, inside.width(), inside.height()}, true, {"--override-redirect"});
            child = lastWindowID;
            xcb_reparent_window(observer.connection(), child, w, int16_t(inside.x()), int16_t(inside.y()));
        } else {
            child = xcb_generate_id(observer.connection());
            const uint32_t values[] = {c.colour, c.overrideRedirect ? 1u : 0u};
            xcb_create_window(observer.connection(), XCB_COPY_FROM_PARENT, child, w, int16_t(inside.x()),
                              int16_t(inside.y()), uint16_t(inside.width()), uint16_t(inside.height()), 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                              XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
            xcb_map_window(observer.connection(), child);
        }
        if (!c.overrideRedirect) {
            // Read in the very next request, before our client has heard of the window.
            EXPECT_EQ(countColor(observer.windowImage(w, inside), c.colour), 0) << "shown inside the mirror window";
        }
        observer.sync();
        EXPECT_TRUE(pumpUntil([&] { return observer.topLevel(child) != w && observer.isViewable(child); }, 1000))
            << "moved out, and shown";
        if (c.overrideRedirect) {
            EXPECT_EQ(observer.parent(child), observer.root());
            EXPECT_EQ(observer.rootGeometry(child), inside) << "where it stood on the screen";
        }
        // From then on no sample of the mirror's content holds its pixels.
        QElapsedTimer t;
        t.start();
        int withChild = 0, samples = 0;
        while (t.elapsed() < 300) {
            withChild += countColor(observer.windowImage(w, inside), c.colour) > 0;
            ++samples;
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        }
        EXPECT_EQ(withChild, 0) << "of " << samples;
        if (c.how == How::created) xcb_destroy_window(observer.connection(), child);
        observer.sync();
    }
}

TEST_F(MirrorContent, BehindPlacementShowsWhatTheCornerShows) {
    // Read from the moment the window first appears, while other windows are raised and lowered
    // over it: never the hidden window, always what lies behind it and the other windows, and
    // pictures that follow the scene, as in the corner placement.
    hiddenOverVisible();
    auto blue = window(kBlue, {1100, 180, 200, 150}, false, {"--wander", "2,0,5,200"});
    const xcb_window_t blueID = lastWindowID;
    const QRect blueRect = observer.rootGeometry(lastWindowID);
    // A band through the hidden window and the wandering one: every new frame changes it.
    const QRect band(0, greenRect.top(), 1920, greenRect.height());
    ASSERT_TRUE(band.contains(QRect(0, blueRect.top() + 10, 1, 100)));
    double rate[2] = {0, 0};
    int changes[2] = {0, 0};
    for (Placement where : {Placement::corner, Placement::behind}) {
        SCOPED_TRACE(name(where));
        ASSERT_TRUE(green->command("raise")) << "the hidden window on top, where the screen shows it";
        Sampler sampler(MirrorController::windowTitle(), band, kGreen, kRed);
        startMirror(where);
        const size_t firstFrame = sampler.size();
        // Other windows restacked around it, and the mirror window itself raised by a client.
        for (int round = 0; round < 4; ++round) {
            pumpFor(250);
            EXPECT_TRUE(red->command(round % 2 ? "raise" : "lower"));
            EXPECT_TRUE(green->command("raise"));
            const uint32_t above = XCB_STACK_MODE_ABOVE;
            xcb_configure_window(observer.connection(), mirrorWindow(), XCB_CONFIG_WINDOW_STACK_MODE, &above);
            observer.sync();
        }
        pumpFor(500);
        const size_t end = sampler.size();
        sampler.stop();
        std::vector<Sampler::Sample> all = sampler.samples();
        all.resize(end);
        const Summary whole = summarize(all, 0);
        EXPECT_EQ(whole.withForbidden, 0u)
            << "of " << whole.samples << " samples, at most " << whole.worst << " hidden pixels";
        // From the first frame on: what lies behind the hidden window, the red one all through.
        const std::vector<Sampler::Sample> shown(all.begin() + std::ptrdiff_t(firstFrame), all.end());
        const Summary running = summarize(shown, redRect.width() * (band.height()));
        EXPECT_EQ(running.unreadable, 0u);
        EXPECT_EQ(running.withoutExpected, 0u) << "of " << running.samples << " samples lack the red window";
        rate[where == Placement::behind] = running.changes / std::max(running.seconds, 0.001);
        changes[where == Placement::behind] = running.changes;
        printf("%s: %zu samples, %d distinct pictures in %.2f s (%.1f a second)\n", name(where), running.samples,
               running.changes, running.seconds, rate[where == Placement::behind]);
        // Stacking: behind every normal window, above none.
        if (where == Placement::behind) {
            EXPECT_TRUE(pumpUntil([&] {
                const int me = observer.stackIndex(mirrorWindow());
                return me >= 0 && me < observer.stackIndex(redID) && me < observer.stackIndex(blueID);
            }));
        }
        QCoro::waitFor(mirror->stop());
        pumpFor(20);
    }
    // Both placements follow the scene (the rates are printed above; how fast is for the
    // benchmarks to say, a loaded machine gives any two runs different rates).
    EXPECT_GE(changes[0], 5) << "the pictures change with the scene in the corner";
    EXPECT_GE(changes[1], 5) << "the pictures change with the scene behind";
}

TEST_F(MirrorContent, RestartKeepsTheLastPictureOnShow) {
    // A restart (stop, then start at once, as a display change or wake does) keeps the window
    // and its last picture on show until the new stream's first frame: never unreadable, never
    // black, never the screen's own pixels. The area read is the hidden window's place: the
    // screen shows it there, the mirror what lies behind it.
    auto restart = [](MirrorController* m) -> QCoro::Task<> {
        co_await m->stop();
        co_await m->start();
    };
    hiddenOverVisible();
    const int all = greenRect.width() * greenRect.height();
    for (Placement where : {Placement::corner, Placement::behind}) {
        SCOPED_TRACE(name(where));
        startMirror(where);
        Sampler sampler(MirrorController::windowTitle(), greenRect, kGreen, kRed);
        ASSERT_TRUE(pumpUntil([&] {
            const auto s = sampler.samples();
            return !s.empty() && s.back().expected == all;
        })) << "what lies behind the hidden window on show";
        // Samples begun before the new stream's first frame was shown must hold the last picture.
        const size_t before = sampler.size();
        size_t newFrame = 0;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (!newFrame && mirror->isRunning() && mirror->hasFrame()) newFrame = sampler.size();
        });
        watch.start(0);
        QCoro::waitFor(restart(mirror.get()));
        ASSERT_TRUE(mirror->isRunning());
        ASSERT_TRUE(pumpUntil([&] { return newFrame != 0; }, 4000)) << "a first frame of the new stream";
        watch.stop();
        pumpFor(300);
        sampler.stop();
        const std::vector<Sampler::Sample> samples = sampler.samples();
        const std::vector<Sampler::Sample> kept(samples.begin() + std::ptrdiff_t(before),
                                                samples.begin() + std::ptrdiff_t(newFrame));
        const Summary k = summarize(kept, all);
        EXPECT_GT(k.samples, 0u) << "the restart was sampled";
        EXPECT_EQ(k.unreadable, 0u) << "the window went away, of " << k.samples << " samples";
        EXPECT_EQ(k.withoutExpected, 0u) << "samples without the last picture, of " << k.samples;
        // Throughout: never the hidden window, never gone.
        const Summary whole =
            summarize(std::vector<Sampler::Sample>(samples.begin() + std::ptrdiff_t(before), samples.end()), 0);
        EXPECT_EQ(whole.unreadable, 0u);
        EXPECT_EQ(whole.withForbidden, 0u) << "samples showing the hidden window, of " << whole.samples;
        EXPECT_EQ(samples.back().expected, all) << "the new stream shows what lies behind";
        QCoro::waitFor(mirror->stop());
        pumpFor(20);
    }
}
