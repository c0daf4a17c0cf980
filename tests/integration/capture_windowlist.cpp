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
    ASSERT_TRUE(launch(
        posing, {"--geometry", "200x100+1500+100", "--override-redirect", "--wm-state", "--type", "normal"}, posingId));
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

    XProbe probe(server->display());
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
        const Placement pl = placementOf(probe, e.id);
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
    ASSERT_TRUE(pumpUntil(
        [&] {
            windows = list.windows(WindowList::kOnScreenOnly);
            return indexOf(windows, normalId) < indexOf(windows, fadedId);
        },
        5000));
    ASSERT_TRUE(faded.command("unmap"));
    ASSERT_TRUE(pumpUntil([&] { return indexOf(list.windows(WindowList::kOnScreenOnly), fadedId) < 0; }, 5000));
    EXPECT_GE(indexOf(list.windows(0), fadedId), 0) << "unmapped windows stay in the full list";
    // A window that goes away leaves the list.
    dock.stop();
    ASSERT_TRUE(pumpUntil([&] { return indexOf(list.windows(0), dockId) < 0; }, 5000));
    // A moved window's bounds follow.
    ASSERT_TRUE(above.command("move 700 300"));
    ASSERT_TRUE(pumpUntil(
        [&] {
            windows = list.windows(WindowList::kOnScreenOnly);
            const int i = indexOf(windows, aboveId);
            return i >= 0 && windows[size_t(i)].bounds->toRect() == placementOf(probe, aboveId).frame;
        },
        5000));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
