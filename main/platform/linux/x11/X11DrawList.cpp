/*
 * Flattens a layer tree into a back-to-front list of drawing steps and answers questions about
 * such lists. The walk goes down the tree with each layer's origin and clip, emitting a layer's
 * background, then its contents, then its sublayers, so a later step paints over an earlier one.
 * The comparison functions pair two lists to find the pixels to repaint and the surfaces no longer
 * used. The lookup functions scan from the end, where the topmost step is. The casts to X11Surface
 * rely on the walk admitting no other kind of surface.
 */
#include "X11DrawList.h"

#include <algorithm>
#include <cmath>

#include "X11Surface.h"

namespace {

// A rectangle of a size fitted into bounds, keeping the aspect ratio, centred.
QRect fitted(QSizeF size, const QRect& bounds) {
    if (size.isEmpty() || bounds.isEmpty()) return bounds;
    // The smaller ratio wins, so the whole source stays visible: 200x100 in 100x100 bounds gives k
    // = min(0.5, 1) = 0.5, hence 100x50 placed 25 pixels down. toAlignedRect then rounds outwards
    // to whole pixels.
    const double k = std::min(bounds.width() / size.width(), bounds.height() / size.height());
    const QSizeF s = size * k;
    return QRectF(bounds.x() + (bounds.width() - s.width()) / 2, bounds.y() + (bounds.height() - s.height()) / 2,
                  s.width(), s.height())
        .toAlignedRect();
}

// Does not scale: a size larger than bounds gets a negative offset and sticks out evenly on both
// sides. The step's clip cuts off the excess.
QRect centred(QSizeF size, const QRect& bounds) {
    return QRectF(bounds.x() + (bounds.width() - size.width()) / 2, bounds.y() + (bounds.height() - size.height()) / 2,
                  size.width(), size.height())
        .toRect();
}

// Root layer coordinates (y up) to window pixels (y down).
class Flattener {
public:
    Flattener(const Layer& root, QSize size) : rootBounds_(root.bounds()), size_(size) {}

    QRect toPixels(const QRectF& r) const {
        // A root without width or height would divide by zero, so that axis falls back to a scale
        // of 1.
        const double sx = rootBounds_.width() > 0 ? size_.width() / rootBounds_.width() : 1.0;
        const double sy = rootBounds_.height() > 0 ? size_.height() / rootBounds_.height() : 1.0;
        const double h = rootBounds_.height() > 0 ? rootBounds_.height() : size_.height();
        // Edges are rounded, not sizes, so layers that touch in the tree share a pixel edge with
        // no gap or overlap. For y, bottom() is the larger value and thus the upper edge: with a
        // root 100 high in a window 200 high, y 10 to 30 becomes y0 = (100 - 30) * 2 = 140 and y1
        // = (100 - 10) * 2 = 180.
        const int x0 = int(std::lround(r.left() * sx));
        const int x1 = int(std::lround(r.right() * sx));
        const int y0 = int(std::lround((h - r.bottom()) * sy));
        const int y1 = int(std::lround((h - r.top()) * sy));
        return QRect(x0, y0, x1 - x0, y1 - y0);
    }

