// MirrorController against scripted capture, screens and windows.
#include <gtest/gtest.h>

#include "MirrorController.h"
#include "MirrorWindow.h"
#include "core/Settings.h"
#include "fakes/Fakes.h"

namespace {
// The process ID the controller is given as its own. The first application in the capture list
// carries it too, which is how the tests see that the program leaves itself out of the picture.
constexpr int32_t kOwnPID = 500;

// The controller is declared after the fakes it is given and is therefore destroyed before them.
// That order matters, because its destructor still stops streams that run.
class Mirror : public ::testing::Test {
protected:
    FakeDefaultsStore store;
    Settings settings{store};
    FakeCaptureService capture;
    FakeScreens screens;
    FakePermission permission;
    FakeWindowSystem windows;
    FakeClock clock;
    FakeLog log;
    FakeNotificationServer notifications;
    std::unique_ptr<MirrorController> mirror;
    // Counts the calls of onChange. makeMirror() does not set it back to zero.
    int changes = 0;

    void SetUp() override {
        screens.list = {FakeScreens::make(1, QRectF(0, 0, 1440, 900), 2.0)};
        screens.mainID = 1;
        capture.content.displays = {{1, 1440, 900}};
        // The default hidden list covers WhatsApp. The helper stands for a process whose
        // identifier continues a hidden one and is left out with it; the editor stands for one
        // that must stay in the picture.
        capture.content.applications = {
            {kOwnPID, "org.umbraline.Umbraline", "Umbraline"},
            {600, "net.whatsapp.WhatsApp", "WhatsApp"},
            {601, "org.example.Editor", "Editor"},
            {602, "net.whatsapp.WhatsApp.Helper", "WhatsApp Helper"},
        };
        makeMirror();
    }
    void makeMirror() {
        // The old controller has to go first. Assigning the new one directly would build it while
        // the old one still lives, and both would be attached to the same fakes for a moment.
        mirror.reset();
        mirror = std::make_unique<MirrorController>(
            MirrorServices{settings, capture, screens, permission, windows, clock, log, &notifications, kOwnPID});
        mirror->onChange = [this] { ++changes; };
    }

    // Drops the task and drains the queue, so the start has finished on return, with success or
    // failure, unless a gate holds it.
    void startNow() {
        (void)mirror->start();
        drainEvents();
    }
    // Null until a first start has made the window. Later starts use the same window again, so the
    // first entry is the right one after a restart as well.
    FakeWindow* window() { return windows.windows.empty() ? nullptr : windows.windows.front(); }
};
}  // namespace

TEST_F(Mirror, StartRunsAStreamOfTheChosenDisplayWithoutHiddenApps) {
    startNow();
    ASSERT_TRUE(mirror->isRunning());
    EXPECT_FALSE(mirror->isStarting());
    EXPECT_FALSE(mirror->hasFrame());
    EXPECT_FALSE(mirror->lastError());
    // One call when the start begins and one when it ends.
    EXPECT_EQ(changes, 2);
    auto stream = capture.last();
    ASSERT_TRUE(stream && stream->started);
    EXPECT_EQ(stream->filter.displayID, 1u);
    std::vector<int32_t> pids;
    for (const auto& app : stream->filter.excludedApplications) pids.push_back(app.processID);
    // The editor, 601, is missing on purpose. The order is that of the capture's own list.
    EXPECT_EQ(pids, (std::vector<int32_t>{kOwnPID, 600, 602}));
    EXPECT_EQ(mirror->excludedAppSummary(),
              (QStringList{"Umbraline (org.umbraline.Umbraline)", "WhatsApp (net.whatsapp.WhatsApp)",
                           "WhatsApp Helper (net.whatsapp.WhatsApp.Helper)"}));
    // Pixels, not points: 1440 x 900 at a scale of 2 gives 2880 x 1800, which is below the width
    // cap.
    EXPECT_EQ(stream->config.width, 2880);
    EXPECT_EQ(stream->config.height, 1800);
    EXPECT_EQ(stream->config.minimumFrameIntervalTimescale, 30);
    EXPECT_EQ(stream->config.queueDepth, 6);
    EXPECT_TRUE(stream->config.showsCursor);
    ASSERT_TRUE(window());
    EXPECT_EQ(window()->title, "Full screen (private)");
    EXPECT_FALSE(window()->setup.canBecomeKey);
    EXPECT_TRUE(window()->setup.ignoresMouseEvents);
    EXPECT_TRUE(window()->visible);
    EXPECT_EQ(window()->alpha, 0.0) << "transparent until the first frame";
    // One point of the window overlaps the screen's top-left corner: x = -1440 + 1 and y = 900 -
    // 1.
    EXPECT_EQ(window()->frame(), QRectF(-1439, 899, 1440, 900));
}

