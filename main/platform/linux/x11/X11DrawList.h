#pragma once
// What the presenter draws, as plain code (no X requests here): a layer tree flattened into a
// list of drawing steps in window pixels, and what differs between the list on show and the next
// one. The presenter's Render calls paint these steps.
#include <QImage>
#include <QRect>
#include <QRegion>
#include <QSize>
#include <optional>
#include <vector>

#include "Layer.h"

// One drawing step: a fill, a captured frame (an X11Surface) or an image.
struct DrawOp {
    enum class Kind { fill, surface, image } kind = Kind::fill;
    QRect dest;      // where the source is drawn, in window pixels
    QRect bounds;    // the layer's bounds in window pixels (origin of the rounded mask)
    QRegion clip;    // the pixels this step may touch
    int radius = 0;  // corner radius in pixels
    QRgb color = 0;
    SurfacePtr surface;
    QImage image;
    bool sameAs(const DrawOp& other) const;
    // Whether it alone decides every pixel of region (opaque, no rounded corners).
    bool coversOpaquely(const QRegion& region) const;
    QRegion extent() const { return clip.intersected(dest); }
};

// The steps that paint root's tree into a window of size pixels, in painting order. The root's
// bounds are scaled to the window (y up in layers, y down in the window).
std::vector<DrawOp> flattenLayers(const Layer& root, QSize size);

// The window pixels that must be painted again when next replaces shown: those of changed
// steps; a newer frame of the same capture in place of an older one only where the capture says
// the two differ (clipped to window).
QRegion drawListChanges(const std::vector<DrawOp>& shown, const std::vector<DrawOp>& next, const QRect& window);

// A newer frame of a capture where an older one was shown, at the same place: the window pixels
// that show what changed between the two.
QRegion surfaceChange(const DrawOp& older, const DrawOp& newer);

// The captured frame that alone shows in region, opaque and unscaled (it can go straight to the
// window there); null when something else shows (a card above, rounded corners, a scaled frame).
const DrawOp* directSource(const std::vector<DrawOp>& ops, const QRegion& region);

// The topmost captured frame when it is opaque and unscaled, and where nothing lies above it
// (window pixels, in *where*): there the frame alone shows. Null when the topmost frame is scaled
// or not opaque, or there is none.
const DrawOp* frameOnTop(const std::vector<DrawOp>& ops, QRegion* where);

// The last step that covers region opaquely (painting starts there); none: the window's black
// first, then every step.
std::optional<size_t> opaqueBase(const std::vector<DrawOp>& ops, const QRegion& region);

// The surfaces of shown that next no longer shows, each once.
std::vector<SurfacePtr> droppedSurfaces(const std::vector<DrawOp>& shown, const std::vector<DrawOp>& next);
