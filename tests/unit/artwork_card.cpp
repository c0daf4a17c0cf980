// The privacy card: its layout, its pixels, its cache, and the brand mark.
#include <gtest/gtest.h>
#include <QTemporaryDir>

#include "artwork/Brand.h"
#include "artwork/BrandMark.h"
#include "artwork/Drawing.h"
#include "artwork/PrivacyCard.h"
#include "artwork_support.h"

namespace {

using Artwork::maxX;
using Artwork::maxY;
using Artwork::midX;
using Artwork::midY;
using Artwork::minX;
using Artwork::minY;

constexpr double eps = 1e-9;

void expectRect(const QRectF& actual, const QRectF& expected, double tolerance = 1e-9) {
    EXPECT_NEAR(actual.x(), expected.x(), tolerance);
    EXPECT_NEAR(actual.y(), expected.y(), tolerance);
    EXPECT_NEAR(actual.width(), expected.width(), tolerance);
    EXPECT_NEAR(actual.height(), expected.height(), tolerance);
}

// A brand with the shipped logo, and one whose bundle has no resources.
class Card : public ::testing::Test {
protected:
    FolderBundle withLogoBundle{shareDir()};
    Brand withLogo{withLogoBundle};
    QTemporaryDir empty;
    FolderBundle noLogoBundle{empty.path()};
    Brand noLogo{noLogoBundle};

