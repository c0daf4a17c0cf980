/*
 * Sends requests over a private xcb connection and waits for their replies, turning them into Qt
 * or standard values. The connection, root window, screen size and atom cache set up here are
 * shared by the methods, so ok() has to hold before the others are used. Window searches build on
 * children(), parent() and the property readers; pixel reads go through image(), for which the
 * Composite methods first name a window's pixmap. A missing reply, as for a window that has gone,
 * becomes an empty, zero or null result. The free functions at the end compare images without
 * touching the server.
 */
#include "XProbe.h"

#include <xcb/composite.h>
#include <algorithm>
#include <cstdlib>

#include <cstring>

XProbe::XProbe() { connect(nullptr); }

// The temporary byte array lives until connect() returns, so the pointer into it stays valid for
// the call.
XProbe::XProbe(const QString& display) { connect(display.toLocal8Bit().constData()); }

XProbe::~XProbe() {
    if (m_c) xcb_disconnect(m_c);
}

void XProbe::connect(const char* display) {
    m_c = xcb_connect(display, nullptr);
    // xcb_connect returns an object even on failure, so the destructor still has to disconnect it;
    // m_root stays 0, which makes ok() false.
    if (xcb_connection_has_error(m_c)) return;
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
    m_root = s->root;
    m_screenSize = QSize(s->width_in_pixels, s->height_in_pixels);
}

// The server handles one client's requests in order, so a reply to this cheap one proves that the
// earlier ones are done.
void XProbe::sync() { own(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr)); }

xcb_atom_t XProbe::atom(const QByteArray& name) {
    if (const auto it = m_atoms.constFind(name); it != m_atoms.cend()) return *it;
    const auto r =
        own(xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, uint16_t(name.size()), name.constData()), nullptr));
    // A failure is not cached, so the next call asks again.
    if (!r) return 0;
    m_atoms.insert(name, r->atom);
    return r->atom;
}

// The length is counted in 32-bit units: 4096 of them make 16384 bytes. The type is written even
// without a reply, so callers can rely on it.
QByteArray XProbe::property(xcb_window_t w, xcb_atom_t property, xcb_atom_t* type) {
    const auto r = own(xcb_get_property_reply(
        m_c, xcb_get_property(m_c, 0, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), nullptr));
    if (type) *type = r ? r->type : 0;
    if (!r || r->type == XCB_NONE) return {};
    return QByteArray(static_cast<const char*>(xcb_get_property_value(r.get())),
                      xcb_get_property_value_length(r.get()));
}

std::vector<uint32_t> XProbe::property32(xcb_window_t w, const QByteArray& name) {
    const QByteArray raw = property(w, name);
    // Bytes beyond the last whole item are dropped: 10 bytes give 2 items.
    std::vector<uint32_t> items(size_t(raw.size()) / 4);
    // An empty property has no bytes to copy (and its data pointer may be null).
    if (!items.empty()) std::memcpy(items.data(), raw.constData(), items.size() * 4);
    return items;
}

// Goes by the type, not the bytes, so a property that is present but empty counts.
bool XProbe::hasProperty(xcb_window_t w, const QByteArray& name) {
    xcb_atom_t type = 0;
    property(w, name, &type);
    return type != XCB_NONE;
}

void XProbe::setProperty(xcb_window_t w, const QByteArray& name, xcb_atom_t type, uint8_t format,
                         const QByteArray& data) {
    // The protocol wants items, not bytes: 12 bytes at format 32 are 3 items. The request is
    // merely queued; call sync() before another client has to see the change.
    const uint32_t items = uint32_t(data.size()) / (format / 8);
    xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, w, atom(name), type, format, items, data.constData());
}

void XProbe::setProperty32(xcb_window_t w, const QByteArray& name, xcb_atom_t type,
                           const std::vector<uint32_t>& items) {
    xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, w, atom(name), type, 32, uint32_t(items.size()), items.data());
}

xcb_window_t XProbe::parent(xcb_window_t w) {
    const auto r = own(xcb_query_tree_reply(m_c, xcb_query_tree(m_c, w), nullptr));
    return r ? r->parent : 0;
}

std::vector<xcb_window_t> XProbe::children(xcb_window_t w) {
    const auto r = own(xcb_query_tree_reply(m_c, xcb_query_tree(m_c, w), nullptr));
    if (!r) return {};
    // These pointers lead into the reply, so the ids are copied out before it is freed.
    const xcb_window_t* kids = xcb_query_tree_children(r.get());
    return std::vector<xcb_window_t>(kids, kids + xcb_query_tree_children_length(r.get()));
}

xcb_window_t XProbe::topLevel(xcb_window_t w) {
    while (true) {
        const xcb_window_t p = parent(w);
        // A window that is gone, or the root itself, has parent 0 and comes back unchanged.
        if (p == 0 || p == m_root) return w;
        w = p;
    }
}

