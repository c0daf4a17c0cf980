// Brand colours and the lazily loaded logo.
#include <gtest/gtest.h>
#include <QFile>
#include <QTemporaryDir>

#include "artwork/Brand.h"
#include "artwork/PrivacyCard.h"
#include "artwork_support.h"

namespace {

// Pairs a brand colour with the 8-bit channels it must have; name only labels a failing row.
struct ColourCase {
    const char* name;
    QColor color;
    int r, g, b;
};

TEST(Brand, ColoursAreExactSrgbComponents) {
    const ColourCase cases[] = {
        {"navy", Brand::navy(), 20, 38, 71},
        {"navyLight", Brand::navyLight(), 33, 58, 107},
        {"yellow", Brand::yellow(), 255, 203, 43},
        {"cream", Brand::cream(), 241, 237, 226},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.color.spec(), QColor::Rgb);
        // Exact equality can hold because QColor stores 16-bit channels: 203 becomes 203 * 257 =
        // 52171, and 52171 / 65535 is the same ratio as 203 / 255.
        EXPECT_EQ(c.color.redF(), float(c.r / 255.0));
        EXPECT_EQ(c.color.greenF(), float(c.g / 255.0));
        EXPECT_EQ(c.color.blueF(), float(c.b / 255.0));
        EXPECT_EQ(c.color.alphaF(), 1.0f);
        EXPECT_EQ(c.color.red(), c.r);
        EXPECT_EQ(c.color.green(), c.g);
        EXPECT_EQ(c.color.blue(), c.b);
    }
    const QColor faded = Brand::withAlpha(Brand::cream(), 0.7);
    // rgb() reports full opacity whatever the alpha, so this compares the colour channels alone.
    EXPECT_EQ(faded.rgb(), Brand::cream().rgb());
    // Alpha is rounded to a multiple of 1 / 65535, so 0.7 comes back as about 0.700008.
    EXPECT_NEAR(faded.alphaF(), 0.7, 1e-4);
}

TEST(Brand, LogoIsReadOnceAndKept) {
    FolderBundle bundle(shareDir());
    Brand brand(bundle);
    const std::optional<QImage>& first = brand.logo();
    ASSERT_TRUE(first.has_value()) << "logo-on-dark.png missing in " << shareDir().toStdString();
    const std::optional<QImage>& second = brand.logo();
    // logo() returns a reference, so equal addresses mean both calls gave the same stored
    // optional.
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(first->cacheKey(), second->cacheKey());
    EXPECT_EQ(bundle.lookups, 1);
}

TEST(Brand, MissingOrBrokenLogoIsAbsentAndStaysAbsent) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    {
        FolderBundle bundle(dir.path());
        Brand brand(bundle);
        EXPECT_FALSE(brand.logo().has_value());
        // A file added later is not picked up: the first answer holds for the brand's life.
        ASSERT_TRUE(QFile::copy(shareDir() + "/logo-on-dark.png", dir.path() + "/logo-on-dark.png"));
        EXPECT_FALSE(brand.logo().has_value());
        // FolderBundle counts a lookup before it checks that the file exists, so 1 here means the
        // failed search was not repeated.
        EXPECT_EQ(bundle.lookups, 1);
    }
    {
        QFile broken(dir.path() + "/logo-on-dark.png");
        ASSERT_TRUE(broken.remove());
        ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
        // The PNG signature is valid but no chunks follow, so the path is found and the failure
        // comes from decoding.
        broken.write("\x89PNG\r\n\x1a\n not really a picture");
        broken.close();
        // A new brand is needed, as the one above keeps its absent answer.
        FolderBundle bundle(dir.path());
        Brand brand(bundle);
        EXPECT_FALSE(brand.logo().has_value());
    }
}

TEST(Brand, ShippedLogoIsCreamOnTransparent) {
    FolderBundle bundle(shareDir());
    Brand brand(bundle);
    ASSERT_TRUE(brand.logo().has_value());
    const QImage logo = brand.logo()->convertToFormat(QImage::Format_RGBA8888);
    EXPECT_GT(logo.width(), logo.height());  // mark and word side by side
    EXPECT_GE(logo.height(), 112);           // sharp at the largest footer (56 points at 2x)
    // Partly transparent pixels, such as smoothed edges, match no branch below and are left
    // uncounted.
    int opaque = 0, clear = 0, other = 0;
    for (int y = 0; y < logo.height(); ++y)
        for (int x = 0; x < logo.width(); ++x) {
            const QColor c = logo.pixelColor(x, y);
            if (c.alpha() == 0)
                ++clear;
            else if (c.alpha() == 255 && near(c, Brand::cream(), 0))
                ++opaque;
            else if (c.alpha() == 255)
                ++other;
        }
    EXPECT_EQ(logo.pixelColor(0, 0).alpha(), 0);
    // For a 400 x 112 logo this asks for more than 4480 cream pixels, and the next line for more
    // than 14933 clear ones.
    EXPECT_GT(opaque, logo.width() * logo.height() / 10);
    EXPECT_GT(clear, logo.width() * logo.height() / 3);
    EXPECT_EQ(other, 0) << "opaque pixels that are not cream";
}

}  // namespace
