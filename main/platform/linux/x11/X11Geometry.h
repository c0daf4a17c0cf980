#pragma once
// Conversion between global screen coordinates (origin bottom-left of the primary monitor, y up,
// points) and X root coordinates (origin top-left of the root window, y down, pixels). One point is
// one pixel on X11 here.
#include <QRect>
#include <QRectF>
#include <cstdint>

// primary: the primary monitor's rectangle in root coordinates.
inline QRect screenToRoot(const QRectF& frame, const QRect& primary) {
    const double bottom = primary.y() + primary.height();
    return QRectF(frame.x() + primary.x(), bottom - frame.y() - frame.height(), frame.width(), frame.height())
        .toAlignedRect();
}

inline QRectF rootToScreen(const QRect& rect, const QRect& primary) {
    const double bottom = primary.y() + primary.height();
    return QRectF(rect.x() - primary.x(), bottom - rect.y() - rect.height(), rect.width(), rect.height());
}

// Global display coordinates (origin top-left of the main display, y down) from root coordinates.
inline QRectF rootToDisplay(const QRect& rect, const QRect& primary) {
    return QRectF(rect.x() - primary.x(), rect.y() - primary.y(), rect.width(), rect.height());
}

// The display number of a RandR monitor: its first output's ID, else (a monitor made without
// outputs, e.g. by `xrandr --setmonitor NAME GEOMETRY none`) its name atom. Screens and capture
// both name displays by this rule.
inline uint32_t monitorDisplayID(uint32_t firstOutput, uint32_t nameAtom) {
    return firstOutput != 0 ? firstOutput : nameAtom;
}