std::vector<xcb_window_t> XProbe::descendants(xcb_window_t w) {
    std::vector<xcb_window_t> out;
    for (xcb_window_t c : children(w)) {
        // A window comes before its own subtree, and that subtree before the next sibling.
        out.push_back(c);
        const std::vector<xcb_window_t> below = descendants(c);
        out.insert(out.end(), below.begin(), below.end());
    }
    return out;
}

uint32_t XProbe::netWmPid(xcb_window_t w) {
    const std::vector<uint32_t> pid = property32(w, "_NET_WM_PID");
    return pid.empty() ? 0 : pid.front();
}

// Walks the whole tree and takes the first match. The last test tells an embedded window from a
// child of the process's own top-level; a top-level without a pid reads as 0 and so passes as
// foreign.
xcb_window_t XProbe::embeddedWindowOf(uint32_t pid) {
    for (xcb_window_t w : descendants(m_root))
        if (netWmPid(w) == pid && hasProperty(w, "_XEMBED_INFO") && topLevel(w) != w && isViewable(w) &&
            netWmPid(topLevel(w)) != pid)
            return w;
    return 0;
}

std::vector<xcb_window_t> XProbe::openMenusOf(uint32_t pid) {
    const xcb_atom_t tooltip = atom("_NET_WM_WINDOW_TYPE_TOOLTIP");
    std::vector<xcb_window_t> out;
    for (xcb_window_t w : stacking()) {
        if (netWmPid(w) != pid || !isViewable(w)) continue;
        auto attrs = own(xcb_get_window_attributes_reply(m_c, xcb_get_window_attributes(m_c, w), nullptr));
        if (!attrs || !attrs->override_redirect) continue;
        const std::vector<uint32_t> types = property32(w, "_NET_WM_WINDOW_TYPE");
        // A window that states no type has an empty list here and is kept as a menu.
        if (std::find(types.begin(), types.end(), tooltip) == types.end()) out.push_back(w);
    }
    return out;
}

// For a window that is gone, topLevel() returns the window itself, which is not among the root's
// children, so the result is -1.
int XProbe::stackIndex(xcb_window_t w) {
    const auto s = stacking();
    const xcb_window_t top = topLevel(w);
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == top) return int(i);
    return -1;
}

// Searches breadth first, so a match nearer the root wins over a deeper one. With depth 3 it looks
// at the root's children, grandchildren and great-grandchildren.
std::optional<xcb_window_t> XProbe::findByName(const QByteArray& title, int depth) {
    std::vector<xcb_window_t> level{m_root};
    for (int d = 0; d < depth && !level.empty(); ++d) {
        std::vector<xcb_window_t> next;
        for (const xcb_window_t parent : level) {
            for (const xcb_window_t w : children(parent)) {
                if (property(w, XCB_ATOM_WM_NAME) == title) return w;
                next.push_back(w);
            }
        }
        level = std::move(next);
    }
    return std::nullopt;
}

bool XProbe::exists(xcb_window_t w) {
    return own(xcb_get_window_attributes_reply(m_c, xcb_get_window_attributes(m_c, w), nullptr)) != nullptr;
}

// Viewable means that the window and its ancestors are all mapped; a mapped window in an unmapped
// parent does not count.
bool XProbe::isViewable(xcb_window_t w) {
    const auto a = own(xcb_get_window_attributes_reply(m_c, xcb_get_window_attributes(m_c, w), nullptr));
    return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
}

// The translated origin lies inside the border, and the size leaves the border out, unlike
// outerGeometry().
QRect XProbe::rootGeometry(xcb_window_t w) {
    const auto t = own(xcb_translate_coordinates_reply(m_c, xcb_translate_coordinates(m_c, w, m_root, 0, 0), nullptr));
    const auto g = own(xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, w), nullptr));
    if (!t || !g) return {};
    return QRect(t->dst_x, t->dst_y, g->width, g->height);
}

QRect XProbe::outerGeometry(xcb_window_t w) {
    const auto g = own(xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, w), nullptr));
    if (!g) return {};
    // The border lies on both sides: a width of 100 with a border of 2 gives 104.
    return QRect(g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width);
}

QImage XProbe::image(xcb_drawable_t drawable, const QRect& rect) {
    if (rect.isEmpty()) return {};
    const auto r =
        own(xcb_get_image_reply(m_c,
                                xcb_get_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, int16_t(rect.x()),
                                              int16_t(rect.y()), uint16_t(rect.width()), uint16_t(rect.height()), ~0u),
                                nullptr));
    // 24- and 32-bit visuals come as 4 bytes a pixel, BGRX in memory: RGB32.
    if (!r || qsizetype(xcb_get_image_data_length(r.get())) < qsizetype(rect.width()) * rect.height() * 4) return {};
    // This QImage merely wraps the reply's memory, so the deep copy is needed before the reply is
    // freed on return.
    return QImage(xcb_get_image_data(r.get()), rect.width(), rect.height(), qsizetype(rect.width()) * 4,
                  QImage::Format_RGB32)
        .copy();
}

