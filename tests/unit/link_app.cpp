// The extension's requests, the status document, the unprotected-share warning and the pick-tile
// prompt, against fakes and a movable clock.
#include <gtest/gtest.h>
#include <QJsonArray>
#include <ostream>

#include "app_fixture.h"

// Drives a launched application through its request handler, the share warning and the pick tile,
// with fakes for capture, alerts, pick mode and bundle. The Link fixture launches the application
// and turns each asynchronous request into an optional Answer that a test can look at. Time stands
// still until a test moves the clock, so waits, back-off and time-outs can be checked to the
// second. Settings and errors that concern the first start must be in place before launch(),
// because launching may already start the mirror.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

const QString kExtension = QStringLiteral("chrome-extension://abcdefghijklmnop");

// The response, together with how many alerts had been shown at that moment; this lets a test tell
// a warning shown before the answer from one shown after it.
struct Answer {
    LinkResponse response;
    size_t alertsWhenAnswered = 0;
};

class Link : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        bundle.info = QJsonObject{{"CFBundleShortVersionString", "1.2.3"},
                                  {"ULAllowedExtensionIDs", QJsonArray{"abcdefghijklmnop"}}};
    }
    // Port 0 lets the system choose a free port. Events are drained before returning, so a start
    // that the mode calls for at launch has already been tried when the test goes on.
    AppDelegate& launch(quint16 port = 0) {
        launchWith(std::nullopt, port, {.applications = true, .pickMode = true});
        drainEvents();
        return *app;
    }
    // Stores the response when the task completes. The references to out and alerts are held
    // across the wait, so both must outlive the request; the task is taken by value and lives in
    // the coroutine itself.
    static QCoro::Task<> into(std::optional<Answer>& out, QCoro::Task<LinkResponse> task, const FakeAlerts& alerts) {
        LinkResponse response = co_await std::move(task);
        out = Answer{response, alerts.shown.size()};
    }
    // Starts a request; the clock moves on only when the test says so.
    void begin(std::optional<Answer>& out, const QString& method, const QString& path,
               std::optional<QString> origin = kExtension) {
        (void)into(out, app->handleRequest(method, path, origin), alerts);
    }
    // A request answered as time goes on in 50 ms steps (at most 10 s).
    Answer request(const QString& method, const QString& path, std::optional<QString> origin = kExtension) {
        std::optional<Answer> out;
        begin(out, method, path, std::move(origin));
        // Answers that need no waiting arrive here, before the clock has moved; the checks of
        // stored dates against clock.now() rely on this.
        drainEvents();
        for (int i = 0; i < 200 && !out; ++i) clock.advance(0.05);
        EXPECT_TRUE(out) << "no answer to " << method.toStdString() << " " << path.toStdString();
        return out.value_or(Answer{});
    }
    // t counts seconds from start, not from now, so earlier waits do not add up: until(40) at 3 s
    // advances by 37 s.
    void until(double t) { clock.advance(start + t - clock.now()); }
    bool running() { return app->mirror().isRunning(); }
};

}  // namespace

