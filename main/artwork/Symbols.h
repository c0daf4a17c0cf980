#pragma once
// The tray's symbol images: small monochrome icons, black on transparent, so that a QIcon made
// from them can be used as a mask (template) and tinted by the desktop theme.
#include <QIcon>
#include <QImage>
#include <QPainterPath>
#include <QString>
#include <QStringList>
#include <optional>

class Symbols {
public:
    Symbols() = delete;

    // "eye", "eye.slash", "eye.slash.fill", "exclamationmark.triangle.fill",
    // "checkmark.circle.fill".
    static QStringList names();

    // The symbol's outline in its 16 × 16 design square (origin top-left, y down), to be
    // filled with its own fill rule (holes are separate subpaths); none for an unknown name.
    static std::optional<QPainterPath> path(const QString& name);

    // The symbol as a square image of trunc(pointSize × scale) pixels (at least 1), 8-bit
    // premultiplied RGBA, device pixel ratio = scale: black shapes on transparent. A null image
    // for an unknown name, a size below 1, a scale that is not positive and finite, or more than
    // 4096 pixels per side.
    static QImage image(const QString& name, int pointSize, double scale);

    // The symbol as a mask icon (QIcon::isMask) holding its images at 16, 22 and 32 points, each
    // at scales 1 and 2, for the tray to tint; a null icon for an unknown name. Needs a
    // QGuiApplication.
    static QIcon icon(const QString& name);
};
