// The privacy overlay: which parts of which windows get cards, and the card layers of a pass.
#include <set>

#include "overlay_support.h"

namespace {

// Checks which hidden windows get privacy cards, first as plain geometry and then as layers of a
// running mirror. The table and the subtraction tests call hiddenRegions() and
// MirrorController::subtract() directly and compare exact rectangles, in order. The fixture tests
// script windowList, start the mirror, move the fake clock by 0.1 s for a pass and read the cards
// back by window number. Window lists run front to back, so an entry can cut only those after it.
// Regions use y-down screen coordinates, while card frames and masks are y-up.
const QRectF kDisplay(0, 0, 1440, 900);

// fake is the test rectangle, which stands in front of the listed windows and is relative to the
// display's origin. Each expected region holds the window number, its whole frame and the parts
// left uncovered, front region first.
struct RegionCase {
    const char* name;
    std::vector<WindowInfo> frontFirst;
    std::optional<QRectF> fake;
    std::vector<HiddenRegion> expected;
};

std::vector<HiddenRegion> regionsOf(const RegionCase& c) {
    OverlayInput input{kDisplay, kOwnPID, c.fake,
                       [](const WindowInfo& w) { return w.ownerPID && *w.ownerPID == kHiddenPID; }};
    return hiddenRegions(c.frontFirst, input);
}

// A spans (100,100) to (500,400) and B (300,200) to (700,500), so they share the 200 x 200 square
// at (300,200). Cutting B from A leaves the strip above it, 400 x 100, and the piece to its left,
// 200 x 200.
const QRectF A(100, 100, 400, 300), B(300, 200, 400, 300);

}  // namespace

TEST(OverlayRegions, TableOfCases) {
    // The three incomplete windows span the whole display, so one that was counted by mistake
    // would cover A and its card would vanish from the result.
    WindowInfo noPID = win(9, kOtherPID, kDisplay);
    noPID.ownerPID.reset();
    WindowInfo noLayer = win(9, kOtherPID, kDisplay);
    noLayer.layer.reset();
    WindowInfo noBounds = win(9, kOtherPID, kDisplay);
    noBounds.bounds.reset();
    WindowInfo noNumber = win(0, kHiddenPID, A);
    noNumber.number.reset();
    // Cuts add up. In the docks case A loses its top 50 rows to the first window and 150 columns
    // on the left to the second, leaving (250,150,250,250); B then takes the lower right, which
    // leaves 250 x 50 above and 50 x 200 beside it. The alpha cases pin the limit: 0.05 covers,
    // 0.04 does not.
    const std::vector<RegionCase> cases = {
        {"whole card, nothing in front", {win(1, kHiddenPID, A)}, {}, {{1, A, {A}}}},
        {"partly covered: masked to the uncovered parts",
         {win(2, kOtherPID, B), win(1, kHiddenPID, A)},
         {},
         {{1, A, {QRectF(100, 100, 400, 100), QRectF(100, 200, 200, 200)}}}},
        {"entirely covered: no region", {win(2, kOtherPID, kDisplay), win(1, kHiddenPID, A)}, {}, {}},
        {"two overlapping hidden windows: the back one around the front one",
         {win(1, kHiddenPID, A), win(2, kHiddenPID, B)},
         {},
         {{1, A, {A}}, {2, B, {QRectF(300, 400, 400, 100), QRectF(500, 200, 200, 200)}}}},
        {"partly off the display: whole frame, visible part on the display",
         {win(1, kHiddenPID, QRectF(-100, 800, 400, 300))},
         {},
         {{1, QRectF(-100, 800, 400, 300), {QRectF(0, 800, 300, 100)}}}},
        {"entirely off the display", {win(1, kHiddenPID, QRectF(1500, 0, 100, 100))}, {}, {}},
        {"alpha 0.04 does not cover", {win(2, kOtherPID, kDisplay, 0, 0.04), win(1, kHiddenPID, A)}, {}, {{1, A, {A}}}},
        {"alpha 0.05 covers", {win(2, kOtherPID, kDisplay, 0, 0.05), win(1, kHiddenPID, A)}, {}, {}},
        {"absent alpha covers", {win(2, kOtherPID, kDisplay, 0, std::nullopt), win(1, kHiddenPID, A)}, {}, {}},
        {"a hidden floating window gets no card but covers",
         {win(3, kHiddenPID, B, 3), win(1, kHiddenPID, A)},
         {},
         {{1, A, {QRectF(100, 100, 400, 100), QRectF(100, 200, 200, 200)}}}},
        {"negative levels and our own windows are ignored",
         {win(5, kOtherPID, kDisplay, -1), win(6, kOwnPID, kDisplay, 101), win(7, kOwnPID, kDisplay),
          win(1, kHiddenPID, A)},
         {},
         {{1, A, {A}}}},
        {"shown docks, notifications and pop-ups cover: the picture draws them",
         {win(4, kOtherPID, QRectF(0, 0, 1440, 150), 20), win(8, kOtherPID, QRectF(0, 150, 250, 900), 23),
          win(9, kOtherPID, B, 101), win(1, kHiddenPID, A)},
         {},
         {{1, A, {QRectF(250, 150, 250, 50), QRectF(250, 200, 50, 200)}}}},
        {"a hidden pop-up covers nothing: the picture leaves it out",
         {win(9, kHiddenPID, B, 101), win(1, kHiddenPID, A)},
         {},
         {{1, A, {A}}}},
        {"a pop-up behind the hidden window does not cut its card",
         {win(1, kHiddenPID, A), win(9, kOtherPID, B, 101)},
         {},
         {{1, A, {A}}}},
        {"level 19 covers", {win(4, kOtherPID, kDisplay, 19), win(1, kHiddenPID, A)}, {}, {}},
        {"entries without process, level or bounds are skipped",
         {noPID, noLayer, noBounds, win(1, kHiddenPID, A)},
         {},
         {{1, A, {A}}}},
        {"a window without a number is region 0", {noNumber}, {}, {{0, A, {A}}}},
        {"the test rectangle in front of every window",
         {win(1, kHiddenPID, A)},
         QRectF(0, 0, 200, 150),
         {{0, QRectF(0, 0, 200, 150), {QRectF(0, 0, 200, 150)}},
          {1, A, {QRectF(100, 150, 400, 250), QRectF(200, 100, 300, 50)}}}},
    };
    for (const RegionCase& c : cases) EXPECT_EQ(regionsOf(c), c.expected) << c.name;
}

