// The tray item and its menu over fakes: status lines, icon and tool tip by situation, the
// entries and their conditions, and the actions behind them.
#include "artwork/Symbols.h"
#include "link/LocalServer.h"
#include "menu_support.h"

namespace {

// Launches the app over fakes and compares what its tray item shows, or does when an entry is
// chosen, with expected text and state. Most tests arrange the fakes, call launch(), then read the
// item or run an entry's action through choose(). Both launch() and choose() finish by draining
// queued events and moving the fake clock on by one second, so checks see the settled state.
// menu() asks the item's provider for fresh entries, so a test calls it again to see a change; a
// vector kept from before still holds the old check marks.
const QString kWarn = QString::fromUtf8("\u26A0\uFE0F ");

// Gives the tests a suite name of their own; set-up and helpers come unchanged from MenuTest.
class StatusMenu : public MenuTest {};

}  // namespace

// Runs one launch per row within a single test, so the fakes outlive a row and whatever a row
// changes has to be set again or cleared for the next.
TEST_F(StatusMenu, LinesIconAndToolTipBySituation) {
    // Serves as input and expectation: failing makes the fake capture refuse to start, and
    // running() must be true for running alone.
    enum class Run { stopped, running, failing };
    struct Case {
        const char* what;
        Mode mode;
        QStringList hidden;
        Run run;
        bool serverFails;
        // "<error>" is a placeholder too, for the mirror's last error. Both texts are known only
        // after the launch, so the loop below fills them in.
        QStringList lines;  // "<server>" stands for the server's warning line
        QString symbol;
        bool pickTileEntry;
    };
    // The server also fails in the running and the error rows, yet "<server>" is absent from their
    // lines: its warning is expected only beside the off and waiting lines. In the error row the
    // error replaces the other lines altogether.
    const Case cases[] = {
        {"off", Mode::off, {}, Run::stopped, false, {"Off: nothing is hidden"}, "eye", false},
        {"off with the server down",
         Mode::off,
         {},
         Run::stopped,
         true,
         {"Off: nothing is hidden", "<server>"},
         "eye",
         false},
        {"auto, nothing hidden",
         Mode::automatic,
         {},
         Run::stopped,
         false,
         {"Waiting: turns on during meetings", "Will hide: no apps"},
         "eye.slash",
         true},
        {"auto, two hidden in stored order",
         Mode::automatic,
         {"org.example.Notes", "org.example.Chat"},
         Run::stopped,
         true,
         {"Waiting: turns on during meetings", "Will hide: Notes, Chat", "<server>"},
         "eye.slash",
         true},
        {"running, nothing hidden",
         Mode::always,
         {},
         Run::running,
         true,
         {"\u25CF Hiding no apps", "When sharing, pick the \u201CShare privately\u201D tile"},
         "eye.slash.fill",
         true},
        {"an error while wanted",
         Mode::always,
         {"org.example.Chat"},
         Run::failing,
         true,
         {"<error>"},
         "exclamationmark.triangle.fill",
         true},
    };
    // The names in the "Will hide" line come from these entries. Notes is stored before Chat, so a
    // list sorted by name would fail that row.
    apps.installed["org.example.Notes"] = {"/usr/share/applications/org.example.Notes.desktop", "Notes"};
    apps.installed["org.example.Chat"] = {"/usr/share/applications/org.example.Chat.desktop", "Chat"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // item() reads the front of this list, so an item left by an earlier row would be checked
        // in place of the new one.
        statusBar.items.clear();
        settings.setMode(c.mode);
        settings.setHiddenBundleIDs(c.hidden);
        // Has to be settled before launch(), because a wanted mirror is started during it. The
        // reset matters as the fake keeps an error from one row to the next.
        if (c.run == Run::failing)
            capture.startError = Error{kCaptureErrorDomain, -3802, "Capture could not start"};
        else
            capture.startError.reset();
        // Occupies a port that the system picks for start(0); the app is then told to listen on
        // that same port and fails. Being local to the loop body, the blocker holds the port for
        // the whole row.
        LocalServer blocker;
        if (c.serverFails) blocker.start(0);
        launch(c.serverFails ? blocker.listeningPort() : 0);
        // Confirms that the row reached its intended situation before any text is compared.
        ASSERT_EQ(running(), c.run == Run::running);
        ASSERT_EQ(bool(app->serverError()), c.serverFails);

        QStringList expected;
        for (const QString& line : c.lines) {
            // The dereference leans on the assertion above: the rows with "<server>" all set
            // serverFails, so an error is present. The mirror's error has a fallback text instead,
            // so a missing one shows up as a mismatch.
            if (line == u"<server>")
                expected << kWarn + *app->serverError();
            else if (line == u"<error>")
                expected << kWarn + app->mirror().lastError().value_or("(none)");
            else
                expected << line;
        }
        EXPECT_EQ(app->statusLines(), expected);
        EXPECT_EQ(app->iconSymbol(), c.symbol);
        EXPECT_EQ(item().image, Symbols::image(c.symbol, 22, 2)) << "the image is the symbol's";
        EXPECT_TRUE(item().isTemplate);
        // The tool tip is the same lines joined by line breaks, so it has to change whenever the
        // status lines do.
        EXPECT_EQ(item().toolTip, expected.join('\n'));

        const std::vector<MenuEntry> entries = menu();
        // Strictly greater, because the separator is read at index expected.size(): with two
        // lines, entries[2] must exist.
        ASSERT_GT(entries.size(), size_t(expected.size()));
        // Status lines are plain text in the menu: disabled and without an action, so there is
        // nothing for a click to run.
        for (qsizetype i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(entries[i].title, expected[i]);
            EXPECT_FALSE(entries[i].enabled);
            EXPECT_FALSE(entries[i].action);
        }
        EXPECT_TRUE(entries[expected.size()].separator);
        // The entry is missing in the two off rows only; a failed start does not remove it.
        EXPECT_EQ(bool(find(entries, "Show \u201CShare Privately\u201D Tile")), c.pickTileEntry);
        // Ends this row's app while the blocker still exists and before the next row changes the
        // settings and fakes they share.
        app.reset();
    }
}

