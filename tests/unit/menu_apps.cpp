// The "Apps to Hide" submenu over fakes: which applications it lists and in what order (also from
// the windows on the screen, each resolved by what it says of itself), toggling, and choosing
// another application through the application chooser.
#include <sys/types.h>
#include <QJsonArray>
#include <tuple>

#include "WindowedApplications.h"
#include "menu_support.h"

namespace {

// Checks the submenu for choosing hidden applications and, at the end, the source that finds
// running applications from their windows. The menu tests launch the application over fakes, read
// the submenu as plain entries, act on one and then look at the saved list, the icon's tooltip or
// the capture filter. An entry carries the application's ID as its parameter, so toggling works by
// ID and not by title. The window tests need no application, only a scripted window list and
// resolver.
class AppsMenu : public MenuTest {
protected:
    // The submenu as the tray would show it now.
    std::vector<MenuEntry> submenu() {
        // find() returns a pointer into this vector, so the submenu is copied out before the
        // vector goes away; a missing menu gives an empty list.
        const std::vector<MenuEntry> entries = menu();
        const MenuEntry* apps = find(entries, "Apps to Hide");
        EXPECT_TRUE(apps && apps->hasSubmenu);
        return apps ? apps->submenu : std::vector<MenuEntry>{};
    }
};

}  // namespace

// Charlie is both hidden and running but is listed once, among the hidden. Bravo runs twice and
// takes the later name, "Bravo 2". alpha keeps its running name although the installed one is
// "Alpha", and gone.App, neither running nor installed, shows its ID.
TEST_F(AppsMenu, HiddenFirstThenRunningEachGroupSortedCaseInsensitively) {
    apps.regular = {
        {5, "org.example.Bravo", QString("Bravo")},
        {6, "org.example.alpha", QString("alpha")},
        {100, "umbraline", QString("Umbraline (own process)")},
        {7, "org.umbraline.Umbraline", QString("Umbraline")},
        {8, "", QString("No ID")},
        {9, "org.example.Charlie", QString("\u200eCharlie")},
        {10, "org.example.Delta", std::nullopt},
        {11, "org.example.Bravo", QString("Bravo 2")},
    };
    apps.installed["org.example.zulu"] = {"/usr/share/applications/org.example.zulu.desktop", "zulu"};
    apps.installed["org.example.alpha"] = {"/usr/share/applications/org.example.alpha.desktop", "Alpha"};
    settings.setHiddenBundleIDs({"org.example.zulu", "org.example.Charlie", "gone.App"});
    launch();
    const std::vector<MenuEntry> entries = submenu();
    EXPECT_EQ(titles(entries), (QStringList{"Charlie", "gone.App", "zulu", "alpha", "Bravo 2", "org.example.Delta",
                                            "---", "Choose Another App\u2026"}))
        << "names cleaned; a later process of the same ID renames it; no ID, no entry; never this program";
    const std::vector<bool> checks = {true, true, true, false, false, false};
    const QStringList ids = {"org.example.Charlie", "gone.App",          "org.example.zulu",
                             "org.example.alpha",   "org.example.Bravo", "org.example.Delta"};
    for (size_t i = 0; i < checks.size(); ++i) {
        SCOPED_TRACE(entries[i].title.toStdString());
        EXPECT_EQ(entries[i].checked, checks[i]);
        // The parameter must be the ID, since titles are cleaned and can change with the running
        // process.
        EXPECT_EQ(entries[i].parameter, QVariant(ids[int(i)]));
        EXPECT_EQ(entries[i].actionName, "toggleApp");
        EXPECT_TRUE(entries[i].enabled);
        // Only installed applications are located, and so have an icon.
        EXPECT_EQ(!entries[i].image.isNull(), apps.installed.count(ids[int(i)]) == 1);
        if (!entries[i].image.isNull()) {
            EXPECT_EQ(entries[i].image.size(), QSize(16, 16));
        }
    }
    EXPECT_EQ(entries.back().actionName, "chooseApp");
}

TEST_F(AppsMenu, NothingToListStillEndsWithChooseAnother) {
    settings.setHiddenBundleIDs({});
    launch();
    EXPECT_EQ(titles(submenu()), (QStringList{"---", "Choose Another App\u2026"}));
}

// One toggle removes one occurrence: from a.A, b.B, a.A the first a.A goes and the last stays, so
// that application is still hidden.
TEST_F(AppsMenu, TogglingRemovesTheFirstOccurrenceOrAppends) {
    struct Case {
        QStringList before;
        QString id;
        QStringList after;
    };
    const Case cases[] = {
        {{"a.A", "b.B", "a.A"}, "a.A", {"b.B", "a.A"}},
        {{"a.A", "b.B"}, "c.C", {"a.A", "b.B", "c.C"}},
        {{}, "c.C", {"c.C"}},
    };
    launch();
    for (const Case& c : cases) {
        settings.setHiddenBundleIDs(c.before);
        MenuEntry e;
        e.parameter = c.id;
        app->toggleApp(e);
        EXPECT_EQ(settings.hiddenBundleIDs(), c.after) << c.id.toStdString();
        EXPECT_TRUE(item().toolTip.endsWith("Will hide: " + c.after.join(", "))) << "the icon is refreshed at once";
    }
    // A parameter that is not text is ignored, so the list left by the last row stays.
    MenuEntry notText;
    notText.parameter = qlonglong(3);
    app->toggleApp(notText);
    EXPECT_EQ(settings.hiddenBundleIDs(), cases[2].after);
}