    // Flattens a layer and its sublayers into drawing steps, in painting order. origin: the
    // layer's bottom-left corner in root layer coordinates (y up).
    void collect(const Layer& layer, QPointF origin, const QRegion& parentClip, std::vector<DrawOp>& ops) const {
        // Returning before the recursion hides the whole subtree, not just this layer.
        if (layer.isHidden()) return;
        const QSizeF size = layer.frame().size();
        const QRect px = toPixels(QRectF(origin, size));
        QRegion clip = parentClip;
        // Mask rectangles are relative to the layer's own corner. The result also narrows what
        // sublayers inherit, and a mask that is set but holds no rectangles hides the layer and
        // everything below it.
        if (const auto& mask = layer.mask()) {
            QRegion allowed;
            for (const QRectF& r : *mask) allowed += toPixels(r.translated(origin));
            clip &= allowed;
        }
        const double scale = rootBounds_.width() > 0 ? size_.width() / rootBounds_.width() : 1.0;
        // Capped at half the shorter side: a radius of 20 on a 30x24 pixel layer becomes 12.
        const int radius =
            std::min<int>(std::lround(layer.cornerRadius() * scale), std::min(px.width(), px.height()) / 2);
        const QRegion own = clip.intersected(px);

        // Only the layer's own steps are skipped here. Sublayers are still visited, because
        // without rounded corners they may lie outside their parent's bounds.
        if (!own.isEmpty()) {
            if (auto bg = layer.backgroundColor(); bg && bg->alpha() > 0) {
                DrawOp op;
                op.kind = DrawOp::Kind::fill;
                op.dest = px;
                op.bounds = px;
                op.clip = own;
                op.radius = radius;
                op.color = bg->rgba();
                ops.push_back(std::move(op));
            }
            const LayerContents& contents = layer.contents();
            QSizeF pointSize;
            DrawOp op;
            op.bounds = px;
            op.clip = own;
            op.radius = radius;
            bool draw = false;
            if (const auto* surface = std::get_if<SurfacePtr>(&contents)) {
                // This check is what makes the later static_casts to X11Surface valid. Other
                // surfaces and empty ones produce no step.
                if (*surface && dynamic_cast<const X11Surface*>(surface->get()) && !(*surface)->pixelSize().isEmpty()) {
                    op.kind = DrawOp::Kind::surface;
                    op.surface = *surface;
                    pointSize = QSizeF((*surface)->pixelSize());
                    draw = true;
                }
            } else if (const auto* image = std::get_if<QImage>(&contents)) {
                if (!image->isNull()) {
                    op.kind = DrawOp::Kind::image;
                    op.image = *image;
                    // An image 200 pixels wide with a contents scale of 2 is 100 points wide; a
                    // scale of zero or less counts as 1.
                    const double cs = layer.contentsScale() > 0 ? layer.contentsScale() : 1.0;
                    pointSize = QSizeF(image->size()) / cs;
                    draw = true;
                }
            }
            if (draw) {
                // Fitting depends only on the aspect ratio, so pointSize goes in as it is.
                // Centring keeps the size and so must first convert it to window pixels.
                switch (layer.contentsGravity()) {
                case ContentsGravity::resize: op.dest = px; break;
                case ContentsGravity::resizeAspect: op.dest = fitted(pointSize, px); break;
                case ContentsGravity::center: op.dest = centred(pointSize * scale, px); break;
                }
                if (!op.dest.isEmpty()) ops.push_back(std::move(op));
            }
        }

        // A layer with rounded corners clips its sublayers to its bounds.
        const QRegion subClip = radius > 0 ? own : clip;
        // The frame's topLeft() has the smallest y, which with y up is the bottom-left corner that
        // collect expects as origin.
        for (const auto& sub : layer.sublayersInPaintOrder())
            collect(*sub, origin + sub->frame().topLeft(), subClip, ops);
    }

private:
    QRectF rootBounds_;
    QSize size_;
};

}  // namespace

bool DrawOp::coversOpaquely(const QRegion& region) const {
    if (radius > 0) return false;
    bool opaque = false;
    // A surface of depth 32 has an alpha channel and does not count as opaque. Images never do,
    // whatever their pixels hold.
    if (kind == Kind::fill)
        opaque = qAlpha(color) == 255;
    else if (kind == Kind::surface)
        opaque = static_cast<const X11Surface*>(surface.get())->depth() != 32;
    return opaque && extent().intersected(region) == region;
}

bool DrawOp::sameAs(const DrawOp& o) const {
    // Surfaces compare by identity and images by cache key, not by pixels. Two separately made
    // images with equal content therefore differ, which costs a repaint but leaves nothing stale.
    return kind == o.kind && dest == o.dest && bounds == o.bounds && clip == o.clip && radius == o.radius &&
           color == o.color && surface.get() == o.surface.get() &&
           (kind != Kind::image || image.cacheKey() == o.image.cacheKey());
}

std::vector<DrawOp> flattenLayers(const Layer& root, QSize size) {
    std::vector<DrawOp> ops;
    Flattener(root, size).collect(root, QPointF(0, 0), QRegion(QRect(QPoint(0, 0), size)), ops);
    return ops;
}

