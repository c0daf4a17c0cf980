// The real program with a real panel (tint2's taskbar) under a real window manager (openbox, or
// the one UL_TEST_WINDOW_MANAGER names): while the mirror runs, the hidden application's windows
// have no task button on the screen (the root) nor in the mirror (read through Composite as a
// share dialog reads it), and carry skip-taskbar and skip-pager; a window that had skip-taskbar
// of its own keeps it. The windows get their own state back when the setting is switched off,
// when the mirror stops, when the program is ended by SIGTERM, and when the program killed with
// SIGKILL while mirroring starts again.
#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "program_status.h"
#include "support/Ports.h"
#include "support/PulseServer.h"
#include "support/Pump.h"
#include "support/XProbe.h"
#include "support/XServer.h"

namespace {

constexpr uint32_t kButton = 0xc0ff3e;  // the task buttons' colour in the panel's private configuration
constexpr int kPanelHeight = 30;
const QString kSecretTitle = QStringLiteral("Secret chat with Alice");

XServer::Options serverOptions() {
    XServer::Options o;
    const QString wanted = qEnvironmentVariable("UL_TEST_WINDOW_MANAGER", QStringLiteral("openbox"));
    using WM = XServer::WindowManager;
    for (WM wm : {WM::openbox, WM::xfwm4})
        if (XServer::name(wm) == wanted) o.windowManager = wm;
    return o;
}

// A taskbar across the bottom: every task button a solid block of kButton with its title in
// black, buttons 8 pixels apart on a dark panel. The backgrounds come first, numbered from 1. A
// clock with seconds, as panels have one: the panel wakes every second and so reads the events
// it has queued (without one, tint2 can leave a state change unread until the next event).
const char* kTint2Config = R"(
rounded = 0
border_width = 0
background_color = #202020 100
border_color = #000000 0

rounded = 0
border_width = 0
background_color = #c0ff3e 100
border_color = #000000 0

panel_items = TC
panel_size = 100% 30
panel_margin = 0 0
panel_padding = 4 4 4
panel_dock = 0
panel_position = bottom center horizontal
panel_layer = top
panel_monitor = all
panel_background_id = 1
wm_menu = 0
autohide = 0
strut_policy = follow_size
taskbar_mode = single_desktop
taskbar_name = 0
taskbar_padding = 0 0 8
taskbar_background_id = 0
taskbar_hide_inactive_tasks = 0
task_text = 1
task_icon = 0
task_centered = 1
task_maximum_size = 220 30
task_padding = 4 6 4
task_font = sans 8
task_font_color = #000000 100
task_background_id = 2
task_active_background_id = 2
task_urgent_background_id = 2
task_iconified_background_id = 2
mouse_effects = 0
tooltip = 0
time1_format = %H:%M:%S
clock_font_color = #ffffff 100
clock_background_id = 0
)";

// Task buttons in the panel's rows of img: runs of the button colour at least 20 pixels long.
// Rows that cross a button's title split it, so the row with the fewest (but some) runs counts.
// The colours of the panel's middle row, most frequent first (for failure messages).
std::string panelColours(const QImage& img, const QRect& panel) {
    if (img.isNull()) return "unreadable";
    std::map<uint32_t, int> counts;
    const int y = panel.center().y();
    for (int x = panel.left(); x <= panel.right(); ++x) ++counts[img.pixel(x, y) & 0xffffff];
    std::vector<std::pair<int, uint32_t>> byCount;
    for (const auto& [colour, n] : counts) byCount.emplace_back(n, colour);
    std::sort(byCount.rbegin(), byCount.rend());
    std::string out;
    for (size_t i = 0; i < byCount.size() && i < 4; ++i)
        out += QStringLiteral("%1x%2 ")
                   .arg(byCount[i].second, 6, 16, QLatin1Char('0'))
                   .arg(byCount[i].first)
                   .toStdString();
    return out;
}

int taskButtons(const QImage& img, const QRect& panel) {
    if (img.isNull()) return -1;
    int fewest = 0;
    for (int y = panel.top(); y <= panel.bottom(); ++y) {
        int runs = 0, length = 0;
        for (int x = panel.left(); x <= panel.right() + 1; ++x) {
            const bool on = x <= panel.right() && (img.pixel(x, y) & 0xffffff) == kButton;
            if (on) {
                ++length;
                continue;
            }
            if (length >= 20) ++runs;
            length = 0;
        }
        if (runs > 0 && (fewest == 0 || runs < fewest)) fewest = runs;
    }
    return fewest;
}

