// The capture's frame layout without an X server: from a table of top-levels (bottom to top) and
// the damage their owners report, which top-levels are drawn, where each is seen, what must be
// drawn again, and what each pool slot must catch up on.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "X11CaptureLayout.h"
#include "X11CopiedPixels.h"

namespace {

const QRect kMonitor(0, 0, 1000, 800);

// Stands in for the compositor's X requests: every request gets the next sequence number.
class FakeRequests : public LayoutRequests {
public:
    bool namePixmap(uint32_t top, bool* opaque) override {
        named.push_back(top);
        *opaque = !alpha.count(top);
        return true;
    }
    void releasePixmap(uint32_t top, bool gone) override { (gone ? forgotten : released).push_back(top); }
    uint32_t requestRepaint(uint32_t top, const QRegion& region) override {
        repaints[top] += region;
        return ++sequence;
    }
    uint32_t nextSequence() override { return ++sequence; }
    bool exists(uint32_t top) override { return !gone.count(top); }

    uint32_t sequence = 100;
    std::vector<uint32_t> named, released, forgotten;
    std::map<uint32_t, QRegion> repaints;  // root coordinates
    std::set<uint32_t> alpha, gone;
};

// A top-level without a frame: its own client, with optional windows inside it.
TopLevelInput topLevel(uint32_t id, QRect rect, bool hidden = false, std::vector<TreeWindow> inside = {}) {
    TopLevelInput in;
    in.id = id;
    in.rect = rect;
    in.mapped = true;
    in.drawable = true;
    in.client = id;
    in.freshPixmap = true;
    in.tree.push_back(TreeWindow{id, id >> 8, rect, hidden, true, false, true});
    for (TreeWindow& w : inside) in.tree.push_back(w);
    return in;
}

class CaptureFrameTest : public ::testing::Test {
protected:
    CaptureFrameTest() { layout.setOutput(kMonitor, 3); }

    // Lays out the table; pixmaps named in an earlier layout are not fresh any more. A new pixmap
    // is judged as the compositor does when nothing hidden lay under it (unless told otherwise):
    // none of its pixels is a copy of a hidden window. copied: what stays in doubt per window (an
    // empty region: not judged yet).
    void lay(std::vector<TopLevelInput> table, const std::map<uint32_t, QRegion>& copied = {}) {
        for (TopLevelInput& in : table)
            if (known.count(in.id)) in.freshPixmap = false;
        layout.update(table, 0);
        for (const TopLevelInput& in : table) {
            if (!in.freshPixmap) continue;
            auto it = copied.find(in.id);
            if (it != copied.end() && it->second.isEmpty()) continue;  // not judged yet
            layout.setCopied(in.id, it == copied.end() ? QRegion() : it->second);
        }
        layout.updateVisible();
        for (const TopLevelInput& in : table) known.insert(in.id);
    }
    // The owner draws local (all of the window when empty) after every request so far, and a
    // round trip shows it.
    void draws(uint32_t id, QRect local) {
        layout.damaged(id, local, uint16_t(requests.sequence + 1));
        layout.applyTrust(requests.sequence + 1);
        layout.updateVisible();
    }
    QRegion visible(uint32_t id) const {
        const LayoutWindow* w = layout.window(id);
        return w ? w->visible : QRegion();
    }

