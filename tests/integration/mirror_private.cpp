// The private mirror on a real X server: the mirror window's own content, read back as a share
// dialog captures it, shows every window but the hidden application's, wherever they move and
// whenever a new hidden process appears; the window stands where the placement says and carries
// what window pickers need.
#include <gtest/gtest.h>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTemporaryDir>

#include "AppIdentityResolver.h"
#include "Layer.h"
#include "MirrorController.h"
#include "MirrorWindow.h"
#include "QtClock.h"
#include "X11CaptureService.h"
#include "X11Display.h"
#include "X11Geometry.h"
#include "X11MirrorWindow.h"
#include "X11Permission.h"
#include "X11Screens.h"
#include "core/Settings.h"
#include "fakes/Fakes.h"
#include "support/XServer.h"
#include "window_support.h"

namespace {

constexpr uint32_t kGreen = 0x00ff00, kRed = 0xff0000, kBlue = 0x0000ff;
constexpr uint32_t kOtherBlue = 0x0000c0;  // the marker window's second colour

// The whole program's mirror, wired to the real adapters of a private X server.
class MirrorOnX : public ::testing::Test {
protected:
    static inline XServer* server = nullptr;
    static void SetUpTestSuite() { server = new XServer(); }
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

    void startMirror() {
        QCoro::waitFor(mirror->start());
        ASSERT_TRUE(mirror->isRunning()) << mirror->lastError().value_or("").toStdString();
        QCoro::waitFor(mirror->waitUntilReady(4));
        ASSERT_TRUE(mirror->hasFrame());
    }

    uint32_t mirrorWindow() { return mirror->window()->windowNumber(); }

    // The mirror window's whole content, as 0xRRGGBB pixels.
    QImage content() {
        const xcb_window_t w = mirrorWindow();
        observer.redirect(w);
        const QRect g = observer.rootGeometry(w);
        if (g.isEmpty()) return {};
        return observer.windowImage(w, QRect(QPoint(0, 0), g.size()));
    }
    // A frame composed after now: the marker window is repainted in the other of two blues and
    // the mirror shows it at where (root coordinates). That frame's content, null when no such
    // frame came within 3 seconds.
    QImage frameAfterNow(ChildProcess& marker, QPoint where) {
        markerColor = markerColor == kBlue ? kOtherBlue : kBlue;
        if (!marker.command("color " + QString::number(markerColor, 16).rightJustified(6, '0'))) return {};
        QImage shot;
        const bool seen = pumpUntil(
            [&] {
                shot = content();
                return !shot.isNull() && at(shot, where.x(), where.y()) == markerColor;
            },
            3000);
        return seen ? shot : QImage();
    }
    uint32_t markerColor = kBlue;

    static uint32_t at(const QImage& image, int x, int y) { return image.pixel(x, y) & 0xffffff; }

    QTemporaryDir dir;
    QString desktopFile;
    uint32_t lastWindowID = 0;  // the X window of the last test window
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

TEST_F(MirrorOnX, HiddenApplicationNeverShowsWhatLiesBehindItDoes) {
    auto red = window(kRed, {300, 300, 400, 300}, false);
    const QRect redRect = observer.rootGeometry(lastWindowID);
    auto green = window(kGreen, {350, 350, 300, 200}, true, {"--title", "Secret chat"});
    const QRect greenRect = observer.rootGeometry(lastWindowID);
    auto blue = window(kBlue, {1200, 200, 300, 300}, false);
    const QRect blueRect = observer.rootGeometry(lastWindowID);
    ASSERT_TRUE(redRect.contains(greenRect.center())) << "the hidden window stands over the red one";
    startMirror();

    QImage shot;
    const bool settled = pumpUntil(
        [&] {
            shot = content();
            EXPECT_EQ(countColor(shot, kGreen), 0) << "never, not even before the picture settles";
            return !shot.isNull() && at(shot, greenRect.center().x(), greenRect.center().y()) == kRed &&
                   at(shot, blueRect.center().x(), blueRect.center().y()) == kBlue;
        },
        3000);
    EXPECT_TRUE(settled) << "what lies behind the hidden window shows, and the other windows do";
    EXPECT_TRUE(mirror->excludedAppSummary().join(",").contains("(org.example.Hidden)"));

    // While the hidden window moves, no frame shows it (each sample a frame composed after the
    // one before).
    ASSERT_TRUE(green->command("wander 25 15 30 20"));
    for (int i = 0; i < 10; ++i) {
        shot = frameAfterNow(*blue, blueRect.center());
        ASSERT_FALSE(shot.isNull()) << "no new frame came, sample " << i;
        EXPECT_EQ(countColor(shot, kGreen), 0) << "sample " << i;
    }
    ASSERT_TRUE(green->command("wander 0 0 0 0"));

    // A second process of the hidden application, out after the filter refresh.
    auto green2 = window(kGreen, {1000, 600, 300, 200}, true);
    QCoro::waitFor(mirror->refreshFilter());
    for (int i = 0; i < 5; ++i) {
        shot = frameAfterNow(*blue, blueRect.center());
        ASSERT_FALSE(shot.isNull()) << "no new frame came, sample " << i;
        EXPECT_EQ(countColor(shot, kGreen), 0) << "sample " << i;
    }
}

TEST_F(MirrorOnX, HiddenApplicationLaunchedDuringTheCaptureIsOutFromItsFirstFrame) {
    auto blue = window(kBlue, {1200, 200, 300, 300}, false);
    const QRect blueRect = observer.rootGeometry(lastWindowID);
    startMirror();
    // No filter refresh: the capture leaves out the new process by its application ID alone.
    ChildProcess late;
    ASSERT_TRUE(late.start(colorwinPath(), {"--color", "00ff00", "--geometry", "400x300+200+200"},
                           {"GIO_LAUNCHED_DESKTOP_FILE=" + desktopFile}));
    int samples = 0, green = 0;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 1500) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        green += countColor(content(), kGreen) > 0;
        ++samples;
    }
    EXPECT_GT(samples, 10);
    EXPECT_EQ(green, 0) << "samples showing the new hidden window, of " << samples;
    // The samples reach past the moment it was shown: a frame made after it is up leaves it out too.
    ASSERT_TRUE(late.waitFor("ready"));
    const QImage after = frameAfterNow(*blue, blueRect.center());
    ASSERT_FALSE(after.isNull()) << "no new frame came";
    EXPECT_EQ(countColor(after, kGreen), 0);
}

