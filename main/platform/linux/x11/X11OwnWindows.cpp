/*
 * Lists the windows of one process by walking two levels of the X window tree. Each child of the
 * root is tested by its pid property; one that fails is taken for a possible frame, and its
 * children with WM_STATE are tested in turn. A window may vanish between two requests, which then
 * reads as an empty result.
 */
#include "X11OwnWindows.h"

#include <xcb/xcb.h>

#include <cstring>

namespace {

// A property's bytes, empty when it is missing or the window is gone.
QByteArray property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t name, xcb_atom_t type) {
    xcb_generic_error_t* e = nullptr;
    // The length counts 32-bit units: at most 4096 * 4 = 16384 bytes are read, and a longer value
    // is cut.
    XReply<xcb_get_property_reply_t> r(xcb_get_property_reply(c, xcb_get_property(c, 0, w, name, type, 0, 4096), &e));
    free(e);
    // Format 0 means no such property; a mismatched type gives a format but no bytes, so that ends
    // up empty too.
    if (!r || r->format == 0) return {};
    const int bytes = xcb_get_property_value_length(r.get());
    return QByteArray(static_cast<const char*>(xcb_get_property_value(r.get())), bytes);
}

std::vector<xcb_window_t> children(xcb_connection_t* c, xcb_window_t w) {
    xcb_generic_error_t* e = nullptr;
    XReply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(c, xcb_query_tree(c, w), &e));
    free(e);
    if (!t) return {};
    const xcb_window_t* list = xcb_query_tree_children(t.get());
    return std::vector<xcb_window_t>(list, list + xcb_query_tree_children_length(t.get()));
}

}  // namespace

std::vector<OwnWindow> X11OwnWindows::windows() {
    std::vector<OwnWindow> out;
    xcb_connection_t* c = m_conn.get();
    if (!c || m_conn.broken() || !m_conn.isOpen()) return out;
    const xcb_atom_t pidAtom = m_conn.atom("_NET_WM_PID");
    const xcb_atom_t netName = m_conn.atom("_NET_WM_NAME");
    const xcb_atom_t utf8 = m_conn.atom("UTF8_STRING");
    const xcb_atom_t wmState = m_conn.atom("WM_STATE");

    auto consider = [&](xcb_window_t w, bool viewableParent) {
        const QByteArray pid = property(c, w, pidAtom, XCB_ATOM_CARDINAL);
        // One 32-bit value arrives as 4 bytes; a missing property gives 0 and is turned down here.
        if (pid.size() != 4) return false;
        uint32_t value = 0;
        std::memcpy(&value, pid.constData(), 4);
        if (pid_t(value) != m_pid) return false;
        OwnWindow own;
        own.number = w;
        QByteArray name = property(c, w, netName, utf8);
        own.title = name.isEmpty() ? QString::fromLatin1(property(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY))
                                   : QString::fromUtf8(name);
        xcb_generic_error_t* e = nullptr;
        XReply<xcb_get_window_attributes_reply_t> a(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), &e));
        free(e);
        // A window whose attributes cannot be read is still listed, as not visible.
        own.visible = viewableParent && a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        out.push_back(std::move(own));
        return true;
    };

    for (xcb_window_t top : children(c, m_conn.root())) {
        // True means the window is ours and already listed, so its children are not searched.
        if (consider(top, true)) continue;
        // A frame of the window manager: the client with WM_STATE inside it.
        xcb_generic_error_t* e = nullptr;
        XReply<xcb_get_window_attributes_reply_t> a(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, top), &e));
        free(e);
        const bool frameViewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        for (xcb_window_t child : children(c, top))
            if (!property(c, child, wmState, XCB_ATOM_ANY).isEmpty()) consider(child, frameViewable);
    }
    return out;
}
