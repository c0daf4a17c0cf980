// The "Apps to Hide" submenu over fakes: which applications it lists and in what order, toggling,
// and choosing another application through the file dialog.
#include <sys/types.h>
#include <QJsonArray>

#include "WindowedApplications.h"
#include "menu_support.h"

namespace {

class AppsMenu : public MenuTest {
protected:
    // The submenu as the tray would show it now.
    std::vector<MenuEntry> submenu() {
        const std::vector<MenuEntry> entries = menu();
        const MenuEntry* apps = find(entries, "Apps to Hide");
        EXPECT_TRUE(apps && apps->hasSubmenu);
        return apps ? apps->submenu : std::vector<MenuEntry>{};
    }
};

}  // namespace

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
    MenuEntry notText;
    notText.parameter = qlonglong(3);
    app->toggleApp(notText);
    EXPECT_EQ(settings.hiddenBundleIDs(), cases[2].after);
}

TEST_F(AppsMenu, ToggleFromTheMenuReachesTheRunningFilter) {
    apps.regular = {{5, "org.example.Chat", QString("Chat")}};
    apps.running = apps.regular;
    settings.setHiddenBundleIDs({});
    settings.setMode(Mode::always);
    launch();
    ASSERT_TRUE(running());
    const size_t updates = capture.last()->updates.size();
    choose(submenu(), "Chat");
    EXPECT_EQ(settings.hiddenBundleIDs(), QStringList{"org.example.Chat"});
    EXPECT_EQ(capture.last()->updates.size(), updates + 1);
    EXPECT_TRUE(submenu().front().checked);
    EXPECT_EQ(app->statusLines().front(), "\u25CF Hiding Chat");
}

TEST_F(AppsMenu, ChooseAnotherApp) {
    apps.idsAtPaths["/usr/share/applications/org.example.Notes.desktop"] = "org.example.Notes";
    apps.idsAtPaths["/usr/share/applications/org.example.Chat.desktop"] = "org.example.Chat";
    settings.setHiddenBundleIDs({"org.example.Chat"});
    launch();

    // Cancelled, or a file that is no application: nothing changes.
    for (const std::optional<QString>& answer :
         {std::optional<QString>(), std::optional<QString>("/usr/share/applications/readme.txt")}) {
        panels.chosen = answer;
        const int writes = store.writes;
        choose(submenu(), "Choose Another App\u2026");
        EXPECT_EQ(store.writes, writes);
    }
    ASSERT_EQ(panels.opened.size(), 2u);
    EXPECT_EQ(panels.opened.front().message, "Choose an app to hide from screen sharing");
    EXPECT_EQ(panels.opened.front().directory, "/usr/share/applications");
    EXPECT_EQ(alerts.activations, 2) << "brought to the front before each dialog";

    panels.chosen = "/usr/share/applications/org.example.Notes.desktop";
    choose(submenu(), "Choose Another App\u2026");
    EXPECT_EQ(settings.hiddenBundleIDs(), (QStringList{"org.example.Chat", "org.example.Notes"}));
    EXPECT_TRUE(item().toolTip.endsWith("org.example.Notes"));

    // Already hidden: the list stays, the icon is still refreshed (here it shows a list that was
    // changed behind the program's back).
    store.data.insert("hiddenBundleIDs", QJsonArray{"org.example.Chat"});
    panels.chosen = "/usr/share/applications/org.example.Chat.desktop";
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
    EXPECT_EQ(identity.calls, 4);
}