uint32_t XProbe::pixel(xcb_drawable_t drawable, int x, int y) {
    const QImage one = image(drawable, QRect(x, y, 1, 1));
    // The mask drops the alpha byte, so 0xff102030 becomes 0x102030 and a real pixel cannot equal
    // kNoPixel.
    return one.isNull() ? kNoPixel : (one.pixel(0, 0) & 0xffffff);
}

void XProbe::redirect(xcb_window_t w) {
    // Automatic redirection lets the server go on painting the window on screen.
    xcb_composite_redirect_window(m_c, w, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    sync();
}

QImage XProbe::windowImage(xcb_window_t w, QRect area) {
    if (area.isNull()) {
        const auto g = own(xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, w), nullptr));
        if (!g) return {};
        area = QRect(0, 0, g->width, g->height);
    }
    // Named afresh on each call, because a resize gives the window new storage while an older name
    // keeps the old one.
    const xcb_pixmap_t pm = xcb_generate_id(m_c);
    // The checked request yields an error object on failure and null on success, so a non-null
    // result means there is no pixmap to read or free.
    if (own(xcb_request_check(m_c, xcb_composite_name_window_pixmap_checked(m_c, w, pm)))) return {};
    QImage out = image(pm, area);
    xcb_free_pixmap(m_c, pm);
    return out;
}

// Names the pixmap once for all points, and returns one entry per point in the same order even
// when naming fails.
std::vector<uint32_t> XProbe::windowPixels(xcb_window_t w, const std::vector<QPoint>& points) {
    std::vector<uint32_t> out;
    out.reserve(points.size());
    const xcb_pixmap_t pm = xcb_generate_id(m_c);
    const bool named = !own(xcb_request_check(m_c, xcb_composite_name_window_pixmap_checked(m_c, w, pm)));
    for (const QPoint& p : points) out.push_back(named ? pixel(pm, p.x(), p.y()) : kNoPixel);
    if (named) xcb_free_pixmap(m_c, pm);
    return out;
}

int countColor(const QImage& image, uint32_t rgb, QRect area) {
    if (image.isNull()) return 0;
    // Clipping keeps the scan inside the image; an area wholly outside it leaves an empty
    // rectangle and a count of 0.
    area = area.isNull() ? image.rect() : (area & image.rect());
    const QImage rgb32 = image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32
                             ? image
                             : image.convertToFormat(QImage::Format_RGB32);
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const auto* line = reinterpret_cast<const uint32_t*>(rgb32.constScanLine(y));
        // The top byte is masked off before comparing, so rgb must have its own top byte clear to
        // match.
        for (int x = area.left(); x <= area.right(); ++x) n += (line[x] & 0xffffff) == rgb;
    }
    return n;
}

// An empty region has no rectangles and gives 0, whereas a null area in the other overload means
// the whole image.
int countColor(const QImage& image, uint32_t rgb, const QRegion& region) {
    int n = 0;
    for (const QRect& r : region) n += countColor(image, rgb, r);
    return n;
}

int area(const QRegion& region) {
    int n = 0;
    // A region's rectangles do not overlap, so their areas add up: 10x10 and 5x2 cover 110 pixels.
    for (const QRect& r : region) n += r.width() * r.height();
    return n;
}

int countUnlike(const QImage& image, const QImage& expected, QPoint origin, const QRegion& region, int tolerance) {
    const QImage want = expected.convertToFormat(QImage::Format_ARGB32);
    // Limits the comparison to pixels both images have, which keeps the lookups below in range;
    // region pixels outside are not counted.
    const QRect inBoth = image.rect() & want.rect().translated(origin);
    auto unlike = [tolerance](QRgb a, QRgb b) {
        // A difference equal to the tolerance still passes: with 2, 100 matches 102 but not 103.
        return std::abs(qRed(a) - qRed(b)) > tolerance || std::abs(qGreen(a) - qGreen(b)) > tolerance ||
               std::abs(qBlue(a) - qBlue(b)) > tolerance;
    };
    int n = 0;
    for (const QRect& r : region) {
        const QRect rr = r & inBoth;
        for (int y = rr.top(); y <= rr.bottom(); ++y)
            for (int x = rr.left(); x <= rr.right(); ++x) {
                // With origin (10, 20), image pixel (12, 25) is compared with expected pixel (2,
                // 5).
                const QRgb w = want.pixel(x - origin.x(), y - origin.y());
                if (qAlpha(w) == 255 && unlike(image.pixel(x, y), w)) ++n;
            }
    }
    return n;
}
