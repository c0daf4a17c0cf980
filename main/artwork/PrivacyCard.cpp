/*
 * Paints a card whose parts depend on its size, and keeps finished bitmaps for reuse. image()
 * looks a request up by its key and renders through draw() only on a miss. draw() paints gradient
 * and watermark, then passes the logo's size to layout() and paints the parts its flags allow. The
 * watermark's square is computed both in layout() and in drawWatermark(), so a change to one
 * belongs in the other too. drawLock() depends on nothing but its arguments, which lets the pick
 * tile share it.
 */
#include "artwork/PrivacyCard.h"

#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "artwork/Brand.h"
#include "artwork/BrandMark.h"
#include "artwork/Drawing.h"

using namespace Artwork;

namespace {

TextStyle titleFont(double size) { return font(size, QFont::Bold); }
TextStyle subtitleFont(double size) { return font(size, QFont::Normal); }
TextStyle labelFont(double size) { return font(size, QFont::DemiBold, 1.6); }

// Width truncated toward zero as a whole number; callers have checked it fits.
QString truncated(double value) { return QString::number(qint64(std::trunc(value))); }

}  // namespace

QString PrivacyCard::cacheKey(QSizeF size, double scale) {
    // 17 significant digits tell any two different doubles apart, so two scales never share a key
    // by rounding.
    QString scaleText = QString::number(scale, 'g', 17);
    if (!scaleText.contains(QLatin1Char('.')) && !scaleText.contains(QLatin1Char('e')))
        scaleText += QStringLiteral(".0");
    return truncated(size.width()) + QLatin1Char('x') + truncated(size.height()) + QLatin1Char('@') + scaleText;
}

std::optional<QImage> PrivacyCard::image(QSizeF size, double scale) {
    // Sizes that are not finite or do not fit a pixel count are rejected without drawing.
    if (!pixelLength(size.width(), scale) || !pixelLength(size.height(), scale)) return std::nullopt;
    const QString key = cacheKey(size, scale);
    // QImage shares its pixels implicitly, so a hit copies no bitmap.
    if (const auto found = m_cache.constFind(key); found != m_cache.cend()) return *found;

    std::optional<QImage> made =
        renderImage(size, scale, [this](QPainter& painter, const QRectF& rect) { draw(painter, rect); });
    if (!made) return std::nullopt;
    // Clearing waits until the new image exists, so a failed rendering costs no cached one. With
    // six entries stored, a seventh key leaves the cache holding just one.
    if (m_cache.size() >= cacheLimit) m_cache.clear();
    m_cache.insert(key, *made);
    return made;
}

// Both limits are strict: 320 × 240 is not compact, while 1000 × 239 is.
bool PrivacyCard::isCompact(const QRectF& rect) { return rect.height() < 240 || rect.width() < 320; }

