// The mirror on the user's own desktop: whatever the compositing manager, a window opened while
// the mirror runs shows on the real screen (read from the root, which holds what the compositor
// puts on its overlay) and stays there after the mirror stops; and frames with invisible borders
// (mutter's and muffin's) show in the mirror only where the user sees them, so windows beside them
// are read back whole and no black band lies around them.
#include <QElapsedTimer>
#include <iostream>
#include <set>

#include "privacy_support.h"

using namespace privacy;

namespace {

using Placement = MirrorController::Placement;

// Whether the screen shows the window's whole client rectangle in its colour.
bool showsWhole(const QImage& screen, uint32_t color, const QRect& rect) {
    return countColor(screen, color, rect) == rect.width() * rect.height();
}

class TheUsersOwnScreen : public UnderWindowManager {};

}  // namespace

TEST_P(TheUsersOwnScreen, AWindowOpenedWhileTheMirrorRunsShowsThereAndStaysAfterItStops) {
    App& under = h->launch(kUnder, {80, 80, 900, 600}, false, {"--title", "Under"});
    ASSERT_TRUE(under.ok());
    QElapsedTimer before;
    before.start();
    const QRect underRect = h->clientRect(under.window);
    ASSERT_TRUE(pumpUntil([&] { return showsWhole(h->screenImage(), kUnder, underRect); }, 5000, 2))
        << "the compositor shows a window before the mirror runs";
    const qint64 withoutMirror = before.elapsed();
    ASSERT_TRUE(under.command("warp 1270 790")) << "the pointer away from the windows";

    struct Case {
        const char* what;
        Placement placement;
        uint32_t color;
        QRect geometry;
    };
    const Case cases[] = {
        {"behind placement", Placement::behind, kYellow, {560, 260, 300, 200}},
        {"corner placement", Placement::corner, kBlue, {200, 200, 300, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        h->mirror->placementOverride = c.placement;
        ASSERT_TRUE(h->startMirror());
        // The mirror draws frames for a while, as it does when the user shares the screen.
        pumpFor(300);
        QElapsedTimer t;
        App& fresh = h->launch(c.color, c.geometry, false, {"--title", c.what});
        ASSERT_TRUE(fresh.ok());
        t.start();  // mapped, exposed and managed
        const QRect rect = h->clientRect(fresh.window);
        const bool shown = pumpUntil([&] { return showsWhole(h->screenImage(), c.color, rect); }, 3000, 2);
        const qint64 took = t.elapsed();
        EXPECT_TRUE(shown) << "the new window on the real screen: " << countColor(h->screenImage(), c.color, rect)
                           << " of " << rect.width() * rect.height() << " pixels";
        const QRect underCorner(underRect.left(), underRect.bottom() - 99, 100, 100);
        EXPECT_TRUE(showsWhole(h->screenImage(), kUnder, underCorner)) << "the window that was there before";
        std::cout << "[ screen   ] " << XServer::name(GetParam()).toStdString() << ", " << c.what
                  << ": a new window showed on the real screen after " << took
                  << " ms (without the mirror: " << withoutMirror << " ms)" << std::endl;

        // Window managers that animate a new window (mutter's and muffin's fade and zoom in) show
        // it whole once first: its place on the screen is settled before the mirror stops.
        QElapsedTimer steady;
        steady.start();
        EXPECT_TRUE(pumpUntil(
            [&] {
                if (!showsWhole(h->screenImage(), c.color, rect)) steady.restart();
                return steady.elapsed() >= 400;
            },
            4000, 10))
            << "the new window stays on the real screen while the mirror runs";

        QCoro::waitFor(h->mirror->stop());
        ASSERT_FALSE(h->mirror->isRunning());
        // Still there once the mirror window is gone, and in every read for a while after.
        int reads = 0, missing = 0;
        QElapsedTimer after;
        after.start();
        while (after.elapsed() < 600) {
            ++reads;
            if (!showsWhole(h->screenImage(), c.color, rect)) ++missing;
            pumpFor(20);
        }
        EXPECT_EQ(missing, 0) << "reads after the mirror stopped without the window: " << missing << " of " << reads;
    }
}

// The compositing window managers users run; picom is openbox with picom.
INSTANTIATE_TEST_SUITE_P(Compositing, TheUsersOwnScreen,
                         ::testing::Values(WM::xfwm4, WM::picom, WM::mutter, WM::muffin), wmName);

namespace {

// The pixels around and inside the windows' frames (region, screen coordinates) that the mirror
// shows wrong: where the user's screen shows a window's own colour, the mirror must show it too
// (unlike), and it must show no black where the screen shows none (black bands: a frame's
// invisible border drawn as the black the compositor never shows).
struct FrameMismatch {
    int unlike = 0;
    int black = 0;
};
FrameMismatch frameMismatch(const QImage& mirror, const QImage& screen, const QRegion& region,
                            const std::set<uint32_t>& known) {
    FrameMismatch m;
    if (mirror.isNull() || screen.isNull() || mirror.size() != screen.size()) return {-1, -1};
    for (const QRect& r : region& QRect(QPoint(0, 0), screen.size())) {
        for (int y = r.top(); y <= r.bottom(); ++y) {
            for (int x = r.left(); x <= r.right(); ++x) {
                const uint32_t want = screen.pixel(x, y) & 0xffffff, got = mirror.pixel(x, y) & 0xffffff;
                if (known.count(want) && got != want) ++m.unlike;
                if (got == kBlack && want != kBlack) ++m.black;
            }
        }
    }
    return m;
}

class FramesInTheMirror : public UnderWindowManager {};

}  // namespace

TEST_P(FramesInTheMirror, WindowsBesideFramedOnesShowWholeWithNoBlackBand) {
    // Two framed windows side by side, 5 pixels apart (less than the invisible border of mutter's
    // frames), over a large window, so that what lies behind each frame is known.
    App& under = h->launch(kUnder, {40, 60, 1200, 700}, false, {"--title", "Under"});
    App& left = h->launch(kYellow, {200, 220, 400, 300}, false, {"--title", "Left"});
    App& right = h->launch(kBlue, {605, 220, 300, 300}, false, {"--title", "Right"});
    ASSERT_TRUE(under.ok() && left.ok() && right.ok());
    ASSERT_TRUE(under.command("warp 1270 790")) << "the pointer away from the windows";
    const QRect leftFrame = h->frameRect(left.window), rightFrame = h->frameRect(right.window);
    QRegion around = QRegion(leftFrame.adjusted(-12, -12, 12, 12)) + rightFrame.adjusted(-12, -12, 12, 12);
    // mutter and muffin round the corners of the frame they show by their theme, which no
    // property tells another client: the corners of each visible frame (the client and the
    // extents its window manager publishes) are not compared.
    for (const App* app : {&left, &right}) {
        const std::vector<uint32_t> e = h->observer->property32(app->window, "_NET_FRAME_EXTENTS");
        QRect shown = h->clientRect(app->window);
        if (e.size() == 4) shown.adjust(-int(e[0]), -int(e[2]), int(e[1]), int(e[3]));
        constexpr int kCorner = 10;
        for (const QPoint& c : {shown.topLeft(), shown.topRight(), shown.bottomLeft(), shown.bottomRight()})
            around -= QRect(c - QPoint(kCorner / 2, kCorner / 2), QSize(kCorner, kCorner));
    }
    const std::set<uint32_t> known{kUnder, kYellow, kBlue};
    ASSERT_TRUE(pumpUntil([&] { return showsWhole(h->screenImage(), kBlue, h->clientRect(right.window)); }, 5000, 20))
        << "the screen shows the windows";

    ASSERT_TRUE(h->startMirror());
    FrameMismatch m;
    const bool whole = h->settle([&](const QImage& sample) {
        m = frameMismatch(sample, h->screenImage(), around, known);
        return m.unlike == 0 && m.black == 0;
    });
    EXPECT_TRUE(whole) << "pixels around the frames the mirror shows unlike the screen: " << m.unlike
                       << ", black where the screen is not: " << m.black;
    EXPECT_TRUE(h->settle([&](const QImage& sample) {
        return showsWhole(sample, kYellow, h->clientRect(left.window)) &&
               showsWhole(sample, kBlue, h->clientRect(right.window));
    })) << "both windows whole in the mirror";
    std::cout << "[ frames   ] " << XServer::name(GetParam()).toStdString() << ": frame rects " << leftFrame.width()
              << "x" << leftFrame.height() << " and " << rightFrame.width() << "x" << rightFrame.height()
              << "; around them, pixels unlike the screen " << m.unlike << ", black bands " << m.black << std::endl;
}

INSTANTIATE_TEST_SUITE_P(EveryWindowManager, FramesInTheMirror,
                         ::testing::Values(WM::openbox, WM::fluxbox, WM::icewm, WM::xfwm4, WM::i3, WM::awesome,
                                           WM::mutter, WM::muffin),
                         wmName);

// A client that draws its own frame tells of its invisible shadow margin by _GTK_FRAME_EXTENTS:
// the mirror shows what lies behind the margin, and the rest of the window. A margin larger than
// the window leaves nothing of it.
TEST(ClientSideFrames, TheShadowMarginShowsWhatLiesBehind_openbox) {
    Harness h(WM::openbox);
    ASSERT_TRUE(h.ok()) << h.error();
    App& under = h.launch(kUnder, {40, 60, 1200, 700}, false, {"--title", "Under"});
    // Unframed, as a client that draws its own frame may be (a pop-up with a shadow).
    App& csd = h.launch(kBlue, {300, 200, 400, 300}, false, {"--title", "Own frame", "--override-redirect"});
    ASSERT_TRUE(under.ok() && csd.ok());
    ASSERT_TRUE(under.command("warp 1270 790"));
    ASSERT_TRUE(h.startMirror());
    const QRect client = h.clientRect(csd.window);
    struct Case {
        const char* what;
        std::vector<uint32_t> extents;  // left, right, top, bottom
        QMargins margin;                // what is not shown of the client
    };
    const Case cases[] = {
        {"a shadow margin", {20, 30, 10, 40}, QMargins(20, 10, 30, 40)},
        {"none", {0, 0, 0, 0}, QMargins()},
        {"larger than the window", {0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu}, QMargins(200, 150, 200, 150)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        h.observer->setProperty32(csd.window, "_GTK_FRAME_EXTENTS", XCB_ATOM_CARDINAL, c.extents);
        h.observer->sync();
        const QRect innerRect = client.marginsRemoved(c.margin);
        const QRegion inner = innerRect.isEmpty() ? QRegion() : QRegion(innerRect);
        const QRegion margin = QRegion(client) - inner;
        int shown = 0, inMargin = 0, behind = 0;
        EXPECT_TRUE(h.settle([&](const QImage& s) {
            shown = countColor(s, kBlue, inner);
            inMargin = countColor(s, kBlue, margin);
            behind = countColor(s, kUnder, margin);
            return shown == area(inner) && inMargin == 0 && behind == area(margin);
        })) << "the window less its margin: "
            << shown << " of " << area(inner) << "; of it in the margin " << inMargin << "; what lies behind there "
            << behind << " of " << area(margin);
    }
}
