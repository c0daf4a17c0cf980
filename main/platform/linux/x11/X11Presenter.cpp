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
    // Before the window goes: the capture must not draw into it (or into a window given its id later).
    withdrawDirect();
    dropReleasedSurfaces();
    // The owners free their resources; sent now, while the connection is still there.
    releaseBackBuffer();
    m_surfacePictures.clear();
    m_slotPictures.clear();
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
    withdrawDirect();
    std::vector<SurfacePtr> surfaces;
    for (const DrawOp& op : m_ops) {
        if (op.surface && std::find(surfaces.begin(), surfaces.end(), op.surface) == surfaces.end())
            surfaces.push_back(op.surface);
    }
    m_ops.clear();
    if (!m_usable || !m_x.isConnected()) return;
    m_slotPictures.clear();  // they keep the pool's pixmaps alive on the server
    retire(std::move(surfaces));
    m_x.flush();
}

void X11Presenter::render(bool force) {
    if (!m_usable || !m_x.isConnected() || !m_root || m_size.isEmpty()) return;
    if (!m_active) {
        // Nothing shows: keep no surface either; the next showing paints everything anew.
        dropAll();
        return;
    }
    if (m_backPixmap && m_backSize != m_size) releaseBackBuffer();

    std::vector<DrawOp> ops = flattenLayers(*m_root, m_size);
    const QRect window(QPoint(0, 0), m_size);
    const bool all = force || m_stale;
    QRegion dirty = all ? QRegion(window) : drawListChanges(m_ops, ops, window);
    m_stale = false;

    // The capture's part of the window changes hands in two steps. What the presenter takes back
    // is withdrawn before it paints there; what it gives is painted first from the frame on show
    // (so that it does not stay black meanwhile), and handed over once the server has done that
    // painting, with a request to draw it all again: the capture's newer pixels land after ours.
    DirectPlan next = planDirect(ops);
    const bool moved = next.target != m_target || next.offset != m_directOffset;
    const QRegion keep = moved || all ? QRegion() : (m_direct & next.region) - m_reclaim;
    const QRegion taken = m_direct - keep, given = next.region - keep;
    m_reclaim = QRegion();
    if (m_target && (moved || keep != m_direct)) {
        if (next.target != m_target) m_target->withdraw(this);
        else m_target->publish(this, directState(keep, m_directOffset), QRegion());
    }
    // Pixels taken back that the frame on show lacks are the window's own, as the capture drew
    // them last: kept (through the back buffer) rather than painted black.
    if (m_target && !moved && !taken.isEmpty() && m_target->live()) holdFromWindow(ops, taken);
    m_direct = keep;

    dirty = (dirty + taken + given) - keep;
    if (!all) dirty -= keepLacking(ops, next, dirty);
    if (!dirty.isEmpty()) {
        present(ops, dirty, dirty);
        ++m_paintCount;
        m_lastRepaint = dirty;
        // A frame shown straight in the whole window: the back buffer holds nothing of use.
        if (m_lastDirect == QRegion(window)) releaseBackBuffer();
    }
    if (next.target && (moved || next.region != keep)) {
        if (!given.isEmpty()) {
            m_x.flush();
            free(xcb_get_input_focus_reply(m_x.xcb(), xcb_get_input_focus(m_x.xcb()), nullptr));
        }
        // Held by another window's presenter: this one paints all of its window itself.
        if (!next.target->publish(this, directState(next.region, next.offset), given.translated(-next.offset))) {
            m_refused = next.target;
            next = DirectPlan{};
        }
    }
    m_held = QRegion();
    m_target = next.target;
    m_direct = next.region;
    m_directOffset = next.offset;
    m_backStale += m_direct;  // the back buffer never holds what the capture draws

    // Surfaces that left the picture are given back once the server has read them.
    std::vector<SurfacePtr> dropped = droppedSurfaces(m_ops, ops);
    m_ops = std::move(ops);
    trimCaches(m_ops);
    retire(std::move(dropped));
    m_x.flush();
}

namespace {

// The topmost captured frame, or -1.
int topFrame(const std::vector<DrawOp>& ops) {
    for (size_t i = ops.size(); i-- > 0;)
        if (ops[i].kind == DrawOp::Kind::surface) return int(i);
    return -1;
}

}  // namespace

