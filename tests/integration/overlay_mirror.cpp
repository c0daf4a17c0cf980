// The privacy card over a hidden window, as a share dialog reads the mirror window: the whole
// program's mirror with its overlay fed by the real window list, a hidden application's window
// partly covered by a shown one. The card's own pixels stand exactly over the uncovered part, the
// shown window where it covers, no pixel of the hidden window anywhere; and the card follows the
// window when it moves.
#include <QElapsedTimer>
#include <iostream>

#include "FileBundle.h"
#include "X11WindowList.h"
#include "artwork/Brand.h"
#include "artwork/PrivacyCard.h"
#include "privacy_support.h"

using namespace privacy;

namespace {

class OverlayInMirror : public ::testing::TestWithParam<WM> {
protected:
    void SetUp() override {
        h = std::make_unique<Harness>(GetParam());
        ASSERT_TRUE(h->ok()) << h->error();
        list = std::make_unique<X11WindowList>(h->identity);
        h->mirror->setOverlaySources(OverlaySources{
            list.get(), &h->identity, [this](QSizeF size, double scale) { return card.image(size, scale); }});
    }
    void TearDown() override {
        h.reset();
        list.reset();
    }

    // The one card's rectangle in mirror (root) coordinates and its image; empty when there is
    // not exactly one card with an image.
    std::pair<QRect, QImage> theCard() {
        const auto& cards = h->mirror->cardLayers();
        if (cards.size() != 1 || !h->mirror->overlayLayer()) return {};
        const auto& layer = cards.begin()->second;
        const QImage* image = std::get_if<QImage>(&layer->contents());
        if (!image) return {};
        // Layers are y-up inside the content layer; the mirror shows the display at one pixel per
        // point.
        const double height = h->mirror->overlayLayer()->frame().height();
        const QRectF f = layer->frame();
        const QRect r(qRound(f.x()), qRound(height - f.y() - f.height()), qRound(f.width()), qRound(f.height()));
        return {r, image->size() == r.size() ? *image : image->scaled(r.size())};
    }

    // Pixels of the sample inside `where` unlike the card image (its opaque pixels).
    static int cardMismatches(const QImage& sample, const QRect& cardRect, const QImage& cardImage,
                              const QRegion& where) {
        return countUnlike(sample, cardImage, cardRect.topLeft(), where, 2);
    }

