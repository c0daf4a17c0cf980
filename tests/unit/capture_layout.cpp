// The capture's layout rules without an X server: which windows of a tree are hidden, which
// top-levels are left out whole or in part, which pixels are trusted, and what is seen where.
#include <gtest/gtest.h>

#include "X11CaptureLayout.h"

namespace {

constexpr int32_t kHiddenPid = 200, kOtherPid = 100, kShellPid = 50, kServerPid = 300;

HidingRule ruleFor(CaptureExclusions e) {
    HidingRule r;
    r.exclusions = std::move(e);
    // The hidden application's windows have the class "Hidden"; a process is hidden by its ID
    // when it is kHiddenPid.
    r.idHidden = [](int32_t pid, const QString& cls) { return pid == kHiddenPid || cls == "Hidden"; };
    r.isShell = [](int32_t pid) { return pid == kShellPid; };
    return r;
}

TEST(HidingRule, DecidesPerWindowFromItsOwnClient) {
    CaptureExclusions byPid;
    byPid.pids = {kHiddenPid};
    byPid.unknownHidden = true;
    CaptureExclusions byID;
    byID.bundleIDs = {"org.example.Hidden"};
    CaptureExclusions notifications;
    notifications.notificationWindows = true;
    notifications.notificationServerPid = kServerPid;
    CaptureExclusions serverIsShell = notifications;
    serverIsShell.notificationServerPid = kShellPid;

    struct Case {
        const char* name;
        CaptureExclusions exclusions;
        ClientFacts client;
        WindowFacts window;
        bool hidden;
    };
    const Case cases[] = {
        {"nothing excluded", {}, {kHiddenPid, kHiddenPid, {"Hidden"}, false}, {}, false},
        {"excluded process", byPid, {kHiddenPid, 0, {"Other"}, false}, {}, true},
        {"other process", byPid, {kOtherPid, kOtherPid, {"Other"}, false}, {}, false},
        {"only _NET_WM_PID names it", byPid, {0, kHiddenPid, {"Other"}, false}, {kHiddenPid, "", false}, true},
        {"X client differs from _NET_WM_PID", byPid, {kOtherPid, 0, {"Other"}, false}, {kHiddenPid, "", false}, true},
        {"unknown process while filtering", byPid, {0, 0, {}, false}, {}, true},
        {"unknown process without a filter", {}, {0, 0, {}, false}, {}, false},
        {"by application ID of the process", byID, {kHiddenPid, 0, {}, false}, {}, true},
        // A window manager without _NET_WM_PID on its frames is judged by its own classes, never
        // by a hidden client's.
        {"window manager's frame", byID, {kOtherPid, 0, {}, false}, {0, "", false}, false},
        {"tray-only app known by an unmapped window's class", byID, {kOtherPid, 0, {"Hidden"}, false}, {}, true},
        // One relay process speaking for several applications: each window by its own class.
        {"relay, hidden class", byID, {kOtherPid, 0, {"Hidden", "Editor"}, false}, {0, "Hidden", false}, true},
        {"relay, visible class", byID, {kOtherPid, 0, {"Hidden", "Editor"}, false}, {0, "Editor", false}, false},
        {"relay, window without class: in doubt", byID, {kOtherPid, 0, {"Hidden", "Editor"}, false}, {}, true},
        {"window manager of several classes, window without class",
         byPid,
         {kOtherPid, 0, {"Bar", "Menu"}, false},
         {},
         false},
        {"relay's PID excluded, visible class",
         byPid,
         {kHiddenPid, 0, {"Hidden", "Editor"}, false},
         {0, "Editor", false},
         false},
        {"remote client by class", byID, {kOtherPid, 0, {"Editor"}, true}, {0, "Editor", false}, false},
        {"remote client, hidden class", byID, {kOtherPid, 0, {"Hidden"}, true}, {0, "Hidden", false}, true},
        {"notification type from any process", notifications, {kOtherPid, 0, {"Other"}, false}, {0, "", true}, true},
        {"notification server's window", notifications, {kServerPid, 0, {"Other"}, false}, {}, true},
        {"server that is the shell keeps its windows", serverIsShell, {kShellPid, 0, {"Shell"}, false}, {}, false},
        {"shell's own notification pop-up", serverIsShell, {kShellPid, 0, {"Shell"}, false}, {0, "", true}, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(ruleFor(k.exclusions).hides(k.window, k.client), k.hidden);
    }
}

// A tree: the top-level first, then its viewable windows.
TreeWindow win(uint32_t id, uint32_t client, QRect r, bool hidden, bool wmState = false, bool inClient = false) {
    return TreeWindow{id, client, r, hidden, wmState, false, inClient || wmState};
}

TEST(TopLevelVerdict, LeavesOutFramesWholeAndEmbeddedWindowsByArea) {
    constexpr uint32_t wm = 0x200000, app = 0x400000, hiddenApp = 0x600000;
    const QRect frame(100, 100, 400, 300), client(104, 124, 392, 272), embed(150, 150, 50, 40);
    struct Case {
        const char* name;
        std::vector<TreeWindow> tree;
        uint32_t wmClient;
        bool outWhole;
        QRegion holes;
    };
    const Case cases[] = {
        {"visible client in a frame", {win(1, wm, frame, false), win(2, app, client, false, true)}, wm, false, {}},
        {"hidden client in a managed frame",
         {win(1, wm, frame, false), win(2, hiddenApp, client, true, true)},
         wm,
         true,
         {}},
        // Frames made by a window manager we do not know (no WM_S0, override-redirect frames).
        {"hidden client in an unknown frame",
         {win(1, wm, frame, false), win(2, hiddenApp, client, true, true)},
         0,
         true,
         {}},
        {"hidden top-level", {win(1, hiddenApp, frame, true, true), win(3, app, embed, false)}, wm, true, {}},
        {"hidden window embedded in a visible client",
         {win(1, wm, frame, false), win(2, app, client, false, true), win(3, hiddenApp, embed, true, false, true)},
         wm,
         false,
         QRegion(embed)},
        {"hidden window put into the frame itself",
         {win(1, wm, frame, false), win(2, app, client, false, true), win(3, hiddenApp, embed, true)},
         wm,
         true,
         {}},
        {"hidden window embedded in an unmanaged window",
         {win(1, app, frame, false), win(3, hiddenApp, embed, true)},
         wm,
         false,
         QRegion(embed)},
        {"hidden window embedded in a top-level client",
         {win(1, app, frame, false, true), win(3, hiddenApp, embed, true)},
         wm,
         false,
         QRegion(embed)},
        {"window manager's window holding a hidden one",
         {win(1, wm, frame, false), win(3, hiddenApp, embed, true)},
         wm,
         true,
         {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const TopLevelVerdict v = judgeTopLevel(k.tree, k.wmClient);
        EXPECT_EQ(v.outWhole, k.outWhole);
        EXPECT_EQ(v.holes, k.holes);
    }
}

TEST(UntrustedPixels, OnlyDrawingAfterTheRepaintRequestCounts) {
    UntrustedPixels u;
    const QRect all(0, 0, 100, 100);
    u.add(QRegion(all), 1000);
    // Reported before our request (the server copying the screen into the pixmap): not the owner's.
    EXPECT_FALSE(u.drawn(QRegion(all), 999));
    EXPECT_EQ(u.region(), QRegion(all));
    // Exactly what is drawn after it becomes trusted, not its bounding box.
    EXPECT_TRUE(u.drawn(QRegion(0, 0, 100, 2), 1000));
    EXPECT_TRUE(u.drawn(QRegion(0, 98, 100, 2), 1001));
    EXPECT_EQ(u.region(), QRegion(all) - QRegion(0, 0, 100, 2) - QRegion(0, 98, 100, 2));
    // A later part waits for its own request; the earlier one takes drawing in between.
    u.add(QRegion(200, 0, 10, 10), 2000);
    EXPECT_TRUE(u.drawn(QRegion(0, 0, 300, 300), 1500));
    EXPECT_EQ(u.region(), QRegion(200, 0, 10, 10));
    EXPECT_TRUE(u.drawn(QRegion(200, 0, 10, 10), 2000));
    EXPECT_TRUE(u.isEmpty());
}

TEST(UntrustedPixels, SequenceNumbersWrapAndOldPartsSettle) {
    UntrustedPixels u;
    u.add(QRegion(0, 0, 10, 10), 0x1fff0);
    EXPECT_FALSE(u.drawn(QRegion(0, 0, 10, 10), 0xffef));
    EXPECT_TRUE(u.drawn(QRegion(0, 0, 5, 10), 0x0002));  // after the 16-bit wrap
    // Long after: 16-bit numbers say nothing any more, the settled part takes any drawing.
    u.settledUpTo(0x30000);
    EXPECT_TRUE(u.drawn(QRegion(0, 0, 10, 10), 0x8000));
    EXPECT_TRUE(u.isEmpty());
}

// No X server behind the layout: frame planning asks nothing of it.
class NoRequests : public LayoutRequests {
public:
    bool namePixmap(uint32_t, bool*) override { return false; }
    void releasePixmap(uint32_t, bool) override {}
    uint32_t requestRepaint(uint32_t, const QRegion&) override { return 0; }
    uint32_t nextSequence() override { return 0; }
    bool exists(uint32_t) override { return false; }
};

TEST(FramePlan, PixelsDrawnStraightIntoTheWindowStayStaleInTheSlotUntilDrawnThere) {
    NoRequests none;
    CaptureLayout layout(none);
    const QRect monitor(0, 0, 1000, 1000);
    const QRegion left(0, 0, 500, 1000), right(500, 0, 500, 1000), spot(100, 100, 50, 50);
    layout.setOutput(monitor, 2);
    struct Step {
        const char* name;
        int slot;
        QRegion dirty, direct;
        QRegion stale, toWindow, kept;  // expected
    } steps[] = {
        {"first frame: the left half straight", 0, QRegion(monitor), left, right, left, left},
        {"the other slot, a change on the left", 1, spot, left, right, spot, left},
        {"back to slot 0, nothing straight any more: it catches up on the left", 0, QRegion(), QRegion(), left,
         QRegion(), QRegion()},
        {"a change on the right goes straight; slot 1 still lacks the left", 1, QRegion(500, 0, 10, 10), right,
         left, QRegion(500, 0, 10, 10), QRegion(500, 0, 10, 10)},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        layout.addDirty(st.dirty);
        const QRegion changed = layout.takeDirty();
        const CaptureLayout::FramePlan plan = layout.planFrame(st.slot, changed, QRect(), st.direct);
        EXPECT_EQ(plan.stale, st.stale);
        EXPECT_EQ(plan.direct, st.toWindow);
        EXPECT_EQ(plan.kept, st.kept);
        EXPECT_TRUE((plan.stale & plan.kept).isEmpty()) << "a pixel goes one way";
    }
}

TEST(ComputeVisible, LeftOutPartsShowWhatLiesBehind) {
    const QRect monitor(0, 0, 1000, 1000);
    const QRect back(0, 0, 600, 600), front(100, 100, 300, 300), hole(150, 150, 50, 50);
    const LayerOutput out = computeVisible({{back, true, {}}, {front, true, QRegion(hole)}}, monitor);
    EXPECT_EQ(out.visible[1], QRegion(front) - QRegion(hole));
    EXPECT_EQ(out.visible[0], QRegion(back) - QRegion(front) + QRegion(hole));
    EXPECT_EQ(out.background, QRegion(monitor) - QRegion(back));
    // A translucent window covers nothing; off-monitor parts are never visible.
    const LayerOutput glass = computeVisible({{back, true, {}}, {QRect(500, 500, 800, 800), false, {}}}, monitor);
    EXPECT_EQ(glass.visible[0], QRegion(back));
    EXPECT_EQ(glass.visible[1], QRegion(QRect(500, 500, 500, 500)));
}

}  // namespace
