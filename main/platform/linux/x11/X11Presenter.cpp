#include "X11Presenter.h"

#include <xcb/xcb_renderutil.h>
#include <xcb/xcbext.h>

#include <QAbstractEventDispatcher>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "X11Display.h"
#include "X11Surface.h"

namespace {

xcb_render_fixed_t toFixed(double v) { return xcb_render_fixed_t(std::lround(v * 65536.0)); }

// Render colours are premultiplied, 16 bits per channel.
xcb_render_color_t renderColor(QRgb c) {
    const double a = qAlpha(c) / 255.0;
    auto ch = [a](int v) { return uint16_t(std::lround(v * a * 257.0)); };
    return xcb_render_color_t{ch(qRed(c)), ch(qGreen(c)), ch(qBlue(c)), uint16_t(qAlpha(c) * 257)};
}

std::vector<xcb_rectangle_t> toXRects(const QRegion& region) {
    std::vector<xcb_rectangle_t> out;
    for (const QRect& r : region) {
        out.push_back(xcb_rectangle_t{int16_t(r.x()), int16_t(r.y()), uint16_t(r.width()), uint16_t(r.height())});
    }
    return out;
}

// A rectangle of a size fitted into bounds, keeping the aspect ratio, centred.
QRect fitted(QSizeF size, const QRect& bounds) {
    if (size.isEmpty() || bounds.isEmpty()) return bounds;
    const double k = std::min(bounds.width() / size.width(), bounds.height() / size.height());
    const QSizeF s = size * k;
    return QRectF(bounds.x() + (bounds.width() - s.width()) / 2, bounds.y() + (bounds.height() - s.height()) / 2,
                  s.width(), s.height())
        .toAlignedRect();
}

QRect centred(QSizeF size, const QRect& bounds) {
    return QRectF(bounds.x() + (bounds.width() - size.width()) / 2, bounds.y() + (bounds.height() - size.height()) / 2,
                  size.width(), size.height())
        .toRect();
}

}  // namespace

X11Presenter::X11Presenter(X11Display& x, xcb_window_t window, uint8_t depth, xcb_visualid_t visual)
    : m_x(x), m_window(window), m_depth(depth), m_visual(visual), m_releaseTimer(std::make_unique<QTimer>()) {
    m_releaseTimer->setSingleShot(true);
    m_releaseTimer->setInterval(20);
    QObject::connect(m_releaseTimer.get(), &QTimer::timeout, [this] { onReleaseTimer(); });
    if (auto* dispatcher = QAbstractEventDispatcher::instance()) {
        m_aboutToBlock = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [this] {
            if (!m_retired.empty()) pollRetired();
        });
    }
    if (!m_x.isConnected() || !m_x.hasRender()) return;
    const auto* formats = xcb_render_util_query_formats(m_x.xcb());
    if (!formats) return;
    if (const auto* pv = xcb_render_util_find_visual_format(formats, m_visual)) m_windowFormat = pv->format;
    auto standard = [formats](xcb_pict_standard_t which) {
        const auto* f = xcb_render_util_find_standard_format(formats, which);
        return f ? f->id : 0;
    };
    m_rgb24 = standard(XCB_PICT_STANDARD_RGB_24);
    m_argb32 = standard(XCB_PICT_STANDARD_ARGB_32);
    m_a8 = standard(XCB_PICT_STANDARD_A_8);
    m_usable = m_windowFormat && m_rgb24 && m_argb32 && m_a8;
    if (!m_usable) return;
    m_gc = m_x.make<XGc>();
    m_windowPicture = m_x.make<XPicture>();
    if (!m_gc || !m_windowPicture) {
        m_usable = false;
        return;
    }
    const uint32_t noExposures = 0;
    xcb_create_gc(m_x.xcb(), m_gc.get(), m_window, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);
    xcb_render_create_picture(m_x.xcb(), m_windowPicture.get(), m_window, m_windowFormat, 0, nullptr);
}