// The mirror remembers its last error, but the tray shows it only while the mode wants the mirror
// running. Choosing "Off" must hide the error without clearing it.
TEST_F(StatusMenu, AnErrorWhileNotWantedIsNotShown) {
    capture.startError = Error{kCaptureErrorDomain, -3802, "Capture could not start"};
    settings.setMode(Mode::always);
    launch();
    ASSERT_TRUE(app->mirror().lastError());
    choose(menu(), "Off");
    ASSERT_TRUE(app->mirror().lastError()) << "the error stays; it is no longer wanted";
    EXPECT_EQ(app->statusLines(), QStringList{"Off: nothing is hidden"});
    EXPECT_EQ(app->iconSymbol(), "eye");
    EXPECT_EQ(item().toolTip, "Off: nothing is hidden") << "choosing a mode refreshes the icon";
}

// The store's problem is reported after the ordinary lines and does not replace them.
TEST_F(StatusMenu, ASettingsFileSlipIsTheLastLine) {
    store.problem = "settings file /home/u/.config/umbraline/settings.json: \"mode\" holds a number where text belongs";
    launch();
    const QStringList lines = app->statusLines();
    // Automatic mode supplies two lines, waiting and what will be hidden, so the problem is at
    // index 2. The menu checks below index by that position.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines.back(), kWarn + *store.problem);
    EXPECT_EQ(menu()[2].title, lines.back());
    EXPECT_FALSE(menu()[2].enabled);
}