PrivacyCard::Layout PrivacyCard::layout(const QRectF& r, std::optional<QSizeF> logoSize) {
    // Sizes come first, then the decisions about what fits, then positions. Parts whose flag stays
    // false keep default rectangles and origins, so a caller has to check the flag before using
    // them.
    Layout l;
    l.rect = r;
    l.side = std::min(r.width(), r.height());
    l.showWatermark = l.side >= minWatermarkSide;
    if (l.showWatermark) {
        const double m = 0.9 * l.side;
        // The square hangs over the card's bottom-right corner, 28% of it past the right edge and
        // 22% below the bottom. For a shorter side of 600, m is 540 and the square starts 388.8
        // left of the right edge.
        l.watermarkSquare = QRectF(maxX(r) - 0.72 * m, minY(r) - 0.22 * m, m, m);
    }
    l.showContent = l.side >= minContentSide;
    if (!l.showContent) return l;

    // The text sizes derive from one another, each with its own minimum. A side of 600 gives badge
    // 90, title 31.2, subtitle 14.35 and label 11.19; a side of 200 gives 34, 15, 11 and 9.
    l.badge = std::clamp(0.15 * l.side, 34.0, 108.0);
    l.titleSize = std::clamp(0.052 * l.side, 15.0, 36.0);
    l.subtitleSize = std::max(11.0, 0.46 * l.titleSize);
    l.labelSize = std::max(9.0, 0.78 * l.subtitleSize);
    l.compact = isCompact(r);

    l.titleBox = textSize(title, titleFont(l.titleSize));
    l.subtitleBox = textSize(subtitle, subtitleFont(l.subtitleSize));
    l.labelBox = textSize(label, labelFont(l.labelSize));

    // Text is neither wrapped nor shrunk: a line that would not leave some space at the sides is
    // dropped.
    l.showTitle = 0.92 * r.width() > l.titleBox.width();
    l.showSubtitle = !l.compact && 0.9 * r.width() > l.subtitleBox.width();
    // A logo with an empty side counts as none, which also keeps the division by its height below
    // from meeting zero.
    const bool hasLogo = logoSize && logoSize->width() > 0 && logoSize->height() > 0;
    l.logoHeight = (l.compact || !hasLogo) ? 0 : std::clamp(0.075 * r.height(), 26.0, 56.0);
    l.showFooter = l.logoHeight > 0;

    l.margin = std::max(14.0, 0.06 * l.side);
    l.footerHeight = l.showFooter ? l.labelBox.height() + l.logoHeight + 6 + l.margin : 0;
    l.badgeGap = 0.3 * l.badge;
    l.blockHeight = l.badge;
    if (l.showTitle) l.blockHeight += l.badgeGap + l.titleBox.height();
    if (l.showSubtitle) l.blockHeight += 6 + l.subtitleBox.height();
    // The block (badge, title, subtitle) is centred in the part of the card above the footer.
    l.top = (minY(r) + l.footerHeight + maxY(r)) / 2 + l.blockHeight / 2;

    l.badgeRect = QRectF(midX(r) - l.badge / 2, l.top - l.badge, l.badge, l.badge);
    const QRectF& b = l.badgeRect;
    // The shares leave equal space on opposite sides, so the lock is centred: 0.29 + 0.42 + 0.29
    // and 0.25 + 0.5 + 0.25.
    l.lockRect = QRectF(minX(b) + 0.29 * l.badge, minY(b) + 0.25 * l.badge, 0.42 * l.badge, 0.5 * l.badge);

    // y moves down from the badge's bottom edge, by the same gaps that were added to blockHeight;
    // the two must match for the block to stay centred. Without a title, the subtitle follows 6
    // points under the badge.
    double y = l.top - l.badge;
    if (l.showTitle) {
        y -= l.badgeGap;
        l.titleOrigin = QPointF(midX(r) - l.titleBox.width() / 2, y - l.titleBox.height());
        y -= l.titleBox.height();
    }
    if (l.showSubtitle) {
        y -= 6;
        l.subtitleOrigin = QPointF(midX(r) - l.subtitleBox.width() / 2, y - l.subtitleBox.height());
    }
    if (l.showFooter) {
        // Keeps the aspect ratio: a 400 × 100 logo at height 45 becomes 180 wide.
        const double logoWidth = logoSize->width() * l.logoHeight / logoSize->height();
        l.logoRect = QRectF(midX(r) - logoWidth / 2, minY(r) + l.margin, logoWidth, l.logoHeight);
        l.labelOrigin = QPointF(midX(r) - l.labelBox.width() / 2, minY(r) + l.margin + l.logoHeight + 6);
    }
    return l;
}