    FakeRequests requests;
    CaptureLayout layout{requests};
    std::set<uint32_t> known;
};

TEST_F(CaptureFrameTest, TableOfWindowsAndDamageGivesWhereEachIsSeen) {
    const QRect a(100, 100, 400, 300), b(300, 200, 400, 300), child(350, 250, 100, 100);
    struct Case {
        const char* name;
        std::vector<TopLevelInput> table;
        std::vector<uint32_t> drawnByOwner;  // the owners that repaint all they were asked to
        std::map<uint32_t, QRegion> visible;
        QRegion background;
        std::set<uint32_t> drawn;
    };
    const std::vector<Case> cases = {
        {"a window its owner has drawn", {topLevel(1, a)}, {1}, {{1, QRegion(a)}}, QRegion(kMonitor) - a, {1}},
        // A new pixmap holds a copy of the screen until its owner draws: not shown, what is behind
        // it shows through.
        {"a window not drawn yet", {topLevel(1, a)}, {}, {{1, QRegion()}}, QRegion(kMonitor), {1}},
        {"an opaque window over another",
         {topLevel(1, a), topLevel(2, b)},
         {1, 2},
         {{1, QRegion(a) - b}, {2, QRegion(b)}},
         QRegion(kMonitor) - a - b,
         {1, 2}},
        // Left out whole: the window below is seen through it, from its own pixmap.
        {"a hidden window over a visible one",
         {topLevel(1, a), topLevel(2, b, true)},
         {1, 2},
         {{1, QRegion(a)}, {2, QRegion()}},
         QRegion(kMonitor) - a,
         {1}},
        {"a hidden window inside a visible one",
         {topLevel(1, a), topLevel(2, b, false, {TreeWindow{20, 0x77, child, true, false, false, true}})},
         {1, 2},
         {{1, QRegion(a) - (QRegion(b) - child)}, {2, QRegion(b) - child}},
         QRegion(kMonitor) - a - (QRegion(b) - child),
         {1, 2}},
        {"a window with alpha lets the one below show",
         {topLevel(1, a), topLevel(2, b)},
         {1, 2},
         {{1, QRegion(a)}, {2, QRegion(b)}},
         QRegion(kMonitor) - a,
         {1, 2}},
        {"a window partly off the display",
         {topLevel(1, QRect(800, 600, 400, 400))},
         {1},
         {{1, QRegion(QRect(800, 600, 200, 200))}},
         QRegion(kMonitor) - QRect(800, 600, 200, 200),
         {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRequests req;
        if (std::string(c.name).find("alpha") != std::string::npos) req.alpha.insert(2);
        CaptureLayout l(req);
        l.setOutput(kMonitor, 3);
        l.update(c.table, 0);
        // Judged as the compositor does when nothing hidden lay under them.
        for (const TopLevelInput& in : c.table) l.setCopied(in.id, QRegion());
        l.updateVisible();
        for (uint32_t id : c.drawnByOwner) {
            const QRect r = l.window(id)->rect;
            l.damaged(id, QRect(QPoint(0, 0), r.size()), uint16_t(req.sequence + 1));
        }
        l.applyTrust(req.sequence + 1);
        l.updateVisible();
        for (const auto& [id, region] : c.visible) {
            const LayoutWindow* w = l.window(id);
            ASSERT_NE(w, nullptr);
            EXPECT_EQ(w->visible, region) << "window " << id;
        }
        EXPECT_EQ(l.background(), c.background);
        for (uint32_t id : {1u, 2u}) EXPECT_EQ(l.isDrawn(id), c.drawn.count(id) > 0) << "window " << id;
    }
}

TEST_F(CaptureFrameTest, DrawingCountsOnlyAfterTheRepaintRequestAndNotWhenTheServerCopied) {
    const QRect a(100, 100, 400, 300);
    lay({topLevel(1, a)});
    ASSERT_EQ(requests.repaints[1], QRegion(a)) << "a new pixmap is asked to be repainted";
    // Damage reported before the request (the server filling the new pixmap) does not count.
    layout.damaged(1, QRect(0, 0, 400, 300), uint16_t(requests.sequence - 1));
    layout.applyTrust(requests.sequence);
    layout.updateVisible();
    EXPECT_TRUE(visible(1).isEmpty());

    // Damage that comes with a structural change (a window moved away uncovering part of it) is
    // the server's copy: stays untrusted, and that part is asked to be repainted again.
    const uint16_t moveSequence = uint16_t(requests.sequence + 1);
    layout.structural(moveSequence, QRect(150, 150, 50, 50), 99);
    layout.damaged(1, QRect(50, 50, 50, 50), moveSequence);
    layout.damaged(1, QRect(200, 0, 200, 300), moveSequence);  // elsewhere: the owner's
    requests.repaints.clear();
    layout.applyTrust(moveSequence);
    layout.updateVisible();
    EXPECT_EQ(requests.repaints[1], QRegion(QRect(150, 150, 50, 50)));
    EXPECT_EQ(visible(1), QRegion(QRect(300, 100, 200, 300)));
    draws(1, QRect(0, 0, 400, 300));
    EXPECT_EQ(visible(1), QRegion(a));
    EXPECT_TRUE(layout.allTrusted());
}

TEST_F(CaptureFrameTest, AWindowMovingOffTheDisplayIsNoLongerDrawnAndItsPlaceIsRedrawn) {
    const QRect a(100, 100, 400, 300);
    lay({topLevel(1, a)});
    draws(1, QRect(0, 0, 400, 300));
    layout.takeDirty();
    ASSERT_TRUE(layout.isDrawn(1));

    lay({topLevel(1, QRect(2000, 100, 400, 300))});
    EXPECT_FALSE(layout.isDrawn(1));
    EXPECT_EQ(layout.background(), QRegion(kMonitor));
    const QRegion dirty = layout.takeDirty();
    EXPECT_TRUE(dirty.contains(a)) << "where it was must be drawn again";

    // Gone from the scene: its pixmap and damage object are let go.
    lay({});
    EXPECT_EQ(requests.forgotten, std::vector<uint32_t>{1});
}

TEST_F(CaptureFrameTest, ASlotSkippedByASwapCatchesUpOnEveryChangeSinceItWasDrawn) {
    // Every slot starts stale in full.
    auto first = layout.planFrame(0, layout.takeDirty(), QRect());
    EXPECT_EQ(first.stale, QRegion(kMonitor));
    auto second = layout.planFrame(1, layout.takeDirty(), QRect());
    EXPECT_EQ(second.stale, QRegion(kMonitor));

    const QRect d1(10, 10, 50, 50), d2(500, 500, 20, 20);
    const QRect cursor1(100, 100, 12, 19), cursor2(140, 100, 12, 19);
    layout.addDirty(d1);
    auto third = layout.planFrame(0, layout.takeDirty(), cursor1);
    EXPECT_EQ(third.stale, QRegion(d1) + cursor1);
    EXPECT_EQ(third.changed, QRegion(d1) + cursor1);

    // Slot 1 was shown while slot 0 was drawn: it missed d1 and has no cursor yet.
    layout.addDirty(d2);
    auto fourth = layout.planFrame(1, layout.takeDirty(), cursor2);
    EXPECT_EQ(fourth.stale, QRegion(d1) + d2 + cursor2);
    EXPECT_EQ(fourth.changed, QRegion(d2) + cursor1 + cursor2) << "the old cursor's place changed too";

    // Back to slot 0: it has the first cursor drawn in it, and missed d2.
    auto fifth = layout.planFrame(0, layout.takeDirty(), cursor2);
    EXPECT_EQ(fifth.stale, QRegion(d2) + cursor1 + cursor2);
    EXPECT_EQ(fifth.changed, QRegion(cursor2));
    // A new slot count: everything stale again.
    layout.setOutput(kMonitor, 2);
    EXPECT_EQ(layout.planFrame(1, layout.takeDirty(), QRect()).stale, QRegion(kMonitor));
}

TEST_F(CaptureFrameTest, AFrameThatHeldAHiddenClientStaysOutUntilRedrawnInFull) {
    // A window manager's frame (1) around a client (2) of a hidden application.
    const QRect frame(100, 100, 400, 300), client(105, 125, 390, 270);
    auto framed = [&](bool withClient) {
        TopLevelInput in;
        in.id = 1;
        in.rect = frame;
        in.mapped = in.drawable = true;
        in.client = 2;
        in.freshPixmap = !known.count(1);
        in.tree.push_back(TreeWindow{1, 0x10, frame, false, false, false, false});
        if (withClient) in.tree.push_back(TreeWindow{2, 0x20, client, true, true, false, true});
        return in;
    };
    lay({framed(true)});
    EXPECT_FALSE(layout.isDrawn(1)) << "its title may name what is hidden";

    // The client went (reparented away): the frame's pixels are all untrusted until redrawn.
    lay({framed(false)});
    EXPECT_FALSE(layout.isDrawn(1));
    EXPECT_EQ(layout.untrustedOf(1), QRegion(QRect(QPoint(0, 0), frame.size())));
    draws(1, QRect(0, 0, 400, 100));
    EXPECT_FALSE(layout.needsLayout()) << "part of it is still untrusted";
    draws(1, QRect(0, 100, 400, 200));
    EXPECT_TRUE(layout.needsLayout());
    lay({framed(false)});
    EXPECT_TRUE(layout.isDrawn(1));
    EXPECT_EQ(visible(1), QRegion(frame));
}

TEST_F(CaptureFrameTest, WhatAHiddenWindowLeavesBehindIsRepaintedBeforeItShows) {
    const QRect a(100, 100, 400, 300), child(150, 150, 100, 100);
    lay({topLevel(1, a, false, {TreeWindow{20, 0x77, child, true, false, false, true}})});
    draws(1, QRect(0, 0, 400, 300));
    ASSERT_EQ(visible(1), QRegion(a) - child);
    // The hidden child moves away: its last pixels stay in the parent's pixmap.
    ASSERT_TRUE(layout.tracksLeftBehind(1));
    layout.leftBehind(1, child, true);
    requests.repaints.clear();
    EXPECT_TRUE(layout.untrustLeftBehind());
    EXPECT_EQ(requests.repaints[1], QRegion(child));
    lay({topLevel(1, a)});
    EXPECT_EQ(visible(1), QRegion(a) - child) << "not shown before the owner drew there";
    draws(1, child.translated(-a.topLeft()));
    EXPECT_EQ(visible(1), QRegion(a));
}

// Pixels that may hold the server's copy of a hidden window stay out whatever the damage says,
// all of a new pixmap until it is judged; what lies behind shows there.
TEST_F(CaptureFrameTest, PixelsInDoubtStayOutWhateverTheDamageSays) {
    const QRect under(0, 0, 1000, 800), painter(100, 100, 400, 300);
    const QRect inside = painter.adjusted(2, 2, -2, -2);
    // Not judged yet: nothing of it shows, even once its owner's damage covers it all.
    lay({topLevel(1, under), topLevel(2, painter)}, {{2, QRegion()}});
    draws(1, QRect(QPoint(0, 0), under.size()));
    draws(2, QRect(QPoint(0, 0), painter.size()));
    EXPECT_EQ(visible(2), QRegion());
    EXPECT_EQ(visible(1), QRegion(under));
    // Judged: its inside still holds the copy; only the outline shows, the window behind it
    // shows through the inside, and what changes there is drawn again.
    layout.takeDirty();
    layout.setCopied(2, QRegion(inside.translated(-painter.topLeft())));
    EXPECT_TRUE(layout.needsVisible());
    layout.updateVisible();
    EXPECT_EQ(visible(2), QRegion(painter) - QRegion(inside));
    EXPECT_EQ(visible(1), QRegion(under) - QRegion(painter) + QRegion(inside));
    EXPECT_EQ(layout.takeDirty(), QRegion(painter) - QRegion(inside));
    // Its owner drew the inside after all (the pixels changed): all of it shows.
    layout.setCopied(2, QRegion());
    layout.updateVisible();
    EXPECT_EQ(visible(2), QRegion(painter));
    EXPECT_EQ(layout.takeDirty(), QRegion(inside));
}

TEST(RegionOfMask, GivesExactlyTheSetPixels) {
    struct Case {
        const char* name;
        int w, h;
        std::vector<const char*> rows;  // '#' set
    };
    const std::vector<Case> cases = {
        {"nothing", 3, 2, {"...", "..."}},
        {"everything", 3, 2, {"###", "###"}},
        {"an outline", 5, 4, {"#####", "#...#", "#...#", "#####"}},
        {"two corners", 6, 5, {"##....", "##....", "......", "....##", "....##"}},
        {"a checkerboard", 4, 3, {"#.#.", ".#.#", "#.#."}},
    };
    const QPoint origin(10, 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> mask;
        QRegion expected;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                const bool set = c.rows[size_t(y)][x] == '#';
                mask.push_back(set);
                if (set) expected += QRect(origin.x() + x, origin.y() + y, 1, 1);
            }
        const QRegion got = regionOfMask(mask, c.w, c.h, origin);
        EXPECT_TRUE((got ^ expected).isEmpty());
        EXPECT_EQ(got.boundingRect(), expected.boundingRect());
    }
}

}  // namespace
