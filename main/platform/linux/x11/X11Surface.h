#pragma once
// A captured frame held in an X pixmap from the capture's pool. The pixmap is a server resource,
// so another connection (the mirror window's) can composite from it by its ID. The capture
// finishes drawing (a round trip on its connection) before it hands the surface out, and does not
// draw into the pixmap again until the last reference to the surface is gone.
#include <QRegion>
#include <cstdint>
#include <utility>

#include "Surface.h"

class X11Surface : public Surface {
public:
    virtual uint32_t pixmap() const = 0;  // xcb_pixmap_t
    virtual uint8_t depth() const = 0;    // 24 (opaque) or 32
    // The pixels (in this surface's pixel coordinates) that may differ from those of an older
    // surface of the same capture; the whole surface when that is not known. Lets a presenter
    // repaint only what changed between two frames.
    // Surfaces of one pool slot share a pixmap for the pool's life: (pool, slot) names it, so that a
    // presenter keeps one Render picture per slot rather than one per frame. {0, 0}: not pooled.
    virtual std::pair<uint64_t, int> slotKey() const { return {0, 0}; }
    virtual QRegion changedSince(const X11Surface& older) const {
        (void)older;
        return QRegion(0, 0, pixelSize().width(), pixelSize().height());
    }
};
