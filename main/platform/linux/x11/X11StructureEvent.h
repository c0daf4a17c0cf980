#pragma once
// The windows a structure event names: the window it is about and the window it was reported on
// (the window itself, or its parent for SubstructureNotify).
#include <xcb/xcb.h>

struct X11StructureEvent {
    uint8_t type = 0;  // the event's response type, without the sent-event bit
    xcb_window_t window = XCB_NONE;
    xcb_window_t event = XCB_NONE;
};

// Destroy, unmap, map, reparent, configure, gravity and circulate notifications; none (type 0)
// for any other event.
inline X11StructureEvent structureEvent(const xcb_generic_event_t* e) {
    const uint8_t type = e->response_type & 0x7f;
    auto of = [type](const auto* ev) { return X11StructureEvent{type, ev->window, ev->event}; };
    switch (type) {
    case XCB_DESTROY_NOTIFY: return of(reinterpret_cast<const xcb_destroy_notify_event_t*>(e));
    case XCB_UNMAP_NOTIFY: return of(reinterpret_cast<const xcb_unmap_notify_event_t*>(e));
    case XCB_MAP_NOTIFY: return of(reinterpret_cast<const xcb_map_notify_event_t*>(e));
    case XCB_REPARENT_NOTIFY: return of(reinterpret_cast<const xcb_reparent_notify_event_t*>(e));
    case XCB_CONFIGURE_NOTIFY: return of(reinterpret_cast<const xcb_configure_notify_event_t*>(e));
    case XCB_GRAVITY_NOTIFY: return of(reinterpret_cast<const xcb_gravity_notify_event_t*>(e));
    case XCB_CIRCULATE_NOTIFY: return of(reinterpret_cast<const xcb_circulate_notify_event_t*>(e));
    default: return {};
    }
}
