// Pick mode: the mirror window as the small "Share privately" tile for a while, and back.
#include "MirrorWindow.h"
#include "overlay_support.h"

using Picking = RunningMirror;

// Drives the mirror in and out of pick mode and checks the window, the tile layer and the time
// limit. beginPicking() takes effect only on a running mirror, so the other tests call start()
// first. The mode ends by its timer, by endPicking() or by stop(), and the window then leaves its
// tile form. Time is the fake clock's, so limits are crossed by advancing it.
TEST_F(Picking, NothingWhileNotRunningOrStarting) {
    mirror->beginPicking(120);
    EXPECT_FALSE(mirror->isPicking());
    Gate gate;
    // Holds the start half-way, so that the mirror is starting but not yet running when
    // beginPicking() is called.
    capture.startGate = &gate;
    (void)mirror->start();
    drainEvents();
    ASSERT_TRUE(mirror->isStarting());
    mirror->beginPicking(120);
    EXPECT_FALSE(mirror->isPicking());
    EXPECT_FALSE(mirror->pickLayer()->superlayer());
    EXPECT_EQ(clock.pending(), 0u) << "no pick timer";
    gate.release();
    drainEvents();
    // The earlier request is dropped, not remembered: the finished start does not enter pick mode.
    EXPECT_TRUE(mirror->isRunning());
    EXPECT_FALSE(mirror->isPicking());
}

TEST_F(Picking, TileAtTheTopRightUntilTheTimeLimit) {
    start();
    // Kept so that the end of pick mode can be checked against the exact earlier placement.
    const QRectF placed = window()->frame();
    mirror->beginPicking(120);
    ASSERT_TRUE(mirror->isPicking());
    // With y up on the 1440 by 900 display, this leaves 16 at the right (1440 - 1084 - 340) and 41
    // at the top (900 - 639 - 220).
    EXPECT_EQ(window()->frame(), QRectF(1084, 639, 340, 220));
    EXPECT_TRUE(window()->ordinary);
    EXPECT_EQ(window()->alpha, 1.0);
    EXPECT_EQ(window()->orderFrontCount, 1);
    EXPECT_FALSE(window()->staysBehind);
    const auto tile = mirror->pickLayer();
    EXPECT_EQ(tile->superlayer(), mirror->contentLayer().get());
    EXPECT_EQ(tile->frame(), QRectF(0, 0, 340, 220));
    EXPECT_EQ(tile->zPosition(), 100);
    ASSERT_TRUE(tile->hasContents());
    // Twice the layer's 340 by 220 in each direction.
    EXPECT_EQ(std::get<QImage>(tile->contents()).size(), QSize(680, 440));
    EXPECT_EQ(mirror->contentLayer()->bounds(), QRectF(0, 0, 340, 220)) << "cards scale to the small window";

    // 119.9 and then 0.2 more step across the limit of 120 from just below it.
    clock.advance(119.9);
    EXPECT_TRUE(mirror->isPicking());
    clock.advance(0.2);
    EXPECT_FALSE(mirror->isPicking()) << "the time limit ends it";
    EXPECT_FALSE(window()->ordinary);
    EXPECT_EQ(window()->frame(), placed);
    EXPECT_FALSE(tile->superlayer());
}

TEST_F(Picking, CardsScaleToThePickWindow) {
    windowList.list = {win(1, kHiddenPID, QRectF(720, 0, 720, 450))};
    start();
    mirror->beginPicking(120);
    auto it = mirror->cardLayers().find(1);
    ASSERT_NE(it, mirror->cardLayers().end());
    // The width sets the factor: 900 * s is 212.5, not the tile's full 220. The card is therefore
    // 170 wide and starts at 220 - 106.25 = 113.75; scaling the height by 220 / 900 would give
    // 110.
    const double s = 340.0 / 1440.0;
    EXPECT_DOUBLE_EQ(it->second->frame().width(), 720 * s);
    EXPECT_DOUBLE_EQ(it->second->frame().top(), 220 - 450 * s) << "one factor for both axes";
    EXPECT_LT(it->second->zPosition(), mirror->pickLayer()->zPosition());
}

// Renewed at 100 with a limit of 60, the mode ends at 160: the check at 150 is past the first
// limit of 120, and the one at 161 past the new one.
TEST_F(Picking, RenewalRestartsTheLimitWithOneTile) {
    start();
    mirror->beginPicking(120);
    clock.advance(100);
    mirror->beginPicking(60);
    // The tile layer is reused, so a renewal must not add it a second time.
    EXPECT_EQ(std::count(mirror->contentLayer()->sublayers().begin(), mirror->contentLayer()->sublayers().end(),
                         mirror->pickLayer()),
              1);
    clock.advance(50);
    EXPECT_TRUE(mirror->isPicking()) << "the first limit no longer counts";
    clock.advance(11);
    EXPECT_FALSE(mirror->isPicking());
}

// Ending a mode that is not on must not place, reorder or restyle the window.
TEST_F(Picking, EndPickingWhenNotPickingLeavesTheWindow) {
    start();
    const QRectF placed = window()->frame();
    const int backs = window()->orderBackCount;
    mirror->endPicking();
    EXPECT_EQ(window()->frame(), placed);
    EXPECT_EQ(window()->orderBackCount, backs);
    EXPECT_EQ(window()->styleChanges, 0);
}

// Sending the window back would hide the tile that the user is meant to pick.
TEST_F(Picking, SendToBackDoesNothingWhilePicking) {
    mirror->placementOverride = MirrorController::Placement::behind;
    start();
    mirror->beginPicking(120);
    // Read after beginPicking(), so only a call made by sendToBack() could change it.
    const int backs = window()->orderBackCount;
    mirror->sendToBack();
    EXPECT_EQ(window()->orderBackCount, backs);
    mirror->endPicking();
    EXPECT_EQ(window()->frame(), QRectF(0, 0, 1440, 900)) << "back to the behind placement";
    EXPECT_TRUE(window()->staysBehind);
}

TEST_F(Picking, StopDuringPickModeAndTheNextStart) {
    start();
    mirror->beginPicking(120);
    (void)mirror->stop();
    drainEvents();
    EXPECT_FALSE(mirror->isPicking());
    EXPECT_FALSE(mirror->pickLayer()->superlayer());
    EXPECT_FALSE(window()->visible);
    // Passes the 120 second limit, so a timer that survived stop() would fire here.
    clock.advance(200);
    EXPECT_FALSE(window()->visible) << "no late end of pick mode shows the window";

    start();
    EXPECT_FALSE(window()->ordinary) << "a start restores the borderless, click-through window";
    // The corner placement: spanning x from -1439 to 1 and y from 899 up, the window keeps just
    // one point on the display, at its top left.
    EXPECT_EQ(window()->frame(), QRectF(-1439, 899, 1440, 900));
}
