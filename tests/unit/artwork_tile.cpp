// The pick tile: frame and content layout, its pixels, the dashed frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "artwork/Brand.h"
#include "artwork/Drawing.h"
#include "artwork/PickTile.h"
#include "artwork_support.h"

namespace {

using Artwork::maxX;
using Artwork::maxY;
using Artwork::midX;
using Artwork::midY;
using Artwork::minX;
using Artwork::minY;

constexpr double eps = 1e-9;

void expectRect(const QRectF& actual, const QRectF& expected) {
    EXPECT_NEAR(actual.x(), expected.x(), eps);
    EXPECT_NEAR(actual.y(), expected.y(), eps);
    EXPECT_NEAR(actual.width(), expected.width(), eps);
    EXPECT_NEAR(actual.height(), expected.height(), eps);
}

TEST(PickTileLayout, FrameAndContentForTopInsets) {
    struct Case {
        double inset;
        QRectF frame;
    } cases[] = {{0, QRectF(10, 10, 320, 200)}, {28, QRectF(10, 10, 320, 172)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inset);
        const auto l = PickTile::layout(QRectF(0, 0, 340, 220), c.inset);
        expectRect(l.frame, c.frame);
        EXPECT_NEAR(l.total, 56 + l.headingBox.height() + 2 + l.instructionBox.height() + 8 + l.brandWordBox.height(),
                    eps);
        // Content centred in the frame; badge centred on x = 170.
        EXPECT_NEAR(l.top - l.total / 2, midY(c.frame), eps);
        expectRect(l.badgeRect, QRectF(147, l.top - 46, 46, 46));
        expectRect(l.lockRect, QRectF(147 + 13.34, l.top - 46 + 11.5, 19.32, 23));
        EXPECT_NEAR(l.headingOrigin.y(), l.top - 56 - l.headingBox.height(), eps);
        EXPECT_NEAR(l.instructionOrigin.y(), l.headingOrigin.y() - 2 - l.instructionBox.height(), eps);
        EXPECT_NEAR(l.brandWordOrigin.y(), l.instructionOrigin.y() - 8 - l.brandWordBox.height(), eps);
        for (const auto& [origin, box] :
             {std::pair(l.headingOrigin, l.headingBox), std::pair(l.instructionOrigin, l.instructionBox),
              std::pair(l.brandWordOrigin, l.brandWordBox)})
            EXPECT_NEAR(origin.x() + box.width() / 2, 170, eps);
        // The content stays inside the frame at this size.
        EXPECT_GT(l.brandWordOrigin.y(), minY(c.frame));
        EXPECT_LT(l.top, maxY(c.frame));
    }
    // Brand word: 9 characters with 1.6 points after each.
    const auto l = PickTile::layout(QRectF(0, 0, 340, 220), 0);
    const double plain = Artwork::textSize(PickTile::brandWord, Artwork::font(10, QFont::DemiBold)).width();
    EXPECT_NEAR(l.brandWordBox.width() - plain, 9 * 1.6, 0.05);
}

// Lengths of the runs of yellow and of not-yellow pixels along one pixel row, interior runs only.
struct Runs {
    std::vector<int> on, off;
};
Runs runsAlongRow(const QImage& image, int row, int from, int to) {
    Runs runs;
    bool current = near(image.pixelColor(from, row), Brand::yellow(), 40);
    int length = 0;
    bool first = true;
    for (int x = from; x < to; ++x) {
        const bool on = near(image.pixelColor(x, row), Brand::yellow(), 40);
        if (on == current) {
            ++length;
            continue;
        }
        if (!first) (current ? runs.on : runs.off).push_back(length);
        first = false;
        current = on;
        length = 1;
    }
    return runs;
}

int median(std::vector<int> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

class TilePixels : public ::testing::TestWithParam<double> {};

TEST_P(TilePixels, PaintsGradientFrameBadgeAndTexts) {
    const double scale = GetParam();
    const auto image = PickTile::image(QSizeF(340, 220), 28, scale);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(int(340 * scale), int(220 * scale)));
    const auto l = PickTile::layout(QRectF(0, 0, 340, 220), 28);
    auto at = [&](double x, double y) { return probe(*image, 220, scale, QPointF(x, y)); };

    EXPECT_TRUE(near(at(1, 219.9), Brand::navyLight(), 1)) << describe(at(1, 219.9));
    EXPECT_TRUE(near(at(1, 0.1), Brand::navy(), 1)) << describe(at(1, 0.1));
    // The top 28 points show only the gradient.
    EXPECT_TRUE(rowsUniform(*image, 0, int(28 * scale)));

    // Frame: yellow dashes on the bottom edge, 10 on and 6 off with a 3-point line.
    const int row = int((220 - 10) * scale);
    const Runs runs = runsAlongRow(*image, row, int(30 * scale), int(310 * scale));
    ASSERT_GE(runs.on.size(), 10u);
    EXPECT_NEAR(median(runs.on), 10 * scale, 1.5);
    EXPECT_NEAR(median(runs.off), 6 * scale, 1.5);
    // The line is 3 points wide: yellow 1 point inside and outside the edge, not 2.5 points off.
    int yellowAcross = 0;
    for (double x = 30; x < 310; x += 0.5) {
        if (!near(at(x, 10), Brand::yellow(), 40)) continue;
        ++yellowAcross;
        EXPECT_TRUE(near(at(x, 10.8), Brand::yellow(), 60)) << x;
        EXPECT_TRUE(near(at(x, 9.2), Brand::yellow(), 60)) << x;
    }
    EXPECT_GT(yellowAcross, 0);
    EXPECT_FALSE(near(at(100, 12.6), Brand::yellow(), 60));
    // Rounded corners: the frame rectangle's own corner stays gradient.
    EXPECT_FALSE(near(at(10.3, 10.3), Brand::yellow(), 60));
    EXPECT_FALSE(near(at(329.7, 181.7), Brand::yellow(), 60));

    // Badge yellow, padlock navy, keyhole yellow.
    const QRectF& D = l.badgeRect;
    const QRectF& L = l.lockRect;
    const double bodyMidY = minY(L) + 0.28 * L.height();
    EXPECT_TRUE(near(at(midX(D), minY(D) + 4), Brand::yellow()));
    EXPECT_TRUE(near(at(minX(L) + 3, bodyMidY), Brand::navy()));
    EXPECT_TRUE(near(at(midX(L), bodyMidY + 0.35 * 0.17 * L.width()), Brand::yellow()));
    EXPECT_TRUE(near(at(midX(L), maxY(L) - 0.075 * L.width()), Brand::navy()));

    // Heading in cream, brand word in yellow.
    EXPECT_GT(countNear(*image, 220, scale, QRectF(l.headingOrigin, l.headingBox), Brand::cream(), 8),
              100 * scale * scale);
    EXPECT_GT(countNear(*image, 220, scale, QRectF(l.brandWordOrigin, l.brandWordBox), Brand::yellow(), 8),
              15 * scale * scale);
}

TEST_P(TilePixels, SpacedBrandWordIsDrawnAsMeasured) {
    // The brand word's ink spans its measured box less the spacing after the last letter, so it
    // is centred as laid out.
    const double scale = GetParam();
    const auto image = PickTile::image(QSizeF(340, 220), 0, scale);
    ASSERT_TRUE(image);
    const auto l = PickTile::layout(QRectF(0, 0, 340, 220), 0);
    const QRectF box(l.brandWordOrigin, l.brandWordBox);
    const int top = int((220 - (box.y() + box.height())) * scale), bottom = int((220 - box.y()) * scale);
    int left = image->width(), right = -1;
    for (int y = top; y < bottom; ++y)
        for (int x = 0; x < image->width(); ++x)
            if (near(image->pixelColor(x, y), Brand::yellow(), 90) && x > 20 * scale && x < 320 * scale) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
    ASSERT_GE(right, 0);
    EXPECT_NEAR(left / scale, box.x(), 1.5);
    EXPECT_NEAR((right + 1) / scale, box.x() + box.width() - 1.6, 1.5);
}

INSTANTIATE_TEST_SUITE_P(Scales, TilePixels, ::testing::Values(1.0, 2.0));

TEST(PickTileImage, EachCallMakesANewIdenticalImage) {
    const auto a = PickTile::image(QSizeF(340, 220), 0, 2);
    const auto b = PickTile::image(QSizeF(340, 220), 0, 2);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->cacheKey(), b->cacheKey());
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->devicePixelRatio(), 2.0);
    const auto small = PickTile::image(QSizeF(0, 0), 0, 1);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->size(), QSize(1, 1));
    EXPECT_FALSE(PickTile::image(QSizeF(70e6, 1), 0, 1));
    EXPECT_FALSE(PickTile::image(QSizeF(340, 220), qQNaN(), 1));
}

}  // namespace
