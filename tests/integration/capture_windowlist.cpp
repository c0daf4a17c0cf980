// The window list against a real Xvfb with openbox: front-to-back order, client window numbers,
// owners (also of popups without _NET_WM_PID), frame bounds, layers and alpha; and the rule that
// decides which windows a filtered capture draws.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>

#include "X11CaptureCompositor.h"
#include "X11CaptureScene.h"
#include "X11Connection.h"
#include "X11WindowList.h"
#include "capture_support.h"
#include "support/XServer.h"

namespace {

XServer* server = nullptr;

bool launch(ChildProcess& p, const QStringList& args, uint32_t& id) {
    if (!p.start(colorwinPath(), args)) return false;
    const QString line = p.readLine();
    id = line.section(QLatin1Char(' '), 1, 1).toUInt();
    return line.startsWith(QStringLiteral("ready"));
}

int indexOf(const std::vector<WindowInfo>& list, uint32_t number) {
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].number == number) return int(i);
    return -1;
}

class WindowListTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new XServer();
        ASSERT_TRUE(server->ok()) << server->error().toStdString();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
};

TEST_F(WindowListTest, ListsWindowsFrontFirstWithOwnersBoundsLayersAndAlpha) {
    ChildProcess normal, above, dock, faded;
    uint32_t normalId, aboveId, dockId, fadedId;
    ASSERT_TRUE(launch(normal, {"--geometry", "300x200+100+100", "--class", "normal,Normal"}, normalId));
    ASSERT_TRUE(launch(above, {"--geometry", "200x100+600+100", "--above"}, aboveId));
    ASSERT_TRUE(launch(dock, {"--geometry", "400x40+800+1000", "--type", "dock"}, dockId));
    ASSERT_TRUE(launch(faded, {"--geometry", "300x200+200+150", "--opacity", "0.5"}, fadedId));
    // An unmanaged window that poses as a normal application window (as the mirror window does).
    ChildProcess posing;
    uint32_t posingId;
    ASSERT_TRUE(launch(posing, {"--geometry", "200x100+1500+100", "--override-redirect", "--wm-state", "--type",
                                "normal"},
                       posingId));
    ASSERT_TRUE(normal.command("popup 50 900 100 50 ffff00"));

    PidIdentity identity;
    X11WindowList list(identity);
    auto windows = list.windows(WindowList::kOnScreenOnly);
    const int iNormal = indexOf(windows, normalId), iAbove = indexOf(windows, aboveId),
              iDock = indexOf(windows, dockId), iFaded = indexOf(windows, fadedId);
    ASSERT_GE(iNormal, 0);
    ASSERT_GE(iAbove, 0);
    ASSERT_GE(iDock, 0);
    ASSERT_GE(iFaded, 0);
    // The popup was mapped last and is unmanaged: frontmost, owned by the normal window's process.
    ASSERT_FALSE(windows.empty());
    EXPECT_EQ(windows[0].ownerPID, normal.pid()) << "popup owner from the X client, not _NET_WM_PID";
    EXPECT_EQ(windows[0].layer, 101);
    EXPECT_EQ(windows[0].bounds, QRectF(50, 900, 100, 50));
    // Later windows are in front of earlier ones; the above-state window is in front of both.
    EXPECT_LT(iFaded, iNormal);
    EXPECT_LT(iAbove, iNormal);
    EXPECT_LT(iAbove, iFaded);

    xcb_connection_t* c = xcb_connect(server->display().toLocal8Bit().constData(), nullptr);
    struct Expect {
        int index;
        ChildProcess* p;
        uint32_t id;
        int layer;
        double alpha;
    };
    const Expect expected[] = {{iNormal, &normal, normalId, 0, 1.0},
                               {iAbove, &above, aboveId, 3, 1.0},
                               {iDock, &dock, dockId, 20, 1.0},
                               {iFaded, &faded, fadedId, 0, 0.5}};
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.id);
        const WindowInfo& w = windows[size_t(e.index)];
        EXPECT_EQ(w.ownerPID, e.p->pid());
        EXPECT_EQ(w.layer, e.layer);
        ASSERT_TRUE(w.alpha);
        EXPECT_NEAR(*w.alpha, e.alpha, 0.001);
        ASSERT_TRUE(w.bounds);
        const Placement pl = placementOf(c, e.id);
        EXPECT_EQ(w.bounds->toRect(), pl.frame) << "bounds are the frame's, title bar included";
        EXPECT_TRUE(pl.frame.contains(pl.client));
    }
    EXPECT_EQ(windows[size_t(iNormal)].ownerName, QStringLiteral("Normal"));
    const int iPosing = indexOf(windows, posingId);
    ASSERT_GE(iPosing, 0);
    EXPECT_EQ(windows[size_t(iPosing)].layer, 0) << "an unmanaged window with WM_STATE and the normal type";
    EXPECT_EQ(windows[size_t(iPosing)].bounds, QRectF(1500, 100, 200, 100));

    // Raising brings a window to the front; unmapping takes it off the on-screen list only.
    ASSERT_TRUE(normal.command("raise"));
    ASSERT_TRUE(spinUntil([&] {
        windows = list.windows(WindowList::kOnScreenOnly);
        return indexOf(windows, normalId) < indexOf(windows, fadedId);
    }));
    ASSERT_TRUE(faded.command("unmap"));
    ASSERT_TRUE(spinUntil([&] { return indexOf(list.windows(WindowList::kOnScreenOnly), fadedId) < 0; }));
    EXPECT_GE(indexOf(list.windows(0), fadedId), 0) << "unmapped windows stay in the full list";
    // A window that goes away leaves the list.
    dock.stop();
    ASSERT_TRUE(spinUntil([&] { return indexOf(list.windows(0), dockId) < 0; }));
    // A moved window's bounds follow.
    ASSERT_TRUE(above.command("move 700 300"));
    ASSERT_TRUE(spinUntil([&] {
        windows = list.windows(WindowList::kOnScreenOnly);
        const int i = indexOf(windows, aboveId);
        return i >= 0 && windows[size_t(i)].bounds->toRect() == placementOf(c, aboveId).frame;
    }));
    xcb_disconnect(c);
}