TEST_F(Mirror, OwnProcessIsExcludedEvenWithAnEmptyHiddenList) {
    // Hidden list and notifications are both switched off, so the own process is the only reason
    // left for an entry in the summary.
    settings.setHiddenBundleIDs({});
    settings.setHideNotifications(false);
    startNow();
    EXPECT_EQ(mirror->excludedAppSummary(), QStringList{"Umbraline (org.umbraline.Umbraline)"});
}

TEST_F(Mirror, NotificationPopUpsAreLeftOutByWhatTheyAre) {
    // A server without a bundle identifier cannot be found through the hidden list; only its
    // process ID tells who it is.
    capture.content.applications.push_back({700, "", "notification daemon"});
    notifications.pid = 700;
    startNow();
    auto stream = capture.last();
    ASSERT_TRUE(stream);
    EXPECT_TRUE(stream->filter.excludesNotificationWindows);
    EXPECT_EQ(stream->filter.notificationServerPID, 700);
    std::vector<int32_t> pids;
    for (const auto& app : stream->filter.excludedApplications) pids.push_back(app.processID);
    // The server may be the window manager or the desktop: the capture decides which of its
    // windows go, so it is not left out as a whole.
    EXPECT_EQ(pids, (std::vector<int32_t>{kOwnPID, 600, 602}));
    // The summary names the server although excludedApplications does not hold it.
    EXPECT_TRUE(mirror->excludedAppSummary().contains("notification daemon ()"));
    EXPECT_TRUE(stream->filter.excludedBundleIDs.contains("com.apple.notificationcenterui"));

    settings.setHideNotifications(false);
    (void)mirror->refreshFilter();
    drainEvents();
    // The refresh replaces the filter of the same stream. With notifications shown, the server's
    // ID goes back to 0 and its entry leaves the summary.
    ASSERT_EQ(stream->updates.size(), 1u);
    EXPECT_FALSE(stream->updates.back().excludesNotificationWindows);
    EXPECT_EQ(stream->updates.back().notificationServerPID, 0);
    EXPECT_FALSE(stream->updates.back().excludedBundleIDs.contains("com.apple.notificationcenterui"));
    EXPECT_FALSE(mirror->excludedAppSummary().contains("notification daemon ()"));
}

TEST_F(Mirror, NotificationOwnerChangesRefreshTheRunningFilter) {
    // Nothing is refreshed for this change, yet it is not lost: the start below asks for the
    // current owner and builds its filter with 700.
    notifications.changeOwner(700);
    drainEvents();
    EXPECT_EQ(capture.contentCalls, 0) << "nothing runs: nothing to refresh";
    startNow();
    auto stream = capture.last();
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->filter.notificationServerPID, 700);

    notifications.changeOwner(701);
    drainEvents();
    ASSERT_EQ(stream->updates.size(), 1u);
    EXPECT_EQ(stream->updates.back().notificationServerPID, 701);
    notifications.changeOwner(std::nullopt);
    drainEvents();
    ASSERT_EQ(stream->updates.size(), 2u);
    // No owner is written as 0, the same value as when notifications are shown. The flag checked
    // next is what tells the two apart.
    EXPECT_EQ(stream->updates.back().notificationServerPID, 0);
    EXPECT_TRUE(stream->updates.back().excludesNotificationWindows) << "pop-up windows stay out without a server";

    settings.setHideNotifications(false);
    notifications.changeOwner(702);
    drainEvents();
    EXPECT_EQ(stream->updates.size(), 2u) << "notifications are shown: the owner does not matter";

    // Hiding is switched on again so that the stopped mirror is the only reason why the next
    // change causes no query.
    settings.setHideNotifications(true);
    (void)mirror->stop();
    drainEvents();
    const int calls = capture.contentCalls;
    notifications.changeOwner(703);
    drainEvents();
    EXPECT_EQ(capture.contentCalls, calls);
}

