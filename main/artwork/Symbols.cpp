#include "artwork/Symbols.h"

#include <QPainter>
#include <QPainterPathStroker>
#include <cmath>

namespace {

// Symbols are drawn in a 16-unit square; at 16 pixels one unit is one pixel. Strokes are 1.5
// units so that they stay solid at 16 pixels and do not look heavy at 32.
constexpr double grid = 16;
constexpr double stroke = 1.5;
// Icons are small; a request beyond this is refused rather than allocating a huge bitmap.
constexpr double maxPixels = 4096;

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

// The almond outline of an eye, its corners at x = 1 and x = 15 on the middle line.
QPainterPath almond() {
    QPainterPath p;
    p.moveTo(1, 8);
    p.cubicTo(3.4, 3.6, 12.6, 3.6, 15, 8);
    p.cubicTo(12.6, 12.4, 3.4, 12.4, 1, 8);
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

QPainterPath withSlash(const QPainterPath& shape) {
    // A transparent gap on both sides of the slash keeps it legible over the shape.
    const QPainterPath gap = stroked(line(slashFrom, slashTo), stroke + 2.2);
    return shape.subtracted(gap).united(stroked(line(slashFrom, slashTo), stroke));
}

QPainterPath eye() {
    return stroked(almond(), stroke).united(circle(8, 8, 2.4));
}

QPainterPath eyeFill() {
    // A solid almond with a ring cut around the pupil.
    QPainterPath solid = almond().united(stroked(almond(), stroke));
    return solid.subtracted(circle(8, 8, 3.4)).united(circle(8, 8, 2.1));
}

QPainterPath warningTriangle() {
    QPainterPath triangle;
    triangle.moveTo(8, 2.2);
    triangle.lineTo(14.4, 13.6);
    triangle.lineTo(1.6, 13.6);
    triangle.closeSubpath();
    // Rounded corners: the triangle grown by a round-joined stroke.
    QPainterPath shape = triangle.united(stroked(triangle, 2.0));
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

}  // namespace

QStringList Symbols::names() {
    return {QStringLiteral("eye"), QStringLiteral("eye.slash"), QStringLiteral("eye.slash.fill"),
            QStringLiteral("exclamationmark.triangle.fill"),
            QStringLiteral("checkmark.circle.fill")};
}

std::optional<QPainterPath> Symbols::path(const QString& name) {
    QPainterPath p;
    if (name == QLatin1String("eye"))
        p = eye();
    else if (name == QLatin1String("eye.slash"))
        p = withSlash(eye());
    else if (name == QLatin1String("eye.slash.fill"))
        p = withSlash(eyeFill());
    else if (name == QLatin1String("exclamationmark.triangle.fill"))
        p = warningTriangle();
    else if (name == QLatin1String("checkmark.circle.fill"))
        p = checkCircle();
    else
        return std::nullopt;
    p.setFillRule(Qt::WindingFill);
    return p;
}

QImage Symbols::image(const QString& name, int pointSize, double scale) {
    if (pointSize < 1 || !std::isfinite(scale) || scale <= 0)
        return QImage();
    const std::optional<QPainterPath> shape = path(name);
    if (!shape)
        return QImage();
    const double pixels = std::trunc(pointSize * scale);
    if (pixels > maxPixels)
        return QImage();
    const int side = pixels < 1 ? 1 : int(pixels);
    QImage image(side, side, QImage::Format_RGBA8888_Premultiplied);
    if (image.isNull())
        return QImage();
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
