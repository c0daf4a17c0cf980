#pragma once
// Shared pieces of the mirror-window tests: a probe (a second X connection) that looks at our
// window the way a share dialog does, a captured-frame surface of our own, and event-loop pumping.
#include <xcb/xcb.h>

#include <QRect>
#include <QSize>
#include <vector>

#include "X11Surface.h"
#include "support/Pump.h"
#include "support/XProbe.h"

// Waits until the window manager has read every event the server sent it so far: it manages a
// window mapped now only after it has dealt with what came before (the map, move and restack
// requests of other clients, their client messages). The probe asks not to be focused, so that
// focus stays where it was. False when the window manager never manages the probe.
inline bool windowManagerCaughtUp(XProbe& obs, int timeoutMs = 5000) {
    xcb_connection_t* c = obs.connection();
    const xcb_window_t probe = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, obs.root(), 0, 0, 8, 8, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    obs.setProperty32(probe, "WM_HINTS", XCB_ATOM_WM_HINTS, {1, 0, 0, 0, 0, 0, 0, 0, 0});  // input hint: no input
    obs.setProperty32(probe, "_NET_WM_USER_TIME", XCB_ATOM_CARDINAL, {0});  // mapped without user action: not focused
    xcb_map_window(c, probe);
    obs.sync();
    const bool managed = pumpUntil(
        [&] { return obs.parent(probe) != obs.root() || !obs.property(probe, "WM_STATE").isEmpty(); }, timeoutMs);
    xcb_destroy_window(c, probe);
    obs.sync();
    return managed;
}

// A captured frame of our own: a pixmap made on another connection (as the capture's pool is)
// and filled with horizontal bands of colour, top band first.
class TestSurface : public X11Surface {
public:
    TestSurface(XProbe& owner, QSize size, std::vector<uint32_t> bands) : m_o(owner), m_size(size) {
        xcb_connection_t* c = owner.connection();
        m_pixmap = xcb_generate_id(c);
        xcb_create_pixmap(c, 24, m_pixmap, owner.root(), uint16_t(size.width()), uint16_t(size.height()));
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
    ~TestSurface() override { xcb_free_pixmap(m_o.connection(), m_pixmap); }
    QSize pixelSize() const override { return m_size; }
    uint32_t pixmap() const override { return m_pixmap; }
    uint8_t depth() const override { return 24; }

private:
    XProbe& m_o;
    QSize m_size;
    xcb_pixmap_t m_pixmap = 0;
};