TEST_F(Mirror, NotificationOwnerChangeDuringAStartIsRefreshedAfterIt) {
    Gate gate;
    capture.startGate = &gate;
    notifications.pid = 700;
    (void)mirror->start();
    drainEvents();
    ASSERT_TRUE(mirror->isStarting());
    auto stream = capture.last();
    ASSERT_TRUE(stream) << "the filter was built before the capture started";
    EXPECT_EQ(stream->filter.notificationServerPID, 700);
    notifications.changeOwner(701);
    notifications.changeOwner(702);
    // The held start has already built its filter with 700, so both changes have to wait.
    // Afterwards one refresh reads the owner of that moment, 702, and the 701 in between is not
    // applied.
    drainEvents();
    gate.release();
    // The waiting refresh goes on only when the clock moves, so draining the queue would not be
    // enough.
    clock.advance(0.2);
    ASSERT_TRUE(mirror->isRunning());
    ASSERT_EQ(stream->updates.size(), 1u) << "one refresh for both changes";
    EXPECT_EQ(stream->updates.back().notificationServerPID, 702);
}

TEST_F(Mirror, StartWhileStartingOrRunningReturnsAtOnce) {
    Gate gate;
    capture.startGate = &gate;
    (void)mirror->start();
    drainEvents();
    EXPECT_TRUE(mirror->isStarting());
    EXPECT_EQ(changes, 1);
    (void)mirror->start();
    // The second call neither reports a change nor makes a stream; the same holds for the third
    // one, made while the mirror runs.
    drainEvents();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(capture.streams.size(), 1u);
    gate.release();
    EXPECT_TRUE(mirror->isRunning());
    EXPECT_EQ(changes, 2);
    (void)mirror->start();
    drainEvents();
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(capture.streams.size(), 1u);
}

// The choice goes from the stored display to the main display's screen and then to the main
// screen. In the third row the service lists display 2 first, which shows that display 1 is picked
// from the screens and not from the order of that list. Only when the service does not know the
// chosen display is its own first entry captured.
TEST_F(Mirror, DisplayChoiceFallsBack) {
    screens.list = {FakeScreens::make(1, QRectF(0, 0, 1440, 900)), FakeScreens::make(2, QRectF(1440, 0, 1920, 1080))};
    capture.content.displays = {{1, 1440, 900}, {2, 1920, 1080}};
    struct {
        uint32_t setting;
        uint32_t mainID;
        std::vector<CaptureDisplay> displays;
        uint32_t captured;
    } cases[] = {
        {2, 1, {{1, 1440, 900}, {2, 1920, 1080}}, 2},  // the chosen display
        {9, 1, {{1, 1440, 900}, {2, 1920, 1080}}, 1},  // unknown: main display's screen
        {9, 7, {{2, 1920, 1080}, {1, 1440, 900}}, 1},  // no main ID match: main screen (screen 1)
        {2, 1, {{5, 800, 600}}, 5},                    // service lists no match: its first display
    };
    for (const auto& c : cases) {
        settings.setDisplayID(c.setting);
        screens.mainID = c.mainID;
        capture.content.displays = c.displays;
        startNow();
        ASSERT_TRUE(mirror->isRunning());
        EXPECT_EQ(capture.last()->filter.displayID, c.captured) << c.setting << "/" << c.mainID;
        (void)mirror->stop();
        // A start on a running mirror returns at once, so without this stop the next row would
        // check the stream of the row before.
        drainEvents();
    }
}