TEST_F(StatusMenu, EntriesInOrder) {
    launch();
    const std::vector<MenuEntry> entries = menu();
    struct Row {
        QString title, action;
        QVariant parameter;
        bool checked;
        QString key;
    };
    const std::vector<Row> rows = {
        {"Waiting: turns on during meetings", "", {}, false, ""},
        {"Will hide: net.whatsapp.WhatsApp", "", {}, false, ""},
        {"---", "", {}, false, ""},
        {"Automatic (meetings and screen sharing)", "setMode", "auto", true, ""},
        {"Always On", "setMode", "always", false, ""},
        {"Off", "setMode", "off", false, ""},
        {"---", "", {}, false, ""},
        {"Apps to Hide", "", {}, false, ""},
        {"Show \u201CShare Privately\u201D Tile", "showPickTile", {}, false, ""},
        {"Hide Notification Pop-ups from Viewers", "toggleNotifications", {}, true, ""},
        {"Hide from Task Lists", "toggleTaskList", {}, true, ""},
        {"---", "", {}, false, ""},
        {"Get Chrome Extension\u2026", "setUpChromeExtension", {}, false, ""},
        {"Open at Login", "toggleLogin", {}, false, ""},
        {"---", "", {}, false, ""},
        {"About Umbraline", "showAbout", {}, false, ""},
        {"Quit Umbraline", "quit", {}, false, "q"},
    };
    ASSERT_EQ(entries.size(), rows.size()) << titles(entries).join(" | ").toStdString();
    for (size_t i = 0; i < rows.size(); ++i) {
        const MenuEntry& e = entries[i];
        SCOPED_TRACE(rows[i].title.toStdString());
        if (rows[i].title == u"---") {
            EXPECT_TRUE(e.separator);
            continue;
        }
        EXPECT_EQ(e.title, rows[i].title);
        EXPECT_EQ(e.actionName, rows[i].action);
        EXPECT_EQ(bool(e.action), !rows[i].action.isEmpty());
        EXPECT_EQ(e.parameter, rows[i].parameter);
        EXPECT_EQ(e.checked, rows[i].checked);
        EXPECT_EQ(e.keyEquivalent, rows[i].key);
        EXPECT_EQ(e.enabled, i >= 2) << "only the status lines are disabled";
        EXPECT_EQ(e.hasSubmenu, rows[i].title == u"Apps to Hide");
    }
}

// Covers the entries and check marks that depend on permission, login registration, the
// notification setting and the stored extension record.
TEST_F(StatusMenu, ConditionalEntries) {
    permission.granted = false;
    login.registered = true;
    settings.setHideNotifications(false);
    launch();
    std::vector<MenuEntry> entries = menu();
    // find() returns a pointer into the vector, so this one must not be used after entries is
    // assigned again below.
    const MenuEntry* allow = find(entries, "Allow Screen Recording\u2026");
    ASSERT_TRUE(allow);
    EXPECT_EQ(allow->actionName, "openScreenRecordingSettings");
    EXPECT_TRUE(find(entries, "Open at Login")->checked);
    EXPECT_FALSE(find(entries, "Hide Notification Pop-ups from Viewers")->checked);

    // Any value at all under "extensionLastSeen", however old, counts.
    store.data.insert("extensionLastSeen", "1999-01-01T00:00:00Z");
    // The record was added after the launch, so it has to be looked up when the menu is built, not
    // remembered from the start.
    entries = menu();
    EXPECT_FALSE(find(entries, "Get Chrome Extension\u2026"));
    const MenuEntry* connected = find(entries, "Chrome Extension Connected");
    ASSERT_TRUE(connected);
    EXPECT_FALSE(connected->enabled);
    EXPECT_FALSE(connected->action);
    EXPECT_EQ(connected->symbol, "checkmark.circle.fill");
    EXPECT_FALSE(connected->image.isNull());
}