// The origin is checked before the route: a foreign extension asking for /nowhere gets 403, not
// 404. With an empty or missing ID list every extension is accepted, but a web page or the origin
// "null" is still refused.
TEST_F(Link, OriginRuleAndRoutes) {
    const QJsonObject forbidden{{"error", "forbidden"}}, notFound{{"error", "not found"}}, ok{{"ok", true}};
    enum class Body { status, ok, forbidden, notFound };
    struct {
        std::optional<QJsonValue> allowed;  // ULAllowedExtensionIDs; none: key missing
        // Both are compared exactly: "get", "/Status" and "/status?x=1" end in 404, so neither
        // case nor a query string is forgiven.
        QString method, path;
        std::optional<QString> origin;
        int code;
        Body body;
        // True for the rows with an accepted Origin header, even those that end in 404; a request
        // without the header can be answered 200 and still leave no date.
        bool lastSeenStored;
    } cases[] = {
        {QJsonArray{"abcdefghijklmnop"}, "GET", "/status", std::nullopt, 200, Body::status, false},
        {QJsonArray{"abcdefghijklmnop"}, "GET", "/status", kExtension + "/", 200, Body::status, true},
        {QJsonArray{"abcdefghijklmnop"}, "POST", "/hello", kExtension, 200, Body::status, true},
        {QJsonArray{"abcdefghijklmnop"}, "GET", "/nowhere", "chrome-extension://otherextension", 403, Body::forbidden,
         false},
        {QJsonArray{"abcdefghijklmnop"}, "GET", "/status", "chrome-extension://ABCDEFGHIJKLMNOP", 403, Body::forbidden,
         false},
        {QJsonArray{"abcdefghijklmnop"}, "GET", "/status", "https://example.com", 403, Body::forbidden, false},
        {QJsonArray{}, "POST", "/hello", "chrome-extension://anyextension", 200, Body::status, true},
        {QJsonArray{}, "GET", "/status", "https://example.com", 403, Body::forbidden, false},
        {std::nullopt, "GET", "/status", "chrome-extension://anyextension", 200, Body::status, true},
        {std::nullopt, "GET", "/status", "null", 403, Body::forbidden, false},
        {QJsonArray{"abcdefghijklmnop"}, "GET", "/hello", kExtension, 404, Body::notFound, true},
        {QJsonArray{"abcdefghijklmnop"}, "POST", "/status", std::nullopt, 404, Body::notFound, false},
        {QJsonArray{"abcdefghijklmnop"}, "get", "/status", std::nullopt, 404, Body::notFound, false},
        {QJsonArray{"abcdefghijklmnop"}, "GET", "/Status", std::nullopt, 404, Body::notFound, false},
        {QJsonArray{"abcdefghijklmnop"}, "GET", "/status?x=1", std::nullopt, 404, Body::notFound, false},
        {QJsonArray{"abcdefghijklmnop"}, "GET", "/share-ended", kExtension, 404, Body::notFound, true},
        {QJsonArray{"abcdefghijklmnop"}, "POST", "/share-ended", kExtension, 200, Body::ok, true},
        {QJsonArray{"abcdefghijklmnop"}, "POST", "/heartbeat", std::nullopt, 200, Body::ok, false},
        {QJsonArray{"abcdefghijklmnop"}, "DELETE", "/status", kExtension, 404, Body::notFound, true},
    };
    launch();
    for (const auto& c : cases) {
        const std::string what = (c.method + " " + c.path + " " + c.origin.value_or("(none)")).toStdString();
        // The key changes under a running application, which has an effect because the allowed IDs
        // are read from the bundle again for each request.
        if (c.allowed)
            bundle.info.insert("ULAllowedExtensionIDs", *c.allowed);
        else
            bundle.info.remove("ULAllowedExtensionIDs");
        store.data.remove("extensionLastSeen");
        const Answer a = request(c.method, c.path, c.origin);
        EXPECT_EQ(a.response.code, c.code) << what;
        switch (c.body) {
        case Body::status: EXPECT_EQ(a.response.body, app->statusJSON()) << what; break;
        case Body::ok: EXPECT_EQ(a.response.body, ok) << what; break;
        case Body::forbidden: EXPECT_EQ(a.response.body, forbidden) << what; break;
        case Body::notFound: EXPECT_EQ(a.response.body, notFound) << what; break;
        }
        EXPECT_EQ(store.data.contains("extensionLastSeen"), c.lastSeenStored) << what;
        if (c.lastSeenStored) {
            EXPECT_EQ(store.dateForKey("extensionLastSeen"), clock.now()) << what;
        }
    }
}

