// Pick mode on a real X server: the mirror window becomes a small ordinary window at the top right
// of the work area that the window manager lists and a share dialog can read (its content is the
// pick tile), and afterwards goes back to the unlisted, override-redirect window of its placement.
#include <xcb/xcb.h>

#include "artwork/PickTile.h"
#include "privacy_support.h"

using namespace privacy;

namespace {

class PickModeOnX : public UnderWindowManager {
protected:
    bool overrideRedirect(xcb_window_t w) {
        xcb_connection_t* c = h->observer->connection();
        auto attrs = own(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
        return attrs && attrs->override_redirect;
    }
    bool listed(xcb_window_t w) {
        const auto clients = h->observer->property32(h->observer->root(), "_NET_CLIENT_LIST");
        return std::find(clients.begin(), clients.end(), w) != clients.end();
    }
};

TEST_P(PickModeOnX, MirrorWindowBecomesAListedWindowShowingTheTileAndGoesBack) {
    App& under = h->launch(kUnder, {60, 60, 900, 600}, false, {"--title", "Under"});
    ASSERT_TRUE(under.ok());
    ASSERT_TRUE(h->startMirror());
    const xcb_window_t w = h->mirror->window()->windowNumber();
    const QRect placed = h->clientRect(w);
    ASSERT_TRUE(overrideRedirect(w));
    ASSERT_FALSE(listed(w));

    h->mirror->beginPicking(60);
    ASSERT_TRUE(h->mirror->isPicking());
    // The work area has no panels here: the whole 1280 × 800 screen. The tile's window stands
    // 16 pixels from its top right corner.
    const QRect expected(1280 - 340 - 16, 16, 340, 220);
    const bool managed = pumpUntil(
        [&] {
            return !overrideRedirect(w) && listed(w) && !h->observer->property(w, "WM_STATE").isEmpty() &&
                   h->clientRect(w) == expected;
        },
        4000);
    const QRect got = h->clientRect(w);
    EXPECT_TRUE(managed) << "managed and listed at " << got.x() << "," << got.y() << " " << got.width() << "x"
                         << got.height() << ", override-redirect " << overrideRedirect(w) << ", listed " << listed(w);

    // Its own content, as a share dialog reads it, is the tile.
    const QImage tile = PickTile::image(QSizeF(340, 220), 0, 1)->convertToFormat(QImage::Format_ARGB32);
    int wrong = -1;
    const bool tileShown = pumpUntil(
        [&] {
            const QImage content = h->windowImage(w);
            if (content.size() != tile.size()) return false;
            wrong = countUnlike(content, tile, QPoint(0, 0), QRegion(tile.rect()), 2);
            return wrong == 0;
        },
        4000);
    EXPECT_TRUE(tileShown) << wrong << " pixels of the tile wrong";

    h->mirror->endPicking();
    EXPECT_FALSE(h->mirror->isPicking());
    const bool back = pumpUntil([&] { return overrideRedirect(w) && !listed(w) && h->clientRect(w) == placed; }, 4000);
    EXPECT_TRUE(back) << "back at its placement, unlisted: " << h->clientRect(w).x() << "," << h->clientRect(w).y()
                      << ", override-redirect " << overrideRedirect(w) << ", listed " << listed(w);
    EXPECT_TRUE(h->mirror->isRunning());
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, PickModeOnX, kEveryWindowManager, wmName);

}  // namespace