    QSizeF logoSize() {
        EXPECT_TRUE(withLogo.logo().has_value());
        return withLogo.logo() ? QSizeF(withLogo.logo()->size()) : QSizeF(4, 1);
    }
};

TEST_F(Card, SmallCardLayout) {
    const auto l = PrivacyCard::layout(QRectF(0, 0, 300, 200), logoSize());
    EXPECT_EQ(l.side, 200);
    EXPECT_TRUE(l.showContent);
    EXPECT_NEAR(l.badge, 34, eps);
    EXPECT_NEAR(l.titleSize, 15, eps);
    EXPECT_TRUE(l.compact);
    EXPECT_TRUE(l.showTitle);
    EXPECT_FALSE(l.showSubtitle);
    EXPECT_EQ(l.logoHeight, 0);
    EXPECT_FALSE(l.showFooter);
    EXPECT_EQ(l.footerHeight, 0);
    ASSERT_TRUE(l.showWatermark);
    expectRect(l.watermarkSquare, QRectF(170.4, -39.6, 180, 180));
    // Badge and title centred on the card as one block.
    EXPECT_NEAR(l.blockHeight, 34 + 0.3 * 34 + l.titleBox.height(), eps);
    EXPECT_NEAR(l.top - l.blockHeight / 2, 100, eps);
    expectRect(l.badgeRect, QRectF(150 - 17, l.top - 34, 34, 34));
    EXPECT_NEAR(l.titleOrigin.x() + l.titleBox.width() / 2, 150, eps);
    EXPECT_NEAR(l.titleOrigin.y(), l.top - 34 - 0.3 * 34 - l.titleBox.height(), eps);
}

TEST_F(Card, LargeCardLayoutWithLogo) {
    const QSizeF logo = logoSize();
    const auto l = PrivacyCard::layout(QRectF(0, 0, 1000, 700), logo);
    EXPECT_NEAR(l.badge, 105, eps);
    EXPECT_NEAR(l.titleSize, 36, eps);
    EXPECT_NEAR(l.subtitleSize, 16.56, eps);
    EXPECT_NEAR(l.labelSize, 12.9168, eps);
    EXPECT_FALSE(l.compact);
    EXPECT_TRUE(l.showTitle);
    EXPECT_TRUE(l.showSubtitle);
    EXPECT_NEAR(l.logoHeight, 52.5, eps);
    EXPECT_TRUE(l.showFooter);
    EXPECT_NEAR(l.margin, 42, eps);
    // Padlock: 44.1 × 52.5, inset 30.45 and 26.25 into the badge square.
    EXPECT_NEAR(l.lockRect.width(), 44.1, eps);
    EXPECT_NEAR(l.lockRect.height(), 52.5, eps);
    EXPECT_NEAR(minX(l.lockRect) - minX(l.badgeRect), 30.45, eps);
    EXPECT_NEAR(minY(l.lockRect) - minY(l.badgeRect), 26.25, eps);
    EXPECT_NEAR(maxX(l.badgeRect) - maxX(l.lockRect), 30.45, eps);
    EXPECT_NEAR(maxY(l.badgeRect) - maxY(l.lockRect), 26.25, eps);
    // Footer: logo 42 above the bottom edge with its aspect ratio, label 6 above it.
    const double logoWidth = logo.width() * 52.5 / logo.height();
    expectRect(l.logoRect, QRectF(500 - logoWidth / 2, 42, logoWidth, 52.5));
    EXPECT_NEAR(l.labelOrigin.y(), 42 + 52.5 + 6, eps);
    EXPECT_NEAR(l.labelOrigin.x() + l.labelBox.width() / 2, 500, eps);
    EXPECT_NEAR(l.footerHeight, l.labelBox.height() + 52.5 + 6 + 42, eps);
    // The block is centred in the part above the footer; the subtitle hangs 6 under the title.
    EXPECT_NEAR(l.top - l.blockHeight / 2, (l.footerHeight + 700) / 2, eps);
    EXPECT_NEAR(l.blockHeight, 105 + 0.3 * 105 + l.titleBox.height() + 6 + l.subtitleBox.height(), eps);
    EXPECT_NEAR(l.subtitleOrigin.y(), l.titleOrigin.y() - 6 - l.subtitleBox.height(), eps);
    EXPECT_NEAR(l.subtitleOrigin.x() + l.subtitleBox.width() / 2, 500, eps);
    // Label letter spacing: 1.6 points after each of the 12 characters.
    const QSizeF plain = Artwork::textSize(PrivacyCard::label, Artwork::font(12.9168, QFont::DemiBold));
    EXPECT_NEAR(l.labelBox.width() - plain.width(), 12 * 1.6, 0.05);
    // Without a logo the footer is gone and the block centres on the whole card.
    const auto bare = PrivacyCard::layout(QRectF(0, 0, 1000, 700), std::nullopt);
    EXPECT_FALSE(bare.showFooter);
    EXPECT_EQ(bare.footerHeight, 0);
    EXPECT_NEAR(bare.top - bare.blockHeight / 2, 350, eps);
}

TEST_F(Card, SizeThresholds) {
    struct Case {
        double w, h;
        bool content, watermark, compact;
    } cases[] = {
        {69.9, 500, false, false, true}, {100, 100, true, false, true},  {119.9, 400, true, false, true},
        {120, 120, true, true, true},    {400, 300, true, true, false},  {319, 600, true, true, true},
        {320, 240, true, true, false},   {320, 239.9, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
        const auto l = PrivacyCard::layout(QRectF(0, 0, c.w, c.h), logoSize());
        EXPECT_EQ(l.showContent, c.content);
        EXPECT_EQ(l.showWatermark, c.watermark);
        if (c.content) {
            EXPECT_EQ(l.compact, c.compact);
        }
        EXPECT_EQ(PrivacyCard::isCompact(QRectF(0, 0, c.w, c.h)), c.compact);
    }
}

TEST_F(Card, TextsThatDoNotFitAreLeftOut) {
    // The title shows only while 0.92 of the width is more than its width.
    const auto probeTitle = PrivacyCard::layout(QRectF(0, 0, 100, 100), std::nullopt);
    const double titleWidth = probeTitle.titleBox.width();
    const auto fits = PrivacyCard::layout(QRectF(0, 0, titleWidth / 0.92 + 0.01, 100), std::nullopt);
    const auto tight = PrivacyCard::layout(QRectF(0, 0, titleWidth / 0.92 - 0.01, 100), std::nullopt);
    EXPECT_TRUE(fits.showTitle);
    EXPECT_FALSE(tight.showTitle);
    // Without a title the block is the badge alone, centred.
    EXPECT_NEAR(tight.blockHeight, tight.badge, eps);
    EXPECT_NEAR(tight.top - tight.badge / 2, 50, eps);

    // A subtitle wider than 0.9 of a non-compact card is left out: a tall card just under the
    // subtitle's width (its side, and so its font size, is then the width).
    const auto tall = PrivacyCard::layout(QRectF(0, 0, 330, 2000), std::nullopt);
    ASSERT_FALSE(tall.compact);
    EXPECT_EQ(tall.showSubtitle, 0.9 * 330 > tall.subtitleBox.width());
    const auto wide = PrivacyCard::layout(QRectF(0, 0, 2000, 330), std::nullopt);
    EXPECT_TRUE(wide.showSubtitle);
}

// Pixel probes of rendered cards, at scale 1 and 2.
class CardPixels : public Card, public ::testing::WithParamInterface<double> {};

TEST_P(CardPixels, LargeCardPaintsWhatTheLayoutPlaces) {
    const double scale = GetParam();
    PrivacyCard card(withLogo);
    const QSizeF size(1000, 700);
    const auto image = card.image(size, scale);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->size(), QSize(int(1000 * scale), int(700 * scale)));
    EXPECT_EQ(image->devicePixelRatio(), scale);
    const auto l = PrivacyCard::layout(QRectF(QPointF(0, 0), size), logoSize());
    auto at = [&](double x, double y) { return probe(*image, 700, scale, QPointF(x, y)); };

    // Gradient: navyLight at the top edge, navy at the bottom (left edge, clear of the mark).
    EXPECT_TRUE(near(at(2, 699.9), Brand::navyLight(), 1)) << describe(at(2, 699.9));
    EXPECT_TRUE(near(at(2, 0.1), Brand::navy(), 1)) << describe(at(2, 0.1));
    EXPECT_TRUE(near(at(2, 350), QColor(27, 48, 89), 2)) << describe(at(2, 350));

    const QRectF& b = l.badgeRect;
    const QRectF& L = l.lockRect;
    const double lw = 0.15 * L.width(), r = (0.62 * L.width() - lw) / 2;
    const double bodyMidY = minY(L) + 0.28 * L.height();
    // Badge yellow beside the padlock; outside the circle (badge square's corner) the gradient.
    EXPECT_TRUE(near(at(midX(b), minY(b) + 0.12 * b.height()), Brand::yellow()));
    EXPECT_TRUE(near(at(minX(b) + 0.1 * b.width(), midY(b)), Brand::yellow()));
    EXPECT_FALSE(near(at(minX(b) + 2, minY(b) + 2), Brand::yellow(), 40));
    // Padlock body navy, keyhole yellow, shackle navy over the top with the badge inside it.
    EXPECT_TRUE(near(at(minX(L) + 0.15 * L.width(), bodyMidY), Brand::navy()));
    EXPECT_TRUE(near(at(midX(L), minY(L) + 0.04 * L.height()), Brand::navy()));
    EXPECT_TRUE(near(at(midX(L), bodyMidY + 0.35 * 0.17 * L.width()), Brand::yellow()));
    EXPECT_TRUE(near(at(midX(L), bodyMidY - 0.5 * 0.17 * L.width()), Brand::yellow()));
    EXPECT_TRUE(near(at(midX(L), maxY(L) - lw / 2), Brand::navy()));
    EXPECT_TRUE(near(at(midX(L), maxY(L) - lw - r / 2), Brand::yellow()));
    EXPECT_TRUE(near(at(midX(L) - r, maxY(L) - lw / 2 - r), Brand::navy()));
    EXPECT_FALSE(near(at(midX(L), maxY(L) + 1), Brand::navy(), 30));

    // Texts: cream glyph pixels inside the title box; the subtitle and label are faded cream,
    // brighter than the gradient.
    const QRectF titleBox(l.titleOrigin, l.titleBox);
    EXPECT_GT(countNear(*image, 700, scale, titleBox, Brand::cream(), 8), 200 * scale * scale);
    auto brightPixels = [&](const QRectF& box) {
        return countNear(*image, 700, scale, box, QColor(180, 180, 175), 50);
    };
    EXPECT_GT(brightPixels(QRectF(l.subtitleOrigin, l.subtitleBox)), 100 * scale * scale);
    EXPECT_GT(brightPixels(QRectF(l.labelOrigin, l.labelBox)), 20 * scale * scale);
    EXPECT_GT(countNear(*image, 700, scale, l.logoRect, Brand::cream(), 10), 500 * scale * scale);
    // Nothing bright outside the centred content and footer: the left fifth is dark.
    EXPECT_EQ(brightPixels(QRectF(0, 0, 200, 700)), 0);
}

TEST_P(CardPixels, WatermarkIsFaintWhiteMarkClippedToTheCard) {
    const double scale = GetParam();
    PrivacyCard card(noLogo);
    const auto image = card.image(QSizeF(300, 200), scale);
    ASSERT_TRUE(image.has_value());
    // Two points on one row (same gradient colour): in the left bar and in the doorway.
    const QRectF square(170.4, -39.6, 180, 180);
    const double s = 180.0 / 512;
    const QPointF inBar(square.x() + s * 150, square.y() + s * (512 - 380));
    const QPointF inDoor(square.x() + s * 256, inBar.y());
    const QColor bar = probe(*image, 200, scale, inBar);
    const QColor door = probe(*image, 200, scale, inDoor);
    // White at 0.035 over the navy gradient lifts each channel by about 8.
    EXPECT_NEAR(bar.red() - door.red(), 0.035 * (255 - door.red()), 1.5) << describe(bar) << describe(door);
    EXPECT_NEAR(bar.blue() - door.blue(), 0.035 * (255 - door.blue()), 1.5);
    EXPECT_EQ(bar.alpha(), 255);
}

INSTANTIATE_TEST_SUITE_P(Scales, CardPixels, ::testing::Values(1.0, 2.0));

TEST_F(Card, SmallCardsDropContentAndWatermark) {
    PrivacyCard card(noLogo);
    // Below 70 points: gradient only, every row one colour.
    const auto tiny = card.image(QSizeF(200, 69), 2);
    ASSERT_TRUE(tiny.has_value());
    EXPECT_TRUE(rowsUniform(*tiny, 0, tiny->height()));
    // 70 to 120: badge and title but no watermark, so the rows under the title are uniform.
    const auto mid = card.image(QSizeF(200, 110), 1);
    ASSERT_TRUE(mid.has_value());
    const auto l = PrivacyCard::layout(QRectF(0, 0, 200, 110), std::nullopt);
    ASSERT_TRUE(l.showTitle);
    EXPECT_FALSE(rowsUniform(*mid, 0, mid->height()));
    const int belowTitle = int(std::ceil(110 - l.titleOrigin.y())) + 1;
    EXPECT_TRUE(rowsUniform(*mid, belowTitle, mid->height()));
    // From 120 the watermark marks the bottom rows.
    const auto big = card.image(QSizeF(200, 120), 1);
    ASSERT_TRUE(big.has_value());
    EXPECT_FALSE(rowsUniform(*big, big->height() - 5, big->height()));
}

TEST_F(Card, MissingLogoDropsTheFooter) {
    PrivacyCard card(noLogo);
    const auto image = card.image(QSizeF(1000, 700), 1);
    ASSERT_TRUE(image.has_value());
    const auto l = PrivacyCard::layout(QRectF(0, 0, 1000, 700), std::nullopt);
    // The badge sits where the centred block puts it, and the bottom band holds no text or logo
    // (only the watermark on the right).
    EXPECT_TRUE(near(probe(*image, 700, 1, QPointF(midX(l.badgeRect), minY(l.badgeRect) + 5)), Brand::yellow()));
    EXPECT_EQ(countNear(*image, 700, 1, QRectF(0, 0, 1000, 130), QColor(180, 180, 175), 50), 0);
    EXPECT_EQ(noLogoBundle.lookups, 1);
}

TEST_F(Card, LogoIsReadOnlyForCardsThatCanShowAFooter) {
    PrivacyCard card(withLogo);
    ASSERT_TRUE(card.image(QSizeF(300, 200), 1));
    ASSERT_TRUE(card.image(QSizeF(50, 50), 1));
    EXPECT_EQ(withLogoBundle.lookups, 0);
    ASSERT_TRUE(card.image(QSizeF(400, 300), 1));
    ASSERT_TRUE(card.image(QSizeF(800, 600), 1));
    EXPECT_EQ(withLogoBundle.lookups, 1);
}

TEST(CardCache, KeyIdentifiesTruncatedSizeAndExactScale) {
    EXPECT_EQ(PrivacyCard::cacheKey(QSizeF(300.6, 200), 2), "300x200@2.0");
    EXPECT_EQ(PrivacyCard::cacheKey(QSizeF(300.2, 200.9), 1.5), "300x200@1.5");
    EXPECT_NE(PrivacyCard::cacheKey(QSizeF(300, 200), 1.25),
              PrivacyCard::cacheKey(QSizeF(300, 200), 1.2500000000000002));
    EXPECT_EQ(PrivacyCard::cacheKey(QSizeF(-0.5, 0), 1), "0x0@1.0");
}

class CardCacheTest : public Card {};

TEST_F(CardCacheTest, TruncatedSizesShareAnImage) {
    PrivacyCard card(noLogo);
    const auto a = card.image(QSizeF(300.2, 200), 2);
    const auto b = card.image(QSizeF(300.9, 200), 2);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->cacheKey(), b->cacheKey());
    EXPECT_EQ(card.cacheCount(), 1);
    EXPECT_EQ(a->size(), QSize(600, 400));
    // Another scale is another image.
    const auto c = card.image(QSizeF(300.2, 200), 1);
    ASSERT_TRUE(c);
    EXPECT_NE(c->cacheKey(), a->cacheKey());
    EXPECT_EQ(card.cacheCount(), 2);
}

