// The capture's session-level behaviour on a real Xvfb with openbox: RandR monitors as displays
// (two monitors on one screen, a stream of the second captures its area, removing it stops the
// stream), a lost X connection reported to the delegate, and the permission rule.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <memory>

#include "X11CaptureService.h"
#include "X11Permission.h"
#include "capture_support.h"
#include "support/XServer.h"

namespace {

// Written as 0xRRGGBB, the same values that Scene::start passes as hex strings; change both
// together, or the pixel counts below find nothing.
constexpr uint32_t kBlue = 0x0000ff, kRed = 0xff0000;

// One window for each half of a 1920 pixel wide screen: blue is asked for at x 200 to 499, red at
// x 1300 to 1599, so a split at 960 leaves each wholly on its own side.
struct Scene {
    ChildProcess red, blue;
    uint32_t redId = 0, blueId = 0;
    // Waits for the child's first output line, "ready" followed by the window id as the second
    // space-separated field. The id is written even when the line is something else (0 if no
    // number is there), so it counts only when this returns true.
    static bool launch(ChildProcess& p, const QStringList& args, uint32_t& id) {
        if (!p.start(colorwinPath(), args)) return false;
        const QString line = p.readLine();
        id = line.section(QLatin1Char(' '), 1, 1).toUInt();
        return line.startsWith(QStringLiteral("ready"));
    }
    bool start() {
        return launch(red, {"--color", "ff0000", "--geometry", "300x200+1300+400"}, redId) &&
               launch(blue, {"--color", "0000ff", "--geometry", "300x200+200+400"}, blueId);
    }
};

// The frame size equals the display's, so one window pixel is one image pixel and exact counts
// hold. The stream gets a plain pointer to rec, which callers declare before the stream so that it
// is destroyed after it. A gtest ASSERT cannot be used in a function that returns a value, so a
// failed start gives null and the callers assert on that.
std::shared_ptr<CaptureStream> startStream(X11CaptureService& service, const CaptureDisplay& d, FrameRecorder& rec) {
    StreamConfiguration config;
    config.width = d.width;
    config.height = d.height;
    config.showsCursor = false;
    auto stream = service.makeStream(ContentFilter::display(d, {}), config, &rec);
    EXPECT_FALSE(stream->addStreamOutput(&rec, StreamOutputType::screen).has_value());
    const MaybeError e = awaitTask(stream->startCapture());
    EXPECT_FALSE(e.has_value()) << (e ? e->message.toStdString() : "");
    return e ? nullptr : stream;
}

TEST(CaptureSession, MonitorsAreDisplaysAndAStreamCapturesItsMonitor) {
    XServer x;
    ASSERT_TRUE(x.ok()) << x.error().toStdString();
    PidIdentity identity;
    X11CaptureService service(identity);
    auto content = awaitTask(service.shareableContent(false, false));
    ASSERT_TRUE(content.ok());
    // Before any monitor is defined the whole screen counts as one display.
    ASSERT_EQ(content->displays.size(), 1u);

    // The format is width in pixels/mm x height in pixels/mm + x + y: LEFT covers x 0 to 959 and
    // RIGHT x 960 to 1919. LEFT takes the output "screen", so RIGHT is defined without one.
    ASSERT_EQ(x.run("xrandr", {"--setmonitor", "LEFT", "960/254x1080/286+0+0", "screen"}), 0);
    ASSERT_EQ(x.run("xrandr", {"--setmonitor", "RIGHT", "960/254x1080/286+960+0", "none"}), 0);
    Scene scene;
    ASSERT_TRUE(scene.start());
    // Asked again because the earlier list was taken before the two monitors existed.
    content = awaitTask(service.shareableContent(false, false));
    ASSERT_TRUE(content.ok());
    ASSERT_EQ(content->displays.size(), 2u);
    EXPECT_NE(content->displays[0].displayID, content->displays[1].displayID);
    for (const CaptureDisplay& d : content->displays) {
        EXPECT_EQ(d.width, 960);
        EXPECT_EQ(d.height, 1080);
    }

    // The second monitor's stream holds the red window (root x 1300 = 340 in the monitor) only.
    XProbe probe(x.display());
    FrameRecorder rec;
    auto stream = startStream(service, content->displays[1], rec);
    ASSERT_TRUE(stream);
    const QImage img = readSurface(probe, rec.waitAfter(0));
    ASSERT_EQ(img.size(), QSize(960, 1080));
    // Placements are in root coordinates, while the image starts at the monitor's corner; hence
    // the 960 taken off x below, and nothing off y.
    const QRect red = placementOf(probe, scene.redId).client;
    const QRect blue = placementOf(probe, scene.blueId).client;
    // The window manager has the last word on placement. A window across the border would be cut
    // in both streams, and the full-area counts would fail for the wrong reason.
    ASSERT_GE(red.left(), 960) << "openbox kept the red window on the right";
    ASSERT_LT(blue.right(), 960);
    EXPECT_EQ(countColor(img, kRed), red.width() * red.height());
    EXPECT_EQ(pixel(img, red.center().x() - 960, red.center().y()), kRed);
    EXPECT_EQ(countColor(img, kBlue), 0);

    // The first monitor's stream holds the blue one.
    FrameRecorder rec2;
    auto stream2 = startStream(service, content->displays[0], rec2);
    ASSERT_TRUE(stream2);
    const QImage left = readSurface(probe, rec2.waitAfter(0));
    EXPECT_EQ(countColor(left, kBlue), blue.width() * blue.height());
    EXPECT_EQ(countColor(left, kRed), 0);
    // Ended first, so that only the stream of RIGHT is running when its monitor is removed.
    awaitTask(stream2->stopCapture());

    // The monitor goes away: the stream stops with an error.
    ASSERT_EQ(x.run("xrandr", {"--delmonitor", "RIGHT"}), 0);
    EXPECT_TRUE(rec.waitStopped(5000)) << "the delegate learns that the display is gone";
    EXPECT_EQ(rec.stopError.domain, kCaptureErrorDomain);
    // Stopping a stream that has already ended by itself still completes without an error.
    EXPECT_FALSE(awaitTask(stream->stopCapture()).has_value());
}

TEST(CaptureSession, LostServerStopsTheStreamWithAnError) {
    XServer x;
    ASSERT_TRUE(x.ok()) << x.error().toStdString();
    Scene scene;
    ASSERT_TRUE(scene.start());
    PidIdentity identity;
    X11CaptureService service(identity);
    auto content = awaitTask(service.shareableContent(false, false));
    ASSERT_TRUE(content.ok());
    FrameRecorder rec;
    auto stream = startStream(service, content->displays[0], rec);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(rec.waitAfter(0));
    // The windows' processes end before their server does, leaving the capture to meet the lost
    // connection.
    scene.red.stop();
    scene.blue.stop();
    x.stop();
    ASSERT_TRUE(rec.waitStopped(5000));
    EXPECT_EQ(rec.stopError.domain, kCaptureErrorDomain);
    // A lost server must stay distinguishable from a refused permission, which has this code.
    EXPECT_NE(rec.stopError.code, kCaptureUserDeclined);
    EXPECT_FALSE(rec.stopError.message.isEmpty());
    EXPECT_FALSE(awaitTask(stream->stopCapture()).has_value()) << "stop after a stop by the server completes";
    // With the server gone, capture reports an error and no crash.
    EXPECT_FALSE(awaitTask(service.shareableContent(false, false)).ok());
}

TEST(CaptureSession, WaylandSessionOrNoDisplayMeansNoPermission) {
    XServer x;
    ASSERT_TRUE(x.ok()) << x.error().toStdString();
    PidIdentity identity;
    X11CaptureService service(identity);
    X11CapturePermission permission;
    EXPECT_TRUE(permission.preflight()) << "an X11 session with Composite may capture";
    ASSERT_TRUE(awaitTask(service.shareableContent(false, false)).ok());

    // An empty wayland or display stands for an unset variable; an empty session is set as an
    // empty string.
    struct Case {
        const char* name;
        QByteArray session, wayland, display;
    };
    // The first two cases keep a working DISPLAY, so the refusal must come from either Wayland
    // sign alone, not from a failed connection.
    const Case cases[] = {
        {"wayland session", "wayland", "", x.display().toLocal8Bit()},
        {"wayland display, no session type", "", "wayland-0", x.display().toLocal8Bit()},
        {"no display", "x11", "", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        qputenv("XDG_SESSION_TYPE", k.session);
        qputenv("WAYLAND_DISPLAY", k.wayland);
        qputenv("DISPLAY", k.display);
        if (k.wayland.isEmpty()) qunsetenv("WAYLAND_DISPLAY");
        if (k.display.isEmpty()) qunsetenv("DISPLAY");
        EXPECT_FALSE(permission.preflight());
        permission.request();  // logs nothing here (no log given) and must not fail
        auto content = awaitTask(service.shareableContent(false, false));
        ASSERT_FALSE(content.ok());
        EXPECT_EQ(content.error().domain, kCaptureErrorDomain);
        EXPECT_EQ(content.error().code, kCaptureUserDeclined);
        FrameRecorder rec;
        // Built by hand, since the refused listing above gives no display to choose from.
        auto stream = service.makeStream(ContentFilter::display(CaptureDisplay{0, 1920, 1080}, {}), {}, &rec);
        const MaybeError e = awaitTask(stream->startCapture());
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->code, kCaptureUserDeclined);
        // The window id is arbitrary: the expected code shows that permission is decided before a
        // missing window could be reported.
        auto shot = awaitTask(service.screenshot(ContentFilter::window(1), 10, 10));
        ASSERT_FALSE(shot.ok());
        EXPECT_EQ(shot.error().code, kCaptureUserDeclined);
    }
    // The same permission object must now say yes again, so its answer follows the current
    // environment and is not kept from an earlier call.
    qputenv("XDG_SESSION_TYPE", "x11");
    qunsetenv("WAYLAND_DISPLAY");
    qputenv("DISPLAY", x.display().toLocal8Bit());
    EXPECT_TRUE(permission.preflight());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