X11Presenter::~X11Presenter() {
    QObject::disconnect(m_aboutToBlock);
    if (m_root) m_root->setCommitHandler({});
    dropReleasedSurfaces();
    // The owners free their resources; sent now, while the connection is still there.
    releaseBackBuffer();
    m_surfacePictures.clear();
    m_images.clear();
    m_masks.clear();
    m_solids.clear();
    m_windowPicture.reset();
    m_gc.reset();
    m_x.flush();
}

void X11Presenter::setRoot(std::shared_ptr<Layer> root) {
    if (m_root == root) return;
    if (m_root) m_root->setCommitHandler({});
    m_root = std::move(root);
    if (m_root) {
        std::weak_ptr<int> alive = m_alive;
        m_root->setCommitHandler([this, alive] {
            if (alive.lock()) render();
        });
    }
    render(true);
}

void X11Presenter::setWindowSize(QSize size) {
    if (m_size == size) return;
    m_size = size;
    m_stale = true;
}

void X11Presenter::setActive(bool active) {
    m_active = active;
    if (!active) dropAll();
}

void X11Presenter::dropAll() {
    m_stale = true;
    std::vector<SurfacePtr> surfaces;
    for (const DrawOp& op : m_ops) {
        if (op.surface && std::find(surfaces.begin(), surfaces.end(), op.surface) == surfaces.end())
            surfaces.push_back(op.surface);
    }
    m_ops.clear();
    if (!m_usable || !m_x.isConnected()) return;
    retire(std::move(surfaces));
    m_x.flush();
}

QRect X11Presenter::toPixels(const QRectF& r) const {
    const QRectF rootBounds = m_root ? m_root->bounds() : QRectF();
    const double sx = rootBounds.width() > 0 ? m_size.width() / rootBounds.width() : 1.0;
    const double sy = rootBounds.height() > 0 ? m_size.height() / rootBounds.height() : 1.0;
    const double h = rootBounds.height() > 0 ? rootBounds.height() : m_size.height();
    const int x0 = int(std::lround(r.left() * sx));
    const int x1 = int(std::lround(r.right() * sx));
    const int y0 = int(std::lround((h - r.bottom()) * sy));
    const int y1 = int(std::lround((h - r.top()) * sy));
    return QRect(x0, y0, x1 - x0, y1 - y0);
}

bool X11Presenter::DrawOp::coversOpaquely(const QRegion& region) const {
    if (radius > 0) return false;
    bool opaque = false;
    if (kind == Kind::fill) opaque = qAlpha(color) == 255;
    else if (kind == Kind::surface) opaque = static_cast<const X11Surface*>(surface.get())->depth() != 32;
    return opaque && extent().intersected(region) == region;
}

// A newer frame of a capture where an older one was shown, at the same place: the window pixels
// that show what the capture says changed between the two (a scaled frame's filter also spreads
// each source pixel onto its neighbours' destination pixels).
QRegion X11Presenter::surfaceChange(const DrawOp& older, const DrawOp& newer) {
    const auto* o = static_cast<const X11Surface*>(older.surface.get());
    const auto* n = static_cast<const X11Surface*>(newer.surface.get());
    const QSize src = n->pixelSize();
    if (o->pixelSize() != src || o->depth() != n->depth()) return newer.extent();
    const QRegion changed = n->changedSince(*o).intersected(QRect(QPoint(0, 0), src));
    if (changed.isEmpty()) return {};
    const QRect& dest = newer.dest;
    QRegion out;
    if (dest.size() == src) {
        out = changed.translated(dest.topLeft());
    } else {
        const double kx = double(dest.width()) / src.width(), ky = double(dest.height()) / src.height();
        for (const QRect& r : changed) {
            const int x0 = int(std::floor((r.x() - 1) * kx)), x1 = int(std::ceil((r.x() + r.width() + 1) * kx));
            const int y0 = int(std::floor((r.y() - 1) * ky)), y1 = int(std::ceil((r.y() + r.height() + 1) * ky));
            out += QRect(dest.x() + x0, dest.y() + y0, x1 - x0, y1 - y0);
        }
    }
    return out.intersected(newer.extent());
}

