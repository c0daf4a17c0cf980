// The private X server and the test window program work under every window manager the tests
// use: the window manager manages the window (WM_STATE, a frame), the window shows its colour, a
// private session bus serves where asked, and everything is stopped by PID, helpers included.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "support/XServer.h"

namespace {

using WM = XServer::WindowManager;

uint32_t pixelAt(xcb_connection_t* c, xcb_window_t root, int x, int y) {
    auto* r = xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, x, y, 1, 1, ~0u), nullptr);
    uint32_t v = 0xdeadbeef;
    if (r && xcb_get_image_data_length(r) >= 4) v = *reinterpret_cast<uint32_t*>(xcb_get_image_data(r)) & 0xffffff;
    free(r);
    return v;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : 0;
    free(r);
    return a;
}

bool hasProperty(xcb_connection_t* c, xcb_window_t w, const char* name) {
    auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, atom(c, name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1),
                                     nullptr);
    const bool has = r && r->type != XCB_ATOM_NONE;
    free(r);
    return has;
}

xcb_window_t parentOf(xcb_connection_t* c, xcb_window_t w) {
    auto* q = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
    const xcb_window_t p = q ? q->parent : 0;
    free(q);
    return p;
}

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

        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        ASSERT_FALSE(xcb_connection_has_error(c));
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        // Managed: WM_STATE set and the client inside a frame of the window manager's.
        QElapsedTimer t;
        t.start();
        while (!(hasProperty(c, id, "WM_STATE") && parentOf(c, id) != root) && t.elapsed() < 5000) QThread::msleep(20);
        EXPECT_TRUE(hasProperty(c, id, "WM_STATE"));
        EXPECT_NE(parentOf(c, id), root) << "framed";
        // On screen (xfwm4's compositor paints it a moment later).
        auto* g = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, id, root, 150, 100), nullptr);
        ASSERT_TRUE(g);
        const int cx = g->dst_x, cy = g->dst_y;
        free(g);
        t.restart();
        while (pixelAt(c, root, cx, cy) != 0x00ff00u && t.elapsed() < 3000) QThread::msleep(20);
        EXPECT_EQ(pixelAt(c, root, cx, cy), 0x00ff00u);
        EXPECT_TRUE(win.command("color 0000ff"));
        t.restart();
        while (pixelAt(c, root, cx, cy) != 0x0000ffu && t.elapsed() < 3000) QThread::msleep(20);
        EXPECT_EQ(pixelAt(c, root, cx, cy), 0x0000ffu);
        xcb_disconnect(c);
    }
    // Everything was stopped, also what the window manager or the bus started.
    const unsigned long long stopped = nowTicks();
    EXPECT_TRUE(gone(server));
    EXPECT_TRUE(gone(wm));
    EXPECT_TRUE(gone(client));
    if (bus) {
        EXPECT_TRUE(gone(bus));
    }
    QElapsedTimer t;
    t.start();
    // Helpers of a window manager may take a while to notice the display is gone on a busy machine.
    while (!processesOf(display, began, stopped).isEmpty() && t.elapsed() < 15000) QThread::msleep(50);
    EXPECT_TRUE(processesOf(display, began, stopped).isEmpty()) << "left running: " << processesOf(display, began, stopped).size();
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
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    EXPECT_EQ(parentOf(c, id), root);
    EXPECT_EQ(pixelAt(c, root, 550, 400), 0x00ff00u);
    xcb_disconnect(c);
}