TEST_F(Mirror, NoScreenOrNoDisplayFails) {
    screens.list.clear();
    startNow();
    EXPECT_FALSE(mirror->isRunning());
    EXPECT_EQ(mirror->lastError(), QString("No display found"));
    screens.list = {FakeScreens::make(1, QRectF(0, 0, 1440, 900))};
    // A screen exists now, but the capture service lists no display. Both cases end with the same
    // message.
    capture.content.displays.clear();
    startNow();
    EXPECT_EQ(mirror->lastError(), QString("No display found"));
    // The display list is still empty here, so this also shows that the missing permission is
    // reported before the missing display.
    permission.granted = false;
    startNow();
    EXPECT_EQ(mirror->lastError(), QString("Screen Recording permission needed"));
}

TEST_F(Mirror, PermissionFailureEndsIdleAfterTwoChanges) {
    permission.granted = false;
    capture.contentError = Error{kCaptureErrorDomain, kCaptureUserDeclined, "The user declined capture"};
    startNow();
    EXPECT_FALSE(mirror->isRunning());
    EXPECT_FALSE(mirror->isStarting());
    EXPECT_EQ(mirror->lastError(), QString("Screen Recording permission needed"));
    // A failed start reports its beginning and its end just as a successful one does.
    EXPECT_EQ(changes, 2);
    ASSERT_TRUE(window());
    EXPECT_FALSE(window()->visible) << "a failed start orders the window out";
}

TEST_F(Mirror, StreamErrorsBecomeTheirDescription) {
    capture.startError = Error{kCaptureErrorDomain, -3802, "Capture could not start"};
    startNow();
    EXPECT_EQ(mirror->lastError(), QString("Capture could not start"));
    // Each start is judged on its own: the first error is cleared, and the next attempt fails at
    // adding the output and replaces the old message with its own.
    capture.startError.reset();
    capture.addOutputError = Error{kCaptureErrorDomain, -3803, "No output"};
    startNow();
    EXPECT_EQ(mirror->lastError(), QString("No output"));
    capture.addOutputError.reset();
    startNow();
    EXPECT_TRUE(mirror->isRunning());
    EXPECT_FALSE(mirror->lastError()) << "a successful start clears the error";
}

// Size in points times scale, with the width limited to 3840 and the height reduced in proportion.
// 2560x1440 at 2 would be 5120x2880, so both are multiplied by 0.75 to give 3840x2160. 3000x1000
// at 2 becomes 3840x1280. 1920x1080 at 2 meets the limit exactly and is not changed.
TEST_F(Mirror, WidthCap) {
    struct {
        int w, h;
        double scale;
        int outW, outH;
    } cases[] = {
        {1512, 982, 2, 3024, 1964},  {2560, 1440, 2, 3840, 2160}, {1920, 1080, 2, 3840, 2160},
        {3000, 1000, 2, 3840, 1280}, {1920, 1080, 1, 1920, 1080},
    };
    for (const auto& c : cases) {
        auto config =
            MirrorController::makeConfiguration({1, c.w, c.h}, FakeScreens::make(1, QRectF(0, 0, c.w, c.h), c.scale));
        EXPECT_EQ(config.width, c.outW) << c.w;
        EXPECT_EQ(config.height, c.outH) << c.w;
    }
}

TEST_F(Mirror, OnlyCompleteFramesAreShown) {
    startNow();
    auto stream = capture.last();
    // Four deliveries that must not count: an idle frame, one without a status, a complete one
    // without a surface, and a complete one whose last argument is false. If one of them passed,
    // the window would turn opaque with nothing to show.
    stream->deliver(FrameStatus::idle);
    stream->deliver(std::nullopt);
    stream->deliver(FrameStatus::complete, nullptr);
    stream->deliver(FrameStatus::complete, std::make_shared<FakeSurface>(), false);
    drainEvents();
    EXPECT_FALSE(mirror->hasFrame());
    EXPECT_FALSE(mirror->contentLayer()->hasContents());
    auto surface = std::make_shared<FakeSurface>();
    stream->deliver(FrameStatus::complete, surface);
    drainEvents();
    EXPECT_TRUE(mirror->hasFrame());
    // The first real frame is what makes the window opaque.
    EXPECT_EQ(window()->alpha, 1.0);
    EXPECT_EQ(std::get<SurfacePtr>(mirror->contentLayer()->contents()), surface);
    stream->deliver(FrameStatus::idle);
    drainEvents();
    EXPECT_EQ(std::get<SurfacePtr>(mirror->contentLayer()->contents()), surface) << "the previous picture stays";
    EXPECT_EQ(changes, 2) << "frames call no callback";
}

