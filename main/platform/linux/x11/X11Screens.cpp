/*
 * Turns the server's monitor list and the window manager's work area into the Screen records
 * handed to callers. RandR events and root property changes go through scheduleRefresh() to
 * refresh(), which reads both sources again, rebuilds the records and calls the change callback
 * only if they differ. The first monitor is the reference for conversions to screen and display
 * coordinates, so the monitors and work area must be read before the screens are built.
 */
#include "X11Screens.h"

#include <xcb/randr.h>

#include <QTimer>
#include <algorithm>

#include "X11Display.h"
#include "X11Geometry.h"

X11Screens::X11Screens(X11Display& x) : m_x(x) {
    if (m_x.isConnected()) {
        if (m_x.hasRandr15()) {
            m_x.watchMonitors(XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                              XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
            // The server assigns RandR's event codes at run time, hence base plus offset. CRTC and
            // output changes both arrive as XCB_RANDR_NOTIFY; screen changes have their own code.
            const uint8_t base = m_x.randrEventBase();
            for (const uint8_t type :
                 {uint8_t(base + XCB_RANDR_SCREEN_CHANGE_NOTIFY), uint8_t(base + XCB_RANDR_NOTIFY)})
                m_handlers.push_back(m_x.onEvent(type, [this](const xcb_generic_event_t*) { scheduleRefresh(); }));
        }
        // The current desktop matters as well as the work area, because it picks which rectangle
        // readWorkArea() returns.
        m_x.addRootEventMask(XCB_EVENT_MASK_PROPERTY_CHANGE);
        m_handlers.push_back(m_x.onEvent(XCB_PROPERTY_NOTIFY, [this](const xcb_generic_event_t* event) {
            const auto* e = reinterpret_cast<const xcb_property_notify_event_t*>(event);
            const X11Atoms& a = m_x.atoms();
            if (e->window == m_x.root() && (e->atom == a._NET_WORKAREA || e->atom == a._NET_CURRENT_DESKTOP))
                scheduleRefresh();
        }));
    }
    m_monitors = readMonitors();
    m_workArea = readWorkArea();
    m_screens = buildScreens();
}

X11Screens::~X11Screens() {
    // The handlers capture this, so they must not outlive the object.
    for (int id : m_handlers) m_x.removeHandler(id);
}

std::vector<Screen> X11Screens::screens() const { return m_screens; }

std::optional<Screen> X11Screens::mainScreen() const {
    if (m_screens.empty()) return std::nullopt;
    return m_screens.front();
}

uint32_t X11Screens::mainDisplayID() const { return m_monitors.empty() ? 0 : m_monitors.front().displayID; }

QRect X11Screens::primaryRootRect() const {
    if (m_monitors.empty()) return m_x.rootRect();
    return m_monitors.front().rootRect;
}

QRectF X11Screens::displayBounds(uint32_t displayID) const {
    for (const auto& m : m_monitors) {
        if (m.displayID == displayID) return rootToDisplay(m.rootRect, primaryRootRect());
    }
    return {};
}

void X11Screens::scheduleRefresh() {
    // A change arrives as a burst of notifications: read the monitors once after the burst.
    if (m_refreshScheduled) return;
    m_refreshScheduled = true;
    // Runs once control is back in the event loop; with this as context, it is dropped if the
    // object is destroyed first. The flag is cleared before refresh(), so a change arriving during
    // it schedules another.
    QTimer::singleShot(0, this, [this] {
        m_refreshScheduled = false;
        refresh();
    });
}

void X11Screens::refresh() {
    m_monitors = readMonitors();
    m_workArea = readWorkArea();
    auto screens = buildScreens();
    if (screens == m_screens) return;
    m_screens = std::move(screens);
    if (m_onChange) m_onChange();
}

std::vector<X11Screens::Monitor> X11Screens::readMonitors() {
    std::vector<Monitor> result;
    if (!m_x.isConnected()) return result;
    for (const X11Monitor& x : m_x.monitors()) {
        Monitor m;
        m.rootRect = x.rect;
        m.primary = x.primary;
        m.displayID = x.displayID;
        // The whole root standing in for missing monitors has no name of its own.
        if (!x.wholeRoot) m.name = x.name;
        result.push_back(m);
    }
    // Main monitor first: the primary one, else the first listed.
    auto primary = std::find_if(result.begin(), result.end(), [](const Monitor& m) { return m.primary; });
    // Rotating keeps the others in order: A, B, C with C primary becomes C, A, B.
    if (primary != result.end() && primary != result.begin()) std::rotate(result.begin(), primary, primary + 1);
    return result;
}

QRect X11Screens::readWorkArea() {
    if (!m_x.isConnected()) return {};
    xcb_connection_t* c = m_x.xcb();
    // Both requests go out before either reply is awaited, which saves a round trip.
    auto desktopCookie = xcb_get_property(c, 0, m_x.root(), m_x.atoms()._NET_CURRENT_DESKTOP, XCB_ATOM_CARDINAL, 0, 1);
    auto areaCookie = xcb_get_property(c, 0, m_x.root(), m_x.atoms()._NET_WORKAREA, XCB_ATOM_CARDINAL, 0, 4 * 64);
    auto desktop = xreply(xcb_get_property_reply(c, desktopCookie, nullptr));
    auto area = xreply(xcb_get_property_reply(c, areaCookie, nullptr));
    if (!area || area->format != 32) return {};
    uint32_t index = 0;
    if (desktop && desktop->format == 32 && xcb_get_property_value_length(desktop.get()) >= 4)
        index = *static_cast<const uint32_t*>(xcb_get_property_value(desktop.get()));
    const int count = xcb_get_property_value_length(area.get()) / 4;
    const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(area.get()));
    if (count < 4) return {};
    // Each desktop has four values. With 8 values, index 1 reads values 4 to 7; index 2 would need
    // 12, so the first desktop's area is used.
    if (int(index) * 4 + 4 > count) index = 0;
    const uint32_t* v = values + index * 4;
    return QRect(int(v[0]), int(v[1]), int(v[2]), int(v[3]));
}

std::vector<Screen> X11Screens::buildScreens() const {
    std::vector<Screen> result;
    const QRect primary = primaryRootRect();
    for (const auto& m : m_monitors) {
        Screen s;
        s.frame = rootToScreen(m.rootRect, primary);
        QRect visible = m.rootRect;
        if (m_workArea.isValid()) {
            // One work area spans all monitors, so each takes its share: a 1920x1080 monitor at
            // (0, 0) with area (0, 30) 3840x1050 gets (0, 30) 1920x1050. A monitor wholly outside
            // it keeps its full rectangle.
            const QRect cut = m.rootRect.intersected(m_workArea);
            if (!cut.isEmpty()) visible = cut;
        }
        s.visibleFrame = rootToScreen(visible, primary);
        s.backingScale = 1.0;
        if (m.displayID != 0) s.screenNumber = m.displayID;
        s.name = m.name;
        result.push_back(s);
    }
    return result;
}
