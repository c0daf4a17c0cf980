#pragma once
// Shared drawing helpers of the artwork.
//
// Artwork is drawn in points in a y-up space: origin at the bottom-left corner, y growing
// upwards. A QRectF(x, y, w, h) in that space has its bottom-left corner at (x, y): its y() is
// the rectangle's minimum y and y() + height() its maximum. renderImage() installs the one
// flip from this space to the bitmap's top-left origin; text and images, which Qt lays out
// y-down, are drawn through drawText()/drawImageIn(), which turn them upright locally.
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QRectF>
#include <QSizeF>
#include <functional>
#include <optional>

namespace Artwork {

inline double minX(const QRectF& r) { return r.x(); }
inline double maxX(const QRectF& r) { return r.x() + r.width(); }
inline double midX(const QRectF& r) { return r.x() + r.width() / 2; }
inline double minY(const QRectF& r) { return r.y(); }
inline double maxY(const QRectF& r) { return r.y() + r.height(); }
inline double midY(const QRectF& r) { return r.y() + r.height() / 2; }

// The family that stands in for the system user-interface font: present on every machine that
// builds and tests the program (fonts-dejavu-core), so text measures the same everywhere.
inline constexpr const char* fontFamily = "DejaVu Sans";

// A text face: font at a size in points and a weight, and extra letter spacing (points added
// after each character, the last one included). Hinting is off so that advances are the
// unhinted design widths at every scale.
struct TextStyle {
    QFont font;
    double letterSpacing = 0;
};
TextStyle font(double pointSize, QFont::Weight weight, double letterSpacing = 0);

// A text's size set on one line: advance width (kerning and letter spacing included) and line
// height (ascent + descent).
QSizeF textSize(const QString& text, const TextStyle& style);

// Draws text with the bottom-left corner of its line box at origin (y-up painter).
void drawText(QPainter& painter, const QString& text, const TextStyle& style, const QColor& color, QPointF origin);

// Draws an image upright into rect (y-up painter), scaled smoothly.
void drawImageIn(QPainter& painter, const QImage& image, const QRectF& rect);

// Fills rect with the vertical brand gradient: navyLight at the top edge, navy at the bottom.
void fillBrandGradient(QPainter& painter, const QRectF& rect);

// Makes an 8-bit RGBA (premultiplied) bitmap of trunc(size × scale) pixels, each side at least
// 1, fully transparent, and runs draw with a painter set up in y-up points on the rectangle
// (0, 0, width, height). None when the sizes are not finite, do not fit, or no bitmap could be
// allocated.
std::optional<QImage> renderImage(QSizeF size, double scale, const std::function<void(QPainter&, const QRectF&)>& draw);

// Pixel count of one side: trunc(points × scale), at least 1; none when not finite or too large.
std::optional<int> pixelLength(double points, double scale);

}  // namespace Artwork
