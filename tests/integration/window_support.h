#pragma once
// Shared pieces of the mirror-window tests: a second X connection that looks at our window the
// way a share dialog does, a captured-frame surface of our own, and event-loop pumping.
#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QImage>
#include <QElapsedTimer>
#include <QRect>
#include <QString>
#include <QThread>
#include <functional>
#include <vector>

#include "X11Surface.h"
#include "support/Pump.h"

// Another client of the X server: reads windows, properties and pixels.
class Observer {
public:
    Observer() {
        c = xcb_connect(nullptr, nullptr);
        if (!xcb_connection_has_error(c)) root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    }
    ~Observer() { xcb_disconnect(c); }
    bool ok() const { return root != 0; }

    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
        xcb_atom_t a = r ? r->atom : 0;
        free(r);
        return a;
    }

    // The property's raw bytes and type; empty with type 0 when absent.
    QByteArray property(xcb_window_t w, const char* name, xcb_atom_t* type = nullptr) {
        auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
                                         nullptr);
        QByteArray out;
        if (type) *type = r ? r->type : 0;
        if (r && r->type != XCB_NONE) {
            out = QByteArray(static_cast<const char*>(xcb_get_property_value(r)),
                             xcb_get_property_value_length(r));
        }
        free(r);
        return out;
    }
    std::vector<uint32_t> property32(xcb_window_t w, const char* name) {
        const QByteArray raw = property(w, name);
        std::vector<uint32_t> v(size_t(raw.size()) / 4);
        memcpy(v.data(), raw.constData(), v.size() * 4);
        return v;
    }

    // Where the window lies on the root (position from translating its origin, size from its
    // geometry).
    QRect rootGeometry(xcb_window_t w) {
        auto* t = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, root, 0, 0), nullptr);
        auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
        QRect r;
        if (t && g) r = QRect(t->dst_x, t->dst_y, g->width, g->height);
        free(t);
        free(g);
        return r;
    }

    xcb_window_t parent(xcb_window_t w) {
        auto* r = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
        xcb_window_t p = r ? r->parent : 0;
        free(r);
        return p;
    }

    // The root's children, bottom to top.
    std::vector<xcb_window_t> stacking() {
        auto* r = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
        std::vector<xcb_window_t> out;
        if (r) out.assign(xcb_query_tree_children(r), xcb_query_tree_children(r) + xcb_query_tree_children_length(r));
        free(r);
        return out;
    }
    // The top-level (child of the root) that holds w: w itself or its window manager frame.
    xcb_window_t topLevel(xcb_window_t w) {
        while (true) {
            const xcb_window_t p = parent(w);
            if (p == 0 || p == root) return w;
            w = p;
        }
    }
    int stackIndex(xcb_window_t w) {
        const auto s = stacking();
        const xcb_window_t top = topLevel(w);
        for (size_t i = 0; i < s.size(); ++i)
            if (s[i] == top) return int(i);
        return -1;
    }

    bool isViewable(xcb_window_t w) {
        auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
        const bool v = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        free(a);
        return v;
    }

    // Redirects the window (as a window capturer does) and reads its own contents, whole, from
    // its off-screen pixmap. Pixels as 0xRRGGBB.
    void redirect(xcb_window_t w) {
        xcb_composite_redirect_window(c, w, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        sync();
    }
    std::vector<uint32_t> windowPixels(xcb_window_t w, const std::vector<QPoint>& points) {
        const xcb_pixmap_t pm = xcb_generate_id(c);
        xcb_composite_name_window_pixmap(c, w, pm);
        std::vector<uint32_t> out;
        for (const QPoint& p : points) out.push_back(pixel(pm, p.x(), p.y()));
        xcb_free_pixmap(c, pm);
        return out;
    }
    // The window's own contents in area (window pixels), read from a pixmap named now; null when
    // the window has no pixmap (not redirected, or unmapped).
    QImage windowImage(xcb_window_t w, const QRect& area) {
        const xcb_pixmap_t pm = xcb_generate_id(c);
        xcb_generic_error_t* err = xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, w, pm));
        if (err) {
            free(err);
            return {};
        }
        auto* r = xcb_get_image_reply(c,
                                      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pm, int16_t(area.x()), int16_t(area.y()),
                                                    uint16_t(area.width()), uint16_t(area.height()), ~0u),
                                      nullptr);
        xcb_free_pixmap(c, pm);
        QImage image;
        if (r && xcb_get_image_data_length(r) >= area.width() * area.height() * 4)
            image = QImage(xcb_get_image_data(r), area.width(), area.height(), QImage::Format_RGB32).copy();
        free(r);
        return image;
    }
    uint32_t pixel(xcb_drawable_t d, int x, int y) {
        auto* r = xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, d, int16_t(x), int16_t(y), 1, 1, ~0u),
                                      nullptr);
        uint32_t v = 0xdeadbeef;
        if (r && xcb_get_image_data_length(r) >= 4) v = *reinterpret_cast<uint32_t*>(xcb_get_image_data(r)) & 0xffffff;
        free(r);
        return v;
    }
    void sync() { free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
};