TEST_F(Mirror, FramesAfterStopAreDropped) {
    startNow();
    auto stream = capture.last();
    stream->deliver(FrameStatus::complete);  // posted, not yet run
    (void)mirror->stop();
    // The frame was queued before the stop was called, so it is handled while or after the mirror
    // stops. It must not put a picture back into a layer that has been emptied.
    drainEvents();
    EXPECT_TRUE(stream->stopped);
    EXPECT_FALSE(mirror->hasFrame());
    EXPECT_FALSE(mirror->contentLayer()->hasContents());
    EXPECT_FALSE(mirror->displayedBuffer());
    EXPECT_FALSE(window()->visible);
}

TEST_F(Mirror, RestartKeepsTheLastPictureUntilTheNewFirstFrame) {
    // A restart is a stop followed by a start as soon as the stop completes.
    auto restart = [](MirrorController* m) -> QCoro::Task<> {
        // The controller comes in as a parameter because a coroutine copies its parameters into
        // its own frame, while captures would stay in the lambda object.
        co_await m->stop();
        co_await m->start();
    };
    startNow();
    auto oldFrame = std::make_shared<FakeSurface>();
    capture.last()->deliver(FrameStatus::complete, oldFrame);
    drainEvents();
    ASSERT_TRUE(mirror->hasFrame());
    // Taken before the restart; an unchanged count proves that the window was not hidden and shown
    // again in between.
    const int outs = window()->orderOutCount;

    (void)restart(mirror.get());
    drainEvents();
    ASSERT_TRUE(mirror->isRunning());
    // hasFrame() speaks of the new run only, so it is false while the old picture is still on show
    // in an opaque window.
    EXPECT_FALSE(mirror->hasFrame());
    EXPECT_EQ(window()->orderOutCount, outs) << "the window never went away";
    EXPECT_TRUE(window()->visible);
    EXPECT_EQ(window()->alpha, 1.0);
    EXPECT_EQ(std::get<SurfacePtr>(mirror->contentLayer()->contents()), oldFrame) << "the last picture stays";
    auto newFrame = std::make_shared<FakeSurface>();
    capture.last()->deliver(FrameStatus::complete, newFrame);
    drainEvents();
    EXPECT_TRUE(mirror->hasFrame());
    EXPECT_EQ(std::get<SurfacePtr>(mirror->contentLayer()->contents()), newFrame);
    EXPECT_EQ(mirror->displayedBuffer()->surface, newFrame);

    // A restart whose start fails ends as a plain stop would: no window, no picture.
    capture.startError = Error{kCaptureErrorDomain, -3802, "Capture could not start"};
    (void)restart(mirror.get());
    drainEvents();
    // The picture was kept for a run that did not come about, so the failed start has to clean up
    // what the stop left in place.
    EXPECT_FALSE(mirror->isRunning());
    EXPECT_FALSE(window()->visible);
    EXPECT_FALSE(mirror->contentLayer()->hasContents());
    EXPECT_FALSE(mirror->displayedBuffer());

    // A stop that no start follows at once: the next start begins transparent, without the old
    // picture.
    capture.startError = std::nullopt;
    startNow();
    capture.last()->deliver(FrameStatus::complete, oldFrame);
    drainEvents();
    (void)mirror->stop();
    // Here the queue runs dry with no start waiting, so the stop itself hides the window and drops
    // the picture.
    drainEvents();
    EXPECT_FALSE(window()->visible);
    EXPECT_FALSE(mirror->contentLayer()->hasContents());
    startNow();
    EXPECT_TRUE(window()->visible);
    EXPECT_EQ(window()->alpha, 0.0);
    EXPECT_FALSE(mirror->contentLayer()->hasContents());
}

