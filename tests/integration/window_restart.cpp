// The program on a real X server with openbox (AppDelegate with the real screens, window,
// capture and system events): a change of the work area leaves the mirror running; a change of
// the displays restarts it, and the mirror window, read through Composite as a share dialog
// reads it, stays mapped and shows its last picture until the new stream's first frame. When the
// program goes, the capture thread goes first, also with a filter refresh in flight.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QMetaObject>
#include <QTimer>
#include <memory>

#include "AppDelegate.h"
#include "AppIdentityResolver.h"
#include "DesktopSystemEvents.h"
#include "MirrorController.h"
#include "MirrorWindow.h"
#include "QtClock.h"
#include "X11CaptureService.h"
#include "X11CaptureStream.h"
#include "X11Display.h"
#include "X11MirrorWindow.h"
#include "X11Permission.h"
#include "X11Screens.h"
#include "core/DeviceUsage.h"
#include "core/Settings.h"
#include "fakes/Fakes.h"
#include "support/XServer.h"
#include "window_sampler.h"
#include "window_support.h"

namespace {

constexpr uint32_t kRed = 0xff0000, kBlack = 0x000000;

// The real capture service; every stream it makes is kept for the test to look at.
class KeptStreams : public CaptureService {
public:
    explicit KeptStreams(CaptureService& real) : m_real(real) {}
    QCoro::Task<Expected<ShareableContent>> shareableContent(bool excludeDesktop, bool onScreenOnly) override {
        return m_real.shareableContent(excludeDesktop, onScreenOnly);
    }
    std::shared_ptr<CaptureStream> makeStream(ContentFilter filter, StreamConfiguration config,
                                              StreamDelegate* delegate) override {
        auto stream = m_real.makeStream(std::move(filter), config, delegate);
        streams.push_back(std::dynamic_pointer_cast<X11CaptureStream>(stream));
        return stream;
    }
    QCoro::Task<Expected<QImage>> screenshot(ContentFilter filter, int width, int height) override {
        return m_real.screenshot(std::move(filter), width, height);
    }
    std::vector<std::shared_ptr<X11CaptureStream>> streams;

private:
    CaptureService& m_real;
};

// Runs the event loop until every call queued so far has run (a restart a change asked for has
// begun by then).
void drainQueued() {
    bool done = false;
    QMetaObject::invokeMethod(
        qApp, [&done] { done = true; }, Qt::QueuedConnection);
    pumpUntil([&] { return done; });
}

class Program : public ::testing::Test {
protected:
    static inline XServer* server = nullptr;
    static void SetUpTestSuite() {
        server = new XServer();
        // The server's one output is the primary monitor, also once other monitors are defined.
        if (server->ok()) server->run(QStringLiteral("xrandr"), {"--output", "screen", "--primary"});
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(server->ok()) << server->error().toStdString();
        ASSERT_TRUE(observer.ok());
        store.data = QJsonObject{{"didFirstLaunch", true}, {"mode", "always"}};
        display = std::make_unique<X11Display>(&log);
        ASSERT_TRUE(display->isConnected());
        screens = std::make_unique<X11Screens>(*display);
        windows = std::make_unique<X11WindowSystem>(*display, *screens);
        realCapture = std::make_unique<X11CaptureService>(identity);
        capture = std::make_unique<KeptStreams>(*realCapture);
        events = std::make_unique<DesktopSystemEvents>(*screens, log);
        red = std::make_unique<ChildProcess>();
        ASSERT_TRUE(
            red->start(colorwinPath(), {"--color", "ff0000", "--geometry", "400x300+300+200", "--title", "Red"}));
        const QString ready = red->readLine();
        ASSERT_TRUE(ready.startsWith("ready")) << ready.toStdString();
        redRect = observer.rootGeometry(ready.section(' ', 1, 1).toUInt(nullptr, 0));
        ASSERT_EQ(redRect.size(), QSize(400, 300));
    }
    void TearDown() override {
        app.reset();
        events.reset();
        capture.reset();
        realCapture.reset();
        windows.reset();
        screens.reset();
        display.reset();
        pumpFor(20);
    }

    void launch() {
        app = std::make_unique<AppDelegate>(
            std::nullopt, AppServices{settings, devices, clock, alerts, login, permission, *events, statusBar, bundle},
            MirrorServices{settings, *capture, *screens, permission, *windows, clock, log, nullptr, int32_t(getpid())});
        app->applicationDidFinishLaunching();
        ASSERT_TRUE(pumpUntil([&] { return mirror().isRunning() && mirror().hasFrame(); }, 5000))
            << mirror().lastError().value_or("").toStdString();
    }
    MirrorController& mirror() { return app->mirror(); }

    // Sets the root's work area (the window manager may write its own meanwhile: ours is put back
    // until the screens follow it).
    bool setWorkArea(std::vector<uint32_t> area) {
        return pumpUntil([&] {
            if (observer.property32(observer.root(), "_NET_WORKAREA") != area) {
                observer.setProperty32(observer.root(), "_NET_WORKAREA", XCB_ATOM_CARDINAL, area);
                observer.sync();
            }
            return screens->screens()[0].visibleFrame.height() == area[3];
        });
    }