bool X11Presenter::DrawOp::sameAs(const DrawOp& o) const {
    return kind == o.kind && dest == o.dest && bounds == o.bounds && clip == o.clip && radius == o.radius &&
           color == o.color && surface.get() == o.surface.get() &&
           (kind != Kind::image || image.cacheKey() == o.image.cacheKey());
}

// Flattens a layer and its sublayers into drawing steps, in painting order. origin: the layer's
// bottom-left corner in root layer coordinates (y up).
void X11Presenter::collect(const Layer& layer, QPointF origin, const QRegion& parentClip,
                           std::vector<DrawOp>& ops) const {
    if (layer.isHidden()) return;
    const QSizeF size = layer.frame().size();
    const QRect px = toPixels(QRectF(origin, size));
    QRegion clip = parentClip;
    if (const auto& mask = layer.mask()) {
        QRegion allowed;
        for (const QRectF& r : *mask) allowed += toPixels(r.translated(origin));
        clip &= allowed;
    }
    const QRectF rootBounds = m_root->bounds();
    const double scale = rootBounds.width() > 0 ? m_size.width() / rootBounds.width() : 1.0;
    const int radius = std::min<int>(std::lround(layer.cornerRadius() * scale), std::min(px.width(), px.height()) / 2);
    const QRegion own = clip.intersected(px);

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
                const double cs = layer.contentsScale() > 0 ? layer.contentsScale() : 1.0;
                pointSize = QSizeF(image->size()) / cs;
                draw = true;
            }
        }
        if (draw) {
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
    for (const auto& sub : layer.sublayersInPaintOrder()) {
        collect(*sub, origin + sub->frame().topLeft(), subClip, ops);
    }
}

void X11Presenter::render(bool force) {
    if (!m_usable || !m_x.isConnected() || !m_root || m_size.isEmpty()) return;
    if (!m_active) {
        // Nothing shows: keep no surface either; the next showing paints everything anew.
        dropAll();
        return;
    }
    ensureBackBuffer();
    if (!m_backPicture) return;

    std::vector<DrawOp> ops;
    const QRect window(QPoint(0, 0), m_size);
    collect(*m_root, QPointF(0, 0), QRegion(window), ops);

    QRegion dirty;
    if (force || m_stale) {
        dirty = window;
    } else {
        const size_t n = std::max(ops.size(), m_ops.size());
        for (size_t i = 0; i < n; ++i) {
            if (i >= m_ops.size()) dirty += ops[i].extent();
            else if (i >= ops.size()) dirty += m_ops[i].extent();
            else if (ops[i].sameAs(m_ops[i])) continue;
            else if (ops[i].kind == DrawOp::Kind::surface && m_ops[i].kind == DrawOp::Kind::surface &&
                     ops[i].dest == m_ops[i].dest && ops[i].bounds == m_ops[i].bounds &&
                     ops[i].clip == m_ops[i].clip && ops[i].radius == m_ops[i].radius)
                dirty += surfaceChange(m_ops[i], ops[i]);
            else dirty += m_ops[i].extent() + ops[i].extent();
        }
        dirty &= window;
    }
    m_stale = false;

    if (!dirty.isEmpty()) {
        present(ops, dirty, dirty);
        ++m_paintCount;
        m_lastRepaint = dirty;
    }

    // Surfaces that left the picture are given back once the server has read them.
    std::vector<SurfacePtr> dropped;
    for (const DrawOp& old : m_ops) {
        if (!old.surface) continue;
        const bool kept = std::any_of(ops.begin(), ops.end(), [&](const DrawOp& o) { return o.surface == old.surface; });
        if (!kept && std::find(dropped.begin(), dropped.end(), old.surface) == dropped.end()) dropped.push_back(old.surface);
    }
    m_ops = std::move(ops);
    trimCaches(m_ops);
    retire(std::move(dropped));
    m_x.flush();
}