TEST_F(Mirror, StartsAndStopsTakeTurns) {
    // A stop called while a start is under way waits for it and then stops what it started; a
    // start called during that stop is starting at once but begins only when the stop is over.
    Gate starting, stopping;
    // Each gate holds one side: this one the first start, the other the end of the first stream's
    // capture. Releasing a gate resumes what it holds in place, so the checks after a release need
    // no drain.
    capture.startGate = &starting;
    (void)mirror->start();
    drainEvents();
    ASSERT_TRUE(mirror->isStarting());
    auto first = capture.last();
    (void)mirror->stop();
    drainEvents();
    EXPECT_TRUE(mirror->isStarting()) << "the stop waits";
    EXPECT_FALSE(first->stopped);
    capture.stopGate = &stopping;
    starting.release();
    EXPECT_FALSE(mirror->isStarting());
    // Neither starting nor running: the stream is already handed to the stop, though its capture
    // goes on until the second gate opens.
    EXPECT_FALSE(mirror->isRunning()) << "the stop took over the started stream";
    EXPECT_FALSE(first->stopped) << "and waits for its capture to end";
    (void)mirror->start();
    drainEvents();
    EXPECT_TRUE(mirror->isStarting());
    EXPECT_EQ(capture.streams.size(), 1u) << "the start waits for the stop";
    EXPECT_EQ(capture.contentCalls, 1);
    // Ends the stop and, in the same call, lets the waiting start through. startGate still points
    // at the first gate, which was released and holds nothing any more.
    stopping.release();
    EXPECT_TRUE(first->stopped);
    EXPECT_TRUE(mirror->isRunning());
    ASSERT_EQ(capture.streams.size(), 2u);
    EXPECT_TRUE(capture.last()->started);
    EXPECT_TRUE(window()->visible);
    EXPECT_EQ(changes, 5) << "each start's beginning and end, and the stop's end";
}

TEST_F(Mirror, GoingAwayStopsEveryStreamStillRunning) {
    // A stream still runs for a stop in flight (its capture not ended yet) or for the current run:
    // both are stopped and waited for before the controller is gone.
    for (bool stopInFlight : {false, true}) {
        SCOPED_TRACE(stopInFlight ? "a stop in flight" : "running");
        // The round before destroyed its controller, so each round needs a new one on the same
        // fakes.
        makeMirror();
        startNow();
        auto stream = capture.last();
        ASSERT_TRUE(stream && mirror->isRunning());
        Gate gate;
        if (stopInFlight) {
            capture.stopGate = &gate;
            (void)mirror->stop();
            drainEvents();
            ASSERT_FALSE(mirror->isRunning());
            ASSERT_FALSE(stream->stopped) << "its capture has not ended yet";
        }
        // The destructor has to reach the stream even when a stop has already taken it over and
        // the controller no longer counts as running.
        mirror.reset();
        EXPECT_TRUE(stream->waitedFor);
        // The gate ends with this round of the loop, so the capture must not keep a pointer to it.
        capture.stopGate = nullptr;
        // The stop in flight ends as a real capture's would, after the controller is gone: its
        // coroutines finish (and are freed) instead of waiting on the gate for ever.
        gate.release();
        drainEvents();
    }
}

TEST_F(Mirror, EarlyFrameDuringStartCountsAsFirst) {
    Gate gate;
    capture.startGate = &gate;
    (void)mirror->start();
    drainEvents();
    // The stream exists and has its output once the start awaits the capture.
    capture.last()->deliver(FrameStatus::complete);
    // The frame arrives while the start is still held. Finishing the start must not reset
    // hasFrame(), or the mirror would wait for a first frame it has already shown.
    drainEvents();
    EXPECT_TRUE(mirror->hasFrame());
    gate.release();
    EXPECT_TRUE(mirror->isRunning());
    EXPECT_TRUE(mirror->hasFrame());
}

TEST_F(Mirror, StaleStreamStopIsIgnoredCurrentOneStopsTheMirror) {
    startNow();
    auto first = capture.last();
    (void)mirror->stop();
    drainEvents();
    startNow();
    auto second = capture.last();
    ASSERT_NE(first, second);
    const int before = changes;
    // The old stream reports its end after a newer one has taken its place. Acting on it would
    // stop a healthy mirror, so it changes neither the state nor the error, and onChange is not
    // called.
    first->fail(Error{kCaptureErrorDomain, -3805, "old stream gone"});
    drainEvents();
    EXPECT_TRUE(mirror->isRunning());
    EXPECT_EQ(changes, before);
    second->fail(Error{kCaptureErrorDomain, -3805, "Display disconnected"});
    drainEvents();
    EXPECT_FALSE(mirror->isRunning());
    EXPECT_EQ(mirror->lastError(), QString("Display disconnected"));
    // The current stream's failure stops the mirror with a single report, and the window goes with
    // it.
    EXPECT_EQ(changes, before + 1);
    EXPECT_FALSE(window()->visible);
}

