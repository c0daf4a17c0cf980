#include "X11Connection.h"

#include <QByteArray>
#include <QList>
#include <cstring>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/render.h>
#include <xcb/res.h>
#include <xcb/xfixes.h>

void X11Atoms::intern(xcb_connection_t* c) {
    struct Entry {
        xcb_atom_t* slot;
        const char* name;
    };
#define UL_ATOM(n) Entry{&n, #n}
    const Entry entries[] = {
        UL_ATOM(WM_STATE), UL_ATOM(WM_CLASS), UL_ATOM(WM_NAME), UL_ATOM(UTF8_STRING), UL_ATOM(_NET_WM_NAME),
        UL_ATOM(_NET_WM_PID), UL_ATOM(_NET_WM_STATE), UL_ATOM(_NET_WM_STATE_ABOVE), UL_ATOM(_NET_WM_STATE_BELOW),
        UL_ATOM(_NET_WM_STATE_SKIP_TASKBAR), UL_ATOM(_NET_WM_STATE_HIDDEN), UL_ATOM(_NET_WM_WINDOW_TYPE),
        UL_ATOM(_NET_WM_WINDOW_TYPE_DESKTOP), UL_ATOM(_NET_WM_WINDOW_TYPE_DOCK),
        UL_ATOM(_NET_WM_WINDOW_TYPE_NOTIFICATION), UL_ATOM(_NET_WM_WINDOW_TYPE_TOOLTIP),
        UL_ATOM(_NET_WM_WINDOW_TYPE_POPUP_MENU), UL_ATOM(_NET_WM_WINDOW_TYPE_DROPDOWN_MENU),
        UL_ATOM(_NET_WM_WINDOW_TYPE_MENU), UL_ATOM(_NET_WM_WINDOW_TYPE_SPLASH), UL_ATOM(_NET_WM_WINDOW_TYPE_DIALOG),
        UL_ATOM(_NET_WM_WINDOW_TYPE_UTILITY), UL_ATOM(_NET_WM_WINDOW_TYPE_NORMAL), UL_ATOM(_NET_WM_WINDOW_OPACITY),
        UL_ATOM(_XROOTPMAP_ID), UL_ATOM(ESETROOT_PMAP_ID), UL_ATOM(WM_CLIENT_MACHINE),
    };
#undef UL_ATOM
    std::vector<xcb_intern_atom_cookie_t> cookies;
    for (const Entry& e : entries) cookies.push_back(xcb_intern_atom(c, 0, uint16_t(strlen(e.name)), e.name));
    for (size_t i = 0; i < cookies.size(); ++i) {
        XcbReply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, cookies[i], nullptr));
        *entries[i].slot = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    }
}

std::shared_ptr<X11Connection> X11Connection::open(const char* display) {
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(display, &screenNumber);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return nullptr;
    }
    std::shared_ptr<X11Connection> conn(new X11Connection);
    conn->c_ = c;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    conn->screen_ = it.data;
    conn->atoms_.intern(c);
    // The extensions answer only clients that told them which version they speak.
    auto comp = xcb_composite_query_version(c, 0, 4);
    auto render = xcb_render_query_version(c, 0, 11);
    auto damage = xcb_damage_query_version(c, 1, 1);
    auto fixes = xcb_xfixes_query_version(c, 5, 0);
    auto randr = xcb_randr_query_version(c, 1, 5);
    auto res = xcb_res_query_version(c, 1, 2);
    free(xcb_composite_query_version_reply(c, comp, nullptr));
    free(xcb_render_query_version_reply(c, render, nullptr));
    free(xcb_damage_query_version_reply(c, damage, nullptr));
    free(xcb_xfixes_query_version_reply(c, fixes, nullptr));
    free(xcb_randr_query_version_reply(c, randr, nullptr));
    free(xcb_res_query_version_reply(c, res, nullptr));
    return conn;
}

X11Connection::~X11Connection() {
    if (c_) xcb_disconnect(c_);
}

void X11Connection::roundTrip() const { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

std::optional<uint32_t> cardinalProperty(xcb_get_property_reply_t* r) {
    if (!r || r->format != 32 || xcb_get_property_value_length(r) < 4) return std::nullopt;
    return *static_cast<const uint32_t*>(xcb_get_property_value(r));
}

std::vector<uint32_t> cardinalsProperty(xcb_get_property_reply_t* r) {
    if (!r || r->format != 32) return {};
    const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
    return std::vector<uint32_t>(v, v + xcb_get_property_value_length(r) / 4);
}

std::pair<QString, QString> wmClassProperty(xcb_get_property_reply_t* r) {
    if (!r || r->format != 8) return {};
    const char* v = static_cast<const char*>(xcb_get_property_value(r));
    const int n = xcb_get_property_value_length(r);
    const QByteArray all(v, n);
    const QList<QByteArray> parts = all.split('\0');
    const QString instance = parts.size() > 0 ? QString::fromLocal8Bit(parts[0]) : QString();
    const QString klass = parts.size() > 1 ? QString::fromLocal8Bit(parts[1]) : QString();
    return {instance, klass};
}

QString stringProperty(xcb_get_property_reply_t* r) {
    if (!r || r->format != 8) return {};
    return QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(r)), xcb_get_property_value_length(r));
}

