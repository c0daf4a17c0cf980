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
    // when it is kHiddenPid. Without hidden IDs no ID is hidden.
    const bool anyID = !r.exclusions.bundleIDs.isEmpty();
    r.idHidden = [anyID](int32_t pid, const QString& cls) { return anyID && (pid == kHiddenPid || cls == "Hidden"); };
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
        // A local program of two classes that only its process names (no class of it is hidden).
        {"local client of two classes, by its process",
         byID,
         {kHiddenPid, 0, {"Toplevel", "Menu"}, false},
         {0, "Menu", false},
         true},
        {"remote client of two classes: not by the process",
         byID,
         {kHiddenPid, 0, {"Toplevel", "Menu"}, true},
         {0, "Menu", false},
         false},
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

// A hidden window inside a shown one (a hidden application's icon in a tray) shows its parent's
// background: the colour of a pixel of the parent beside it that no other window covers.
TEST(TopLevelVerdict, EmbeddedHiddenWindowTakesItsParentsBackground) {
    constexpr uint32_t tray = 0x400000, hiddenApp = 0x600000, other = 0x800000;
    const QRect panel(0, 0, 400, 30), icon(200, 3, 24, 24), beside(176, 3, 24, 24);
    auto in = [](uint32_t id, uint32_t client, QRect r, bool hidden, uint32_t parent) {
        TreeWindow t = win(id, client, r, hidden);
        t.parent = parent;
        return t;
    };
    struct Case {
        const char* name;
        std::vector<TreeWindow> tree;
        std::vector<HoleFill> fills;
    };
    const Case cases[] = {
        {"room beside it: the pixel on its left",
         {in(1, tray, panel, false, 0), in(3, hiddenApp, icon, true, 1)},
         {{icon, QPoint(199, 14)}}},
        {"a shown icon on its left: the pixel on its right",
         {in(1, tray, panel, false, 0), in(2, other, beside, false, 1), in(3, hiddenApp, icon, true, 1)},
         {{icon, QPoint(224, 14)}}},
        {"icons on both sides and the panel no taller: one of the panel's corners",
         {in(1, tray, panel, false, 0), in(2, other, QRect(176, 0, 24, 30), false, 1),
          in(4, other, QRect(224, 0, 24, 30), false, 1), in(3, hiddenApp, QRect(200, 0, 24, 30), true, 1)},
         {{QRect(200, 0, 24, 30), QPoint(1, 1)}}},
        {"the parent covered all over by icons: no fill, what lies behind shows",
         {in(1, tray, icon, false, 0), in(2, other, icon, false, 1), in(3, hiddenApp, icon, true, 1)},
         {}},
        {"its parent unknown: no fill", {in(1, tray, panel, false, 0), in(3, hiddenApp, icon, true, 0)}, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const TopLevelVerdict v = judgeTopLevel(k.tree, 0);
        EXPECT_FALSE(v.outWhole);
        EXPECT_EQ(v.fills, k.fills);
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
        {"a change on the right goes straight; slot 1 still lacks the left", 1, QRegion(500, 0, 10, 10), right, left,
         QRegion(500, 0, 10, 10), QRegion(500, 0, 10, 10)},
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

// Every top-level has a pixmap, opaque.
class NamedOpaque : public NoRequests {
public:
    bool namePixmap(uint32_t, bool* opaque) override {
        *opaque = true;
        return true;
    }
    bool exists(uint32_t) override { return true; }
};

TEST(CaptureLayout, AFramesInvisibleBordersShowWhatLiesBehindAndCoverNothing) {
    NamedOpaque named;
    CaptureLayout layout(named);
    const QRect monitor(0, 0, 1000, 1000);
    layout.setOutput(monitor, 1);
    const QRect back(0, 0, 600, 600), frame(100, 100, 320, 250), shown(110, 100, 300, 240);
    auto top = [](uint32_t id, QRect rect, std::optional<QRect> visible) {
        TopLevelInput in;
        in.id = id;
        in.rect = rect;
        in.visibleRect = visible;
        in.mapped = in.drawable = true;
        in.tree = {TreeWindow{id, id, rect, false, false, false, false}};
        return in;
    };
    layout.update({top(1, back, std::nullopt), top(2, frame, shown)}, 0);
    layout.takeDirty();
    layout.updateVisible();
    EXPECT_EQ(layout.window(2)->visible, QRegion(shown));
    EXPECT_EQ(layout.window(1)->visible, QRegion(back) - QRegion(shown)) << "behind the invisible border";
    // The border shows once the window manager says it does: those pixels are drawn again.
    layout.update({top(1, back, std::nullopt), top(2, frame, std::nullopt)}, 0);
    const QRegion border = QRegion(frame) - QRegion(shown);
    EXPECT_EQ(layout.takeDirty() & border, border);
    layout.updateVisible();
    EXPECT_EQ(layout.window(2)->visible, QRegion(frame));
    // Nothing of it shows: all of what lies behind does.
    layout.update({top(1, back, std::nullopt), top(2, frame, QRect())}, 0);
    layout.updateVisible();
    EXPECT_TRUE(layout.window(2)->visible.isEmpty());
    EXPECT_EQ(layout.window(1)->visible, QRegion(back));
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

// Many windows: every window's visible region stays within its shown parts, holds all of what
// the plain definition (each window where no opaque window above covers it) gives it, and the
// picture painted bottom to top is the same pixel for pixel; below the bound on what is covered,
// the regions are exactly the plain definition's.
namespace scenes {

LayerOutput plainVisible(const std::vector<LayerInput>& bottomToTop, const QRect& monitor) {
    LayerOutput out;
    out.visible.resize(bottomToTop.size());
    QRegion covered;
    for (size_t k = bottomToTop.size(); k-- > 0;) {
        const LayerInput& in = bottomToTop[k];
        const QRegion shown = QRegion(in.rect) - in.left;
        out.visible[k] = (shown & QRegion(monitor)) - covered;
        if (in.opaque) covered += shown;
    }
    out.background = QRegion(monitor) - covered;
    return out;
}

// The picture painted bottom to top, each pixel a hash of what was drawn there since the last
// opaque window (the background is 0).
std::vector<uint64_t> paint(const std::vector<LayerInput>& in, const LayerOutput& out, const QRect& monitor) {
    std::vector<uint64_t> px(size_t(monitor.width() * monitor.height()), 0);
    auto at = [&](int x, int y) -> uint64_t& {
        return px[size_t((y - monitor.y()) * monitor.width() + x - monitor.x())];
    };
    for (size_t k = 0; k < in.size(); ++k)
        for (const QRect& r : out.visible[k])
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x)
                    at(x, y) = in[k].opaque ? k + 1 : at(x, y) * 1000003 + k + 1;
    return px;
}

struct Rng {
    uint32_t r;
    uint32_t operator()(uint32_t n) {
        r ^= r << 13, r ^= r >> 17, r ^= r << 5;
        return r % n;
    }
};

const QRect kMonitor(0, 0, 320, 200);

std::vector<LayerInput> cascade(int n) {
    std::vector<LayerInput> v{{kMonitor, true, {}}};
    for (int i = 0; i < n; ++i) v.push_back({QRect(2 + (i * 3) % 200, 1 + (i * 2) % 120, 90, 60), true, {}});
    return v;
}
std::vector<LayerInput> tooltips(int n) {
    std::vector<LayerInput> v;
    for (int i = 0; i < n; ++i) v.push_back({QRect((i % 20) * 16, (i / 20) * 10 % 200, 15, 9), true, {}});
    return v;
}
std::vector<LayerInput> crossing(int n) {
    // Tall strips under wide ones: each tall strip is cut by every wide one above it.
    std::vector<LayerInput> v;
    for (int i = 0; i < n; ++i) v.push_back({QRect(i * 320 / n, 0, 2, 200), true, {}});
    for (int i = 0; i < n; ++i) v.push_back({QRect(0, i * 200 / n, 320, 1), true, {}});
    return v;
}
std::vector<LayerInput> scattered(int n, uint32_t seed, bool withHolesAndGlass) {
    Rng rng{seed};
    std::vector<LayerInput> v{{QRect(-10, -10, 340, 220), true, {}}};
    for (int i = 0; i < n; ++i) {
        const QRect r(int(rng(340)) - 20, int(rng(220)) - 20, 5 + int(rng(80)), 3 + int(rng(60)));
        LayerInput in{r, true, {}};
        if (withHolesAndGlass && rng(4) == 0) in.opaque = false;
        if (withHolesAndGlass && rng(3) == 0)
            in.left = QRegion(r.adjusted(int(rng(4)), int(rng(4)), -int(rng(4)), -int(rng(4))) &
                              QRect(r.x() + 2, r.y() + 1, 8, 5));
        v.push_back(in);
    }
    return v;
}

}  // namespace scenes

TEST(ComputeVisible, ManyWindowsGiveThePictureOfThePlainDefinition) {
    using namespace scenes;
    struct Scene {
        const char* name;
        std::vector<LayerInput> windows;
    };
    const Scene table[] = {
        {"a few overlapping windows",
         {{QRect(0, 0, 200, 150), true, {}},
          {QRect(50, 40, 200, 100), true, {}},
          {QRect(60, 50, 40, 40), false, {}},
          {QRect(100, 20, 90, 90), true, QRegion(120, 40, 10, 10)}}},
        {"a cascade of 300 menus", cascade(300)},
        {"400 tooltips side by side", tooltips(400)},
        {"150 tall strips under 150 wide ones", crossing(150)},
        {"1,000 scattered pop-ups", scattered(1000, 7, false)},
        {"600 pop-ups with holes and translucent ones", scattered(600, 11, true)},
    };
    for (const Scene& sc : table) {
        SCOPED_TRACE(sc.name);
        const LayerOutput plain = plainVisible(sc.windows, kMonitor);
        // Without a bound in reach, the plain definition's regions exactly.
        const LayerOutput exact = computeVisible(sc.windows, kMonitor, 1 << 30);
        EXPECT_EQ(exact.visible, plain.visible);
        EXPECT_EQ(exact.background, plain.background);
        const std::vector<uint64_t> picture = paint(sc.windows, plain, kMonitor);
        for (const int bound : {kMaxCoverRects, 4}) {
            SCOPED_TRACE(bound);
            const LayerOutput out = computeVisible(sc.windows, kMonitor, bound);
            ASSERT_EQ(out.visible.size(), sc.windows.size());
            int outside = 0, missing = 0;
            for (size_t k = 0; k < sc.windows.size(); ++k) {
                const QRegion shown = (QRegion(sc.windows[k].rect) & QRegion(kMonitor)) - sc.windows[k].left;
                outside += !(out.visible[k] - shown).isEmpty();
                missing += !(plain.visible[k] - out.visible[k]).isEmpty();
            }
            EXPECT_EQ(outside, 0) << "windows drawn outside their shown parts";
            EXPECT_EQ(missing, 0) << "windows not drawn where they are seen";
            EXPECT_TRUE((plain.background - out.background).isEmpty());
            EXPECT_TRUE((out.background - QRegion(kMonitor)).isEmpty());
            EXPECT_TRUE(paint(sc.windows, out, kMonitor) == picture) << "the same picture painted bottom to top";
        }
    }
}

TEST(ComputeVisible, RegionsToRedrawBecomeTheirBoundsPastTheBound) {
    QRegion r;
    addBounded(r, QRegion(0, 0, 10, 10), 3);
    addBounded(r, QRegion(20, 0, 10, 10), 3);
    addBounded(r, QRegion(40, 0, 10, 10), 3);
    EXPECT_EQ(r, QRegion(0, 0, 10, 10) + QRegion(20, 0, 10, 10) + QRegion(40, 0, 10, 10)) << "within the bound: exact";
    addBounded(r, QRegion(0, 30, 5, 5), 3);
    EXPECT_EQ(r, QRegion(0, 0, 50, 35)) << "past it: the bounding rectangle, which holds every piece";
    addBounded(r, QRegion(), 3);
    EXPECT_EQ(r, QRegion(0, 0, 50, 35));
}

}  // namespace