// Stopping keeps the message of the last failure readable; a later successful start is what clears
// it.
TEST_F(Mirror, LastErrorSurvivesStop) {
    capture.startError = Error{kCaptureErrorDomain, -3802, "Capture could not start"};
    startNow();
    const int before = changes;
    (void)mirror->stop();
    drainEvents();
    EXPECT_EQ(mirror->lastError(), QString("Capture could not start"));
    EXPECT_EQ(changes, before + 1) << "stop on an idle mirror still calls onChange";
}

TEST_F(Mirror, RefreshFilterSwapsExclusionsAndLogsFailures) {
    (void)mirror->refreshFilter();
    drainEvents();
    EXPECT_EQ(capture.contentCalls, 0) << "no stream: nothing to refresh";
    startNow();
    // A second process with a hidden identifier, added after the filter was built. It is last in
    // the capture list and therefore last among the exclusions, which is why back() finds it.
    capture.content.applications.push_back({610, "net.whatsapp.WhatsApp", "WhatsApp"});
    (void)mirror->refreshFilter();
    drainEvents();
    auto stream = capture.last();
    ASSERT_EQ(stream->updates.size(), 1u);
    EXPECT_EQ(stream->updates.back().excludedApplications.back().processID, 610);
    // A refused update is only logged. The stream goes on with the filter it had, and the mirror
    // is not stopped for it.
    capture.updateError = Error{kCaptureErrorDomain, -3806, "update refused"};
    (void)mirror->refreshFilter();
    drainEvents();
    EXPECT_EQ(log.lines.back(), "Umbraline: could not refresh filter: update refused");
    EXPECT_TRUE(mirror->isRunning());
}

TEST_F(Mirror, WaitUntilReadyTiming) {
    // Idle: returns at once.
    bool done = false;
    // Runs one wait and records whether it has ended. The inner lambda is a temporary that is gone
    // after this statement, while its coroutine may still be waiting; it therefore captures
    // nothing and gets what it needs as parameters. The flag lives in the test body and outlasts
    // the waits.
    auto waitFor = [&](double timeout) {
        done = false;
        [](MirrorController* m, double t, bool* flag) -> QCoro::Task<> {
            co_await m->waitUntilReady(t);
            *flag = true;
        }(mirror.get(), timeout, &done);
        drainEvents();
    };
    // The mirror does not run, so no frame can be expected and the full 2.5 s are not spent.
    waitFor(2.5);
    EXPECT_TRUE(done);

    startNow();
    waitFor(0);
    EXPECT_TRUE(done) << "a timeout of 0 returns at once";

    const Date t0 = clock.now();
    waitFor(2.5);
    EXPECT_FALSE(done);
    clock.advance(0.3);
    EXPECT_FALSE(done);
    capture.last()->deliver(FrameStatus::complete);
    drainEvents();
    // The wait looks for the frame at intervals, so the frame alone does not end it; the clock has
    // to move as well. In total 0.3 + 0.05 = 0.35 s pass, far from the 2.5 s allowed.
    clock.advance(0.05);
    EXPECT_TRUE(done) << "returns within one poll of the first frame";
    EXPECT_LE(clock.now() - t0, 0.36);

    (void)mirror->stop();
    drainEvents();
    // A new run has no frame yet. In the old one the wait would have returned at once.
    startNow();
    waitFor(1.0);
    // At 0.95 s the deadline of 1.0 s is not reached; the next step goes to 1.05 s and past it.
    clock.advance(0.95);
    EXPECT_FALSE(done);
    clock.advance(0.1);
    EXPECT_TRUE(done) << "returns at the deadline when frames never come";
}

