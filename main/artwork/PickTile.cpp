/*
 * Works out every position of the tile first, then paints from that result. image() hands draw()
 * to renderImage(); draw() fills the gradient, calls layout() and places frame, badge, padlock and
 * texts at the coordinates it gets back. layout() measures with the same style functions that
 * draw() paints with, which is what keeps the texts centred.
 */
#include "artwork/PickTile.h"

#include <QPainterPath>
#include <QPen>
#include <cmath>

#include "artwork/Brand.h"
#include "artwork/Drawing.h"
#include "artwork/PrivacyCard.h"

using namespace Artwork;

namespace {

TextStyle headingFont() { return font(22, QFont::Bold); }
TextStyle instructionFont() { return font(13, QFont::Normal); }
TextStyle brandWordFont() { return font(10, QFont::DemiBold, 1.6); }

}  // namespace

PickTile::Layout PickTile::layout(const QRectF& r, double topInset) {
    Layout l;
    // With y growing upwards, taking topInset off the height frees a band at the top. A 300 × 200
    // tile at (0, 0) with topInset 20 gets the frame (10, 10, 280, 160).
    l.frame = QRectF(minX(r), minY(r), r.width(), r.height() - topInset)
                  .adjusted(frameInset, frameInset, -frameInset, -frameInset);
    const QRectF& F = l.frame;
    l.headingBox = textSize(heading, headingFont());
    l.instructionBox = textSize(instruction, instructionFont());
    l.brandWordBox = textSize(brandWord, brandWordFont());
    // 56 = the 46-point badge and the 10 points under it.
    l.total = 56 + l.headingBox.height() + 2 + l.instructionBox.height() + 8 + l.brandWordBox.height();
    l.top = midY(F) + l.total / 2;
    l.badgeRect = QRectF(midX(F) - 23, l.top - 46, 46, 46);
    // The same shares of the badge as on the privacy card: 0.29 × 46 = 13.34 and 0.25 × 46 = 11.5.
    l.lockRect = QRectF(minX(l.badgeRect) + 13.34, minY(l.badgeRect) + 11.5, 19.32, 23);

    double y = l.top - 56;
    l.headingOrigin = QPointF(midX(F) - l.headingBox.width() / 2, y - l.headingBox.height());
    y -= l.headingBox.height() + 2;
    l.instructionOrigin = QPointF(midX(F) - l.instructionBox.width() / 2, y - l.instructionBox.height());
    y -= l.instructionBox.height() + 8;
    l.brandWordOrigin = QPointF(midX(F) - l.brandWordBox.width() / 2, y - l.brandWordBox.height());
    return l;
}

std::optional<QImage> PickTile::image(QSizeF size, double topInset, double scale) {
    // renderImage() is given only size and scale, so a NaN or infinite inset has to be stopped
    // here.
    if (!std::isfinite(topInset)) return std::nullopt;
    return renderImage(size, scale,
                       [topInset](QPainter& painter, const QRectF& rect) { draw(painter, rect, topInset); });
}

void PickTile::draw(QPainter& painter, const QRectF& rect, double topInset) {
    fillBrandGradient(painter, rect);
    const Layout l = layout(rect, topInset);

    painter.save();
    // Flat caps keep the dashes at their length; caps reaching 1.5 points past each end would
    // narrow the 6-point gaps to 3.
    QPen pen(Brand::yellow(), frameLineWidth, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
    // Qt's dash lengths are in units of the line width.
    pen.setDashPattern({dashOn / frameLineWidth, dashOff / frameLineWidth});
    pen.setDashOffset(0);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(l.frame, frameRadius, frameRadius);

    painter.setPen(Qt::NoPen);
    painter.setBrush(Brand::yellow());
    painter.drawEllipse(l.badgeRect);
    painter.restore();
    PrivacyCard::drawLock(painter, l.lockRect, Brand::navy(), Brand::yellow());

    drawText(painter, heading, headingFont(), Brand::cream(), l.headingOrigin);
    drawText(painter, instruction, instructionFont(), Brand::withAlpha(Brand::cream(), 0.75), l.instructionOrigin);
    drawText(painter, brandWord, brandWordFont(), Brand::yellow(), l.brandWordOrigin);
}