class TaskListPanel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << server.error().toStdString();
        ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
        ASSERT_TRUE(observer.ok());
        panelRect =
            QRect(0, observer.screenSize().height() - kPanelHeight, observer.screenSize().width(), kPanelHeight);
        skipTaskbar = observer.atom("_NET_WM_STATE_SKIP_TASKBAR");
        skipPager = observer.atom("_NET_WM_STATE_SKIP_PAGER");

        // The hidden application, known by its entry's StartupWMClass.
        ASSERT_TRUE(QDir().mkpath(data.path() + "/applications"));
        writeFile(data.path() + "/applications/org.example.SecretChat.desktop",
                  "[Desktop Entry]\nType=Application\nName=Secret Chat\nExec=secret-chat\nStartupWMClass=SecretChat\n");
        ASSERT_TRUE(QDir().mkpath(config.path() + "/umbraline"));
        writeSettings(R"("mode": "always")");

        writeFile(panelDir.path() + "/tint2rc", kTint2Config);
        ASSERT_TRUE(panel.start("tint2", {"-c", panelDir.path() + "/tint2rc"}));

        notes = window("Notes", "notes,Notes", "600x400+100+100");
        secret = window(kSecretTitle, "secretchat,SecretChat", "600x400+800+100");
        // A window of the hidden application that keeps itself out of task lists.
        draft = window("Secret draft", "secretchat,SecretChat", "300x200+400+600");
        sendState(draft.id, true, skipTaskbar);
        ASSERT_TRUE(pumpUntil([&] { return hasState(draft.id, skipTaskbar); }, 5000));
        ASSERT_TRUE(pumpUntil([&] { return buttonsOnScreen() == 2; }, 15000))
            << "the panel shows Notes and the secret chat: " << buttonsOnScreen() << " buttons; "
            << panelColours(observer.screenImage(), panelRect);
    }

    struct Window {
        std::unique_ptr<ChildProcess> process;
        xcb_window_t id = 0;
    };
    Window window(const QString& title, const QString& wmClass, const QString& geometry) {
        Window w;
        w.process = std::make_unique<ChildProcess>();
        EXPECT_TRUE(w.process->start(
            colorwinPath(), {"--color", "3050a0", "--geometry", geometry, "--class", wmClass, "--title", title}));
        EXPECT_TRUE(w.process->waitFor("ready")) << w.process->lastLine().toStdString();
        w.id = w.process->lastLine().section(' ', 1, 1).toUInt();
        // Managed: listed by the window manager.
        EXPECT_TRUE(pumpUntil(
            [&] {
                const auto list = observer.property32(observer.root(), "_NET_CLIENT_LIST");
                return std::find(list.begin(), list.end(), w.id) != list.end();
            },
            5000));
        return w;
    }

    static void writeFile(const QString& path, const QByteArray& text) {
        QSaveFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        ASSERT_TRUE(f.commit());
    }
    void writeSettings(const QByteArray& more) {
        writeFile(config.path() + "/umbraline/defaults.json",
                  R"({"didFirstLaunch": true, "hiddenBundleIDs": ["org.example.SecretChat"], )" + more + "}");
    }

    void startProgram() {
        port = freeLoopbackPort();
        program = std::make_unique<ChildProcess>();
        ASSERT_TRUE(
            program->start(qEnvironmentVariable("UL_BINARY"), {},
                           {"DISPLAY=" + server.display(), "QT_QPA_PLATFORM=xcb", "PULSE_SERVER=" + pulse.server(),
                            "XDG_CONFIG_HOME=" + config.path(), "XDG_DATA_HOME=" + data.path(),
                            "XDG_DATA_DIRS=" + data.path() + "/none",
                            "DBUS_SESSION_BUS_ADDRESS=disabled:", QStringLiteral("UL_LINK_PORT=%1").arg(port)}));
        ASSERT_FALSE(waitForStatus(port).isEmpty()) << "the program answers";
    }
    bool mirrorRunning() { return status(port).value("running").toBool(); }

    bool hasState(xcb_window_t w, xcb_atom_t flag) {
        const auto state = observer.property32(w, "_NET_WM_STATE");
        return std::find(state.begin(), state.end(), flag) != state.end();
    }
    // The window's task-list flags: skip-taskbar, skip-pager.
    std::pair<bool, bool> flags(xcb_window_t w) { return {hasState(w, skipTaskbar), hasState(w, skipPager)}; }
    // Asks the window manager, as the application itself would (source 1).
    void sendState(xcb_window_t w, bool add, xcb_atom_t flag) {
        xcb_client_message_event_t ev;
        std::memset(&ev, 0, sizeof ev);
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = w;
        ev.type = observer.atom("_NET_WM_STATE");
        ev.data.data32[0] = add ? 1 : 0;
        ev.data.data32[1] = flag;
        ev.data.data32[3] = 1;
        xcb_send_event(observer.connection(), 0, observer.root(),
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&ev));
        observer.sync();
    }

    int buttonsOnScreen() { return taskButtons(observer.screenImage(), panelRect); }
    // The panel as the mirror shows it, read from the mirror window's own pixmap.
    int buttonsInMirror() {
        if (!mirror) {
            const auto found = observer.findByName("Full screen (private)");
            if (!found) return -1;
            mirror = *found;
            observer.redirect(mirror);
        }
        const QImage img = observer.windowImage(mirror);
        if (img.size() != observer.screenSize()) return -1;
        return taskButtons(img, panelRect);
    }
    bool recorded(xcb_window_t w) { return observer.hasProperty(w, "_UMBRALINE_TASKLIST_ADDED"); }

    // Every window has its own state: only the draft keeps itself out of task lists.
    void expectOwnState(const char* when) {
        SCOPED_TRACE(when);
        EXPECT_TRUE(pumpUntil([&] { return flags(secret.id) == std::make_pair(false, false); }, 10000));
        EXPECT_TRUE(pumpUntil([&] { return flags(draft.id) == std::make_pair(true, false); }, 10000))
            << "skip-taskbar of its own is kept";
        EXPECT_EQ(flags(notes.id), std::make_pair(false, false));
        EXPECT_TRUE(pumpUntil([&] { return buttonsOnScreen() == 2; }, 10000))
            << buttonsOnScreen() << " buttons; " << panelColours(observer.screenImage(), panelRect);
        EXPECT_FALSE(recorded(secret.id));
        EXPECT_FALSE(recorded(draft.id));
    }
    // The hidden application's windows are out of task lists, on the screen and in the mirror.
    void expectHidden(const char* when) {
        SCOPED_TRACE(when);
        EXPECT_TRUE(pumpUntil([&] { return flags(secret.id) == std::make_pair(true, true); }, 10000));
        EXPECT_TRUE(pumpUntil([&] { return flags(draft.id) == std::make_pair(true, true); }, 10000));
        EXPECT_EQ(flags(notes.id), std::make_pair(false, false)) << "a window not hidden is not touched";
        EXPECT_TRUE(pumpUntil([&] { return buttonsOnScreen() == 1; }, 10000)) << "only Notes: " << buttonsOnScreen();
        EXPECT_TRUE(pumpUntil([&] { return buttonsInMirror() == 1; }, 10000)) << "in the mirror: " << buttonsInMirror();
    }

    XServer server{serverOptions()};
    PulseServer pulse;
    XProbe observer;
    QTemporaryDir config, data, panelDir;
    ChildProcess panel;
    Window notes, secret, draft;
    std::unique_ptr<ChildProcess> program;
    quint16 port = 0;
    xcb_window_t mirror = 0;
    xcb_atom_t skipTaskbar = 0, skipPager = 0;
    QRect panelRect;
};

}  // namespace