TEST(MirrorPlacement, CornerFrame) {
    auto s = [](uint32_t id, double x, double y, double w, double h) {
        return FakeScreens::make(id, QRectF(x, y, w, h));
    };
    const Screen main = s(1, 0, 0, 1440, 900);
    // The corners are tried in turn until one gives a frame that touches no other screen; top left
    // is first. The second argument is the number of points left visible: 1 gives x = -1440 + 1 =
    // -1439 and y = 900 - 1 = 899, while 4 gives -1436 and 896.
    EXPECT_EQ(MirrorController::cornerFrame(main, 1, {main}), QRectF(-1439, 899, 1440, 900));
    EXPECT_EQ(MirrorController::cornerFrame(main, 4, {main}), QRectF(-1436, 896, 1440, 900));
    const Screen upperLeft = s(2, -1920, 900, 1920, 1080);
    // The second screen fills the area above and to the left, so the window goes to the top right,
    // at x = 1440 - 1.
    EXPECT_EQ(MirrorController::cornerFrame(main, 1, {main, upperLeft}), QRectF(1439, 899, 1440, 900));
    // The left screen reaches up to 1080 and meets the top-left place. The screen above shares one
    // point of width with the top-right place, from 1439 to 1440, and that is enough to rule it
    // out. The bottom-left place meets the left screen, so the bottom right remains, at y = -900 +
    // 1.
    const Screen left = s(2, -1920, 0, 1920, 1080), above = s(3, 0, 900, 1440, 900);
    EXPECT_EQ(MirrorController::cornerFrame(main, 1, {main, left, above}), QRectF(1439, -899, 1440, 900));
    const Screen right = s(4, 1440, -900, 1920, 1080);
    const Screen below = s(5, 0, -900, 1440, 900);
    EXPECT_EQ(MirrorController::cornerFrame(main, 1, {main, left, above, right, below}), QRectF(-1439, 899, 1440, 900))
        << "every candidate overlaps: the first";
}

// Only the exact word "behind" selects that placement; other case, a trailing space, another type
// or no value give the corner. The visible points must be a number above zero, so 0, -3, the
// string "4" and a missing value all give 1.
TEST_F(Mirror, PlacementSettingsAndSendToBack) {
    struct {
        QJsonValue placement;
        QJsonValue visible;
        MirrorController::Placement expected;
        double v;
    } cases[] = {
        {QJsonValue::Undefined, QJsonValue::Undefined, MirrorController::Placement::corner, 1},
        {"behind", 4, MirrorController::Placement::behind, 4},
        {"Behind", 0, MirrorController::Placement::corner, 1},
        {"behind ", -3, MirrorController::Placement::corner, 1},
        {7, "4", MirrorController::Placement::corner, 1},
    };
    for (const auto& c : cases) {
        store.setValue("placement", c.placement);
        store.setValue("cornerVisiblePoints", c.visible);
        EXPECT_EQ(mirror->placement(), c.expected);
        EXPECT_EQ(mirror->cornerVisiblePoints(), c.v);
    }

    mirror->sendToBack();  // before the first start: no window, nothing happens
    store.setValue("placement", "behind");
    startNow();
    EXPECT_EQ(window()->frame(), QRectF(0, 0, 1440, 900)) << "behind covers the screen";
    EXPECT_TRUE(window()->staysBehind);
    const int backs = window()->orderBackCount;
    mirror->sendToBack();
    EXPECT_EQ(window()->orderBackCount, backs + 1);
    // The setting is read at each call, so the change takes effect without a restart, although the
    // window still stands where the start put it.
    store.setValue("placement", "corner");
    mirror->sendToBack();
    EXPECT_EQ(window()->orderBackCount, backs + 1) << "corner placement: nothing";
    // Back to "behind", so that the hidden window is the only reason why the next call does
    // nothing.
    store.setValue("placement", "behind");
    (void)mirror->stop();
    drainEvents();
    mirror->sendToBack();
    EXPECT_EQ(window()->orderBackCount, backs + 1) << "hidden window: nothing";
    // The store still says "behind" here, so the override wins over the setting.
    mirror->placementOverride = MirrorController::Placement::corner;
    EXPECT_EQ(mirror->placement(), MirrorController::Placement::corner);
}
