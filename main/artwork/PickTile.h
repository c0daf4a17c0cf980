#pragma once
// The pick tile: what the mirror window shows while the user picks it in a window picker. The
// card's gradient and padlock badge, a dashed yellow frame and a short instruction; every
// measure is a fixed number of points.
#include <QImage>
#include <QPainter>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <optional>

class PickTile {
public:
    PickTile() = delete;

    static inline const QString heading = QStringLiteral("Share privately");
    static inline const QString instruction = QStringLiteral("In the window picker, click this tile");
    static inline const QString brandWord = QStringLiteral("UMBRALINE");

    static constexpr double frameInset = 10, frameRadius = 14, frameLineWidth = 3;
    static constexpr double dashOn = 10, dashOff = 6;
    static constexpr double badgeDiameter = 46;

    // Everything draw() places, in y-up points (rectangles from their bottom-left corner, text
    // origins at the bottom-left corners of line boxes).
    struct Layout {
        QRectF frame;  // F: the rounded dashed frame
        QSizeF headingBox, instructionBox, brandWordBox;
        double total = 0, top = 0;
        QRectF badgeRect, lockRect;
        QPointF headingOrigin, instructionOrigin, brandWordOrigin;
    };

    static Layout layout(const QRectF& rect, double topInset);

    // The painted tile (8-bit premultiplied RGBA, trunc(size × scale) pixels, at least 1 per
    // side, device pixel ratio = scale); none when no bitmap could be made. Never cached.
    static std::optional<QImage> image(QSizeF size, double topInset, double scale);

    // Paints the tile over rect into a painter set up in y-up points; the top band of topInset
    // points shows only the gradient.
    static void draw(QPainter& painter, const QRectF& rect, double topInset);
};
