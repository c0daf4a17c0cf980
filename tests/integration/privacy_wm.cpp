// The mirror's privacy under each window manager users run (frames managed or override-redirect,
// tiling, compositing): the hidden application's window with its frame and title bar, its
// override-redirect pop-up and a second process of it never show a pixel in any sample of the
// mirror window read as a share dialog reads it, what lies behind them shows, and so do the
// other applications' windows; also while everything moves, flickers and new processes start.
#include "privacy_support.h"

using namespace privacy;

namespace {

class PrivacyUnderWindowManager : public UnderWindowManager {};

}  // namespace

TEST_P(PrivacyUnderWindowManager, HiddenWindowsFramesAndPopupsNeverShowAndWhatLiesBehindDoes) {
    App& under = h->launch(kUnder, {120, 110, 760, 480}, false, {"--title", "Under"});
    App& blue = h->launch(kBlue, {920, 120, 300, 260}, false, {"--title", "Blue"});
    App& yellow = h->launch(kYellow, {950, 470, 220, 150}, false, {"--title", "Yellow"});
    App& hidden = h->launch(kHidden, {260, 230, 360, 220}, true, {"--title", "Secret chat"});
    ASSERT_TRUE(hidden.command(QString("popup 500 420 220 120 %1").arg(hex(kHiddenPopup))));
    const uint32_t popup = hidden.answerId();
    App& hidden2 = h->launch(kHidden2, {975, 190, 200, 130}, true, {"--title", "Secret call"});
    ASSERT_TRUE(under.ok() && blue.ok() && yellow.ok() && hidden.ok() && hidden2.ok());
    ASSERT_TRUE(hidden.command("warp 1270 700")) << "the pointer away from every checked area";

    // The scene as the window manager made it: each hidden top-level lies wholly on a shown
    // window, above it, so that what lies behind it is known.
    const QRect underRect = h->clientRect(under.window), blueRect = h->clientRect(blue.window);
    const QRect yellowRect = h->clientRect(yellow.window);
    const QRect hiddenFrame = h->frameRect(hidden.window), hidden2Frame = h->frameRect(hidden2.window);
    const QRect popupRect = h->clientRect(popup);
    ASSERT_TRUE(underRect.contains(hiddenFrame)) << "hidden frame " << hiddenFrame.x() << "," << hiddenFrame.y();
    ASSERT_TRUE(underRect.contains(popupRect));
    ASSERT_TRUE(blueRect.contains(hidden2Frame)) << "second frame " << hidden2Frame.x() << "," << hidden2Frame.y();
    ASSERT_GT(h->observer->stackIndex(hidden.window), h->observer->stackIndex(under.window));
    ASSERT_GT(h->observer->stackIndex(hidden2.window), h->observer->stackIndex(blue.window));
    EXPECT_GT(hiddenFrame.height(), h->clientRect(hidden.window).height()) << "a title bar or border";
    // And the screen itself shows them (the checks below would otherwise prove nothing), once a
    // compositing window manager (xfwm4) has painted the newest of them.
    QImage screen;
    pumpUntil(
        [&] {
            screen = h->screenImage();
            return countColor(screen, kHidden) > 0 && countColor(screen, kHiddenPopup) > 0 &&
                   countColor(screen, kHidden2) > 0;
        },
        2000);
    EXPECT_GT(countColor(screen, kHidden), 0);
    EXPECT_GT(countColor(screen, kHiddenPopup), 0);
    EXPECT_GT(countColor(screen, kHidden2), 0);

    // Every sample: no hidden colour anywhere; in each hidden top-level's rectangle (frame,
    // title bar, border) only what lies behind it, or black where the mirror knows nothing yet.
    const std::set<uint32_t> forbidden{kHidden, kHiddenPopup, kHidden2, kHiddenLate, kHiddenChild};
    Checks still;
    still.forbidden = forbidden;
    still.areas = {{hiddenFrame, {kUnder, kBlack}, "hidden window's frame"},
                   {popupRect, {kUnder, kBlack}, "hidden pop-up"},
                   {hidden2Frame, {kBlue, kBlack}, "second hidden process's frame"}};
    h->sampler.setChecks(still);
    ASSERT_TRUE(h->startMirror());

    const QRegion underShown = QRegion(underRect) - QRegion(hiddenFrame) - QRegion(popupRect);
    const QRegion blueShown = QRegion(blueRect) - QRegion(hidden2Frame);
    QImage img;
    const bool settled = h->settle([&](const QImage& s) {
        img = s;
        return countColor(s, kUnder, hiddenFrame) == hiddenFrame.width() * hiddenFrame.height() &&
               countColor(s, kUnder, popupRect) == popupRect.width() * popupRect.height() &&
               countColor(s, kBlue, hidden2Frame) == hidden2Frame.width() * hidden2Frame.height() &&
               countColor(s, kUnder, underShown) == area(underShown) &&
               countColor(s, kBlue, blueShown) == area(blueShown) &&
               countColor(s, kYellow, yellowRect) == yellowRect.width() * yellowRect.height();
    });
    EXPECT_TRUE(settled) << "what lies behind the hidden windows shows, and the shown windows do: "
                         << "behind the frame " << countColor(img, kUnder, hiddenFrame) << " of "
                         << hiddenFrame.width() * hiddenFrame.height() << ", behind the pop-up "
                         << countColor(img, kUnder, popupRect) << ", behind the second "
                         << countColor(img, kBlue, hidden2Frame) << "; shown: under "
                         << countColor(img, kUnder, underShown) << " of " << area(underShown) << ", blue "
                         << countColor(img, kBlue, blueShown) << " of " << area(blueShown) << ", yellow "
                         << countColor(img, kYellow, yellowRect);
    pumpFor(1000);
    SampleStats stats = h->sampler.reset();
    EXPECT_EQ(stats.worstHidden, 0) << "standing still: " << stats.describe();
    EXPECT_GT(stats.samples, 10) << stats.describe();
    std::cout << "[ samples  ] standing still under " << XServer::name(GetParam()).toStdString() << ": "
              << stats.describe() << std::endl;

    // Everything moves: the hidden window wanders, its pop-up flickers, the second process
    // resizes, shown windows move over and under them, a new hidden process starts. Only the
    // colours are checked (where each window stands changes from frame to frame).
    Checks moving;
    moving.forbidden = forbidden;
    h->sampler.setChecks(moving);
    ASSERT_TRUE(hidden.command("wander 9 5 16 30"));
    ASSERT_TRUE(hidden.command(QString("flicker %1 45").arg(popup)));
    App& late = h->launch(kHiddenLate, {160, 560, 300, 160}, true, {"--title", "Secret too"});
    ASSERT_TRUE(late.ok());
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(hidden2.command(QString("resize %1 %2").arg(180 + (i % 4) * 15).arg(110 + (i % 3) * 12)));
        ASSERT_TRUE(yellow.command(QString("move %1 %2").arg(900 + (i % 5) * 20).arg(430 + (i % 4) * 15)));
        ASSERT_TRUE(i % 3 ? blue.command("raise") : hidden2.command("raise"));
        ASSERT_TRUE(late.command(QString("move %1 %2").arg(160 + i * 12).arg(560 - i * 8)));
        pumpFor(150);
    }
    ASSERT_TRUE(hidden.command("wander 0 0 0 0"));
    ASSERT_TRUE(hidden.command(QString("flicker %1 0").arg(popup)));
    pumpFor(500);
    stats = h->sampler.reset();
    EXPECT_EQ(stats.worstHidden, 0) << "moving: " << stats.describe();
    EXPECT_GT(stats.samples, 10) << stats.describe();
    std::cout << "[ samples  ] moving under " << XServer::name(GetParam()).toStdString() << ": " << stats.describe()
              << std::endl;
    // The shown windows still show.
    EXPECT_TRUE(h->settle([&](const QImage& s) {
        const QRect y = h->clientRect(yellow.window);
        return countColor(s, kYellow, y) == y.width() * y.height();
    })) << "the moved yellow window shows where it stands";
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, PrivacyUnderWindowManager, kEveryWindowManager, wmName);