// (A scaled frame's filter also spreads each source pixel onto its neighbours' destination
// pixels.)
QRegion surfaceChange(const DrawOp& older, const DrawOp& newer) {
    const auto* o = static_cast<const X11Surface*>(older.surface.get());
    const auto* n = static_cast<const X11Surface*>(newer.surface.get());
    const QSize src = n->pixelSize();
    // Both steps must be of kind surface. When size or depth differs, the changed area cannot be
    // carried over pixel by pixel, so everything the step shows is repainted.
    if (o->pixelSize() != src || o->depth() != n->depth()) return newer.extent();
    const QRegion changed = n->changedSince(*o).intersected(QRect(QPoint(0, 0), src));
    if (changed.isEmpty()) return {};
    const QRect& dest = newer.dest;
    QRegion out;
    if (dest.size() == src) {
        out = changed.translated(dest.topLeft());
    } else {
        // Each rectangle grows by one source pixel per side, then rounds outwards. At kx = 0.5,
        // source x 10 with width 5 gives floor(9 * 0.5) = 4 and ceil(16 * 0.5) = 8, so columns 4
        // to 7. The final intersection trims what runs past the step.
        const double kx = double(dest.width()) / src.width(), ky = double(dest.height()) / src.height();
        for (const QRect& r : changed) {
            const int x0 = int(std::floor((r.x() - 1) * kx)), x1 = int(std::ceil((r.x() + r.width() + 1) * kx));
            const int y0 = int(std::floor((r.y() - 1) * ky)), y1 = int(std::ceil((r.y() + r.height() + 1) * ky));
            out += QRect(dest.x() + x0, dest.y() + y0, x1 - x0, y1 - y0);
        }
    }
    return out.intersected(newer.extent());
}

QRegion drawListChanges(const std::vector<DrawOp>& shown, const std::vector<DrawOp>& next, const QRect& window) {
    QRegion dirty;
    const size_t n = std::max(next.size(), shown.size());
    // Steps are paired by index, so one inserted in the middle shifts those after it, and they are
    // repainted as well.
    for (size_t i = 0; i < n; ++i) {
        // A step present in one list only dirties its whole extent. For a pair, surfaces with
        // identical placement are narrowed by surfaceChange; other differences dirty both extents,
        // so the place a moved step has left is painted over too.
        if (i >= shown.size())
            dirty += next[i].extent();
        else if (i >= next.size())
            dirty += shown[i].extent();
        else if (next[i].sameAs(shown[i]))
            continue;
        else if (next[i].kind == DrawOp::Kind::surface && shown[i].kind == DrawOp::Kind::surface &&
                 next[i].dest == shown[i].dest && next[i].bounds == shown[i].bounds && next[i].clip == shown[i].clip &&
                 next[i].radius == shown[i].radius)
            dirty += surfaceChange(shown[i], next[i]);
        else
            dirty += shown[i].extent() + next[i].extent();
    }
    return dirty & window;
}

const DrawOp* directSource(const std::vector<DrawOp>& ops, const QRegion& region) {
    for (size_t i = ops.size(); i-- > 0;) {
        const DrawOp& op = ops[i];
        // This test must precede the overlap test below, since a covering step overlaps region as
        // well. Steps underneath no longer matter once one covers it.
        if (op.coversOpaquely(region)) {
            const bool direct = op.kind == DrawOp::Kind::surface && op.dest.size() == op.surface->pixelSize();
            return direct ? &op : nullptr;
        }
        // Something above touches region without covering it opaquely, so no single frame can
        // stand for these pixels.
        if (op.extent().intersects(region)) return nullptr;
    }
    return nullptr;
}

const DrawOp* frameOnTop(const std::vector<DrawOp>& ops, QRegion* where) {
    QRegion above;
    for (size_t i = ops.size(); i-- > 0;) {
        const DrawOp& op = ops[i];
        if (op.kind == DrawOp::Kind::surface) {
            const QRegion extent = op.extent();
            // Tested against its own extent, so this only asks for square corners and a surface
            // without alpha. The caller's region is written on success alone, and may be empty
            // when other steps hide the frame entirely.
            if (op.dest.size() != op.surface->pixelSize() || !op.coversOpaquely(extent)) return nullptr;
            *where = extent - above;
            return &op;
        }
        above += op.extent();
    }
    return nullptr;
}

std::optional<size_t> opaqueBase(const std::vector<DrawOp>& ops, const QRegion& region) {
    for (size_t i = ops.size(); i-- > 0;)
        if (ops[i].coversOpaquely(region)) return i;
    return std::nullopt;
}

std::vector<SurfacePtr> droppedSurfaces(const std::vector<DrawOp>& shown, const std::vector<DrawOp>& next) {
    std::vector<SurfacePtr> dropped;
    for (const DrawOp& old : shown) {
        if (!old.surface) continue;
        // Looks at every index, so a surface that merely moved to another step counts as kept.
        const bool kept =
            std::any_of(next.begin(), next.end(), [&](const DrawOp& o) { return o.surface == old.surface; });
        // Two layers may show the same surface; it is still reported once.
        if (!kept && std::find(dropped.begin(), dropped.end(), old.surface) == dropped.end())
            dropped.push_back(old.surface);
    }
    return dropped;
}