// The captured frame that alone shows in region, opaque and unscaled: it can go straight to the
// window there. Null when something else shows (a card above, rounded corners, a scaled frame).
const X11Presenter::DrawOp* X11Presenter::directSource(const std::vector<DrawOp>& ops, const QRegion& region) const {
    for (size_t i = ops.size(); i-- > 0;) {
        const DrawOp& op = ops[i];
        if (op.coversOpaquely(region)) {
            const bool direct = op.kind == DrawOp::Kind::surface && op.dest.size() == op.surface->pixelSize();
            return direct ? &op : nullptr;
        }
        if (op.extent().intersects(region)) return nullptr;
    }
    return nullptr;
}

void X11Presenter::present(const std::vector<DrawOp>& ops, const QRegion& region, const QRegion& repaint) {
    m_lastDirect = QRegion();
    if (const DrawOp* op = directSource(ops, region)) {
        if (const xcb_render_picture_t src = surfacePicture(op->surface)) {
            // One pass over the pixels instead of two (into the back buffer, then to the window).
            setScale(src, op->dest.size(), op->dest.size());
            setClip(m_windowPicture.get(), region);
            xcb_render_composite(m_x.xcb(), XCB_RENDER_PICT_OP_SRC, src, XCB_NONE, m_windowPicture.get(), 0, 0, 0, 0,
                                 int16_t(op->dest.x()), int16_t(op->dest.y()), uint16_t(op->dest.width()),
                                 uint16_t(op->dest.height()));
            m_backStale += region;
            m_lastDirect = region;
            return;
        }
    }
    paintBack(ops, repaint + (region & m_backStale));
    copyToWindow(region);
}

void X11Presenter::paintBack(const std::vector<DrawOp>& ops, const QRegion& region) {
    if (region.isEmpty()) return;
    // Painting starts at the last step that covers the whole repaint opaquely (a captured frame,
    // normally): nothing below it can show. Without one, the window's own black.
    size_t first = ops.size();
    while (first > 0 && !ops[first - 1].coversOpaquely(region)) --first;
    if (first == 0) {
        setClip(m_backPicture.get(), region);
        const xcb_rectangle_t all{0, 0, uint16_t(m_size.width()), uint16_t(m_size.height())};
        xcb_render_fill_rectangles(m_x.xcb(), XCB_RENDER_PICT_OP_SRC, m_backPicture.get(), renderColor(qRgba(0, 0, 0, 255)),
                                   1, &all);
    } else {
        --first;
    }
    for (size_t i = first; i < ops.size(); ++i) paint(ops[i], region);
    m_backStale -= region;
}

void X11Presenter::paint(const DrawOp& op, const QRegion& dirty) {
    const QRegion region = op.extent().intersected(dirty);
    if (region.isEmpty()) return;
    xcb_connection_t* c = m_x.xcb();
    const xcb_render_picture_t back = m_backPicture.get();
    setClip(back, region);
    const xcb_render_picture_t mask = op.radius > 0 ? roundedMask(op.bounds.size(), op.radius) : XCB_NONE;
    const int16_t maskX = int16_t(op.dest.x() - op.bounds.x());
    const int16_t maskY = int16_t(op.dest.y() - op.bounds.y());
    const auto dx = int16_t(op.dest.x()), dy = int16_t(op.dest.y());
    const auto dw = uint16_t(op.dest.width()), dh = uint16_t(op.dest.height());

    switch (op.kind) {
    case DrawOp::Kind::fill:
        if (mask == XCB_NONE) {
            const xcb_rectangle_t r{dx, dy, dw, dh};
            xcb_render_fill_rectangles(c, XCB_RENDER_PICT_OP_OVER, back, renderColor(op.color), 1, &r);
        } else {
            xcb_render_composite(c, XCB_RENDER_PICT_OP_OVER, solidPicture(op.color), mask, back, 0, 0, maskX,
                                 maskY, dx, dy, dw, dh);
        }
        break;
    case DrawOp::Kind::surface: {
        const xcb_render_picture_t src = surfacePicture(op.surface);
        if (!src) break;
        const auto* xs = static_cast<const X11Surface*>(op.surface.get());
        setScale(src, op.surface->pixelSize(), op.dest.size());
        // An opaque frame replaces what lies below; one with alpha is blended over it.
        const uint8_t pictOp = (xs->depth() == 32 || mask != XCB_NONE) ? XCB_RENDER_PICT_OP_OVER : XCB_RENDER_PICT_OP_SRC;
        xcb_render_composite(c, pictOp, src, mask, back, 0, 0, maskX, maskY, dx, dy, dw, dh);
        break;
    }
    case DrawOp::Kind::image: {
        const xcb_render_picture_t src = imagePicture(op.image);
        if (!src) break;
        setScale(src, op.image.size(), op.dest.size());
        xcb_render_composite(c, XCB_RENDER_PICT_OP_OVER, src, mask, back, 0, 0, maskX, maskY, dx, dy, dw, dh);
        break;
    }
    }
}