TEST_F(AppsMenu, ToggleFromTheMenuReachesTheRunningFilter) {
    apps.regular = {{5, "org.example.Chat", QString("Chat")}};
    // The submenu lists apps.regular, while name lookup reads apps.running, so both need the
    // application for "Chat" to appear throughout.
    apps.running = apps.regular;
    settings.setHiddenBundleIDs({});
    settings.setMode(Mode::always);
    launch();
    ASSERT_TRUE(running());
    const size_t updates = capture.last()->updates.size();
    choose(submenu(), "Chat");
    EXPECT_EQ(settings.hiddenBundleIDs(), QStringList{"org.example.Chat"});
    // A toggle sends exactly one update to the stream that is already running.
    EXPECT_EQ(capture.last()->updates.size(), updates + 1);
    EXPECT_TRUE(submenu().front().checked);
    EXPECT_EQ(app->statusLines().front(), "\u25CF Hiding Chat");
}

TEST_F(AppsMenu, ChooseAnotherApp) {
    settings.setHiddenBundleIDs({"org.example.Chat"});
    launch();

    // Cancelled, or nothing chosen: nothing changes.
    for (const std::optional<QString>& answer : {std::optional<QString>(), std::optional<QString>("")}) {
        panels.chosen = answer;
        const int writes = store.writes;
        choose(submenu(), "Choose Another App\u2026");
        EXPECT_EQ(store.writes, writes);
    }
    ASSERT_EQ(panels.opened.size(), 2u);
    EXPECT_EQ(panels.opened.front().message, "Choose an app to hide from screen sharing");
    EXPECT_EQ(alerts.activations, 2) << "brought to the front before each chooser";

    // The chooser answers the entry's desktop-file ID, which is stored as it is.
    panels.chosen = "vendor-org.example.Notes";
    choose(submenu(), "Choose Another App\u2026");
    EXPECT_EQ(settings.hiddenBundleIDs(), (QStringList{"org.example.Chat", "vendor-org.example.Notes"}));
    EXPECT_TRUE(item().toolTip.endsWith("vendor-org.example.Notes"));

    // Already hidden: the list stays, the icon is still refreshed (here it shows a list that was
    // changed behind the program's back).
    store.data.insert("hiddenBundleIDs", QJsonArray{"org.example.Chat"});
    panels.chosen = "org.example.Chat";
    const int writes = store.writes;
    choose(submenu(), "Choose Another App\u2026");
    EXPECT_EQ(store.writes, writes);
    EXPECT_EQ(settings.hiddenBundleIDs(), QStringList{"org.example.Chat"});
    EXPECT_TRUE(item().toolTip.endsWith("Will hide: org.example.Chat"));
}

// The running desktop applications: owners of normal windows on the screen, once per process.
namespace {
class ScriptedWindows : public WindowList {
public:
    std::vector<WindowInfo> windows(int options) override {
        asked = options;
        return list;
    }
    std::vector<WindowInfo> list;
    int asked = 0;
};
class ScriptedIdentity : public AppIdentity {
public:
    AppInfo resolveWindow(pid_t pid, const WindowHints&) override {
        ++calls;
        if (pid == 30) return {"", "xterm"};
        return {QStringLiteral("app.P%1").arg(pid), pid == 40 ? QString() : QStringLiteral("P%1").arg(pid)};
    }
    int calls = 0;
};
WindowInfo window(std::optional<int32_t> pid, std::optional<int> layer) {
    WindowInfo w;
    w.ownerPID = pid;
    w.layer = layer;
    return w;
}
}  // namespace

// Of nine windows four processes remain. 10 and 50 are on other layers, the second window of 20 is
// a repeat, and a missing owner or process 0 is dropped. 60 has no layer and counts as normal, and
// 30 stays although its ID is empty.
TEST(WindowedApplications, OwnersOfNormalWindowsOncePerProcess) {
    ScriptedWindows windows;
    ScriptedIdentity identity;
    windows.list = {window(20, 0),   window(10, 25), window(20, 0), window(std::nullopt, 0), window(30, 0),
                    window(50, -20), window(40, 0),  window(0, 0),  window(60, std::nullopt)};
    WindowedApplications source(windows, identity);
    const std::vector<RunningApplication> list = source.list();
    EXPECT_EQ(windows.asked, WindowList::kOnScreenOnly | WindowList::kExcludeDesktopElements);
    std::vector<std::pair<int32_t, QString>> got;
    for (const RunningApplication& a : list) got.emplace_back(a.processID, a.bundleIdentifier);
    EXPECT_EQ(got,
              (std::vector<std::pair<int32_t, QString>>{{20, "app.P20"}, {30, ""}, {40, "app.P40"}, {60, "app.P60"}}))
        << "docks and other layers skipped, windows without an owner skipped, front first";
    EXPECT_EQ(list[0].localizedName, QString("P20"));
    EXPECT_FALSE(list[2].localizedName) << "no name from the resolver: none";
    // Four calls for nine windows: the resolver is asked once for each process kept, not for
    // skipped or repeated windows.
    EXPECT_EQ(identity.calls, 4);
}