TEST(OverlayRegions, TestRectangleIsDisplayLocal) {
    // The second display starts at x = 1440, so the local 10 becomes 1450. The predicate can stay
    // empty because no windows are listed.
    OverlayInput input{QRectF(1440, 0, 1280, 800), kOwnPID, QRectF(10, 20, 100, 50), {}};
    EXPECT_EQ(hiddenRegions({}, input),
              (std::vector<HiddenRegion>{{0, QRectF(1450, 20, 100, 50), {QRectF(1450, 20, 100, 50)}}}));
}

TEST(OverlayRegions, Subtract) {
    const QRectF r(0, 0, 100, 100);
    // The pieces come in the order top, bottom, left, right. Top and bottom keep the full width
    // and the sides just the cut's 50 rows, so no area is counted twice.
    EXPECT_EQ(MirrorController::subtract({r}, QRectF(25, 25, 50, 50)),
              (std::vector<QRectF>{QRectF(0, 0, 100, 25), QRectF(0, 75, 100, 25), QRectF(0, 25, 25, 50),
                                   QRectF(75, 25, 25, 50)}));
    const std::vector<QRectF> list{r, QRectF(200, 0, 50, 50)};
    EXPECT_EQ(MirrorController::subtract(list, QRectF(500, 500, 10, 10)), list) << "a cut that misses";
    EXPECT_EQ(MirrorController::subtract(list, QRectF(100, 0, 10, 10)), list) << "a cut that only touches an edge";
    EXPECT_EQ(MirrorController::subtract(list, QRectF(-10, -10, 150, 150)),
              (std::vector<QRectF>{QRectF(200, 0, 50, 50)}))
        << "a cut that contains a rectangle";
}

// ---- The card layers of a running mirror (corner placement: the window has the display's size) --

using OverlayCards = RunningMirror;

TEST_F(OverlayCards, WholeCardPartlyCoveredCardAndRadius) {
    windowList.list = {win(2, kOtherPID, B), win(1, kHiddenPID, A), win(7, kHiddenPID, QRectF(900, 500, 200, 100))};
    start();
    EXPECT_EQ(windowList.lastOptions, WindowList::kOnScreenOnly | WindowList::kExcludeDesktopElements);
    ASSERT_EQ(mirror->cardLayers().size(), 2u);
    const auto whole = card(7);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->frame(), QRectF(900, 900 - 600, 200, 100)) << "y up in the layer";
    EXPECT_FALSE(whole->mask()) << "nothing in front: no mask";
    EXPECT_EQ(whole->cornerRadius(), 12);
    EXPECT_TRUE(whole->hasContents());
    EXPECT_EQ(whole->superlayer(), mirror->overlayLayer().get());

    const auto covered = card(1);
    ASSERT_TRUE(covered);
    EXPECT_EQ(covered->frame(), QRectF(100, 500, 400, 300)) << "the card spans the whole window";
    // The mask flips within the card's own height of 300: the top strip lies 0 to 100 from the top
    // and so lands at y = 200, while the left piece lies 100 to 300 from the top and lands at y =
    // 0.
    ASSERT_TRUE(covered->mask());
    // Visible parts (100,100,400,100) and (100,200,200,200) in the card's y-up coordinates.
    EXPECT_EQ(*covered->mask(), (std::vector<QRectF>{QRectF(0, 200, 400, 100), QRectF(0, 0, 200, 200)}));
}

TEST_F(OverlayCards, DisplaySizedWindowHasSquareCorners) {
    windowList.list = {win(1, kHiddenPID, kDisplay)};
    start();
    ASSERT_TRUE(card(1));
    EXPECT_EQ(card(1)->cornerRadius(), 0);
    EXPECT_EQ(card(1)->frame(), QRectF(0, 0, 1440, 900));
}