void X11Presenter::setClip(xcb_render_picture_t picture, const QRegion& region) {
    const auto rects = toXRects(region);
    xcb_render_set_picture_clip_rectangles(m_x.xcb(), picture, 0, 0, uint32_t(rects.size()), rects.data());
}

void X11Presenter::copyToWindow(const QRegion& region) {
    if (region.isEmpty()) return;
    // One copy of the bounding rectangle, clipped to the region's rectangles.
    const auto rects = toXRects(region);
    xcb_set_clip_rectangles(m_x.xcb(), XCB_CLIP_ORDERING_UNSORTED, m_gc.get(), 0, 0, uint32_t(rects.size()), rects.data());
    const QRect r = region.boundingRect();
    xcb_copy_area(m_x.xcb(), m_backPixmap.get(), m_window, m_gc.get(), int16_t(r.x()), int16_t(r.y()), int16_t(r.x()),
                  int16_t(r.y()), uint16_t(r.width()), uint16_t(r.height()));
}

void X11Presenter::expose(const QRect& rect) {
    if (!m_usable || !m_x.isConnected()) return;
    if (m_stale || m_backSize != m_size || !m_backPixmap) {
        render(true);
        return;
    }
    const QRegion region = QRegion(rect).intersected(QRect(QPoint(0, 0), m_size));
    if (region.isEmpty()) return;
    // Only the back buffer pixels left behind by direct painting are painted again.
    present(m_ops, region, QRegion());
    m_x.flush();
}

void X11Presenter::ensureBackBuffer() {
    if (m_backPixmap && m_backSize == m_size) return;
    releaseBackBuffer();
    xcb_connection_t* c = m_x.xcb();
    XPixmap pixmap = m_x.make<XPixmap>();
    XPicture picture = m_x.make<XPicture>();
    if (!pixmap || !picture) return;  // no ids left: nothing is painted
    xcb_create_pixmap(c, m_depth, pixmap.get(), m_window, uint16_t(m_size.width()), uint16_t(m_size.height()));
    xcb_render_create_picture(c, picture.get(), pixmap.get(), m_windowFormat, 0, nullptr);
    m_backPixmap = std::move(pixmap);
    m_backPicture = std::move(picture);
    m_backSize = m_size;
    m_backStale = QRect(QPoint(0, 0), m_size);
    m_stale = true;
}

void X11Presenter::releaseBackBuffer() {
    m_backPicture.reset();
    m_backPixmap.reset();
}

void X11Presenter::setScale(xcb_render_picture_t picture, QSize source, QSize dest) {
    // Render maps destination pixels to source pixels.
    const double sx = dest.width() > 0 ? double(source.width()) / dest.width() : 1.0;
    const double sy = dest.height() > 0 ? double(source.height()) / dest.height() : 1.0;
    const xcb_render_transform_t t{toFixed(sx), 0, 0, 0, toFixed(sy), 0, 0, 0, toFixed(1.0)};
    xcb_render_set_picture_transform(m_x.xcb(), picture, t);
}