TEST_F(CardCacheTest, SeventhKeyResetsTheCache) {
    PrivacyCard card(noLogo);
    std::vector<qint64> first;
    for (int i = 0; i < 6; ++i) {
        const auto image = card.image(QSizeF(100 + i, 80), 1);
        ASSERT_TRUE(image);
        first.push_back(image->cacheKey());
        EXPECT_EQ(card.cacheCount(), i + 1);
    }
    ASSERT_TRUE(card.image(QSizeF(200, 80), 1));
    EXPECT_EQ(card.cacheCount(), 1);
    EXPECT_TRUE(card.isCached("200x80@1.0"));
    EXPECT_FALSE(card.isCached("100x80@1.0"));
    // One of the first six is rendered anew.
    const auto again = card.image(QSizeF(100, 80), 1);
    ASSERT_TRUE(again);
    EXPECT_NE(again->cacheKey(), first[0]);
    EXPECT_EQ(card.cacheCount(), 2);
}

TEST_F(CardCacheTest, FailedRenderLeavesTheCacheUnchanged) {
    PrivacyCard card(noLogo);
    ASSERT_TRUE(card.image(QSizeF(120, 90), 1));
    ASSERT_TRUE(card.image(QSizeF(130, 90), 1));
    const struct {
        const char* what;
        QSizeF size;
        double scale;
    } failures[] = {
        {"bitmap too wide to allocate", QSizeF(70e6, 1), 1},
        {"does not fit a pixel count", QSizeF(3e9, 10), 1},
        {"not finite", QSizeF(qQNaN(), 10), 1},
        {"infinite scale", QSizeF(10, 10), qInf()},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.what);
        EXPECT_FALSE(card.image(f.size, f.scale).has_value());
        EXPECT_EQ(card.cacheCount(), 2);
    }
    EXPECT_TRUE(card.isCached("120x90@1.0"));
    EXPECT_TRUE(card.isCached("130x90@1.0"));
}

