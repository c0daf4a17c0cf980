#pragma once
// The privacy card painted over hidden windows: the brand gradient, a yellow padlock badge,
// "Hidden for privacy", a line of explanation and, on large cards, a "PROTECTED BY" footer with
// the logo, over a faint brand-mark watermark. Its layout adapts to the card's size.
#include <QColor>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <optional>

class Brand;

class PrivacyCard {
public:
    static inline const QString title = QStringLiteral("Hidden for privacy");
    static inline const QString subtitle = QStringLiteral("This window is kept private during screen sharing");
    static inline const QString label = QStringLiteral("PROTECTED BY");

    // Below this shorter side a card is the gradient alone; from this one on it has a watermark.
    static constexpr double minContentSide = 70;
    static constexpr double minWatermarkSide = 120;
    // At most this many images are cached; storing one more empties the cache first.
    static constexpr int cacheLimit = 6;

    // Everything draw() places, in the card's y-up points. Rectangles are (x, y, w, h) with
    // (x, y) the bottom-left corner; text origins are the bottom-left corners of line boxes.
    struct Layout {
        QRectF rect;
        double side = 0;
        bool showWatermark = false;
        QRectF watermarkSquare;    // empty without a watermark
        bool showContent = false;  // false: the gradient (and watermark) alone
        double badge = 0, titleSize = 0, subtitleSize = 0, labelSize = 0;
        bool compact = false;
        QSizeF titleBox, subtitleBox, labelBox;  // measured text sizes
        bool showTitle = false, showSubtitle = false;
        double logoHeight = 0;
        bool showFooter = false;
        double margin = 0, footerHeight = 0, badgeGap = 0, blockHeight = 0, top = 0;
        QRectF badgeRect, lockRect;
        QPointF titleOrigin, subtitleOrigin;
        QRectF logoRect;
        QPointF labelOrigin;
    };

    explicit PrivacyCard(const Brand& brand) : m_brand(brand) {}
    PrivacyCard(const PrivacyCard&) = delete;
    PrivacyCard& operator=(const PrivacyCard&) = delete;

    // A finished card image of size points at scale pixels per point (8-bit premultiplied RGBA,
    // trunc(size × scale) pixels, at least 1 per side, device pixel ratio = scale), from the
    // cache when the truncated size and scale were made before. None when no bitmap could be
    // made (the cache is then left as it was). Main thread only.
    std::optional<QImage> image(QSizeF size, double scale);

    // Paints a card filling rect into a painter set up in y-up points.
    void draw(QPainter& painter, const QRectF& rect) const;

    // The layout draw() uses. logoSize is the logo's pixel size (only its aspect ratio counts),
    // none when there is no logo.
    static Layout layout(const QRectF& rect, std::optional<QSizeF> logoSize);
    // Whether a card of this rectangle is compact (no subtitle, no footer).
    static bool isCompact(const QRectF& rect);

    // Paints the padlock into rect: body and shackle in color, keyhole in hole.
    static void drawLock(QPainter& painter, const QRectF& rect, const QColor& color, const QColor& hole);

    // The cache key of a request: "<trunc width>x<trunc height>@<scale>", the scale with at
    // least one fractional digit (300.6 × 200 at scale 2 gives "300x200@2.0").
    static QString cacheKey(QSizeF size, double scale);
    int cacheCount() const { return int(m_cache.size()); }
    bool isCached(const QString& key) const { return m_cache.contains(key); }

private:
    void drawWatermark(QPainter& painter, const QRectF& rect, double size) const;

    const Brand& m_brand;
    QHash<QString, QImage> m_cache;
};