xcb_render_picture_t X11Presenter::surfacePicture(const SurfacePtr& surface) {
    auto found = m_surfacePictures.find(surface.get());
    if (found != m_surfacePictures.end()) return found->second.get();
    const auto* xs = static_cast<const X11Surface*>(surface.get());
    const xcb_render_pictformat_t format = xs->depth() == 32 ? m_argb32 : m_rgb24;
    xcb_connection_t* c = m_x.xcb();
    XPicture pic = m_x.make<XPicture>();
    if (!pic) return XCB_NONE;
    // Pad at the edges, so that the filter does not blend the border with transparency. The
    // pixmap is the capture's (another connection): it may be gone already.
    const uint32_t repeat = XCB_RENDER_REPEAT_PAD;
    m_x.tolerate(xcb_render_create_picture(c, pic.get(), xs->pixmap(), format, XCB_RENDER_CP_REPEAT, &repeat),
                 {XCB_PIXMAP, XCB_DRAWABLE, XCB_MATCH});
    static const char bilinear[] = "bilinear";
    xcb_render_set_picture_filter(c, pic.get(), sizeof(bilinear) - 1, bilinear, 0, nullptr);
    const xcb_render_picture_t id = pic.get();
    m_surfacePictures.emplace(surface.get(), std::move(pic));
    return id;
}

XPixmap X11Presenter::upload(const QImage& image, uint8_t depth) {
    xcb_connection_t* c = m_x.xcb();
    XPixmap pixmap = m_x.make<XPixmap>();
    XGc gc = m_x.make<XGc>();
    if (!pixmap || !gc) return {};
    xcb_create_pixmap(c, depth, pixmap.get(), m_window, uint16_t(image.width()), uint16_t(image.height()));
    xcb_create_gc(c, gc.get(), pixmap.get(), 0, nullptr);
    const int stride = int(image.bytesPerLine());
    const size_t maxBytes = size_t(xcb_get_maximum_request_length(c)) * 4 - 64;
    const int rowsPerChunk = std::max(1, int(maxBytes / size_t(stride)));
    for (int y = 0; y < image.height(); y += rowsPerChunk) {
        const int rows = std::min(rowsPerChunk, image.height() - y);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap.get(), gc.get(), uint16_t(image.width()), uint16_t(rows),
                      0, int16_t(y), 0, depth, uint32_t(stride * rows), image.constScanLine(y));
    }
    return pixmap;
}

xcb_render_picture_t X11Presenter::imagePicture(const QImage& image) {
    const qint64 key = image.cacheKey();
    auto found = m_images.find(key);
    if (found != m_images.end()) {
        found->second.lastUse = m_paintCount;
        return found->second.picture.get();
    }
    if (image.width() > 32767 || image.height() > 32767) return XCB_NONE;
    // ARGB32 premultiplied in host order is the server's ARGB32 on little-endian image order.
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    ImageEntry e;
    e.pixmap = upload(argb, 32);
    e.picture = m_x.make<XPicture>();
    if (!e.pixmap || !e.picture) return XCB_NONE;
    xcb_connection_t* c = m_x.xcb();
    const uint32_t repeat = XCB_RENDER_REPEAT_PAD;
    xcb_render_create_picture(c, e.picture.get(), e.pixmap.get(), m_argb32, XCB_RENDER_CP_REPEAT, &repeat);
    static const char bilinear[] = "bilinear";
    xcb_render_set_picture_filter(c, e.picture.get(), sizeof(bilinear) - 1, bilinear, 0, nullptr);
    e.image = image;
    e.lastUse = m_paintCount;
    const auto pic = e.picture.get();
    m_images.emplace(key, std::move(e));
    return pic;
}