X11Presenter::DirectPlan X11Presenter::planDirect(const std::vector<DrawOp>& ops) const {
    DirectPlan plan;
    if (!m_active) return plan;
    const int top = topFrame(ops);
    if (top < 0) return plan;
    const DrawOp& op = ops[size_t(top)];
    auto target = static_cast<const X11Surface*>(op.surface.get())->directTarget();
    if (!target || target == m_refused.lock()) return plan;
    // Held also when the frame cannot be drawn straight (scaled, say): the capture still keeps
    // other clients' windows out of ours.
    plan.target = std::move(target);
    plan.offset = op.dest.topLeft();
    QRegion region;
    if (plan.target->usable() && frameOnTop(ops, &region) == &op) plan.region = region & QRect(QPoint(0, 0), m_size);
    return plan;
}

X11DirectTarget::State X11Presenter::directState(const QRegion& region, QPoint offset) const {
    X11DirectTarget::State state;
    state.guarded = m_window;
    if (region.isEmpty()) return state;
    state.window = m_window;
    state.depth = m_depth;
    state.visual = m_visual;
    state.offset = offset;
    state.region = region.translated(-offset);
    return state;
}

QRegion X11Presenter::keepLacking(const std::vector<DrawOp>& ops, const DirectPlan& next, const QRegion& dirty) {
    const int top = topFrame(ops), oldTop = topFrame(m_ops);
    if (top < 0 || oldTop < 0) return {};
    const DrawOp& frame = ops[size_t(top)];
    const DrawOp& old = m_ops[size_t(oldTop)];
    if (frame.surface == old.surface || frame.dest != old.dest) return {};
    // A frame drawn before the capture heard that pixels are no longer its own lacks them.
    const QRegion lacking = (missingOf(frame) & dirty) - next.region;
    if (lacking.isEmpty()) return {};
    // Where nothing but the frame changed, the window keeps the older frame it shows there until
    // a frame that has them, which the capture is asked for; where anything else changed too,
    // they are painted (black).
    std::vector<DrawOp> sameFrame = ops;
    sameFrame[size_t(top)].surface = old.surface;
    if (frame.dest.size() != frame.surface->pixelSize()) return {};
    const QRegion kept = lacking - drawListChanges(m_ops, sameFrame, QRect(QPoint(0, 0), m_size));
    if (!kept.isEmpty() && next.target) next.target->requestRepaint(framePixelsOf(frame, kept));
    return kept;
}

void X11Presenter::holdFromWindow(const std::vector<DrawOp>& ops, const QRegion& taken) {
    QRegion where;
    const DrawOp* frame = frameOnTop(ops, &where);
    const QRegion lacking = frame ? missingOf(*frame) & taken : QRegion();
    if (lacking.isEmpty()) return;
    ensureBackBuffer();
    if (!m_backPicture) return;
    // Black first: a new back buffer holds whatever memory the server gave it, and the copy
    // leaves out what it cannot read (windows put inside ours).
    setClip(m_backPicture.get(), lacking);
    const xcb_rectangle_t all{0, 0, uint16_t(m_size.width()), uint16_t(m_size.height())};
    xcb_render_fill_rectangles(m_x.xcb(), XCB_RENDER_PICT_OP_SRC, m_backPicture.get(), renderColor(qRgba(0, 0, 0, 255)),
                               1, &all);
    const auto rects = toXRects(lacking);
    xcb_set_clip_rectangles(m_x.xcb(), XCB_CLIP_ORDERING_UNSORTED, m_gc.get(), 0, 0, uint32_t(rects.size()),
                            rects.data());
    const QRect r = lacking.boundingRect();
    xcb_copy_area(m_x.xcb(), m_window, m_backPixmap.get(), m_gc.get(), int16_t(r.x()), int16_t(r.y()), int16_t(r.x()),
                  int16_t(r.y()), uint16_t(r.width()), uint16_t(r.height()));
    m_held = lacking;
}

void X11Presenter::withdrawDirect() {
    if (m_target) m_target->withdraw(this);
    m_target.reset();
    m_direct = QRegion();
}