TEST_F(OverlayCards, PassesFollowTheWindowListAndKeepUnchangedCards) {
    windowList.list = {win(1, kHiddenPID, A), win(2, kHiddenPID, B)};
    start();
    ASSERT_EQ(mirror->cardLayers().size(), 2u);
    const auto first = card(1);
    const size_t requests = cardRequests.size();
    clock.advance(0.1);
    EXPECT_EQ(card(1), first) << "the same layer while the window keeps its number";
    EXPECT_EQ(cardRequests.size(), requests) << "an unchanged card asks for no image";

    windowList.list = {win(1, kHiddenPID, A.translated(50, 0))};  // window 2 closed, window 1 moved
    const int reads = windowList.reads;
    clock.advance(0.1);
    EXPECT_EQ(windowList.reads, reads + 1) << "one pass per tick";
    EXPECT_FALSE(card(2)) << "a closed window's card goes on the next pass";
    // The layer tree is checked as well as the card list, since a card dropped from the list but
    // left as a sublayer would still be drawn.
    EXPECT_EQ(mirror->overlayLayer()->sublayers().size(), 1u);
    ASSERT_TRUE(card(1));
    EXPECT_EQ(card(1)->frame().left(), 150);

    (void)mirror->stop();
    // The result of stop() is dropped, so its queued work has to run before the cards are checked.
    drainEvents();
    EXPECT_TRUE(mirror->cardLayers().empty());
    EXPECT_TRUE(mirror->overlayLayer()->sublayers().empty());
    const int afterStop = windowList.reads;
    clock.advance(1.0);
    EXPECT_EQ(windowList.reads, afterStop) << "no passes after stop()";
}

TEST_F(OverlayCards, DotRuleAndCacheEmptiedByRefreshFilter) {
    identity.ids = {{700, "net.whatsapp.WhatsApp.Helper"}, {701, "net.whatsapp.WhatsAppBeta"}};
    // B moves to (800,500), clear of A, so a card that is absent is absent because of its ID and
    // not because it is covered.
    windowList.list = {win(1, 700, A), win(2, 701, B.translated(500, 300))};
    start();
    EXPECT_TRUE(card(1)) << "an ID extending a hidden one after a dot is hidden";
    EXPECT_FALSE(card(2)) << "one extending it by letters is not";
    const int lookups = identity.lookups;
    clock.advance(0.3);
    EXPECT_EQ(identity.lookups, lookups) << "answers are cached per process";

    // The two windows now swap: the new list hides window 2 and no longer window 1. The cached
    // answers keep the old cards until refreshFilter() has run and a further pass has looked the
    // IDs up again.
    settings.setHiddenBundleIDs({"net.whatsapp.WhatsAppBeta"});
    clock.advance(0.1);
    EXPECT_TRUE(card(1)) << "the cache holds until refreshFilter()";
    (void)mirror->refreshFilter();
    drainEvents();
    clock.advance(0.1);
    EXPECT_FALSE(card(1));
    EXPECT_TRUE(card(2));
}

TEST_F(OverlayCards, OneProcessShowingSeveralApplicationsIsJudgedPerWindowClass) {
    // A relay (X forwarding) shows windows of several applications under one process.
    identity.idsByClass = {{"Secret", "net.whatsapp.WhatsApp"}, {"Editor", "org.example.Editor"}};
    auto classed = [](WindowInfo w, const char* wmClass) {
        w.ownerClass = QString::fromLatin1(wmClass);
        return w;
    };
    // Both windows share process 800, so an answer kept per process alone would give them the same
    // result.
    windowList.list = {classed(win(1, 800, A), "Editor"), classed(win(2, 800, B.translated(500, 300)), "Secret")};
    start();
    EXPECT_FALSE(card(1)) << "the relay's editor window";
    EXPECT_TRUE(card(2)) << "the relay's window of the hidden application";
}

TEST_F(OverlayCards, TestRectangleCard) {
    mirror->debugFakeHiddenRect = QRectF(0, 0, 200, 150);
    windowList.list = {win(1, kHiddenPID, A)};
    start();
    ASSERT_TRUE(card(0));
    EXPECT_EQ(card(0)->frame(), QRectF(0, 750, 200, 150));
    ASSERT_TRUE(card(1));
    ASSERT_TRUE(card(1)->mask()) << "masked around the test rectangle";
}

TEST_F(OverlayCards, NothingWhileTheStreamIsStoppedByTheService) {
    windowList.list = {win(1, kHiddenPID, A)};
    start();
    ASSERT_TRUE(card(1));
    capture.last()->fail(Error{"x", 1, "gone"});
    drainEvents();
    // Emptying the list makes a stray pass visible: it would both raise the read count and remove
    // card 1.
    windowList.list = {};
    const int reads = windowList.reads;
    clock.advance(0.2);
    EXPECT_EQ(windowList.reads, reads);
    EXPECT_TRUE(card(1)) << "cards stay until stop() or the next start";
}