TEST_F(StatusMenu, ScreenToShare) {
    struct Case {
        const char* what;
        int screenCount;
        uint32_t displayID;
        std::vector<bool> checks;  // Main Display, then each screen; empty: no entry
    };
    const Case cases[] = {
        {"one screen", 1, 0, {}},
        {"two, main display", 2, 0, {true, false, false}},
        {"two, the second chosen", 2, 2, {false, false, true}},
        {"two, a display not connected", 2, 7, {false, false, false}},
    };
    launch();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        screens.list = {FakeScreens::make(1, QRectF(0, 0, 1920, 1080))};
        if (c.screenCount == 2) screens.list.push_back(FakeScreens::make(2, QRectF(1920, 0, 1280, 1024)));
        settings.setDisplayID(c.displayID);
        const std::vector<MenuEntry> entries = menu();
        const MenuEntry* screenMenu = find(entries, "Screen to Share");
        ASSERT_EQ(bool(screenMenu), !c.checks.empty());
        if (!screenMenu) continue;
        EXPECT_EQ(titles(screenMenu->submenu), (QStringList{"Main Display", "Screen 1", "Screen 2"}));
        EXPECT_EQ(titles(entries).indexOf("Screen to Share"), titles(entries).indexOf("Hide from Task Lists") + 1);
        for (size_t i = 0; i < c.checks.size(); ++i) {
            const MenuEntry& e = screenMenu->submenu[i];
            EXPECT_EQ(e.checked, c.checks[i]) << e.title.toStdString();
            EXPECT_EQ(e.actionName, "chooseScreen");
            EXPECT_EQ(e.parameter, QVariant(qlonglong(i == 0 ? 0 : i)));
        }
    }
}

// Choosing "Always On" when it is already set changes no setting, yet it must count as a request
// to try again now.
TEST_F(StatusMenu, ChoosingTheCheckedModeStillLiftsTheBackOff) {
    capture.startError = Error{kCaptureErrorDomain, -3802, "Capture could not start"};
    settings.setMode(Mode::always);
    launch();
    ASSERT_FALSE(running());
    // launch() has already let a second pass, so the hold-off must be longer than that to be seen
    // here.
    ASSERT_GT(app->nextStartAllowed, clock.now()) << "a failed start holds off the next";
    // With the cause gone, only the back-off can still keep the mirror from starting.
    capture.startError.reset();
    const std::vector<MenuEntry> entries = menu();
    ASSERT_TRUE(find(entries, "Always On")->checked);
    choose(entries, "Always On");
    EXPECT_TRUE(running()) << "started at once, within the back-off";
    EXPECT_EQ(settings.mode(), Mode::always);
}

// Calls the handlers directly with hand-made entries, because the menu itself offers only
// parameters that fit.
TEST_F(StatusMenu, ActionsIgnoreParametersOfTheWrongType) {
    launch();
    // The accepted words are "auto", "always" and "off". "automatic" is the enumerator's name, not
    // the parameter, and "Always" differs in case.
    const QVariant wrong[] = {QVariant(), QVariant(qlonglong(1)), QVariant("automatic"), QVariant("Always")};
    for (const QVariant& parameter : wrong) {
        MenuEntry e;
        e.parameter = parameter;
        app->setMode(e);
    }
    EXPECT_EQ(settings.mode(), Mode::automatic);
    // 5 is a value that no careless conversion below would give: nothing becomes 0, the text "2"
    // becomes 2, and 1 << 33 cut to 32 bits becomes 0, which would silently choose the main
    // display.
    settings.setDisplayID(5);
    for (const QVariant& parameter :
         {QVariant(), QVariant("2"), QVariant(qlonglong(-1)), QVariant(qlonglong(1) << 33)}) {
        MenuEntry e;
        e.parameter = parameter;
        app->chooseScreen(e);
    }
    EXPECT_EQ(settings.displayID(), 5u);
}

// The choice is stored in both cases; only a running mirror also has to move to the new display.
TEST_F(StatusMenu, ChoosingAScreenRestartsOnlyARunningMirror) {
    screens.list.push_back(FakeScreens::make(2, QRectF(1920, 0, 1280, 1024)));
    launch();
    // The vector from menu() is a temporary that lives until the end of this statement, which
    // keeps the found entry valid while choose() uses it. Storing the pointer first would leave it
    // dangling.
    choose(find(menu(), "Screen to Share")->submenu, "Screen 2");
    EXPECT_EQ(settings.displayID(), 2u);
    EXPECT_TRUE(capture.streams.empty()) << "a stopped mirror is not started";

    choose(menu(), "Always On");
    ASSERT_TRUE(running());
    // One stream so far; the second one counted below is what shows the restart.
    ASSERT_EQ(capture.streams.size(), 1u);
    choose(find(menu(), "Screen to Share")->submenu, "Main Display");
    EXPECT_EQ(settings.displayID(), 0u);
    EXPECT_TRUE(running());
    EXPECT_EQ(capture.streams.size(), 2u) << "restarted on the new display";
}

