// Screens from RandR monitors on a real X server, their change notifications, and a lost X
// connection that must leave the window and screens harmless.
#include <gtest/gtest.h>
#include <xcb/randr.h>

#include <QGuiApplication>

#include "Layer.h"
#include "Log.h"
#include "X11Display.h"
#include "X11MirrorWindow.h"
#include "X11Screens.h"
#include "support/XServer.h"
#include "window_support.h"

namespace {

XServer* g_server = nullptr;

struct RecordingLog : Log {
    QStringList lines;
    void write(const QString& line) override { lines << line; }
};

bool xrandr(const QStringList& args) { return g_server->run(QStringLiteral("xrandr"), args) == 0; }

}  // namespace

TEST(X11ScreensTest, ListsMonitorsWithFramesIDsAndChanges) {
    X11Display x;
    ASSERT_TRUE(x.isConnected());
    ASSERT_TRUE(x.hasRandr15());
    X11Screens screens(x);
    XProbe obs;

    // The server's own monitor: the whole 1920 x 1080 screen, named by its output.
    const auto res = own(xcb_randr_get_screen_resources_current_reply(
        obs.connection(), xcb_randr_get_screen_resources_current(obs.connection(), obs.root()), nullptr));
    ASSERT_NE(res, nullptr);
    ASSERT_GE(xcb_randr_get_screen_resources_current_outputs_length(res.get()), 1);
    const uint32_t output = xcb_randr_get_screen_resources_current_outputs(res.get())[0];

    auto list = screens.screens();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].frame, QRectF(0, 0, 1920, 1080));
    EXPECT_EQ(list[0].visibleFrame, QRectF(0, 0, 1920, 1080));
    EXPECT_EQ(list[0].backingScale, 1.0);
    EXPECT_EQ(list[0].displayID(), output);
    EXPECT_EQ(screens.mainDisplayID(), output);
    EXPECT_EQ(screens.displayBounds(output), QRectF(0, 0, 1920, 1080));
    EXPECT_EQ(screens.displayBounds(12345), QRectF());

    int changes = 0;
    screens.setOnChange([&] { ++changes; });

    // Split into two monitors: the left one keeps the output (and stays primary), the right one,
    // half as tall, has no output and is named by its name atom.
    ASSERT_TRUE(xrandr({"--setmonitor", "LEFT", "960/254x1080/286+0+0", "screen"}));
    ASSERT_TRUE(xrandr({"--setmonitor", "RIGHT", "960/254x540/143+960+0", "none"}));
    ASSERT_TRUE(pumpUntil([&] { return screens.screens().size() == 2; })) << screens.screens().size();
    EXPECT_GE(changes, 1);
    list = screens.screens();
    EXPECT_EQ(list[0].name, "LEFT");
    EXPECT_EQ(list[0].frame, QRectF(0, 0, 960, 1080));
    EXPECT_EQ(list[0].displayID(), output);
    EXPECT_EQ(list[1].name, "RIGHT");
    // Global screen coordinates: y up from the primary's bottom edge.
    EXPECT_EQ(list[1].frame, QRectF(960, 540, 960, 540));
    const uint32_t rightID = obs.atom("RIGHT");
    EXPECT_EQ(list[1].displayID(), rightID);
    // Display coordinates: y down from the primary's top edge.
    EXPECT_EQ(screens.displayBounds(rightID), QRectF(960, 0, 960, 540));
    EXPECT_EQ(screens.mainScreen()->name, "LEFT");

    // A work area (the window manager's, less a panel) limits the visible frames.
    // openbox may still rewrite the work area after the monitor change, so ours is put back until
    // the screens follow it.
    const std::vector<uint32_t> area{0, 0, 1920, 1040};
    ASSERT_TRUE(pumpUntil([&] {
        if (obs.property32(obs.root(), "_NET_WORKAREA") != area) {
            obs.setProperty32(obs.root(), "_NET_WORKAREA", XCB_ATOM_CARDINAL, area);
            obs.sync();
        }
        return screens.screens()[0].visibleFrame == QRectF(0, 40, 960, 1040);
    })) << "visible "
        << screens.screens()[0].visibleFrame.y();
    EXPECT_EQ(screens.screens()[1].visibleFrame, QRectF(960, 540, 960, 540));

    // The full work area again (as openbox sets it on a screen change anyway).
    const std::vector<uint32_t> full{0, 0, 1920, 1080};
    obs.setProperty32(obs.root(), "_NET_WORKAREA", XCB_ATOM_CARDINAL, full);
    obs.sync();
    ASSERT_TRUE(pumpUntil([&] { return screens.screens()[0].visibleFrame == screens.screens()[0].frame; }));

    // Back to one monitor.
    const int before = changes;
    ASSERT_TRUE(xrandr({"--delmonitor", "RIGHT"}));
    ASSERT_TRUE(xrandr({"--delmonitor", "LEFT"}));
    ASSERT_TRUE(pumpUntil([&] { return screens.screens().size() == 1 && screens.screens()[0].frame.width() == 1920; }));
    EXPECT_GT(changes, before);
    // An event without a change makes no call: the work area written again with the value it has
    // (after the window manager's own updates for the monitor change have passed).
    pumpFor(300);
    const std::vector<uint32_t> current = obs.property32(obs.root(), "_NET_WORKAREA");
    const int settled = changes;
    obs.setProperty32(obs.root(), "_NET_WORKAREA", XCB_ATOM_CARDINAL, current);
    obs.sync();
    pumpFor(200);
    EXPECT_EQ(changes, settled);
}

TEST(X11ScreensTest, ALostConnectionIsLoggedOnceAndLeavesTheWindowHidden) {
    XServer::Options options;
    options.windowManager = XServer::WindowManager::none;
    options.setEnvironment = false;
    XServer doomed(options);
    ASSERT_TRUE(doomed.ok()) << doomed.error().toStdString();
    RecordingLog log;
    X11Display x(&log, doomed.display().toLocal8Bit());
    ASSERT_TRUE(x.isConnected());
    X11Screens screens(x);
    X11WindowSystem system(x, screens);
    WindowSetup setup;
    setup.title = QStringLiteral("Full screen (private)");
    auto window = system.makeWindow(setup);
    auto content = Layer::make();
    window->setContentLayer(content);
    window->setFrame(QRectF(0, 0, 640, 480));
    window->setAlphaValue(1);
    window->orderBack();
    ASSERT_TRUE(window->isVisible());

    doomed.stop();
    ASSERT_TRUE(pumpUntil([&] { return !x.isConnected(); }));
    EXPECT_FALSE(window->isVisible());
    // Everything keeps working as a hidden window would.
    {
        LayerTransaction tx;
        content->setFrame(QRectF(0, 0, 640, 480));
        content->setBackgroundColor(QColor(Qt::red));
    }
    window->setFrame(QRectF(-639, 479, 640, 480));
    window->orderFront();
    window->orderBack();
    window->setTitle(QStringLiteral("again"));
    window->orderOut();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->frame(), QRectF(-639, 479, 640, 480));
    screens.refresh();
    pumpFor(100);
    EXPECT_EQ(log.lines.count(QStringLiteral("Umbraline: lost the connection to the X server")), 1)
        << log.lines.join('|').toStdString();
}

int main(int argc, char** argv) {
    XServer server;
    g_server = &server;
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    if (!server.ok()) {
        fprintf(stderr, "X server: %s\n", qPrintable(server.error()));
        return 1;
    }
    return RUN_ALL_TESTS();
}
