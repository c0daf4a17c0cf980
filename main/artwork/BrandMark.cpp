#include "artwork/BrandMark.h"

#include <QTransform>
#include <algorithm>

QPainterPath BrandMark::designPath() {
    // Built once: the boolean operations are the costly part and the result never changes.
    static const QPainterPath mark = [] {
        QPainterPath leftBar;
        leftBar.addRoundedRect(QRectF(110, 103, 105, 305), 18, 18);
        QPainterPath rightBar;
        rightBar.addRoundedRect(QRectF(297, 103, 103, 305), 18, 18);
        QPainterPath crossbar;
        crossbar.addRect(QRectF(190, 215, 132, 193));

        // A round-topped doorway from y = 297 down past the bars' bottom edge.
        QPainterPath arch;
        arch.addEllipse(QRectF(208, 297, 96, 96));
        QPainterPath opening;
        opening.addRect(QRectF(208, 345, 96, 80));
        const QPainterPath doorway = arch.united(opening);

        QPainterPath shape = leftBar.united(rightBar).united(crossbar).subtracted(doorway);
        shape.setFillRule(Qt::WindingFill);
        return shape;
    }();
    return mark;
}

QPainterPath BrandMark::path(const QRectF& target) {
    const double s = std::min(target.width(), target.height()) / 512.0;
    // (x, y) -> (minX + s·x, minY + s·(512 − y))
    const QTransform fit(s, 0, 0, -s, target.x(), target.y() + 512.0 * s);
    QPainterPath mapped = fit.map(designPath());
    mapped.setFillRule(Qt::WindingFill);
    return mapped;
}