    XProbe observer;
    FakeDefaultsStore store;
    Settings settings{store};
    FakeLog log;
    QtClock clock;
    FakeAudioProcesses audio;
    FakeCameraDevices cameras;
    DeviceUsage devices{audio, cameras, int32_t(getpid())};
    FakeAlerts alerts;
    FakeLoginItem login;
    X11CapturePermission permission;
    FakeStatusBar statusBar;
    FakeBundle bundle;
    AppIdentityResolver identity;
    std::unique_ptr<X11Display> display;
    std::unique_ptr<X11Screens> screens;
    std::unique_ptr<X11WindowSystem> windows;
    std::unique_ptr<X11CaptureService> realCapture;
    std::unique_ptr<KeptStreams> capture;
    std::unique_ptr<DesktopSystemEvents> events;
    std::unique_ptr<AppDelegate> app;
    std::unique_ptr<ChildProcess> red;
    QRect redRect;
};

}  // namespace

TEST_F(Program, AWorkAreaChangeKeepsTheMirrorADisplayChangeRestartsItOnShow) {
    launch();
    const uint32_t mirrored = screens->mainDisplayID();
    // The window lies off the screen in its corner; its pixels are the screen's (same size).
    const QRect area = redRect.adjusted(20, 20, -20, -20);
    const int all = area.width() * area.height();
    Sampler sampler(MirrorController::windowTitle(), area, kBlack, kRed);
    ASSERT_TRUE(pumpUntil([&] {
        const auto s = sampler.samples();
        return !s.empty() && s.back().expected == all;
    })) << "the red window on show in the mirror";
    const size_t before = sampler.size();

    // A panel took 40 pixels at the bottom, then gave them back: the screens say so, and the
    // mirror goes on with its stream.
    ASSERT_TRUE(setWorkArea({0, 0, 1920, 1040})) << "the screens follow the work area";
    drainQueued();
    EXPECT_TRUE(mirror().isRunning());
    EXPECT_EQ(capture->streams.size(), 1u) << "no restart for a work area";
    ASSERT_TRUE(setWorkArea({0, 0, 1920, 1080}));
    drainQueued();
    EXPECT_TRUE(mirror().isRunning());
    EXPECT_EQ(capture->streams.size(), 1u);

    // A display added: the mirror restarts; until the new stream's first frame is shown, every
    // sample is readable and holds the last picture.
    size_t newFrame = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!newFrame && capture->streams.size() == 2 && mirror().isRunning() && mirror().hasFrame())
            newFrame = sampler.size();
    });
    watch.start(0);
    const size_t beforeRestart = sampler.size();
    ASSERT_EQ(server->run(QStringLiteral("xrandr"), {"--setmonitor", "EXTRA", "400/100x300/80+1400+700", "none"}), 0);
    struct Cleanup {
        ~Cleanup() { server->run(QStringLiteral("xrandr"), {"--delmonitor", "EXTRA"}); }
    } cleanup;
    ASSERT_TRUE(pumpUntil([&] { return newFrame != 0; }, 8000))
        << "restarted: " << capture->streams.size() << " streams, running " << mirror().isRunning();
    watch.stop();
    pumpFor(200);
    sampler.stop();
    EXPECT_FALSE(capture->streams.front()->hasThread()) << "the old stream was stopped";
    ASSERT_EQ(screens->screens().size(), 2u);
    ASSERT_EQ(screens->mainDisplayID(), mirrored) << "the same display is mirrored";
    const std::vector<Sampler::Sample> samples = sampler.samples();
    ASSERT_GT(newFrame, beforeRestart);
    const Summary kept = summarize(std::vector<Sampler::Sample>(samples.begin() + std::ptrdiff_t(beforeRestart),
                                                                samples.begin() + std::ptrdiff_t(newFrame)),
                                   all);
    EXPECT_GT(kept.samples, 0u) << "the restart was sampled";
    EXPECT_EQ(kept.unreadable, 0u) << "the window went away, of " << kept.samples << " samples";
    EXPECT_EQ(kept.withForbidden, 0u) << "black samples, of " << kept.samples;
    EXPECT_EQ(kept.withoutExpected, 0u) << "samples without the last picture, of " << kept.samples;
    const Summary whole =
        summarize(std::vector<Sampler::Sample>(samples.begin() + std::ptrdiff_t(before), samples.end()), all);
    EXPECT_EQ(whole.unreadable, 0u) << "unmapped at some moment, of " << whole.samples << " samples";
    EXPECT_EQ(samples.back().expected, all) << "the new stream shows the red window";

    // The display goes again: one more restart.
    ASSERT_EQ(server->run(QStringLiteral("xrandr"), {"--delmonitor", "EXTRA"}), 0);
    EXPECT_TRUE(
        pumpUntil([&] { return capture->streams.size() == 3 && mirror().isRunning() && mirror().hasFrame(); }, 8000));
}

TEST_F(Program, TheCaptureThreadEndsBeforeTheControllerAlsoWithARefreshInFlight) {
    launch();
    ASSERT_EQ(capture->streams.size(), 1u);
    const std::shared_ptr<X11CaptureStream> stream = capture->streams.front();
    ASSERT_TRUE(stream->hasThread());
    // The refresh waits for the capture thread to apply its filter: it holds the stream.
    (void)mirror().refreshFilter();
    app.reset();
    EXPECT_FALSE(stream->hasThread()) << "joined before the controller went";
    pumpFor(100);  // the refresh is answered, and finds the controller gone
}