void PrivacyCard::draw(QPainter& painter, const QRectF& rect) const {
    fillBrandGradient(painter, rect);
    const double side = std::min(rect.width(), rect.height());
    drawWatermark(painter, rect, side);
    if (side < minContentSide) return;

    // The logo is read only for cards that can show a footer.
    const std::optional<QImage>* logo = isCompact(rect) ? nullptr : &m_brand.logo();
    std::optional<QSizeF> logoSize;
    if (logo && *logo) logoSize = QSizeF((*logo)->size());
    const Layout l = layout(rect, logoSize);

    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(Brand::yellow());
    painter.drawEllipse(l.badgeRect);
    painter.restore();
    drawLock(painter, l.lockRect, Brand::navy(), Brand::yellow());

    if (l.showTitle) drawText(painter, title, titleFont(l.titleSize), Brand::cream(), l.titleOrigin);
    if (l.showSubtitle)
        drawText(painter, subtitle, subtitleFont(l.subtitleSize), Brand::withAlpha(Brand::cream(), 0.7),
                 l.subtitleOrigin);
    if (l.showFooter && logo && *logo) {
        drawImageIn(painter, **logo, l.logoRect);
        drawText(painter, label, labelFont(l.labelSize), Brand::withAlpha(Brand::cream(), 0.55), l.labelOrigin);
    }
}

void PrivacyCard::drawWatermark(QPainter& painter, const QRectF& rect, double size) const {
    if (size < minWatermarkSide || !painter.isActive()) return;
    const double m = 0.9 * size;
    const QRectF square(maxX(rect) - 0.72 * m, minY(rect) - 0.22 * m, m, m);
    painter.save();
    // Cuts off the overhanging part of the mark; intersecting keeps any clip the caller has
    // already set.
    painter.setClipRect(rect, Qt::IntersectClip);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgbF(1, 1, 1, 0.035f));
    painter.drawPath(BrandMark::path(square));
    painter.restore();
}

void PrivacyCard::drawLock(QPainter& painter, const QRectF& rect, const QColor& color, const QColor& hole) {
    const QRectF& L = rect;
    const QRectF body(minX(L), minY(L), L.width(), 0.56 * L.height());
    const double lw = 0.15 * L.width();
    const double h = lw / 2;
    // The pen's width straddles the path, so the path is pulled in by h for the stroke's outer
    // edge to land on the intended outline. For a 100 × 120 rect at (0, 0): lw = 15, xLeft = 26.5,
    // xRight = 73.5, r = 23.5 and cy = 89, so the arc peaks at 112.5 and its stroke ends exactly
    // at 120.
    const double xLeft = midX(L) - 0.31 * L.width() + h;
    const double xRight = midX(L) + 0.31 * L.width() - h;
    const double r = (xRight - xLeft) / 2;
    const double cy = maxY(L) - h - r;

    painter.save();

    // Shackle: up the left leg, over the top (180° to 0° through 90°), down the right leg. The
    // legs reach lw into the body, which covers them.
    QPainterPath shackle;
    shackle.moveTo(xLeft, maxY(body) - lw);
    shackle.lineTo(xLeft, cy);
    // Qt places angle a at (cx + r·cos a, cy − r·sin a); in this y-up space a positive sweep
    // from 180° therefore passes over the top (through y = cy + r) to the right point.
    shackle.arcTo(QRectF(midX(L) - r, cy - r, 2 * r, 2 * r), 180, 180);
    shackle.lineTo(xRight, maxY(body) - lw);
    QPen pen(color, lw, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(shackle);

    // The body has to be painted after the shackle to hide the lower ends of its legs.
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    const double bodyRadius = 0.14 * L.width();
    painter.drawRoundedRect(body, bodyRadius, bodyRadius);

    const double k = 0.17 * L.width();
    QPainterPath keyhole;
    // The circle sits above the body's middle and the slot hangs below it, overlapping it by 0.2 k
    // so that they read as one hole.
    keyhole.addEllipse(QRectF(midX(L) - 0.5 * k, midY(body) - 0.15 * k, k, k));
    keyhole.addRoundedRect(QRectF(midX(L) - 0.2 * k, midY(body) - 0.75 * k, 0.4 * k, 0.8 * k), 0.2 * k, 0.2 * k);
    // Under the default odd-even rule the overlap of circle and slot would stay unfilled.
    keyhole.setFillRule(Qt::WindingFill);
    painter.setBrush(hole);
    painter.drawPath(keyhole);

    painter.restore();
}