xcb_render_picture_t X11Presenter::roundedMask(QSize size, int radius) {
    const auto key = std::make_tuple(size.width(), size.height(), radius);
    auto found = m_masks.find(key);
    if (found != m_masks.end()) return found->second.picture.get();
    if (m_masks.size() >= 64) m_masks.clear();
    QImage alpha(size, QImage::Format_Alpha8);
    alpha.fill(0);
    {
        QPainter p(&alpha);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)), radius, radius);
    }
    MaskEntry m{upload(alpha, 8), m_x.make<XPicture>()};
    if (!m.pixmap || !m.picture) return XCB_NONE;
    xcb_render_create_picture(m_x.xcb(), m.picture.get(), m.pixmap.get(), m_a8, 0, nullptr);
    const xcb_render_picture_t pic = m.picture.get();
    m_masks.emplace(key, std::move(m));
    return pic;
}

xcb_render_picture_t X11Presenter::solidPicture(QRgb color) {
    auto found = m_solids.find(color);
    if (found != m_solids.end()) return found->second.get();
    if (m_solids.size() >= 64) m_solids.clear();
    XPicture pic = m_x.make<XPicture>();
    if (!pic) return XCB_NONE;
    xcb_render_create_solid_fill(m_x.xcb(), pic.get(), renderColor(color));
    const xcb_render_picture_t id = pic.get();
    m_solids.emplace(color, std::move(pic));
    return id;
}

void X11Presenter::trimCaches(const std::vector<DrawOp>& ops) {
    // Images: keep those on show and the most recently used others, up to a bound.
    constexpr size_t kMaxImages = 32;
    if (m_images.size() > kMaxImages) {
        std::vector<std::pair<int, qint64>> unused;
        for (const auto& [key, e] : m_images) {
            const bool shown = std::any_of(ops.begin(), ops.end(), [&](const DrawOp& o) {
                return o.kind == DrawOp::Kind::image && o.image.cacheKey() == key;
            });
            if (!shown) unused.emplace_back(e.lastUse, key);
        }
        std::sort(unused.begin(), unused.end());
        for (size_t i = 0; i < unused.size() && m_images.size() > kMaxImages; ++i) {
            m_images.erase(unused[i].second);
        }
    }
}

void X11Presenter::retire(std::vector<SurfacePtr> surfaces) {
    if (surfaces.empty()) return;
    // Pictures go now (the server frees them after the drawing already queued); the surfaces
    // themselves only once the reply to a request sent after that drawing has come back.
    for (const auto& s : surfaces) {
        m_surfacePictures.erase(s.get());
    }
    m_retired.push_back(Retired{xcb_get_input_focus(m_x.xcb()), std::move(surfaces)});
    // The reply's arrival wakes the event loop (the connection's socket); it is looked for each
    // time the loop is about to sleep. The timer serves loops that never sleep.
    if (!m_releaseTimer->isActive()) {
        m_pollRounds = 0;
        m_releaseTimer->start();
    }
}

void X11Presenter::onReleaseTimer() {
    if (pollRetired()) return;
    // The server is still drawing: look again later, and wait for it after a while.
    if (++m_pollRounds >= 10) {
        dropReleasedSurfaces();
        return;
    }
    m_releaseTimer->start();
}

bool X11Presenter::pollRetired() {
    size_t done = 0;
    while (done < m_retired.size()) {
        if (m_x.isConnected()) {
            void* reply = nullptr;
            xcb_generic_error_t* error = nullptr;
            // Non-blocking: reads what has arrived on the socket, waits for nothing.
            if (!xcb_poll_for_reply(m_x.xcb(), m_retired[done].cookie.sequence, &reply, &error)) break;
            free(reply);
            free(error);
        }
        ++done;
    }
    if (done > 0) m_retired.erase(m_retired.begin(), m_retired.begin() + std::ptrdiff_t(done));
    // Looking for a reply may have read events from the socket: hand them out now.
    if (m_x.isConnected()) m_x.processEvents();
    if (!m_retired.empty()) return false;
    m_releaseTimer->stop();
    return true;
}

void X11Presenter::dropReleasedSurfaces() {
    for (auto& r : m_retired) {
        if (m_x.isConnected()) free(xcb_get_input_focus_reply(m_x.xcb(), r.cookie, nullptr));
    }
    m_retired.clear();
    m_releaseTimer->stop();
    m_x.scheduleDrain();
}
