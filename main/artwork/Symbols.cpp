#include "artwork/Symbols.h"

#include <QPainter>
#include <QPainterPathStroker>
#include <QPixmap>
#include <algorithm>
#include <cmath>

namespace {

// Symbols are designed in a 16-unit square (origin top-left, y down). Outline strokes are 1.5
// units; in images they are fitted to the pixel grid (a whole number of pixels wide, the
// almond's top and bottom edges on pixel boundaries) so that they stay crisp at small sizes.
constexpr double grid = 16;
constexpr double designStroke = 1.5;
// Icons are small; a request beyond this is refused rather than allocating a huge bitmap.
constexpr double maxPixels = 4096;

// Pixels per design unit; 0 for the unfitted design outline.
struct Fit {
    double k = 0;
    // Stroke width in design units.
    double stroke() const { return k > 0 ? std::max(1.0, std::round(designStroke * k)) / k : designStroke; }
    // A horizontal stroke centred near y, moved so that its edges fall on pixel boundaries.
    double centreLine(double y) const {
        if (k <= 0) return y;
        const double w = stroke() * k;
        return (std::round(y * k - w / 2) + w / 2) / k;
    }
};

QPainterPath stroked(const QPainterPath& path, double width, Qt::PenCapStyle cap = Qt::RoundCap,
                     Qt::PenJoinStyle join = Qt::RoundJoin) {
    QPainterPathStroker stroker;
    stroker.setWidth(width);
    stroker.setCapStyle(cap);
    stroker.setJoinStyle(join);
    QPainterPath outline = stroker.createStroke(path);
    outline.setFillRule(Qt::WindingFill);
    // Simplified so that boolean operations see one clean area.
    return outline.simplified();
}

// The almond outline of an eye, its corners at x = 1 and x = 15 on the middle line and its
// top edge near y = 4.7 (bottom mirrored).
QPainterPath almond(const Fit& fit) {
    const double top = fit.centreLine(4.7);
    const double bottom = 16 - top;
    // A symmetric cubic reaches 3/4 of the way from its ends to its control points.
    const double up = 8 - (8 - top) / 0.75, down = 8 + (bottom - 8) / 0.75;
    QPainterPath p;
    p.moveTo(1, 8);
    p.cubicTo(3.4, up, 12.6, up, 15, 8);
    p.cubicTo(12.6, down, 3.4, down, 1, 8);
    p.closeSubpath();
    return p;
}

QPainterPath circle(double cx, double cy, double r) {
    QPainterPath p;
    p.addEllipse(QPointF(cx, cy), r, r);
    return p;
}

QPainterPath line(QPointF a, QPointF b) {
    QPainterPath p;
    p.moveTo(a);
    p.lineTo(b);
    return p;
}

// The slash of the crossed-out eye, from top-left to bottom-right.
const QPointF slashFrom(2.6, 1.8);
const QPointF slashTo(13.4, 14.2);

QPainterPath withSlash(const QPainterPath& shape, const Fit& fit) {
    // A transparent gap on both sides of the slash keeps it legible over the shape.
    const QPainterPath gap = stroked(line(slashFrom, slashTo), fit.stroke() + 2.2);
    return shape.subtracted(gap).united(stroked(line(slashFrom, slashTo), fit.stroke()));
}

QPainterPath eye(const Fit& fit) { return stroked(almond(fit), fit.stroke()).united(circle(8, 8, 2.4)); }

QPainterPath eyeFill(const Fit& fit) {
    // A solid almond with a ring cut around the pupil.
    const QPainterPath solid = almond(fit).united(stroked(almond(fit), fit.stroke()));
    return solid.subtracted(circle(8, 8, 3.0)).united(circle(8, 8, 1.9));
}

QPainterPath warningTriangle() {
    QPainterPath triangle;
    triangle.moveTo(8, 2.2);
    triangle.lineTo(14.4, 13.6);
    triangle.lineTo(1.6, 13.6);
    triangle.closeSubpath();
    // Rounded corners: the triangle grown by a round-joined stroke.
    const QPainterPath shape = triangle.united(stroked(triangle, 2.0));
    QPainterPath bar;
    bar.addRoundedRect(QRectF(7.15, 5.6, 1.7, 5.0), 0.85, 0.85);
    return shape.subtracted(bar).subtracted(circle(8, 12.15, 1.0));
}

QPainterPath checkCircle() {
    QPainterPath check;
    check.moveTo(4.7, 8.3);
    check.lineTo(7.0, 10.6);
    check.lineTo(11.4, 5.7);
    return circle(8, 8, 7.2).subtracted(stroked(check, 1.8));
}

std::optional<QPainterPath> symbolPath(const QString& name, const Fit& fit) {
    if (name == QLatin1String("eye")) return eye(fit);
    if (name == QLatin1String("eye.slash")) return withSlash(eye(fit), fit);
    if (name == QLatin1String("eye.slash.fill")) return withSlash(eyeFill(fit), fit);
    if (name == QLatin1String("exclamationmark.triangle.fill")) return warningTriangle();
    if (name == QLatin1String("checkmark.circle.fill")) return checkCircle();
    return std::nullopt;
}

}  // namespace

QStringList Symbols::names() {
    return {QStringLiteral("eye"), QStringLiteral("eye.slash"), QStringLiteral("eye.slash.fill"),
            QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("checkmark.circle.fill")};
}

std::optional<QPainterPath> Symbols::path(const QString& name) { return symbolPath(name, Fit{}); }

QImage Symbols::image(const QString& name, int pointSize, double scale) {
    if (pointSize < 1 || !std::isfinite(scale) || scale <= 0) return QImage();
    if (!names().contains(name)) return QImage();
    const double pixels = std::trunc(pointSize * scale);
    if (pixels > maxPixels) return QImage();
    const int side = pixels < 1 ? 1 : int(pixels);
    const std::optional<QPainterPath> shape = symbolPath(name, Fit{side / grid});
    QImage image(side, side, QImage::Format_RGBA8888_Premultiplied);
    if (image.isNull()) return QImage();
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.scale(side / grid, side / grid);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::black);
        painter.drawPath(*shape);
    }
    image.setDevicePixelRatio(scale);
    return image;
}

QIcon Symbols::icon(const QString& name) {
    if (!names().contains(name)) return QIcon();
    QIcon result;
    for (const int size : {16, 22, 32})
        for (const double scale : {1.0, 2.0}) result.addPixmap(QPixmap::fromImage(image(name, size, scale)));
    result.setIsMask(true);
    return result;
}