TEST_F(CardCacheTest, DegenerateSizesGiveOnePixel) {
    PrivacyCard card(noLogo);
    for (const QSizeF size : {QSizeF(0, 0), QSizeF(-20, -5), QSizeF(0.4, 0.4)}) {
        const auto image = card.image(size, 2);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->size(), QSize(1, 1));
    }
    const auto thin = card.image(QSizeF(100.9, 0.3), 1.5);
    ASSERT_TRUE(thin);
    EXPECT_EQ(thin->size(), QSize(151, 1));
}

TEST(BrandMarkPath, FitsTheDesignSquareIntoTheTarget) {
    // Design point (110, 103), the mark's top-left extreme, maps to (110, 409) in a 512 square.
    const QRectF square = BrandMark::path(QRectF(0, 0, 512, 512)).boundingRect();
    EXPECT_NEAR(square.left(), 110, 1e-6);
    EXPECT_NEAR(square.top() + square.height(), 409, 1e-6);  // maxY in y-up
    EXPECT_NEAR(square.top(), 512 - 408, 1e-6);
    EXPECT_NEAR(square.right(), 400, 1e-6);

    // In a wide target the scale is the shorter side over 512 and the mark sits at the left.
    const QPainterPath wide = BrandMark::path(QRectF(10, 20, 1024, 512));
    const QRectF box = wide.boundingRect();
    EXPECT_NEAR(box.left(), 10 + 110, 1e-6);
    EXPECT_NEAR(box.top() + box.height(), 20 + 409, 1e-6);
    EXPECT_EQ(wide.fillRule(), Qt::WindingFill);

    // Half scale, and the shape: bars and crossbar filled, the doorway open, the bar corners round.
    const QPainterPath half = BrandMark::path(QRectF(0, 0, 256, 300));
    auto design = [](double x, double y) { return QPointF(0.5 * x, 0.5 * (512 - y)); };
    EXPECT_TRUE(half.contains(design(160, 300)));   // left bar
    EXPECT_TRUE(half.contains(design(350, 300)));   // right bar
    EXPECT_TRUE(half.contains(design(256, 250)));   // crossbar above the doorway
    EXPECT_FALSE(half.contains(design(256, 330)));  // doorway arch
    EXPECT_FALSE(half.contains(design(256, 400)));  // doorway, down to the bars' bottom
    EXPECT_FALSE(half.contains(design(111, 104)));  // rounded corner
    EXPECT_FALSE(half.contains(design(256, 150)));  // between the bars, above the crossbar
}

}  // namespace