TEST_F(MirrorOnX, CornerPlacementWindowPickersCanList) {
    auto marker = window(kBlue, {1200, 200, 300, 300}, false);
    const QRect markerRect = observer.rootGeometry(lastWindowID);
    startMirror();
    const auto all = screens->screens();
    ASSERT_FALSE(all.empty());
    const Screen main = *screens->mainScreen();
    const QRect primary = screenToRoot(main.frame, QRect(0, 0, 1920, 1080));
    const QRect expected = screenToRoot(MirrorController::cornerFrame(main, 1, all), primary);
    EXPECT_EQ(observer.rootGeometry(mirrorWindow()), expected);
    EXPECT_EQ(expected, QRect(-1919, -1079, 1920, 1080));
    EXPECT_EQ(observer.property(mirrorWindow(), "WM_NAME"), QByteArray("Full screen (private)"));
    EXPECT_EQ(observer.property(mirrorWindow(), "_NET_WM_NAME"), QByteArray("Full screen (private)"));
    const auto state = observer.property32(mirrorWindow(), "WM_STATE");
    ASSERT_FALSE(state.empty());
    EXPECT_EQ(state.front(), 1u) << "WM_STATE Normal";
    // The frame stays where it was put: nothing pulls it back, neither the mirror over the
    // frames it shows since nor the window manager.
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(frameAfterNow(*marker, markerRect.center()).isNull());
    ASSERT_TRUE(windowManagerCaughtUp(observer));
    EXPECT_EQ(observer.rootGeometry(mirrorWindow()), expected);
}

TEST_F(MirrorOnX, ChosenMonitorIsCapturedAndTheCornerLiesOffBoth) {
    ASSERT_EQ(server->run("xrandr", {"--setmonitor", "LEFT", "960/254x1080/286+0+0", "screen"}), 0);
    ASSERT_EQ(server->run("xrandr", {"--setmonitor", "RIGHT", "960/254x1080/286+960+0", "none"}), 0);
    pumpUntil([&] { return screens->screens().size() == 2; });
    auto blue = window(kBlue, {1100, 100, 200, 200}, false);
    // Where the window manager put it, in root coordinates.
    const QRect blueRect = observer.rootGeometry(lastWindowID);
    ASSERT_TRUE(blueRect.left() >= 960) << "on the right monitor";
    const auto all = screens->screens();
    ASSERT_EQ(all.size(), 2u);
    const Screen right = all[0].frame.x() > all[1].frame.x() ? all[0] : all[1];
    const Screen left = all[0].frame.x() > all[1].frame.x() ? all[1] : all[0];
    settings.setDisplayID(right.displayID());
    auto shareable = QCoro::waitFor(capture->shareableContent(false, false));
    ASSERT_TRUE(shareable.ok());
    std::vector<uint32_t> ids;
    for (const auto& d : shareable->displays) ids.push_back(d.displayID);
    EXPECT_NE(std::find(ids.begin(), ids.end(), right.displayID()), ids.end())
        << "the capture service and the screens agree on display IDs";
    startMirror();

    const QRect primary = screenToRoot(screens->mainScreen()->frame, QRect(0, 0, 1920, 1080));
    const QRect frame = observer.rootGeometry(mirrorWindow());
    EXPECT_EQ(frame.size(), QSize(960, 1080));
    EXPECT_EQ(frame.intersected(screenToRoot(right.frame, primary)).size(), QSize(1, 1));
    EXPECT_FALSE(frame.intersects(screenToRoot(left.frame, primary)));
    const QPoint inBlue = blueRect.center() - QPoint(960, 0);
    QImage shot;
    EXPECT_TRUE(pumpUntil(
        [&] {
            shot = content();
            return !shot.isNull() && at(shot, inBlue.x(), inBlue.y()) == kBlue &&
                   countColor(shot, kBlue) == blueRect.width() * blueRect.height();
        },
        3000))
        << "the right monitor's content, all of the blue window, unscaled";
    ASSERT_EQ(server->run("xrandr", {"--delmonitor", "LEFT"}), 0);
    ASSERT_EQ(server->run("xrandr", {"--delmonitor", "RIGHT"}), 0);
}