// Looks at the document twice: stopped after a failed start, then running with other settings. The
// hidden list keeps its order and duplicates, so Chat appears twice, and an ID with no known name
// stands unchanged.
TEST_F(Link, StatusDocument) {
    settings.setHiddenBundleIDs({"org.example.Chat", "org.example.Notes", "net.unknown.\u200eApp", "org.example.Chat"});
    apps.running = {{700, "org.example.Chat", QString("\u200eChat")}};
    apps.installed["org.example.Notes"] = {"/usr/share/applications/org.example.Notes.desktop", "Notes.app"};
    // The code for a declined permission decides the text: the document says "Screen Recording
    // permission needed", not the error's own "declined".
    capture.startError = Error{kCaptureErrorDomain, kCaptureUserDeclined, "declined"};
    settings.setMode(Mode::always);
    launch();
    ASSERT_FALSE(running());
    const QJsonObject stopped = app->statusJSON();
    EXPECT_EQ(stopped, (QJsonObject{
                           {"app", "Umbraline"},
                           {"version", "1.2.3"},
                           {"mode", "always"},
                           {"running", false},
                           {"windowTitle", MirrorController::windowTitle()},
                           {"hiding", QJsonArray{"Chat", "Notes", "net.unknown.\u200eApp", "Chat"}},
                           {"error", "Screen Recording permission needed"},
                       }));

    capture.startError.reset();
    bundle.info.insert("CFBundleShortVersionString", 3);
    settings.setHiddenBundleIDs({});
    settings.setMode(Mode::automatic);
    app->nextStartAllowed = kDistantPast;
    (void)request("POST", "/share-starting");
    ASSERT_TRUE(running());
    const QJsonObject runningDoc = app->statusJSON();
    EXPECT_EQ(runningDoc.size(), 7);
    EXPECT_EQ(runningDoc.value("version"), "?") << "a version that is not text";
    EXPECT_EQ(runningDoc.value("mode"), "auto");
    EXPECT_EQ(runningDoc.value("running"), true);
    EXPECT_EQ(runningDoc.value("hiding"), QJsonArray());
    // isNull() is false for a missing key, so the key must be present with a null value even when
    // there is no error.
    EXPECT_TRUE(runningDoc.value("error").isNull());
}

// Off mode sets nothing in motion: no stream, heartbeat, tile or alert. The body is a short object
// of its own instead of the status document.
TEST_F(Link, ShareStartingInModeOffAnswersTurnedOffAndStartsNothing) {
    settings.setMode(Mode::off);
    launch();
    const Date heartbeat = app->lastShareHeartbeat;
    const Answer a = request("POST", "/share-starting");
    EXPECT_EQ(a.response.code, 200);
    EXPECT_EQ(a.response.body, (QJsonObject{{"active", false}, {"reason", "Umbraline is turned off"}}));
    EXPECT_TRUE(capture.streams.empty());
    EXPECT_EQ(app->lastShareHeartbeat, heartbeat);
    EXPECT_TRUE(pick.begun.empty());
    EXPECT_EQ(store.dateForKey("extensionLastSeen"), clock.now()) << "the origin's date is stored all the same";
    drainEvents();
    EXPECT_TRUE(alerts.shown.empty());
}

