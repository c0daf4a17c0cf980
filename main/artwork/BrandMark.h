#pragma once
// The brand's letter mark as a vector outline (the watermark of the privacy card, the logo).
#include <QPainterPath>
#include <QRectF>

class BrandMark {
public:
    BrandMark() = delete;

    // The mark as a closed path (non-zero winding fill) fitted into target, a rectangle of the
    // y-up drawing space: scaled uniformly by min(width, height) / 512 and anchored at the
    // target's bottom-left corner (not centred in a non-square target).
    static QPainterPath path(const QRectF& target);

    // The mark in its 512 × 512 design square (origin top-left, y down).
    static QPainterPath designPath();
};