// Waits until the window manager has read every event the server sent it so far: it manages a
// window mapped now only after it has dealt with what came before (the map, move and restack
// requests of other clients, their client messages). The probe asks not to be focused, so that
// focus stays where it was. False when the window manager never manages the probe.
inline bool windowManagerCaughtUp(Observer& obs, int timeoutMs = 5000) {
    const xcb_window_t probe = xcb_generate_id(obs.c);
    xcb_create_window(obs.c, XCB_COPY_FROM_PARENT, probe, obs.root, 0, 0, 8, 8, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    const uint32_t hints[9] = {1, 0};  // WM_HINTS: input hint present, no input
    xcb_change_property(obs.c, XCB_PROP_MODE_REPLACE, probe, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
    const uint32_t userTime = 0;  // mapped without user action: not to be focused
    xcb_change_property(obs.c, XCB_PROP_MODE_REPLACE, probe, obs.atom("_NET_WM_USER_TIME"), XCB_ATOM_CARDINAL, 32, 1,
                        &userTime);
    xcb_map_window(obs.c, probe);
    obs.sync();
    const bool managed = pumpUntil([&] { return obs.parent(probe) != obs.root || !obs.property(probe, "WM_STATE").isEmpty(); },
                                   timeoutMs);
    xcb_destroy_window(obs.c, probe);
    obs.sync();
    return managed;
}

// A captured frame of our own: a pixmap made on another connection (as the capture's pool is)
// and filled with horizontal bands of colour, top band first.
class TestSurface : public X11Surface {
public:
    TestSurface(Observer& owner, QSize size, std::vector<uint32_t> bands) : m_o(owner), m_size(size) {
        xcb_connection_t* c = owner.c;
        m_pixmap = xcb_generate_id(c);
        xcb_create_pixmap(c, 24, m_pixmap, owner.root, uint16_t(size.width()), uint16_t(size.height()));
        const xcb_gcontext_t gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, m_pixmap, 0, nullptr);
        const int bandHeight = size.height() / int(bands.size());
        for (size_t i = 0; i < bands.size(); ++i) {
            xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &bands[i]);
            const int h = i + 1 == bands.size() ? size.height() - bandHeight * int(i) : bandHeight;
            const xcb_rectangle_t r{0, int16_t(bandHeight * int(i)), uint16_t(size.width()), uint16_t(h)};
            xcb_poly_fill_rectangle(c, m_pixmap, gc, 1, &r);
        }
        xcb_free_gc(c, gc);
        owner.sync();  // drawn before it is handed out, as the capture does
    }
    ~TestSurface() override { xcb_free_pixmap(m_o.c, m_pixmap); }
    QSize pixelSize() const override { return m_size; }
    uint32_t pixmap() const override { return m_pixmap; }
    uint8_t depth() const override { return 24; }

private:
    Observer& m_o;
    QSize m_size;
    xcb_pixmap_t m_pixmap = 0;
};