// After the failure at 0 s the back-off runs until 20 s. The request at 5 s must start the mirror
// without waiting for that, and its answer is held until a frame has arrived.
TEST_F(Link, ShareStartingStartsAtOnceAfterAFailedStartAndShowsThePickTile) {
    settings.setMode(Mode::always);
    capture.startError = Error{kCaptureErrorDomain, -3802, "Capture could not start"};
    launch();
    ASSERT_FALSE(running());
    ASSERT_EQ(app->nextStartAllowed, start + 20);
    capture.startError.reset();
    until(5);
    std::optional<Answer> out;
    begin(out, "POST", "/share-starting");
    drainEvents();
    EXPECT_TRUE(running()) << "the back-off is lifted: the start comes at once";
    // The stream that failed at launch counts too, so the running one is the second.
    EXPECT_EQ(capture.streams.size(), 2u);
    EXPECT_FALSE(out) << "waiting for the first frame";
    clock.advance(0.5);
    capture.last()->deliver(FrameStatus::complete);
    drainEvents();
    clock.advance(0.05);
    ASSERT_TRUE(out) << "answered once the first frame is shown";
    EXPECT_EQ(out->response.body.value("active"), true);
    EXPECT_EQ(out->response.body.size(), 8) << "the status document and \"active\"";
    EXPECT_EQ(pick.begun, (std::vector<double>{120}));
    // The heartbeat dates from the arrival of the request at 5 s, not from its answer at 5.55 s.
    EXPECT_EQ(app->lastShareHeartbeat, start + 5);
    EXPECT_EQ(app->nextStartAllowed, kDistantPast) << "the back-off is gone, not merely skipped";
    drainEvents();
    EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(Link, ShareStartingThatCannotStartAnswersInactiveThenWarns) {
    settings.setHiddenBundleIDs({"org.example.Chat"});
    apps.running = {{700, "org.example.Chat", QString("Chat")}};
    capture.startError = Error{kCaptureErrorDomain, -3802, "Capture could not start"};
    launch();
    const Answer a = request("POST", "/share-starting");
    EXPECT_EQ(a.response.code, 200);
    EXPECT_EQ(a.response.body.value("active"), false);
    EXPECT_EQ(a.response.body.value("error"), "Capture could not start");
    // into() took this count at the moment of the answer; reading alerts.shown here could already
    // include the warning.
    EXPECT_EQ(a.alertsWhenAnswered, 0u) << "the warning comes after the answer";
    drainEvents();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].style, AlertSpec::Style::critical);
    EXPECT_EQ(
        alerts.shown[0].informativeText,
        "Capture could not start\n\nIf you share your entire screen now, Chat will be visible. Share a single tab "
        "or window instead, or fix the problem first.");
    // Again ten seconds later: answered the same, no second alert within the minute.
    until(10);
    const Answer again = request("POST", "/share-starting");
    EXPECT_EQ(again.response.body.value("active"), false);
    drainEvents();
    EXPECT_EQ(alerts.shown.size(), 1u);
}

// The end of a share clears the heartbeat in both modes, but only auto mode depends on it to keep
// the mirror. The tile is ended at share-started and again at share-ended.
TEST_F(Link, ShareEndedStopsTheMirrorInAutoButNotInAlways) {
    for (Mode mode : {Mode::automatic, Mode::always}) {
        settings.setMode(mode);
        launch();
        (void)request("POST", "/share-starting");
        ASSERT_TRUE(running());
        (void)request("POST", "/share-started");
        EXPECT_EQ(pick.ended, 1);
        const Answer a = request("POST", "/share-ended");
        EXPECT_EQ(a.response.body, (QJsonObject{{"ok", true}}));
        drainEvents();
        EXPECT_EQ(app->lastShareHeartbeat, kDistantPast);
        EXPECT_EQ(pick.ended, 2);
        EXPECT_EQ(running(), mode == Mode::always) << ModeRaw::rawValue(mode).toStdString();
        app.reset();
        // Without this the second mode would count on from 2 and fail the check for 1.
        pick = FakePickMode();
    }
}

// The heartbeat at 40 s replaces the time set by share-starting, which moves the limit from about
// 45 s to 85 s: running at 84 s, stopped by 86 s.
TEST_F(Link, HeartbeatsKeepTheMirrorForFortyFiveSecondsEach) {
    launch();
    (void)request("POST", "/share-starting");
    ASSERT_TRUE(running());
    until(40);
    (void)request("POST", "/heartbeat");
    EXPECT_EQ(pick.ended, 1);
    until(84);
    EXPECT_TRUE(running()) << "44 s after the heartbeat";
    until(86);
    EXPECT_FALSE(running()) << "the first tick 45 s after the heartbeat stops it";
}

