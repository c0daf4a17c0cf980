#include "artwork/Drawing.h"

#include <QColorSpace>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QLinearGradient>
#include <QTextLayout>
#include <climits>
#include <cmath>

#include "artwork/Brand.h"

namespace Artwork {

namespace {

// 72 dots per inch: one font point is one unit of the drawing space. QImage rounds its dots
// per meter to whole dots per inch when fonts are resolved, so 2835 gives exactly 72.
constexpr int dotsPerMeter72 = 2835;

// The device that fonts are measured against; painted bitmaps use the same resolution.
const QImage& measuringDevice() {
    static const QImage device = [] {
        QImage image(1, 1, QImage::Format_RGBA8888_Premultiplied);
        image.setDotsPerMeterX(dotsPerMeter72);
        image.setDotsPerMeterY(dotsPerMeter72);
        return image;
    }();
    return device;
}

}  // namespace

TextStyle font(double pointSize, QFont::Weight weight, double letterSpacing) {
    QFont f(QString::fromLatin1(fontFamily));
    f.setFamilies({QString::fromLatin1(fontFamily)});
    f.setPointSizeF(pointSize);
    f.setWeight(weight);
    f.setStyle(QFont::StyleNormal);
    f.setKerning(true);
    f.setHintingPreference(QFont::PreferNoHinting);
    // Letter spacing is applied here rather than by QFont, which drops it when a font is
    // resolved for a device of another resolution (as our 72-dpi bitmaps are).
    return TextStyle{f, letterSpacing};
}

namespace {

// The text set on one unbounded line, laid out for the 72-dpi drawing space.
struct SetLine {
    explicit SetLine(const QString& text, const QFont& font) : layout(text, font, &measuringDevice()) {
        QTextOption option;
        option.setWrapMode(QTextOption::NoWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        line = layout.createLine();
        if (line.isValid()) line.setLineWidth(1e6);  // wider than any text here; the layout's fixed point holds it
        layout.endLayout();
    }
    QTextLayout layout;
    QTextLine line;
};

}  // namespace

QSizeF textSize(const QString& text, const TextStyle& style) {
    const QFontMetricsF metrics(style.font, &measuringDevice());
    const double advance = metrics.horizontalAdvance(text);
    return QSizeF(advance + style.letterSpacing * text.size(), metrics.height());
}

void drawText(QPainter& painter, const QString& text, const TextStyle& style, const QColor& color, QPointF origin) {
    const QFontMetricsF metrics(style.font, &measuringDevice());
    painter.save();
    painter.translate(origin.x(), origin.y() + metrics.height());
    painter.scale(1, -1);  // upright: local y grows downward from the line box's top
    painter.setPen(color);
    if (style.letterSpacing == 0) {
        painter.setFont(style.font);
        painter.drawText(QPointF(0, metrics.ascent()), text);
    } else {
        // Each glyph moves right by the spacing of the glyphs before it (the artwork's spaced
        // texts are plain left-to-right Latin, one glyph per character).
        SetLine set(text, style.font);
        qsizetype before = 0;
        for (QGlyphRun run : set.layout.glyphRuns()) {
            QList<QPointF> positions = run.positions();
            for (QPointF& position : positions) position.rx() += style.letterSpacing * double(before++);
            run.setPositions(positions);
            painter.drawGlyphRun(QPointF(0, 0), run);
        }
    }
    painter.restore();
}

void drawImageIn(QPainter& painter, const QImage& image, const QRectF& rect) {
    painter.save();
    painter.translate(rect.x(), rect.y() + rect.height());
    painter.scale(1, -1);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(QRectF(0, 0, rect.width(), rect.height()), image);
    painter.restore();
}

void fillBrandGradient(QPainter& painter, const QRectF& rect) {
    QLinearGradient gradient(QPointF(0, maxY(rect)), QPointF(0, minY(rect)));
    gradient.setColorAt(0, Brand::navyLight());
    gradient.setColorAt(1, Brand::navy());
    painter.fillRect(rect, gradient);
}

std::optional<int> pixelLength(double points, double scale) {
    const double product = points * scale;
    if (!std::isfinite(points) || !std::isfinite(scale) || !std::isfinite(product)) return std::nullopt;
    const double pixels = std::trunc(product);
    if (pixels > double(INT_MAX) || pixels < double(INT_MIN)) return std::nullopt;
    return pixels < 2 ? 1 : int(pixels);
}

std::optional<QImage> renderImage(QSizeF size, double scale,
                                  const std::function<void(QPainter&, const QRectF&)>& draw) {
    const std::optional<int> pixelWidth = pixelLength(size.width(), scale);
    const std::optional<int> pixelHeight = pixelLength(size.height(), scale);
    if (!pixelWidth || !pixelHeight) return std::nullopt;

    // Painted in Qt's native premultiplied ARGB32, whose raster paths are several times faster
    // than RGBA8888's for text and anti-aliased shapes, then reordered in place to RGBA.
    QImage image(*pixelWidth, *pixelHeight, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return std::nullopt;
    image.fill(Qt::transparent);
    image.setDotsPerMeterX(dotsPerMeter72);
    image.setDotsPerMeterY(dotsPerMeter72);
    image.setColorSpace(QColorSpace::SRgb);

    {
        QPainter painter;
        if (!painter.begin(&image)) return std::nullopt;
        painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
        // Points to pixels per axis (the bitmap's pixel size over its size in points), and the
        // flip from y-up points to the bitmap's top-left origin.
        const double sx = size.width() > 0 ? *pixelWidth / size.width() : 1.0;
        const double sy = size.height() > 0 ? *pixelHeight / size.height() : 1.0;
        painter.setTransform(QTransform(sx, 0, 0, -sy, 0, *pixelHeight));
        draw(painter, QRectF(0, 0, size.width(), size.height()));
        painter.end();
    }
    image.convertTo(QImage::Format_RGBA8888_Premultiplied);
    if (image.isNull() || image.format() != QImage::Format_RGBA8888_Premultiplied) return std::nullopt;
    if (std::isfinite(scale) && scale > 0) image.setDevicePixelRatio(scale);
    return image;
}

}  // namespace Artwork