// Which windows a filtered capture draws: anything owned by an excluded process (the top-level,
// its client, or any window of its frame) is left out, and so is a window nobody can be named
// for while the filter excludes anything.
TEST_F(WindowListTest, ExclusionRuleForOwners) {
    auto conn = X11Connection::open(server->display().toLocal8Bit().constData());
    ASSERT_TRUE(conn);
    X11Scene scene(*conn, false);
    X11Compositor comp(conn, scene);
    comp.setOutput(QRect(0, 0, 1920, 1080), QSize(1920, 1080), false, 1);

    struct Case {
        const char* name;
        std::vector<int32_t> owners;
        int32_t clientPid, netWmPid;
        bool unknown;
        std::set<int32_t> excluded;
        bool drawn;
    };
    const Case cases[] = {
        {"no filter", {100}, 100, 100, false, {}, true},
        {"other process", {100}, 100, 100, false, {200}, true},
        {"own window of excluded", {200}, 200, 0, false, {200}, false},
        {"frame of excluded client", {50, 200}, 200, 200, false, {200}, false},
        {"only _NET_WM_PID names it", {50, 0}, 0, 200, false, {200}, false},
        {"X client differs from _NET_WM_PID", {50, 300}, 300, 200, false, {200}, false},
        {"unknown owner while filtering", {0}, 0, 0, true, {200}, false},
        {"unknown owner without a filter", {0}, 0, 0, true, {}, true},
        {"window manager's own frame", {50}, 50, 0, false, {200}, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        X11SceneWindow w;
        w.id = 1;
        w.rect = QRect(10, 10, 100, 100);
        w.mapped = true;
        w.attrsKnown = true;
        w.treeDirty = false;
        w.owners = k.owners;
        w.clientPid = k.clientPid;
        w.netWmPid = k.netWmPid;
        w.unknownOwner = k.unknown;
        comp.setExcluded(k.excluded, !k.excluded.empty());
        EXPECT_EQ(comp.isDrawn(w), k.drawn);
    }
    // Not drawn until its owners are known, nor when off the captured monitor or unmapped.
    X11SceneWindow w;
    w.rect = QRect(10, 10, 100, 100);
    w.mapped = true;
    w.attrsKnown = true;
    w.treeDirty = true;
    comp.setExcluded({}, false);
    EXPECT_FALSE(comp.isDrawn(w));
    w.treeDirty = false;
    EXPECT_TRUE(comp.isDrawn(w));
    w.rect = QRect(2000, 10, 100, 100);
    EXPECT_FALSE(comp.isDrawn(w));
    w.rect = QRect(10, 10, 100, 100);
    w.mapped = false;
    EXPECT_FALSE(comp.isDrawn(w));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