TEST_F(Link, TwoQuickShareStartingsShareOneStart) {
    Gate gate;
    capture.startGate = &gate;
    launch();
    std::optional<Answer> first, second;
    begin(first, "POST", "/share-starting");
    drainEvents();
    ASSERT_TRUE(app->mirror().isStarting());
    clock.advance(0.5);
    begin(second, "POST", "/share-starting");
    drainEvents();
    // The start takes longer than the second request waits: it answers inactive and warns.
    until(3.1);
    // The second request, made at 0.5 s, has its answer within 2.6 s, while the first is still
    // waiting on the start that the gate holds.
    ASSERT_TRUE(second);
    EXPECT_FALSE(first);
    EXPECT_EQ(second->response.body.value("active"), false);
    drainEvents();
    ASSERT_EQ(alerts.shown.size(), 1u);
    // A start that is merely held has recorded no error, so the text falls back to "Unknown
    // problem."
    EXPECT_TRUE(alerts.shown[0].informativeText.startsWith("Unknown problem.\n\n"));
    gate.release();
    drainEvents();
    ASSERT_TRUE(running());
    capture.last()->deliver(FrameStatus::complete);
    drainEvents();
    clock.advance(0.05);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->response.body.value("active"), true);
    EXPECT_EQ(capture.streams.size(), 1u) << "one start for both";
    EXPECT_EQ(pick.begun, (std::vector<double>{120, 120}));
}

// The minute runs from the last alert shown, and calls that are held back do not restart it: had
// the one at 30 s counted, the call at 61 s would come only 31 s later and be dropped.
TEST_F(Link, WarningAtMostOnceAMinute) {
    launch();
    until(0);
    app->warnShareUnprotected();
    until(30);
    app->warnShareUnprotected();
    EXPECT_EQ(alerts.shown.size(), 1u) << "30 s after the first";
    until(60);
    app->warnShareUnprotected();
    EXPECT_EQ(alerts.shown.size(), 1u) << "exactly 60 s is not more than a minute";
    until(61);
    app->warnShareUnprotected();
    EXPECT_EQ(alerts.shown.size(), 2u) << "61 s after the first";
    EXPECT_EQ(app->lastUnprotectedWarning, start + 61);
    EXPECT_EQ(alerts.activations, 2);
}

TEST_F(Link, WarningTextsAndButtons) {
    const Error kDeclined{kCaptureErrorDomain, kCaptureUserDeclined, "declined"};
    const QString tail = " will be visible. Share a single tab or window instead, or fix the problem first.";
    struct {
        bool permissionGranted;
        std::optional<Error> startError;
        QStringList hidden;
        // Buttons are numbered from 1000 in list order, so 1000 is the help button and 1001 is OK.
        // Where no buttons are listed, 1000 opens nothing further.
        int answer;
        QString text;
        QStringList buttons;
        bool helpShown;
    } cases[] = {
        {false,
         kDeclined,
         {"org.example.Chat", "org.example.Mail"},
         1000,
         "Screen Recording permission needed\n\nIf you share your entire screen now, Chat, Mail" + tail,
         {"How to Allow Screen Recording", "OK"},
         true},
        {false,
         kDeclined,
         {"org.example.Chat"},
         1001,
         "Screen Recording permission needed\n\nIf you share your entire screen now, Chat" + tail,
         {"How to Allow Screen Recording", "OK"},
         false},
        {true,
         Error{kCaptureErrorDomain, -3802, "No display to mirror"},
         {},
         1000,
         "No display to mirror\n\nIf you share your entire screen now,  will be visible. Share a single tab or window "
         "instead, or fix the problem first.",
         {},
         false},
        {true,
         std::nullopt,
         {"org.example.Chat"},
         1000,
         "Unknown problem.\n\nIf you share your entire screen now, Chat" + tail,
         {},
         false},
    };
    apps.running = {{700, "org.example.Chat", QString("Chat")}, {701, "org.example.Mail", QString("Mail")}};
    for (const auto& c : cases) {
        alerts.shown.clear();
        permission.granted = c.permissionGranted;
        capture.startError = c.startError;
        settings.setHiddenBundleIDs(c.hidden);
        // Always mode makes launch() try the start, so the mirror has an error to report; in auto
        // mode nothing starts and no error exists.
        settings.setMode(c.startError ? Mode::always : Mode::automatic);
        alerts.answer = AlertResult{c.answer, false};
        // A new application for each row also resets the limit of one warning a minute; the clock
        // stands still, so a kept one would warn only once.
        launch();
        app->warnShareUnprotected();
        ASSERT_GE(alerts.shown.size(), 1u) << c.text.toStdString();
        const AlertSpec& warning = alerts.shown[0];
        EXPECT_EQ(warning.style, AlertSpec::Style::critical);
        EXPECT_EQ(warning.message, "Umbraline could not start");
        EXPECT_EQ(warning.informativeText, c.text);
        EXPECT_EQ(warning.buttons, c.buttons) << "none: the single OK button";
        EXPECT_EQ(alerts.shown.size(), c.helpShown ? 2u : 1u) << c.text.toStdString();
        if (c.helpShown) {
            EXPECT_EQ(alerts.shown[1].message, "Screen recording needs an X11 session");
        }
        app.reset();
    }
}

