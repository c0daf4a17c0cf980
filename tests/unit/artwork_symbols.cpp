// The tray's symbol images.
#include <gtest/gtest.h>

#include <QPainter>

#include "artwork/Symbols.h"
#include "artwork_support.h"

namespace {

// Coverage of one pixel of a symbol drawn in its 16-unit design square.
int alphaAt(const QImage& image, double ux, double uy) {
    const double k = image.width() / 16.0;
    return qAlpha(image.pixel(int(ux * k), int(uy * k)));
}

TEST(SymbolsImage, KnownNamesAreBlackOnTransparentAtEverySize) {
    for (const QString& name : Symbols::names())
        for (const int size : {16, 22, 32})
            for (const double scale : {1.0, 2.0}) {
                SCOPED_TRACE(testing::Message() << name.toStdString() << " " << size << "@" << scale);
                const QImage image = Symbols::image(name, size, scale);
                ASSERT_FALSE(image.isNull());
                const int side = int(size * scale);
                EXPECT_EQ(image.size(), QSize(side, side));
                EXPECT_EQ(image.devicePixelRatio(), scale);
                int opaque = 0, partial = 0, clear = 0;
                for (int y = 0; y < side; ++y)
                    for (int x = 0; x < side; ++x) {
                        const QRgb p = image.pixel(x, y);
                        ASSERT_EQ(qRed(p) | qGreen(p) | qBlue(p), 0) << "not black at " << x << "," << y;
                        const int a = qAlpha(p);
                        (a == 255 ? opaque : a == 0 ? clear : partial) += 1;
                    }
                EXPECT_GE(opaque, side);
                EXPECT_GT(clear, side * side / 4);
                EXPECT_GT(partial, 0);  // anti-aliased edges
                // Crisp: straight down the middle, the first inked run includes a solid pixel.
                int y = 0;
                while (y < side && qAlpha(image.pixel(side / 2, y)) == 0) ++y;
                int peak = 0;
                for (; y < side && qAlpha(image.pixel(side / 2, y)) > 0; ++y)
                    peak = std::max(peak, qAlpha(image.pixel(side / 2, y)));
                EXPECT_GE(peak, 250);
                EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
                EXPECT_EQ(qAlpha(image.pixel(side - 1, side - 1)), 0);
            }
}

TEST(SymbolsIcon, MaskIconWithEveryTraySize) {
    for (const QString& name : Symbols::names()) {
        SCOPED_TRACE(name.toStdString());
        const QIcon icon = Symbols::icon(name);
        ASSERT_FALSE(icon.isNull());
        EXPECT_TRUE(icon.isMask());
        for (const int size : {16, 22, 32}) {
            const QPixmap pixmap = icon.pixmap(QSize(size, size), 2.0);
            EXPECT_EQ(pixmap.size(), QSize(2 * size, 2 * size));
            EXPECT_EQ(icon.pixmap(QSize(size, size), 1.0).size(), QSize(size, size));
        }
    }
    EXPECT_TRUE(Symbols::icon("no.such.symbol").isNull());
}

TEST(SymbolsImage, UnknownNamesAndBadSizesGiveNothing) {
    EXPECT_TRUE(Symbols::image("eye.fill.unknown", 16, 1).isNull());
    EXPECT_TRUE(Symbols::image("", 16, 1).isNull());
    EXPECT_FALSE(Symbols::path("gear").has_value());
    EXPECT_TRUE(Symbols::image("eye", 0, 1).isNull());
    EXPECT_TRUE(Symbols::image("eye", 16, 0).isNull());
    EXPECT_TRUE(Symbols::image("eye", 16, qQNaN()).isNull());
    EXPECT_FALSE(Symbols::image("eye", 16, 1.25).isNull());
    EXPECT_EQ(Symbols::image("eye", 16, 1.25).width(), 20);
}

TEST(SymbolsImage, ShapesTellTheSymbolsApart) {
    const QImage eye = Symbols::image("eye", 32, 1);
    const QImage slash = Symbols::image("eye.slash", 32, 1);
    const QImage slashFill = Symbols::image("eye.slash.fill", 32, 1);
    const QImage warning = Symbols::image("exclamationmark.triangle.fill", 32, 1);
    const QImage check = Symbols::image("checkmark.circle.fill", 32, 1);
    // Eye: pupil solid, white of the eye open, outline at the corners of the almond.
    EXPECT_EQ(alphaAt(eye, 8, 8), 255);
    EXPECT_EQ(alphaAt(eye, 5, 8), 0);
    EXPECT_GT(alphaAt(eye, 8, 4.8), 200);
    // Slashed: a slash through the upper left where the plain eye is empty, and a gap beside it.
    EXPECT_EQ(alphaAt(eye, 3.4, 2.8), 0);
    EXPECT_GT(alphaAt(slash, 3.6, 3.0), 200);
    EXPECT_NE(slash, eye);
    // Filled and slashed: the white of the eye is solid, the ring round the pupil open.
    EXPECT_EQ(alphaAt(slashFill, 12.2, 8), 255);
    EXPECT_EQ(alphaAt(slashFill, 10.4, 8.2), 0);
    // Warning: solid triangle with an open exclamation mark.
    EXPECT_EQ(alphaAt(warning, 4.5, 12), 255);
    EXPECT_EQ(alphaAt(warning, 8, 7.5), 0);
    EXPECT_EQ(alphaAt(warning, 8, 12.15), 0);
    EXPECT_EQ(alphaAt(warning, 1.5, 3), 0);
    // Check: solid disc with an open check mark.
    EXPECT_EQ(alphaAt(check, 3, 8), 255);
    EXPECT_EQ(alphaAt(check, 7.0, 10.4), 0);
    EXPECT_EQ(alphaAt(check, 0.3, 0.3), 0);
}

}  // namespace