QRegion X11Presenter::missingOf(const DrawOp& op) const {
    if (op.kind != DrawOp::Kind::surface || !op.surface) return {};
    const QRegion missing = static_cast<const X11Surface*>(op.surface.get())->missing();
    if (missing.isEmpty()) return {};
    const QSize src = op.surface->pixelSize();
    if (op.dest.size() == src) return missing.translated(op.dest.topLeft());
    // Scaled: every window pixel whose filter reads a missing pixel.
    const double sx = src.width() > 0 ? double(op.dest.width()) / src.width() : 1.0;
    const double sy = src.height() > 0 ? double(op.dest.height()) / src.height() : 1.0;
    QRegion out;
    for (const QRect& r : missing) {
        const int x0 = int(std::floor(r.x() * sx)) - 1, y0 = int(std::floor(r.y() * sy)) - 1;
        const int x1 = int(std::ceil((r.right() + 1) * sx)) + 1, y1 = int(std::ceil((r.bottom() + 1) * sy)) + 1;
        out += QRect(x0, y0, x1 - x0, y1 - y0).translated(op.dest.topLeft());
    }
    return out;
}

QRegion X11Presenter::framePixelsOf(const DrawOp& op, const QRegion& window) const {
    const QSize src = op.surface->pixelSize();
    if (op.dest.size() == src) return window.translated(-op.dest.topLeft());
    // Scaled: the frame pixels those window pixels are filtered from, widened by one.
    const QRect b = window.boundingRect().translated(-op.dest.topLeft());
    const double sx = op.dest.width() > 0 ? double(src.width()) / op.dest.width() : 1.0;
    const double sy = op.dest.height() > 0 ? double(src.height()) / op.dest.height() : 1.0;
    return QRegion(QRect(int(std::floor(b.x() * sx)) - 1, int(std::floor(b.y() * sy)) - 1,
                         int(std::ceil(b.width() * sx)) + 2, int(std::ceil(b.height() * sy)) + 2));
}

void X11Presenter::present(const std::vector<DrawOp>& ops, const QRegion& region, const QRegion& repaint) {
    m_lastDirect = QRegion();
    if (const DrawOp* op = directSource(ops, region); op && !missingOf(*op).intersects(region)) {
        if (const xcb_render_picture_t src = scaledSurfacePicture(op->surface, op->dest.size())) {
            // One pass over the pixels instead of two (into the back buffer, then to the window).
            setClip(m_windowPicture.get(), region);
            xcb_render_composite(m_x.xcb(), XCB_RENDER_PICT_OP_SRC, src, XCB_NONE, m_windowPicture.get(), 0, 0, 0, 0,
                                 int16_t(op->dest.x()), int16_t(op->dest.y()), uint16_t(op->dest.width()),
                                 uint16_t(op->dest.height()));
            m_backStale += region;
            m_lastDirect = region;
            return;
        }
    }
    ensureBackBuffer();
    if (!m_backPicture) return;  // no ids left: nothing is painted
    paintBack(ops, repaint + (region & m_backStale));
    copyToWindow(region);
}