TEST_F(TaskListPanel, HiddenWhileMirroringAndRestoredWhenItStopsOrTheProgramComesBackAfterACrash) {
    startProgram();
    ASSERT_TRUE(pumpUntil([&] { return mirrorRunning(); }, 10000));
    expectHidden("mirroring");

    // A window of the hidden application that comes while the mirror runs.
    Window late = window("Secret call", "secretchat,SecretChat", "300x200+1200+600");
    EXPECT_TRUE(pumpUntil([&] { return flags(late.id) == std::make_pair(true, true); }, 10000));
    EXPECT_TRUE(pumpUntil([&] { return buttonsOnScreen() == 1; }, 10000)) << buttonsOnScreen();
    late.process->stop();

    // The setting off: applied at once, the mirror running on.
    writeSettings(R"("mode": "always", "hideFromTaskList": false)");
    expectOwnState("setting off");
    EXPECT_TRUE(mirrorRunning());
    writeSettings(R"("mode": "always", "hideFromTaskList": true)");
    expectHidden("setting on again");

    // The mirror stops.
    writeSettings(R"("mode": "off")");
    ASSERT_TRUE(pumpUntil([&] { return !mirrorRunning(); }, 10000));
    expectOwnState("mirror stopped");

    // Ended by SIGTERM while mirroring (a logout, a kill): it gives the states back as it goes.
    writeSettings(R"("mode": "always")");
    expectHidden("mirroring again");
    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    ASSERT_TRUE(pumpUntil([&] { return !program->running(); }, 10000));
    expectOwnState("ended by SIGTERM");

    // Killed outright while mirroring: the windows keep what was added, and a record of it.
    mirror = 0;
    startProgram();
    expectHidden("mirroring after the new start");
    EXPECT_TRUE(recorded(secret.id));
    ASSERT_EQ(::kill(program->pid(), SIGKILL), 0);
    ASSERT_TRUE(pumpUntil([&] { return !program->running(); }, 5000));
    EXPECT_EQ(flags(secret.id), std::make_pair(true, true));

    // Started again (not mirroring): its first step gives every window its own state back.
    writeSettings(R"("mode": "off")");
    mirror = 0;
    startProgram();
    expectOwnState("after the crash");
    EXPECT_FALSE(mirrorRunning());
}