// showPickTile() sets the heartbeat as share-starting does, so the mirror stays wanted for 45 s
// from 0 s: running at 44 s, stopped by 46 s.
TEST_F(Link, PickTileStartsAStoppedMirrorInAutoAndKeepsItWanted) {
    launch();
    ASSERT_FALSE(running());
    app->nextStartAllowed = start + 100;  // a back-off does not hold it
    app->showPickTile();
    EXPECT_EQ(app->lastShareHeartbeat, start);
    EXPECT_FALSE(running()) << "it returns before the mirror starts";
    drainEvents();
    ASSERT_TRUE(running());
    EXPECT_TRUE(pick.begun.empty()) << "the tile waits for the first frame";
    clock.advance(1);
    capture.last()->deliver(FrameStatus::complete);
    drainEvents();
    clock.advance(0.05);
    EXPECT_EQ(pick.begun, (std::vector<double>{60}));
    until(44);
    EXPECT_TRUE(running()) << "wanted for the heartbeat time-out";
    until(46);
    EXPECT_FALSE(running());
}

// A running mirror needs no wait for a frame: none is delivered here and the clock does not move
// before the tile is asked for.
TEST_F(Link, PickTileWhileRunningShowsAtOnceWithoutARestart) {
    settings.setMode(Mode::always);
    launch();
    ASSERT_TRUE(running());
    app->showPickTile();
    drainEvents();
    EXPECT_EQ(pick.begun, (std::vector<double>{60}));
    EXPECT_EQ(capture.streams.size(), 1u);
}

TEST_F(Link, PickTileWhenTheMirrorCannotStartWarnsNobody) {
    capture.startError = Error{kCaptureErrorDomain, -3802, "Capture could not start"};
    launch();
    app->showPickTile();
    drainEvents();
    // Runs on for 4 s (80 steps of 0.05 s), so that a wait for a frame can run out and a late
    // alert would show up.
    for (int i = 0; i < 80; ++i) clock.advance(0.05);
    EXPECT_FALSE(running());
    EXPECT_EQ(pick.begun, (std::vector<double>{60})) << "asked; the pick mode shows nothing without a mirror";
    EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(Link, LaunchInstallsTheHandlerAndReportsATakenPort) {
    launch();
    EXPECT_TRUE(app->server().handler);
    EXPECT_NE(app->server().listeningPort(), 0);
    EXPECT_FALSE(app->serverError());
    const quint16 taken = app->server().listeningPort();
    // Moving the application out keeps its server listening, so the port stays taken, and leaves
    // app free for the second launch.
    auto first = std::move(app);
    // The wording of the failure comes from outside the test, so a bare server is made to fail on
    // the same port first and its description becomes the expected text.
    LocalServer probe;
    std::optional<QString> description;
    try {
        probe.start(taken);
    } catch (const LocalServerError& e) {
        description = e.description();
    }
    ASSERT_TRUE(description);
    launch(taken);
    EXPECT_EQ(app->serverError(), "Chrome link unavailable: " + *description);
}