    std::unique_ptr<Harness> h;
    std::unique_ptr<X11WindowList> list;
    FileBundle bundle;
    Brand brand{bundle};
    PrivacyCard card{brand};
};

TEST_P(OverlayInMirror, CardCoversTheUncoveredPartOfAHiddenWindowAndFollowsItsMoves) {
    App& under = h->launch(kUnder, {60, 60, 1100, 680}, false, {"--title", "Under"});
    App& hidden = h->launch(kHidden, {200, 150, 500, 360}, true, {"--title", "Secret chat"});
    App& blue = h->launch(kBlue, {520, 380, 400, 260}, false, {"--title", "Blue"});
    ASSERT_TRUE(under.ok() && hidden.ok() && blue.ok());
    ASSERT_TRUE(hidden.command("warp 1270 790")) << "the pointer away from every checked area";
    const QRect blueFrame = h->frameRect(blue.window), blueClient = h->clientRect(blue.window);
    ASSERT_TRUE(h->frameRect(hidden.window).intersects(blueFrame)) << "the shown window covers part of the hidden one";

    Checks checks;
    checks.forbidden = {kHidden};
    h->sampler.setChecks(checks);
    ASSERT_TRUE(h->startMirror());

    // Waits until the card stands over the hidden window (as it is now) and the sample shows it
    // there exactly, with the shown window whole over it; returns the card's rectangle.
    auto cardInPlace = [&](const char* when) {
        std::pair<QRect, QImage> c;
        QRegion uncovered;
        QImage sample;
        const bool shown = h->settle([&](const QImage& s) {
            sample = s;
            c = theCard();
            const QRect client = h->clientRect(hidden.window), frame = h->frameRect(hidden.window);
            if (c.first.isEmpty() || !c.first.contains(client) || !frame.contains(c.first)) return false;
            // The card's visible part, away from its edges and rounded corners.
            uncovered = QRegion(c.first.adjusted(13, 13, -13, -13)) - QRegion(blueFrame.adjusted(-2, -2, 2, 2));
            return cardMismatches(s, c.first, c.second, uncovered) == 0 &&
                   countColor(s, kBlue, blueClient) == blueClient.width() * blueClient.height();
        });
        EXPECT_TRUE(shown) << when << ": card " << c.first.x() << "," << c.first.y() << " " << c.first.width() << "x"
                           << c.first.height() << " for the frame " << h->frameRect(hidden.window).x() << ","
                           << h->frameRect(hidden.window).y() << "; "
                           << (c.first.isEmpty() ? -1 : cardMismatches(sample, c.first, c.second, uncovered))
                           << " card pixels wrong, shown window " << countColor(sample, kBlue, blueClient) << " of "
                           << blueClient.width() * blueClient.height();
        EXPECT_FALSE(uncovered.isEmpty());
        return c.first;
    };
    const QRect before = cardInPlace("standing still");

    // The hidden window moves: the card goes with it.
    QElapsedTimer moved;
    moved.start();
    ASSERT_TRUE(hidden.command("move 150 110"));
    const bool followed = pumpUntil(
        [&] {
            const auto c = theCard();
            return !c.first.isEmpty() && c.first != before && c.first.contains(h->clientRect(hidden.window));
        },
        3000);
    EXPECT_TRUE(followed) << "the card follows the moved window";
    std::cout << "[ overlay  ] card followed a move after " << moved.elapsed() << " ms under "
              << XServer::name(GetParam()).toStdString() << std::endl;
    cardInPlace("after the move");

    // The run can be short: on a loaded machine the reader goes on until it has a few samples.
    pumpUntil([&] { return h->sampler.stats().samples > 5; }, 3000);
    const SampleStats stats = h->sampler.stats();
    EXPECT_EQ(stats.worstHidden, 0) << stats.describe();
    EXPECT_GT(stats.samples, 5) << stats.describe();
}

// A pop-up of a shown application (a menu, a tooltip: an override-redirect window) over the
// hidden window is drawn whole in the mirror, and the card lies under it, around it, exactly as
// under a managed window.
TEST_P(OverlayInMirror, CardLiesUnderAShownPopUpOverTheHiddenWindow) {
    App& under = h->launch(kUnder, {60, 60, 1100, 680}, false, {"--title", "Under"});
    App& hidden = h->launch(kHidden, {200, 150, 500, 360}, true, {"--title", "Secret chat"});
    ASSERT_TRUE(under.ok() && hidden.ok());
    ASSERT_TRUE(hidden.command("warp 1270 790")) << "the pointer away from every checked area";
    Checks checks;
    checks.forbidden = {kHidden};
    h->sampler.setChecks(checks);
    ASSERT_TRUE(h->startMirror());
    const QRect client = h->clientRect(hidden.window);
    // The card first, then a quiet moment: the capture's start asks every window to repaint, and
    // under a compositing manager a pop-up mapped within a moment of a hidden window's change
    // stays out of the mirror until it draws anew (what lay beneath may be an older picture of
    // the hidden window; the README states it).
    ASSERT_TRUE(h->settle([&](const QImage&) {
        const auto c = theCard();
        return !c.first.isEmpty() && c.first.contains(client);
    }));
    pumpFor(300);

    // The menu opens over the middle of the hidden window while the mirror runs.
    const QRect menu(client.x() + 120, client.y() + 90, 180, 140);
    ASSERT_TRUE(under.command(QString("popup %1 %2 %3 %4 %5")
                                  .arg(menu.x())
                                  .arg(menu.y())
                                  .arg(menu.width())
                                  .arg(menu.height())
                                  .arg(hex(kYellow))));
    ASSERT_EQ(h->clientRect(under.answerId()), menu);

    std::pair<QRect, QImage> c;
    QRegion around;
    QImage sample;
    const bool shown = h->settle([&](const QImage& s) {
        sample = s;
        c = theCard();
        if (c.first.isEmpty() || !c.first.contains(client)) return false;
        // The card's own pixels all around the menu (away from the card's edges and corners),
        // the menu's own pixels all over it.
        around = QRegion(c.first.adjusted(13, 13, -13, -13)) - QRegion(menu.adjusted(-2, -2, 2, 2));
        return cardMismatches(s, c.first, c.second, around) == 0 &&
               countColor(s, kYellow, menu) == menu.width() * menu.height();
    });
    EXPECT_TRUE(shown) << (c.first.isEmpty() ? -1 : cardMismatches(sample, c.first, c.second, around))
                       << " card pixels wrong around the menu; menu " << countColor(sample, kYellow, menu) << " of "
                       << menu.width() * menu.height();
    EXPECT_FALSE(around.isEmpty());
    const auto& cards = h->mirror->cardLayers();
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_TRUE(cards.begin()->second->mask().has_value()) << "the card is masked around the menu";

    pumpUntil([&] { return h->sampler.stats().samples > 5; }, 3000);
    const SampleStats stats = h->sampler.stats();
    EXPECT_EQ(stats.worstHidden, 0) << stats.describe();
    EXPECT_GT(stats.samples, 5) << stats.describe();
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, OverlayInMirror, kEveryWindowManager, wmName);

}  // namespace