void X11Presenter::paintBack(const std::vector<DrawOp>& ops, const QRegion& region) {
    if (region.isEmpty()) return;
    // Painting starts at the last step that covers the whole repaint opaquely (a captured frame,
    // normally): nothing below it can show. Without one, the window's own black.
    const std::optional<size_t> base = opaqueBase(ops, region);
    size_t first = base.value_or(0);
    if (!base) {
        setClip(m_backPicture.get(), region);
        const xcb_rectangle_t all{0, 0, uint16_t(m_size.width()), uint16_t(m_size.height())};
        xcb_render_fill_rectangles(m_x.xcb(), XCB_RENDER_PICT_OP_SRC, m_backPicture.get(),
                                   renderColor(qRgba(0, 0, 0, 255)), 1, &all);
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
            xcb_render_composite(c, XCB_RENDER_PICT_OP_OVER, solidPicture(op.color), mask, back, 0, 0, maskX, maskY, dx,
                                 dy, dw, dh);
        }
        break;
    case DrawOp::Kind::surface: {
        const xcb_render_picture_t src = scaledSurfacePicture(op.surface, op.dest.size());
        if (!src) break;
        const auto* xs = static_cast<const X11Surface*>(op.surface.get());
        // Pixels the pixmap lacks (they went straight into the window) are never read from it:
        // black until the capture has drawn them again into its next frame.
        const QRegion missing = missingOf(op) & region;
        if (!missing.isEmpty()) {
            // Those just taken back from the window keep what it showed.
            if (const QRegion black = missing - m_held; !black.isEmpty()) {
                setClip(back, black);
                const xcb_rectangle_t all{dx, dy, dw, dh};
                xcb_render_fill_rectangles(c, XCB_RENDER_PICT_OP_SRC, back, renderColor(qRgba(0, 0, 0, 255)), 1,
                                           &all);
            }
            if (const auto target = xs->directTarget()) target->requestRepaint(framePixelsOf(op, missing));
            const QRegion rest = region - missing;
            if (rest.isEmpty()) break;
            setClip(back, rest);
        }
        // An opaque frame replaces what lies below; one with alpha is blended over it.
        const uint8_t pictOp =
            (xs->depth() == 32 || mask != XCB_NONE) ? XCB_RENDER_PICT_OP_OVER : XCB_RENDER_PICT_OP_SRC;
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
    xcb_set_clip_rectangles(m_x.xcb(), XCB_CLIP_ORDERING_UNSORTED, m_gc.get(), 0, 0, uint32_t(rects.size()),
                            rects.data());
    const QRect r = region.boundingRect();
    xcb_copy_area(m_x.xcb(), m_backPixmap.get(), m_window, m_gc.get(), int16_t(r.x()), int16_t(r.y()), int16_t(r.x()),
                  int16_t(r.y()), uint16_t(r.width()), uint16_t(r.height()));
}

void X11Presenter::expose(const QRect& rect) {
    if (!m_usable || !m_x.isConnected()) return;
    if (m_stale) {
        render(true);
        return;
    }
    QRegion region = QRegion(rect).intersected(QRect(QPoint(0, 0), m_size));
    if (region.intersects(m_direct)) {
        // The capture's part: taken back, painted, and handed over again to be drawn anew.
        m_reclaim += region & m_direct;
        render();
        region -= m_direct;
    }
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
}

void X11Presenter::releaseBackBuffer() {
    m_backPicture.reset();
    m_backPixmap.reset();
    m_backSize = QSize();
}

xcb_render_picture_t X11Presenter::scaledSurfacePicture(const SurfacePtr& surface, QSize dest) {
    m_read.insert(surface.get());
    const auto* xs = static_cast<const X11Surface*>(surface.get());
    const std::pair<uint64_t, int> key = xs->slotKey();
    if (key.first == 0) {
        const xcb_render_picture_t pic = surfacePicture(surface);
        if (pic) setScale(pic, surface->pixelSize(), dest);
        return pic;
    }
    auto found = m_slotPictures.find(key);
    if (found == m_slotPictures.end()) {
        const xcb_render_picture_t pic = surfacePicture(surface);
        if (!pic) return XCB_NONE;
        // The picture moves over from the per-surface cache to the slot's.
        auto node = m_surfacePictures.extract(surface.get());
        found = m_slotPictures.emplace(key, SlotPicture{std::move(node.mapped()), QSize(), QSize()}).first;
    }
    SlotPicture& sp = found->second;
    if (sp.source != surface->pixelSize() || sp.dest != dest) {
        setScale(sp.picture.get(), surface->pixelSize(), dest);
        sp.source = surface->pixelSize();
        sp.dest = dest;
    }
    return sp.picture.get();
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
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap.get(), gc.get(), uint16_t(image.width()), uint16_t(rows), 0,
                      int16_t(y), 0, depth, uint32_t(stride * rows), image.constScanLine(y));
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
    // Slot pictures of pools no longer shown (the capture ended or made a new pool).
    for (auto it = m_slotPictures.begin(); it != m_slotPictures.end();) {
        const bool shown = std::any_of(ops.begin(), ops.end(), [&](const DrawOp& o) {
            return o.surface && static_cast<const X11Surface*>(o.surface.get())->slotKey().first == it->first.first;
        });
        it = shown ? std::next(it) : m_slotPictures.erase(it);
    }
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
    // A surface no request ever read (it showed only where the capture draws straight into the
    // window) goes back at once.
    std::erase_if(surfaces, [this](const SurfacePtr& s) { return m_read.erase(s.get()) == 0; });
    if (surfaces.empty()) return;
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