xcb_res_query_client_ids_cookie_t requestClientPid(xcb_connection_t* c, uint32_t id) {
    const xcb_res_client_id_spec_t query{id, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    return xcb_res_query_client_ids(c, 1, &query);
}

int32_t clientPidReply(xcb_connection_t* c, xcb_res_query_client_ids_cookie_t cookie) {
    XcbReply<xcb_res_query_client_ids_reply_t> r(xcb_res_query_client_ids_reply(c, cookie, nullptr));
    if (!r) return 0;
    for (auto it = xcb_res_query_client_ids_ids_iterator(r.get()); it.rem; xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
            xcb_res_client_id_value_value_length(it.data) >= 1)
            return int32_t(*xcb_res_client_id_value_value(it.data));
    }
    return 0;
}

std::vector<X11Monitor> queryMonitors(const X11Connection& conn) {
    xcb_connection_t* c = conn.get();
    std::vector<X11Monitor> out;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
    if (ext && ext->present) {
        XcbReply<xcb_randr_get_monitors_reply_t> r(
            xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, conn.root(), 1), nullptr));
        if (r) {
            std::vector<xcb_get_atom_name_cookie_t> names;
            for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem;
                 xcb_randr_monitor_info_next(&it)) {
                X11Monitor m;
                const xcb_randr_monitor_info_t* info = it.data;
                m.rect = QRect(info->x, info->y, info->width, info->height);
                m.primary = info->primary != 0;
                m.displayID = info->nOutput > 0 ? *xcb_randr_monitor_info_outputs(info) : info->name;
                names.push_back(xcb_get_atom_name(c, info->name));
                out.push_back(m);
            }
            for (size_t i = 0; i < names.size(); ++i) {
                XcbReply<xcb_get_atom_name_reply_t> n(xcb_get_atom_name_reply(c, names[i], nullptr));
                if (n)
                    out[i].name = QString::fromLatin1(xcb_get_atom_name_name(n.get()),
                                                      xcb_get_atom_name_name_length(n.get()));
            }
        }
    }
    if (out.empty()) {
        X11Monitor m;
        m.rect = QRect(0, 0, conn.screen()->width_in_pixels, conn.screen()->height_in_pixels);
        m.primary = true;
        m.displayID = conn.root();
        m.name = QStringLiteral("screen");
        out.push_back(m);
    }
    return out;
}

QRect primaryRect(const std::vector<X11Monitor>& monitors) {
    for (const X11Monitor& m : monitors)
        if (m.primary) return m.rect;
    return monitors.empty() ? QRect() : monitors.front().rect;
}

std::optional<QString> captureUnavailableReason() {
    const QByteArray session = qgetenv("XDG_SESSION_TYPE").toLower();
    if (session == "wayland" || (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") && session != "x11"))
        return QStringLiteral("a Wayland session: X11 capture cannot see the desktop");
    if (qEnvironmentVariableIsEmpty("DISPLAY")) return QStringLiteral("no X display");
    auto conn = X11Connection::open();
    if (!conn) return QStringLiteral("cannot connect to the X display");
    xcb_connection_t* c = conn->get();
    auto comp = xcb_composite_query_version(c, 0, 4);
    auto render = xcb_render_query_version(c, 0, 11);
    auto damage = xcb_damage_query_version(c, 1, 1);
    auto fixes = xcb_xfixes_query_version(c, 4, 0);
    XcbReply<xcb_composite_query_version_reply_t> cr(xcb_composite_query_version_reply(c, comp, nullptr));
    XcbReply<xcb_render_query_version_reply_t> rr(xcb_render_query_version_reply(c, render, nullptr));
    XcbReply<xcb_damage_query_version_reply_t> dr(xcb_damage_query_version_reply(c, damage, nullptr));
    XcbReply<xcb_xfixes_query_version_reply_t> fr(xcb_xfixes_query_version_reply(c, fixes, nullptr));
    if (!cr || (cr->major_version == 0 && cr->minor_version < 2))
        return QStringLiteral("the X server has no Composite extension");
    if (!rr) return QStringLiteral("the X server has no Render extension");
    if (!dr) return QStringLiteral("the X server has no Damage extension");
    if (!fr || fr->major_version < 2) return QStringLiteral("the X server has no XFixes extension");
    return std::nullopt;
}

Error captureDeclinedError(const QString& reason) {
    return Error{kCaptureErrorDomain, kCaptureUserDeclined,
                 QStringLiteral("Screen capture is not available: ") + reason};
}
