// The private X server and the test window program work under every window manager the tests
// use: the window manager manages the window (WM_STATE, a frame), the window shows its colour, a
// private session bus serves where asked, and everything is stopped by PID, helpers included.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QDir>
#include <QFile>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "support/Pump.h"
#include "support/XProbe.h"
#include "support/XServer.h"

namespace {

using WM = XServer::WindowManager;

// Processes other than this one whose environment names the display (what the window manager
// started, directly or through the session bus).
// A process's start time in clock ticks since boot (field 22 of /proc/PID/stat); 0 unknown.
unsigned long long startTicks(pid_t pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 1).simplified().split(' ');
    return fields.size() > 19 ? fields[19].toULongLong() : 0;
}

// Now, in the same clock ticks.
unsigned long long nowTicks() {
    QFile f(QStringLiteral("/proc/uptime"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    return static_cast<unsigned long long>(f.readAll().split(' ').value(0).toDouble() * sysconf(_SC_CLK_TCK));
}

// Processes with the display in their environment that started between startedAfter and
// startedBefore (ticks): tests running beside this one use the display number before and after.
QList<pid_t> processesOf(const QString& display, unsigned long long startedAfter, unsigned long long startedBefore) {
    QList<pid_t> out;
    const QByteArray entry = "DISPLAY=" + display.toLocal8Bit();
    for (const QString& d : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = d.toInt(&number);
        if (!number || pid == getpid()) continue;
        QFile f(QStringLiteral("/proc/%1/environ").arg(pid));
        if (!f.open(QIODevice::ReadOnly)) continue;
        const unsigned long long started = startTicks(pid);
        if (f.readAll().split('\0').contains(entry) && started >= startedAfter && started <= startedBefore)
            out.push_back(pid);
    }
    return out;
}

bool gone(pid_t pid) { return pid > 0 && kill(pid, 0) != 0; }

}  // namespace

class XServerSupport : public ::testing::TestWithParam<WM> {};

TEST_P(XServerSupport, WindowManagerManagesAColorWindowAndEverythingStops) {
    pid_t server = 0, wm = 0, client = 0, bus = 0;
    const unsigned long long began = nowTicks();
    QString display;
    {
        XServer x(XServer::Options{.windowManager = GetParam()});
        ASSERT_TRUE(x.ok()) << x.error().toStdString();
        display = x.display();
        server = x.serverPid();
        wm = x.windowManagerPid();
        bus = x.sessionBusPid();
        EXPECT_GT(wm, 0);
        EXPECT_EQ(qgetenv("DISPLAY"), x.display().toLocal8Bit());
        if (GetParam() == WM::xfwm4 || GetParam() == WM::awesome) {
            EXPECT_GT(bus, 0) << "a private session bus for " << XServer::name(GetParam()).toStdString();
            EXPECT_EQ(qgetenv("DBUS_SESSION_BUS_ADDRESS"), x.sessionBusAddress().toLocal8Bit());
        }

        ChildProcess win;
        ASSERT_TRUE(win.start(colorwinPath(), {"--color", "00ff00", "--geometry", "300x200+400+300"}));
        ASSERT_TRUE(win.waitFor("ready"));
        client = win.pid();
        const xcb_window_t id = win.lastLine().section(' ', 1, 1).toUInt();

        XProbe probe;
        ASSERT_TRUE(probe.ok());
        const xcb_window_t root = probe.root();
        // Managed: WM_STATE set and the client inside a frame of the window manager's.
        pumpUntil([&] { return probe.hasProperty(id, "WM_STATE") && probe.parent(id) != root; }, 5000, 20);
        EXPECT_TRUE(probe.hasProperty(id, "WM_STATE"));
        EXPECT_NE(probe.parent(id), root) << "framed";
        // On screen (xfwm4's compositor paints it a moment later).
        const QRect placed = probe.rootGeometry(id);
        ASSERT_FALSE(placed.isNull());
        const int cx = placed.x() + 150, cy = placed.y() + 100;
        pumpUntil([&] { return probe.pixel(root, cx, cy) == 0x00ff00u; }, 3000, 20);
        EXPECT_EQ(probe.pixel(root, cx, cy), 0x00ff00u);
        EXPECT_TRUE(win.command("color 0000ff"));
        pumpUntil([&] { return probe.pixel(root, cx, cy) == 0x0000ffu; }, 3000, 20);
        EXPECT_EQ(probe.pixel(root, cx, cy), 0x0000ffu);
    }
    // Everything was stopped, also what the window manager or the bus started.
    const unsigned long long stopped = nowTicks();
    EXPECT_TRUE(gone(server));
    EXPECT_TRUE(gone(wm));
    EXPECT_TRUE(gone(client));
    if (bus) {
        EXPECT_TRUE(gone(bus));
    }
    // Helpers of a window manager may take a while to notice the display is gone on a busy machine.
    pumpUntil([&] { return processesOf(display, began, stopped).isEmpty(); }, 15000, 50);
    EXPECT_TRUE(processesOf(display, began, stopped).isEmpty())
        << "left running: " << processesOf(display, began, stopped).size();
}

INSTANTIATE_TEST_SUITE_P(AllWindowManagers, XServerSupport,
                         ::testing::Values(WM::openbox, WM::fluxbox, WM::icewm, WM::xfwm4, WM::i3, WM::awesome),
                         [](const auto& info) { return XServer::name(info.param).toStdString(); });

TEST(XServerSupportBare, WithoutWindowManagerWindowsStayUnframed) {
    XServer x(XServer::Options{.windowManager = WM::none, .sessionBus = true});
    ASSERT_TRUE(x.ok()) << x.error().toStdString();
    EXPECT_EQ(x.windowManagerPid(), 0);
    EXPECT_GT(x.sessionBusPid(), 0) << "asked for";
    EXPECT_TRUE(x.sessionBusAddress().startsWith("unix:")) << x.sessionBusAddress().toStdString();
    ChildProcess win;
    ASSERT_TRUE(win.start(colorwinPath(), {"--color", "00ff00", "--geometry", "300x200+400+300"}));
    ASSERT_TRUE(win.waitFor("ready"));
    const xcb_window_t id = win.lastLine().section(' ', 1, 1).toUInt();
    XProbe probe;
    ASSERT_TRUE(probe.ok());
    EXPECT_EQ(probe.parent(id), probe.root());
    EXPECT_EQ(probe.pixel(probe.root(), 550, 400), 0x00ff00u);
}
