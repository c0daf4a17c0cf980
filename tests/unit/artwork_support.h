#pragma once
// Helpers shared by the artwork tests: a bundle over a folder, pixel probes in the artwork's
// y-up points.
#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "platform/Bundle.h"

// Resources are looked up as name.ext in one folder; counts the lookups.
class FolderBundle : public Bundle {
public:
    explicit FolderBundle(QString folder) : m_folder(std::move(folder)) {}
    QJsonValue infoValue(const QString&) const override { return QJsonValue(QJsonValue::Undefined); }
    std::optional<QString> resourcePath(const QString& name, const QString& ext) const override {
        ++lookups;
        const QString path = m_folder + QLatin1Char('/') + name + (ext.isEmpty() ? QString() : QLatin1Char('.') + ext);
        if (!QFileInfo::exists(path)) return std::nullopt;
        return path;
    }
    mutable int lookups = 0;

private:
    QString m_folder;
};

// The installed resources of the build tree.
inline QString shareDir() { return qEnvironmentVariable("UL_SHARE_DIR"); }

// The pixel under point p (y-up points) of an image of height points drawn at scale.
inline QColor probe(const QImage& image, double heightPoints, double scale, QPointF p) {
    const double sy = image.height() / heightPoints;
    const int x = int(std::floor(p.x() * scale));
    const int y = int(std::floor((heightPoints - p.y()) * sy));
    return image.pixelColor(std::clamp(x, 0, image.width() - 1), std::clamp(y, 0, image.height() - 1));
}

inline bool near(const QColor& a, const QColor& b, int tolerance = 2) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

inline std::string describe(const QColor& c) {
    return QStringLiteral("(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha()).toStdString();
}

// Whether every pixel row of the image between pixel rows [from, to) is one colour (the
// gradient varies only vertically, so gradient-only rows are uniform).
inline bool rowsUniform(const QImage& image, int from, int to) {
    for (int y = std::max(0, from); y < std::min(image.height(), to); ++y)
        for (int x = 1; x < image.width(); ++x)
            if (image.pixel(x, y) != image.pixel(0, y)) return false;
    return true;
}

// Pixels inside rect (y-up points) that are close to color.
inline int countNear(const QImage& image, double heightPoints, double scale, const QRectF& rect, const QColor& color,
                     int tolerance) {
    int count = 0;
    const int x0 = int(std::floor(rect.x() * scale)), x1 = int(std::ceil((rect.x() + rect.width()) * scale));
    const int y0 = int(std::floor((heightPoints - rect.y() - rect.height()) * scale));
    const int y1 = int(std::ceil((heightPoints - rect.y()) * scale));
    for (int y = std::max(0, y0); y < std::min(image.height(), y1); ++y)
        for (int x = std::max(0, x0); x < std::min(image.width(), x1); ++x)
            if (near(image.pixelColor(x, y), color, tolerance)) ++count;
    return count;
}