// The windows on the screen, resolved as the real resolver does: an entry named by a window hint
// or its class, else the window's class verbatim as the ID and the name.
namespace {
class HintedIdentity : public AppIdentity {
public:
    AppInfo resolveWindow(pid_t pid, const WindowHints& hints) override {
        asked.emplace_back(pid, hints);
        if (hints.gtkApplicationId == u"org.xfce.mousepad") return {"org.xfce.mousepad", "Mousepad-Editor"};
        if (hints.wmClass == u"Gimp") return {"org.gimp.GIMP", "GNU Image Manipulation Program"};
        if (pid == 100) return {"org.umbraline.Umbraline", "Umbraline"};
        return {hints.wmClass, hints.wmClass};
    }
    std::vector<std::pair<pid_t, WindowHints>> asked;
};
WindowInfo hinted(int32_t pid, const QString& instance, const QString& wmClass, const QString& gtkID = {},
                  int layer = 0) {
    WindowInfo w;
    w.ownerPID = pid;
    w.layer = layer;
    w.ownerInstance = instance;
    w.ownerClass = wmClass;
    if (!gtkID.isEmpty()) w.ownerGtkApplicationId = gtkID;
    return w;
}
}  // namespace

TEST(WindowedApplications, EachWindowResolvedByWhatItSaysOfItself) {
    ScriptedWindows windows;
    HintedIdentity identity;
    windows.list = {
        hinted(20, "mousepad", "Mousepad", "org.xfce.mousepad"),
        hinted(30, "xterm", "XTerm"),
        hinted(30, "xterm", "XTerm"),         // a second window of the same: resolved once, listed once
        hinted(30, "toolbox", "Toolbox"),     // another class in the same process: its own application
        hinted(40, "panel", "Panel", {}, 4),  // a dock: no application window
        hinted(50, "xterm", "XTerm"),         // the same class in another process: listed for it too
        hinted(60, "gimp", "Gimp"),
    };
    const std::vector<RunningApplication> list = WindowedApplications(windows, identity).list();
    std::vector<std::tuple<int32_t, QString, QString>> got;
    for (const RunningApplication& a : list)
        got.emplace_back(a.processID, a.bundleIdentifier, a.localizedName.value_or("-"));
    EXPECT_EQ(got, (std::vector<std::tuple<int32_t, QString, QString>>{
                       {20, "org.xfce.mousepad", "Mousepad-Editor"},
                       {30, "XTerm", "XTerm"},
                       {30, "Toolbox", "Toolbox"},
                       {50, "XTerm", "XTerm"},
                       {60, "org.gimp.GIMP", "GNU Image Manipulation Program"},
                   }));
    ASSERT_EQ(identity.asked.size(), 5u) << "one question per process and set of hints";
    WindowHints mousepad;
    mousepad.wmInstance = "mousepad";
    mousepad.wmClass = "Mousepad";
    mousepad.gtkApplicationId = "org.xfce.mousepad";
    EXPECT_EQ(identity.asked.front(), std::make_pair(pid_t(20), mousepad)) << "every hint of the window is handed on";
}

TEST_F(AppsMenu, RunningWindowsListedByResolvedNameOrClassAndChosenByThatID) {
    ScriptedWindows windows;
    HintedIdentity identity;
    windows.list = {
        hinted(30, "xterm", "XTerm"),     hinted(20, "mousepad", "Mousepad", "org.xfce.mousepad"),
        hinted(30, "toolbox", "Toolbox"), hinted(100, "umbraline", "Umbraline"),
        hinted(60, "gimp", "Gimp"),       hinted(61, "calc", "calc"),
    };
    apps.regular = WindowedApplications(windows, identity).list();
    apps.installed["org.xfce.mousepad"] = {"/usr/share/applications/org.xfce.mousepad.desktop", "Mousepad-Editor"};
    settings.setHiddenBundleIDs({"org.gimp.GIMP"});
    launch();
    const std::vector<MenuEntry> entries = submenu();
    EXPECT_EQ(titles(entries), (QStringList{"GNU Image Manipulation Program", "calc", "Mousepad-Editor", "Toolbox",
                                            "XTerm", "---", "Choose Another App\u2026"}))
        << "hidden first; then by name, case-insensitively; classes no entry claims by their class; never this program";
    EXPECT_EQ(entries[2].image.size(), QSize(16, 16)) << "an installed application's icon";

    // Choosing an application known only by its class stores that class as its ID.
    choose(entries, "XTerm");
    EXPECT_EQ(settings.hiddenBundleIDs(), (QStringList{"org.gimp.GIMP", "XTerm"}));
    EXPECT_EQ(titles(submenu()).mid(0, 2), (QStringList{"GNU Image Manipulation Program", "XTerm"}));
    EXPECT_TRUE(submenu()[1].checked);
}