// The setting has to reach the stream that is already running, not just the next start.
TEST_F(StatusMenu, NotificationsToggleAndReachTheRunningFilter) {
    settings.setMode(Mode::always);
    launch();
    ASSERT_TRUE(running());
    const QString toolTip = item().toolTip;
    // Taken as a baseline, so updates made during the start do not matter and only the toggle's
    // own one is counted.
    const size_t updates = capture.last()->updates.size();
    choose(menu(), "Hide Notification Pop-ups from Viewers");
    EXPECT_FALSE(settings.hideNotifications());
    EXPECT_EQ(capture.last()->updates.size(), updates + 1) << "the filter is refreshed";
    choose(menu(), "Hide Notification Pop-ups from Viewers");
    EXPECT_TRUE(settings.hideNotifications());
    // The status lines do not mention notifications, so two toggles leave the tool tip as it was.
    EXPECT_EQ(item().toolTip, toolTip);
}

// One entry registers or unregisters depending on the current state; a failure raises an alert
// with the error's message.
TEST_F(StatusMenu, OpenAtLogin) {
    launch();
    choose(menu(), "Open at Login");
    EXPECT_TRUE(login.registered);
    EXPECT_TRUE(find(menu(), "Open at Login")->checked) << "the check mark follows on the next opening";
    choose(menu(), "Open at Login");
    EXPECT_FALSE(login.registered);
    EXPECT_EQ(login.unregisterCalls, 1);
    EXPECT_TRUE(alerts.shown.empty());

    // Login is unregistered at this point, so the next choice tries to register, and that attempt
    // is the one that fails.
    login.error = Error{"Umbraline", 1, "The autostart folder cannot be written"};
    choose(menu(), "Open at Login");
    EXPECT_FALSE(login.registered);
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown.front().message, "The autostart folder cannot be written");
    EXPECT_FALSE(find(menu(), "Open at Login")->checked);
}

TEST_F(StatusMenu, AllowScreenRecordingOpensTheDesktopsSettingsOrExplains) {
    permission.granted = false;
    launch();
    // A desktop with privacy settings: they open, and nothing else is shown.
    permission.hasSettings = true;
    choose(menu(), "Allow Screen Recording\u2026");
    EXPECT_EQ(permission.settingsOpened, 1);
    EXPECT_TRUE(alerts.shown.empty());
    // None: the alert says what grants capture here.
    permission.hasSettings = false;
    choose(menu(), "Allow Screen Recording\u2026");
    // The counter also rises when there are no settings to open: opening is tried first, and the
    // alert follows from its failure.
    EXPECT_EQ(permission.settingsOpened, 2);
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown.front().message, "Screen recording needs an X11 session");
}

TEST_F(StatusMenu, AboutPanel) {
    // Not part of the fixture's bundle data, so the website is present only because of this line.
    bundle.info.insert("ULWebsiteURL", "https://umbraline.example/about");
    launch();
    choose(menu(), "About Umbraline");
    ASSERT_EQ(panels.abouts.size(), 1u);
    const AboutSpec& about = panels.abouts.front();
    EXPECT_EQ(about.name, "Umbraline");
    EXPECT_EQ(about.version, "1.2.3");
    EXPECT_EQ(about.credits, "Made by Tarrowbeck\n");
    EXPECT_EQ(about.website, QUrl("https://umbraline.example/about"));
    // The shown text is just the host, while the link keeps its path.
    EXPECT_EQ(about.websiteText, "umbraline.example");
    EXPECT_EQ(alerts.activations, 1) << "brought to the front first";

    // Removed while the app runs: the panel's details are read again each time it is opened, and a
    // missing address leaves the website unset.
    bundle.info.remove("ULWebsiteURL");
    choose(menu(), "About Umbraline");
    ASSERT_EQ(panels.abouts.size(), 2u);
    EXPECT_FALSE(panels.abouts.back().website);
}
