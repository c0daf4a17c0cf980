// The launch sequence and the activation policy, with fakes and a movable clock.
#include <gtest/gtest.h>
#include <QJsonArray>
#include <functional>

#include "LaunchOptions.h"
#include "app_fixture.h"

// Each row gives the arguments, whether a probe is asked for and the self-test directory. A
// relative directory is joined to the second argument of parseLaunchOptions, so "out" with
// "/home/u" gives "/home/u/out"; an absolute one is only tidied, "/tmp/a/../b" becoming "/tmp/b".
// When both options appear the probe wins and the directory stays unset. "--selftest" as the last
// argument has no value and counts as absent. Option names are matched with their case, and the
// first argument is looked at too, as the lone "--probe" row shows.
TEST(LaunchOptions, Parsing) {
    struct {
        QStringList args;
        bool probe;
        std::optional<QString> dir;
    } cases[] = {
        {{"umbraline"}, false, std::nullopt},
        {{"umbraline", "--probe"}, true, std::nullopt},
        {{"umbraline", "--selftest", "out", "--probe"}, true, std::nullopt},
        {{"umbraline", "--selftest", "out"}, false, QString("/home/u/out")},
        {{"umbraline", "--selftest", "/tmp/a/../b"}, false, QString("/tmp/b")},
        {{"umbraline", "--selftest"}, false, std::nullopt},
        {{"umbraline", "--SELFTEST", "x", "--Probe"}, false, std::nullopt},
        {{"--probe"}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        LaunchOptions o = parseLaunchOptions(c.args, "/home/u");
        EXPECT_EQ(o.probe, c.probe) << c.args.join(' ').toStdString();
        EXPECT_EQ(o.selfTestDir, c.dir) << c.args.join(' ').toStdString();
    }
}

// The literal is a bracketed list of quoted strings joined by a comma and a space. Quotes and
// backslashes inside an entry get a backslash in front; without it a quote in an entry would end
// its string early. An empty list still gives the brackets.
TEST(LaunchOptions, ProbeListLiteral) {
    EXPECT_EQ(probeListLiteral({}), "[]");
    EXPECT_EQ(probeListLiteral({"pid 812", "org.example.Meet"}), R"(["pid 812", "org.example.Meet"])");
    EXPECT_EQ(probeListLiteral({R"(a"b\c)"}), R"(["a\"b\\c"])");
}

namespace {
// The fakes belong to the fixture, not to the AppDelegate, so a test can destroy the app and
// launch again on the same stored data, or prepare the fakes before the launch that is to see
// them.
class App : public AppFixture {
protected:
    // Draining the event queue here lets a start decided during the launch run to its end, or to a
    // gate that holds it, before the test looks at the result. No time passes on the clock, so
    // what a test sees right after this call is not the work of a policy tick.
    AppDelegate& launch(std::optional<QString> selfTest = std::nullopt) {
        launchWith(std::move(selfTest), 0, {});
        drainEvents();
        return *app;
    }
    // Only changes what the next audio probe will return. A running app notices it at its next
    // tick, so tests that call this after the launch must move the clock.
    void microphone(bool on) {
        audio.result = on ? std::vector<AudioProcess>{{true, 812, std::nullopt}} : std::vector<AudioProcess>{};
    }
    // Advances to absolute offset t (seconds from the clock's start) in 2-second ticks.
    void until(double t) { clock.advance(start + t - clock.now()); }
    // Launched with the mode "always" given in the file, and the start it makes held at the gate.
    void launchWithStartHeld(Gate& gate) {
        // The launch comes first, with no mode forced, so that nothing starts before the gate is
        // in place. The mode then goes straight into the stored data, which tells nobody, and the
        // explicit reconcile() is what makes the start. The capture keeps a pointer to the gate,
        // so the gate must outlive the held start.
        launch();
        capture.startGate = &gate;
        store.data.insert("mode", "always");
        app->reconcile();
        drainEvents();
        // A failed ASSERT leaves only this helper, not the test that called it; callers therefore
        // check HasFatalFailure() before they go on.
        ASSERT_TRUE(app->mirror().isStarting());
    }
    bool running() { return app->mirror().isRunning(); }
    static double tickInterval() { return AppDelegate::tickInterval; }
};
}  // namespace

TEST_F(App, WelcomeAlertOnceAcrossLaunchesWhateverTheAnswer) {
    store.data.remove("didFirstLaunch");
    // The alert is answered with the box unticked, and the launch must still be remembered as
    // done.
    alerts.answer = AlertResult{1001, false};
    launch();
    ASSERT_EQ(alerts.shown.size(), 1u);
    const AlertSpec& alert = alerts.shown.front();
    EXPECT_EQ(alert.message, "Umbraline is in your system tray");
    EXPECT_EQ(alert.informativeText,
              "Look for the eye icon in your panel's system tray. It turns on by itself whenever an app uses your mic "
              "or camera, or when you start sharing your screen in Chrome.\n"
              "\n"
              "Two quick steps:\n"
              "1. Log in to an X11 session (not Wayland), so Umbraline can see your screen, then reopen Umbraline.\n"
              "2. Add the Chrome extension, so screen sharing offers the private screen automatically.");
    EXPECT_EQ(alert.buttons, (QStringList{"Get Chrome Extension…", "Later"}));
    EXPECT_EQ(alert.suppressionTitle, "Open Umbraline at login (recommended)");
    EXPECT_TRUE(alert.suppressionTicked);
    EXPECT_EQ(alerts.activations, 1);
    EXPECT_TRUE(store.data.value("didFirstLaunch").toBool());
    // The first app is destroyed while the store stays, so the second launch finds didFirstLaunch
    // set, as a new process reading the same settings would.
    app.reset();
    launch();
    EXPECT_EQ(alerts.shown.size(), 1u) << "a second launch never shows it again";
}

TEST_F(App, FirstLaunchFlagIsWrittenBeforeTheAlertShows) {
    store.data.remove("didFirstLaunch");
    // Looking at the flag after the launch could not tell which came first. This fake reads the
    // store from inside runModal(), while the alert counts as open, and then answers as the
    // ordinary fake does.
    struct Probe : FakeAlerts {
        FakeDefaultsStore* store;
        bool flagWhenShown = false;
        AlertResult runModal(const AlertSpec& alert) override {
            flagWhenShown = store->data.value("didFirstLaunch").toBool();
            return FakeAlerts::runModal(alert);
        }
    };
    Probe probe;
    probe.store = &store;
    // Built by hand because the app must be given this probe in place of the fixture's alerts. The
    // mirror gets no notification server and 100 as its own process ID. Nothing has run the launch
    // sequence yet, so it is called explicitly below.
    app = std::make_unique<AppDelegate>(
        std::nullopt, AppServices{settings, devices, clock, probe, login, permission, events, statusBar, bundle},
        MirrorServices{settings, capture, screens, permission, windows, clock, log, nullptr, 100});
    app->applicationDidFinishLaunching();
    EXPECT_TRUE(probe.flagWhenShown);
}

// A ticked box registers the login item once. An unticked one makes no call at all, neither to
// register nor to unregister. When registering fails the launch goes on and the item simply stays
// unregistered.
TEST_F(App, LoginRegistrationFollowsTheCheckBox) {
    struct {
        bool ticked;
        MaybeError error;
        int registerCalls;
        bool registered;
    } cases[] = {
        {true, std::nullopt, 1, true},
        {false, std::nullopt, 0, false},
        {true, Error{"x", 1, "denied"}, 1, false},  // swallowed
    };
    for (const auto& c : cases) {
        // The check box exists only in the welcome alert, so the flag has to go before each
        // launch, or the second and third rows would show no alert. Assigning a fresh fake login
        // item sets its call counters back to zero.
        store.data.remove("didFirstLaunch");
        login = FakeLoginItem();
        login.error = c.error;
        alerts.answer = AlertResult{1000, c.ticked};
        launch();
        EXPECT_EQ(login.registerCalls, c.registerCalls);
        EXPECT_EQ(login.unregisterCalls, 0) << "an unticked box leaves the login item unchanged";
        EXPECT_EQ(login.registered, c.registered);
    }
}

TEST_F(App, LaunchWiresTheProgram) {
    // Without the permission the launch has to ask for it, and the count below checks that it asks
    // exactly once.
    permission.granted = false;
    launch();
    EXPECT_EQ(statusBar.items.size(), 1u);
    EXPECT_TRUE(app->hasTimer());
    // Only the policy timer repeats here. A running mirror adds an overlay timer of its own, so
    // this count also depends on the mirror being stopped.
    EXPECT_EQ(clock.repeatingCount(), 1);
    EXPECT_EQ(permission.requests, 1);
    EXPECT_TRUE(events.wake && events.screens && events.activation && events.launched);
    EXPECT_FALSE(running()) << "mode auto without signals never starts";
}

// With a self-test directory the launch sequence leaves before the tray item, the policy timer and
// the first capture query are made.
TEST_F(App, SelfTestLaunchStartsNothingElse) {
    launch(QString("/tmp/out"));
    EXPECT_TRUE(statusBar.items.empty());
    EXPECT_FALSE(app->hasTimer());
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_EQ(capture.contentCalls, 0);
}

TEST_F(App, MeetingAtLaunchStartsAtOnce) {
    microphone(true);
    launch();
    // The clock has not moved since the launch, so it is the launch's own decision and not a tick
    // that started the mirror.
    EXPECT_TRUE(running());
    ASSERT_EQ(statusBar.items.size(), 1u);
    EXPECT_TRUE(statusBar.items.front()->toolTip.startsWith(QString::fromUtf8("\u25CF Hiding ")))
        << "the icon follows the mirror";
    EXPECT_EQ(cameras.calls, 0) << "the camera is asked only when no microphone user is seen";
}

TEST_F(App, CameraCountsAsAMeeting) {
    // The microphone list is left without a user, which is the condition for the camera being
    // asked at all.
    cameras.result = std::vector<CameraDevice>{{true}};
    launch();
    EXPECT_TRUE(running());
}

TEST_F(App, WorkedTimeline) {
    microphone(true);
    launch();
    EXPECT_TRUE(running());
    // The tick at 100 s still finds the microphone in use and becomes the last signal. At 158 s
    // that signal is 58 s old, within the 60 s grace. At 160 s its age is exactly 60 s, which no
    // longer counts, so the tick at that moment stops the mirror.
    until(100);
    microphone(false);
    until(158);
    EXPECT_TRUE(running()) << "58 s after the last signal";
    until(160);
    EXPECT_FALSE(running()) << "60 s: not less than the grace";
}

// Signal times are set by hand and wantsMirror() is asked directly, with no tick between, so
// fractions of a second can be tested. A meeting signal counts while its age is below 60 s and a
// share heartbeat while it is below 45 s; the exact limit is already too old in both cases.
TEST_F(App, BoundariesAreStrict) {
    launch();
    const Date now = clock.now();
    app->lastMeetingSignal = now - 60;
    EXPECT_FALSE(app->wantsMirror());
    app->lastMeetingSignal = now - 59.999;
    EXPECT_TRUE(app->wantsMirror());
    // The meeting signal is put out of reach so that only the heartbeat can decide the checks that
    // follow.
    app->lastMeetingSignal = kDistantPast;
    app->lastShareHeartbeat = now - 45;
    EXPECT_FALSE(app->wantsMirror());
    app->lastShareHeartbeat = now - 44.999;
    EXPECT_TRUE(app->wantsMirror());
    // The age comes out as -100 s, which is below 45.
    app->lastShareHeartbeat = now + 100;  // clock went back: counts as recent
    EXPECT_TRUE(app->wantsMirror());
}

TEST_F(App, ModeOffStopsARunningMirrorAndNeverStarts) {
    settings.setMode(Mode::always);
    launch();
    EXPECT_TRUE(running());
    settings.setMode(Mode::off);
    // The microphone goes on together with the mode going off, to show that the mode outranks a
    // meeting signal, both at the tick that stops the mirror and at the later ones.
    microphone(true);
    until(2);
    EXPECT_FALSE(running());
    until(30);
    EXPECT_FALSE(running());
}

TEST_F(App, AlwaysRetriesAtTheFirstTickAfterTheBackoff) {
    settings.setMode(Mode::always);
    // The launch makes the first attempt at the clock's start, and its failure forbids another one
    // until 20 s later.
    capture.startError = Error{kCaptureErrorDomain, -3802, "Capture could not start"};
    launch();
    EXPECT_FALSE(running());
    EXPECT_EQ(app->nextStartAllowed, start + 20);
    // The cause of the failure is gone from here on, so only the back-off can keep the mirror from
    // starting.
    capture.startError.reset();
    until(18);
    EXPECT_FALSE(running()) << "back-off in force";
    // The one stream is that of the failed attempt. The ticks from 2 s to 18 s made no further
    // one.
    EXPECT_EQ(capture.streams.size(), 1u);
    // The tick falls exactly on nextStartAllowed, and an equal time is enough to start.
    until(20);
    EXPECT_TRUE(running()) << "first tick 20 s after the failure";
}

TEST_F(App, ModeChangeAfterAFailureRetriesAtOnce) {
    settings.setMode(Mode::always);
    capture.startError = Error{kCaptureErrorDomain, -3802, "Capture could not start"};
    launch();
    capture.startError.reset();
    // Two ticks pass with the error gone, which proves the back-off is in force before it is
    // cleared by hand.
    until(4);
    EXPECT_FALSE(running());
    // What the mode menu does: store the mode, clear the back-off, reconcile.
    settings.setMode(Mode::always);
    app->nextStartAllowed = kDistantPast;
    app->reconcile();
    drainEvents();
    EXPECT_TRUE(running());
}

TEST_F(App, RestartClearsTheBackoff) {
    settings.setMode(Mode::always);
    launch();
    ASSERT_TRUE(running());
    // A back-off far in the future would hold up an ordinary start. The restart must clear it
    // first, or the mirror would be stopped and then not come back.
    app->nextStartAllowed = clock.now() + 1000;
    app->restartMirror();
    drainEvents();
    EXPECT_TRUE(running());
    EXPECT_EQ(capture.streams.size(), 2u);
    EXPECT_TRUE(capture.streams.front()->stopped);
    EXPECT_EQ(app->nextStartAllowed, kDistantPast);
}

TEST_F(App, DisplayChangeWhileStoppedDoesNothingWhileRunningRestartsOnce) {
    launch();
    // The screen really changes here, so the missing stream is due to the mirror being stopped and
    // not to an unchanged screen list.
    screens.list[0].frame = QRectF(0, 0, 2560, 1440);
    events.screens();
    drainEvents();
    EXPECT_TRUE(capture.streams.empty());
    settings.setMode(Mode::always);
    until(2);
    ASSERT_TRUE(running());
    screens.list[0].frame = QRectF(0, 0, 1920, 1080);
    events.screens();
    drainEvents();
    EXPECT_TRUE(running());
    // One stream from the start and one from the restart; a third would mean that a single change
    // restarted twice.
    EXPECT_EQ(capture.streams.size(), 2u);
}

TEST_F(App, OnlyScreenChangesThatConcernTheCaptureRestartIt) {
    // Mirrored: display 1; display 2 stands to its right.
    const Screen main = FakeScreens::make(1, QRectF(0, 0, 1920, 1080));
    const Screen other = FakeScreens::make(2, QRectF(1920, 0, 1280, 1024));
    const QRectF corner(-1919, 1079, 1920, 1080);  // over the main screen's top-left corner
    // Y grows upwards. The window is as large as its display and overlaps it by one point, so for
    // 1920x1080 at the origin its origin is x = 0 - 1920 + 1 = -1919 and y = 1080 - 1 = 1079. If
    // another display covers that place, the top-right corner is tried: with the second display in
    // the corner, x = 1919. When display 2 becomes the main one, its top-left place would overlap
    // display 1, so x = 1920 + 1280 - 1 = 3199 and y = 1023.
    const struct {
        const char* what;
        std::function<void(FakeScreens&)> change;
        bool restarts;
        QRectF windowFrame;  // where the window stands afterwards
    } cases[] = {
        {"a panel resized: the work area", [](FakeScreens& s) { s.list[0].visibleFrame = QRectF(0, 0, 1920, 1040); },
         false, corner},
        {"another desktop's work area on the other display",
         [](FakeScreens& s) { s.list[1].visibleFrame = QRectF(1920, 30, 1280, 994); }, false, corner},
        {"a display renamed", [](FakeScreens& s) { s.list[0].name = "HDMI-2"; }, false, corner},
        {"the other display moved into the corner",
         [](FakeScreens& s) { s.list[1].frame = QRectF(-1280, 1080, 1280, 1024); }, false,
         QRectF(1919, 1079, 1920, 1080)},
        {"the mirrored display resized", [](FakeScreens& s) { s.list[0].frame = QRectF(0, 0, 2560, 1440); }, true,
         QRectF(-2559, 1439, 2560, 1440)},
        {"the mirrored display moved", [](FakeScreens& s) { s.list[0].frame = QRectF(100, 0, 1920, 1080); }, true,
         QRectF(-1819, 1079, 1920, 1080)},
        {"its scale", [](FakeScreens& s) { s.list[0].backingScale = 2; }, true, corner},
        {"a display added", [](FakeScreens& s) { s.list.push_back(FakeScreens::make(3, QRectF(0, -900, 1440, 900))); },
         true, corner},
        {"the other display removed", [](FakeScreens& s) { s.list.pop_back(); }, true, corner},
        {"the main display is another one now", [](FakeScreens& s) { s.mainID = 2; }, true,
         QRectF(3199, 1023, 1280, 1024)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows change the shared fakes, so screens, capture displays, streams, windows and
        // settings are set anew each time. With the old windows gone, windows.front() is the one
        // made by this launch.
        screens.list = {main, other};
        screens.mainID = 1;
        capture.content.displays = {{1, 1920, 1080}, {2, 1280, 1024}};
        capture.streams.clear();
        windows.windows.clear();
        store.data = QJsonObject{{"didFirstLaunch", true}, {"mode", "always"}};
        launch();
        ASSERT_TRUE(running());
        FakeWindow* w = windows.windows.front();
        ASSERT_EQ(w->frame(), corner);
        // The count is compared rather than the visibility alone, because a window taken away and
        // shown again would look visible at the end.
        const int outs = w->orderOutCount;
        c.change(screens);
        events.screens();
        drainEvents();
        EXPECT_TRUE(running());
        EXPECT_EQ(capture.streams.size(), c.restarts ? 2u : 1u);
        EXPECT_EQ(capture.streams.front()->stopped, c.restarts);
        EXPECT_EQ(w->orderOutCount, outs) << "the window stays on show";
        // The placement is worked out again even when the capture goes on: the display moved into
        // the corner shifts the window without a restart.
        EXPECT_EQ(w->frame(), c.windowFrame);
        app.reset();
    }
}

TEST_F(App, ScreenChangeDuringAStartIsLookedAtWhenItIsDone) {
    for (bool concerns : {false, true}) {
        SCOPED_TRACE(concerns ? "the mirrored display resized" : "the work area changed");
        screens.list = {FakeScreens::make(1, QRectF(0, 0, 1920, 1080))};
        capture.content.displays = {{1, 1920, 1080}};
        capture.streams.clear();
        store.data = QJsonObject{{"didFirstLaunch", true}};
        Gate gate;
        // The start has already chosen its display and size when it is held, so a change reported
        // now cannot reach it any more and has to be looked at afterwards.
        launchWithStartHeld(gate);
        if (HasFatalFailure()) return;
        if (concerns) {
            screens.list[0].frame = QRectF(0, 0, 2560, 1440);
            capture.content.displays = {{1, 2560, 1440}};
        } else
            screens.list[0].visibleFrame = QRectF(0, 0, 1920, 1040);
        events.screens();
        drainEvents();
        // Still only the held start's stream; the change neither breaks off that start nor begins
        // a second one beside it.
        EXPECT_EQ(capture.streams.size(), 1u);
        gate.release();
        // The gate is local to this round of the loop, so the capture must not keep pointing at
        // it.
        capture.startGate = nullptr;
        // Far less than the 2 s tick, so a second stream can only come from the change that was
        // kept back.
        clock.advance(0.1);
        ASSERT_TRUE(running());
        EXPECT_EQ(capture.streams.size(), concerns ? 2u : 1u);
        if (concerns) {
            EXPECT_EQ(capture.last()->config.width, 2560) << "the new start sees the new size";
        }
        app.reset();
    }
}

TEST_F(App, ATickDuringARestartsStopWaitsForIt) {
    // A restart's stop is under way (its capture takes a while to end) when a tick finds the
    // mirror wanted and not running: the tick's start waits for the stop, then takes the window
    // over with the last picture still on show; nothing of the stop comes after it.
    settings.setMode(Mode::always);
    launch();
    ASSERT_TRUE(running());
    auto first = capture.last();
    auto lastPicture = std::make_shared<FakeSurface>();
    // Gives the window a picture and makes it opaque, so that the test can later tell whether
    // either was lost.
    first->deliver(FrameStatus::complete, lastPicture);
    drainEvents();
    FakeWindow* w = windows.windows.front();
    const int outs = w->orderOutCount;

    Gate stopping;
    capture.stopGate = &stopping;
    screens.list[0].frame = QRectF(0, 0, 2560, 1440);
    // The service has to list the new size as well, since the new stream's width of 2560 is
    // checked at the end.
    capture.content.displays = {{1, 2560, 1440}};
    events.screens();
    drainEvents();
    ASSERT_FALSE(running());
    ASSERT_FALSE(first->stopped) << "the stop waits for its capture to end";
    first->deliver(FrameStatus::complete);  // one more frame of the old stream, queued
    clock.advance(tickInterval());
    EXPECT_TRUE(app->mirror().isStarting()) << "the tick started the mirror";
    // Starting is reported as soon as the start is called, while its real work is still queued
    // behind the stop. That keeps later ticks from asking for yet another start.
    EXPECT_EQ(capture.streams.size(), 1u) << "nothing of the start ran beside the stop";
    EXPECT_EQ(capture.contentCalls, 1);
    EXPECT_EQ(std::get<SurfacePtr>(app->mirror().contentLayer()->contents()), lastPicture)
        << "the old stream's late frame is not shown";
    EXPECT_FALSE(app->mirror().hasFrame());

    // The stop ends first and the waiting start follows within the same drain, which is why the
    // window can pass from one to the other without being ordered out.
    stopping.release();
    capture.stopGate = nullptr;
    drainEvents();
    EXPECT_TRUE(first->stopped);
    ASSERT_TRUE(running());
    ASSERT_EQ(capture.streams.size(), 2u);
    EXPECT_EQ(capture.last()->config.width, 2560);
    EXPECT_TRUE(w->visible);
    EXPECT_EQ(w->orderOutCount, outs) << "the window never went away";
    EXPECT_EQ(w->alpha, 1.0);
    EXPECT_EQ(std::get<SurfacePtr>(app->mirror().contentLayer()->contents()), lastPicture)
        << "the last picture stays until the new first frame";

    auto fresh = std::make_shared<FakeSurface>();
    capture.last()->deliver(FrameStatus::complete, fresh);
    // Time for anything left over from the old stop to run. Hiding the window or dropping the
    // picture now would hit the new run.
    clock.advance(1);
    EXPECT_TRUE(running());
    EXPECT_TRUE(app->mirror().hasFrame());
    EXPECT_TRUE(w->visible);
    EXPECT_EQ(w->orderOutCount, outs);
    EXPECT_EQ(std::get<SurfacePtr>(app->mirror().contentLayer()->contents()), fresh);
    ASSERT_TRUE(app->mirror().displayedBuffer());
    EXPECT_EQ(app->mirror().displayedBuffer()->surface, fresh);
}

// ---- Modal alerts --------------------------------------------------------------------------

TEST_F(App, PolicyTimerIsPausedWhileTheWelcomeAlertIsOpen) {
    // Qt's nested event loop runs timers while the alert is open: 10 seconds pass there.
    store.data.remove("didFirstLaunch");
    settings.setMode(Mode::always);
    // The starting values are ones the checks below would reject, so the test also fails if
    // whileOpen is not called.
    int probesWhileOpen = -1, contentCallsWhileOpen = -1;
    bool startingWhileOpen = true;
    alerts.whileOpen = [&] {
        // Five ticks of 2 s would fall into this time if the timer were live.
        clock.advance(10);
        probesWhileOpen = audio.calls;
        contentCallsWhileOpen = capture.contentCalls;
        startingWhileOpen = app->mirror().isStarting() || app->mirror().isRunning();
    };
    launch();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(probesWhileOpen, 0) << "no tick while the alert was open";
    EXPECT_EQ(contentCallsWhileOpen, 0);
    EXPECT_FALSE(startingWhileOpen);
    EXPECT_TRUE(running()) << "the launch sequence's own decision, after the alert";
    // The single probe belongs to the decision made after the alert. Ticks missed during the alert
    // are not made up for.
    EXPECT_EQ(audio.calls, 1);
    // The next tick comes one interval after the alert closed.
    clock.advance(tickInterval() - 0.1);
    // The alert closed at 10 s, so 11.9 s is still too early and the tick comes at 12 s.
    EXPECT_EQ(audio.calls, 1);
    clock.advance(0.1);
    EXPECT_EQ(audio.calls, 2);
    EXPECT_EQ(clock.repeatingCount(), 2) << "one policy timer, and the running mirror's overlay timer";
}

TEST_F(App, ModalScopesNestAndTheTimerResumesAfterTheLast) {
    launch();
    const int probes = audio.calls;
    {
        // Each scope counts as one open alert for as long as it lives. Closing the inner one must
        // leave the timer paused, or a tick could start the mirror underneath an alert that is
        // still open.
        AppDelegate::ModalScope outer(*app);
        {
            AppDelegate::ModalScope inner(*app);
            clock.advance(5);
        }
        EXPECT_TRUE(app->isModal());
        clock.advance(5);
        EXPECT_EQ(audio.calls, probes) << "still paused: the outer one is open";
    }
    EXPECT_FALSE(app->isModal());
    // A full interval is needed after the last scope closes, and it brings one probe, although 10
    // s went by while paused.
    clock.advance(tickInterval());
    EXPECT_EQ(audio.calls, probes + 1);
    // An alert shown later (a warning) pauses it the same way.
    alerts.whileOpen = [&] { clock.advance(7); };
    (void)app->runModalAlert(AlertSpec{});
    // runModalAlert() opens a scope itself; its callers do not have to.
    EXPECT_EQ(audio.calls, probes + 1);
    clock.advance(tickInterval());
    EXPECT_EQ(audio.calls, probes + 2);
}

TEST_F(App, WakeClearsTheBackoffAndRestartsARunningMirror) {
    launch();
    app->nextStartAllowed = clock.now() + 15;
    // With mode auto and no signal the wake only clears the back-off. The second wake below finds
    // a running mirror and replaces its stream.
    events.wake();
    EXPECT_EQ(app->nextStartAllowed, kDistantPast);
    settings.setMode(Mode::always);
    until(2);
    ASSERT_TRUE(running());
    events.wake();
    drainEvents();
    EXPECT_EQ(capture.streams.size(), 2u);
    EXPECT_TRUE(running());
}

TEST_F(App, TwoQuickEvaluationsStartTwoTasksAndTheSecondSetsTheBackoff) {
    launch();
    settings.setMode(Mode::always);
    Gate gate;
    capture.startGate = &gate;
    // Both calls see a mirror that neither runs nor starts, since the queued tasks have not begun.
    // The first task then stops at the gate. The second finds a start under way, returns at once
    // with no mirror running, and is taken for a failed start, hence the 20 s back-off. The held
    // start is not harmed by it.
    app->reconcile();
    app->reconcile();  // the first task has not set isStarting yet
    drainEvents();
    EXPECT_TRUE(app->mirror().isStarting());
    EXPECT_EQ(app->nextStartAllowed, clock.now() + 20) << "the second start returned at once";
    // Releasing the gate resumes the held start in place, so the mirror runs without another
    // drain.
    gate.release();
    EXPECT_TRUE(running());
    EXPECT_EQ(capture.streams.size(), 1u);
}

TEST_F(App, HiddenAppLaunchRefreshesTheFilterFourTimesWhileRunning) {
    launch();
    events.launched(LaunchedApplication{900, QString("net.whatsapp.WhatsApp")});
    clock.advance(5);
    EXPECT_EQ(capture.contentCalls, 0) << "stopped: no refresh";
    settings.setMode(Mode::always);
    until(8);
    ASSERT_TRUE(running());
    // The start has asked for the capture content too, so refreshes are counted from here.
    const int before = capture.contentCalls;
    events.launched(LaunchedApplication{901, QString("org.example.Editor")});
    events.launched(LaunchedApplication{902, std::nullopt});
    clock.advance(0.1);
    EXPECT_EQ(capture.contentCalls, before) << "not hidden, or no identifier: nothing";
    // The steps bracket the four refreshes: the first comes by 0.01 s after the launch, the second
    // by 0.31 s, the third by 1.01 s, and the last between 2.91 s and 3.01 s.
    events.launched(LaunchedApplication{903, QString("net.whatsapp.WhatsApp")});
    clock.advance(0.01);
    EXPECT_EQ(capture.contentCalls, before + 1);
    clock.advance(0.3);
    EXPECT_EQ(capture.contentCalls, before + 2);
    clock.advance(0.7);
    EXPECT_EQ(capture.contentCalls, before + 3);
    clock.advance(1.9);  // 2.91 s after the launch
    EXPECT_EQ(capture.contentCalls, before + 3);
    clock.advance(0.1);
    EXPECT_EQ(capture.contentCalls, before + 4);
}

TEST_F(App, ActivationSendsTheMirrorBack) {
    // Placement "behind" is needed here, since with the corner placement sending the window back
    // does nothing.
    store.setValue("placement", "behind");
    settings.setMode(Mode::always);
    launch();
    ASSERT_TRUE(running());
    FakeWindow* w = windows.windows.front();
    const int backs = w->orderBackCount;
    events.activation();
    EXPECT_EQ(w->orderBackCount, backs + 1);
}

// ---- Settings edited while the program runs ------------------------------------------------

TEST_F(App, SettingsEditsReachTheRunningMirror) {
    // A refresh changes the filter of the running stream, while a restart ends the stream and
    // makes a new one; no row expects both. The last row writes out the hidden list that is in
    // force by default, so the stored data changes but the effective value does not.
    const struct {
        const char* what;
        const char* key;
        QJsonValue value;
        bool refreshes;
        bool restarts;
    } cases[] = {
        {"hidden list", "hiddenBundleIDs", QJsonArray{"org.example.Editor"}, true, false},
        {"notification choice", "hideNotifications", false, true, false},
        {"display", "displayID", 2, false, true},
        {"placement", "placement", "behind", false, true},
        {"corner size", "cornerVisiblePoints", 4, false, true},
        {"a key nobody reads while running", "extensionLastSeen", "2024-01-01T00:00:00Z", false, false},
        {"the same hidden list again", "hiddenBundleIDs", QJsonArray{"net.whatsapp.WhatsApp"}, false, false},
    };
    for (const auto& c : cases) {
        store.data = QJsonObject{{"didFirstLaunch", true}, {"mode", "always"}};
        capture.streams.clear();
        launch();
        ASSERT_TRUE(running()) << c.what;
        auto first = capture.last();
        // The edit is a changed copy of the whole data, handed over in one piece as if another
        // program had rewritten the settings.
        QJsonObject edited = store.data;
        edited.insert(c.key, c.value);
        store.externalEdit(edited);
        drainEvents();
        EXPECT_TRUE(running()) << c.what;
        EXPECT_EQ(first->updates.size(), c.refreshes ? 1u : 0u) << c.what;
        EXPECT_EQ(capture.streams.size(), c.restarts ? 2u : 1u) << c.what;
        EXPECT_EQ(first->stopped, c.restarts) << c.what;
        // EXPECT does not end the test, so back() must be kept from an empty list when the refresh
        // did not come.
        if (c.refreshes && !first->updates.empty()) {
            // The key is turned into a QString because comparing two char pointers would compare
            // addresses. Each refresh row must change its own part of the filter and leave the
            // other as it was.
            const bool editorOut = first->updates.back().excludedBundleIDs.contains("org.example.Editor");
            EXPECT_EQ(editorOut, QString(c.key) == "hiddenBundleIDs") << c.what;
            EXPECT_EQ(first->updates.back().excludesNotificationWindows, QString(c.key) != "hideNotifications")
                << c.what;
        }
        app.reset();
    }
}

TEST_F(App, SettingsEditsWhileStoppedWaitForTheNextStart) {
    launch();
    QJsonObject edited = store.data;
    edited.insert("hiddenBundleIDs", QJsonArray{"org.example.Editor"});
    // The mirror is stopped, so even a display choice that would restart a running one causes no
    // capture query.
    edited.insert("displayID", 7);
    store.externalEdit(edited);
    drainEvents();
    EXPECT_EQ(capture.contentCalls, 0);
    EXPECT_TRUE(capture.streams.empty());
}

TEST_F(App, SettingsEditDuringAStartIsAppliedWhenItIsDone) {
    Gate gate;
    launchWithStartHeld(gate);
    if (HasFatalFailure()) return;
    auto stream = capture.last();
    ASSERT_TRUE(stream);
    QJsonObject edited = store.data;
    edited.insert("hiddenBundleIDs", QJsonArray{"org.example.Editor"});
    store.externalEdit(edited);
    // Built on the first edit, so the stored data holds both when the start is done.
    edited.insert("hideNotifications", false);
    store.externalEdit(edited);
    drainEvents();
    EXPECT_TRUE(stream->updates.empty());
    gate.release();
    clock.advance(0.1);
    ASSERT_TRUE(running());
    ASSERT_EQ(stream->updates.size(), 1u) << "both edits in one refresh";
    EXPECT_TRUE(stream->updates.back().excludedBundleIDs.contains("org.example.Editor"));
    EXPECT_FALSE(stream->updates.back().excludesNotificationWindows);
}

TEST_F(App, ModeEditIsDecidedAtOnce) {
    store.data.insert("mode", "always");
    launch();
    ASSERT_TRUE(running());
    QJsonObject edited = store.data;
    edited.insert("mode", "off");
    store.externalEdit(edited);
    // No time passes on the clock between the edit and the check, so a tick cannot be what stopped
    // the mirror.
    drainEvents();
    EXPECT_FALSE(running()) << "stopped without waiting for the next tick";
}
