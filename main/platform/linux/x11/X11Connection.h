#pragma once
// Shared xcb helpers of the X11 adapters: a connection with its interned atoms, property reads,
// the owning process of a window (X-Resource client PID), the RandR monitors, and the rule that
// decides whether this session lets us capture the desktop at all.
#include <QRect>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include "platform/Error.h"

struct X11Atoms {
    xcb_atom_t WM_STATE = 0, WM_CLASS = 0, WM_NAME = 0, UTF8_STRING = 0, _NET_WM_NAME = 0, _NET_WM_PID = 0,
               _NET_WM_STATE = 0, _NET_WM_STATE_ABOVE = 0, _NET_WM_STATE_BELOW = 0,
               _NET_WM_STATE_SKIP_TASKBAR = 0, _NET_WM_STATE_HIDDEN = 0, _NET_WM_WINDOW_TYPE = 0,
               _NET_WM_WINDOW_TYPE_DESKTOP = 0, _NET_WM_WINDOW_TYPE_DOCK = 0,
               _NET_WM_WINDOW_TYPE_NOTIFICATION = 0, _NET_WM_WINDOW_TYPE_TOOLTIP = 0,
               _NET_WM_WINDOW_TYPE_POPUP_MENU = 0, _NET_WM_WINDOW_TYPE_DROPDOWN_MENU = 0,
               _NET_WM_WINDOW_TYPE_MENU = 0, _NET_WM_WINDOW_TYPE_SPLASH = 0, _NET_WM_WINDOW_TYPE_DIALOG = 0,
               _NET_WM_WINDOW_TYPE_UTILITY = 0, _NET_WM_WINDOW_TYPE_NORMAL = 0, _NET_WM_WINDOW_OPACITY = 0,
               _XROOTPMAP_ID = 0, ESETROOT_PMAP_ID = 0, WM_CLIENT_MACHINE = 0;
    void intern(xcb_connection_t* c);
};

// One xcb connection, closed in the destructor.
class X11Connection {
public:
    // display: null = $DISPLAY.
    static std::shared_ptr<X11Connection> open(const char* display = nullptr);
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    xcb_connection_t* get() const { return c_; }
    xcb_screen_t* screen() const { return screen_; }
    xcb_window_t root() const { return screen_->root; }
    const X11Atoms& atoms() const { return atoms_; }
    bool broken() const { return xcb_connection_has_error(c_) != 0; }
    // Waits until the server has handled every request sent so far.
    void roundTrip() const;

private:
    X11Connection() = default;
    xcb_connection_t* c_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    X11Atoms atoms_;
};

// Owning pointer for xcb replies (malloc'ed).
struct XcbFree {
    void operator()(void* p) const { free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, XcbFree>;

// Property reads (replies of requests sent earlier, so callers can pipeline).
std::optional<uint32_t> cardinalProperty(xcb_get_property_reply_t* r);
std::vector<uint32_t> cardinalsProperty(xcb_get_property_reply_t* r);
// WM_CLASS: instance and class.
std::pair<QString, QString> wmClassProperty(xcb_get_property_reply_t* r);
QString stringProperty(xcb_get_property_reply_t* r);

// The PID of the client that created resource id (X-Resource LocalClientPID): pipelined as a
// cookie, 0 when unknown (a remote client, or the resource is gone).
xcb_res_query_client_ids_cookie_t requestClientPid(xcb_connection_t* c, uint32_t id);
int32_t clientPidReply(xcb_connection_t* c, xcb_res_query_client_ids_cookie_t cookie);

struct X11Monitor {
    uint32_t displayID = 0;  // first RandR output, else the monitor's name atom
    QString name;
    QRect rect;              // root coordinates
    bool primary = false;
};
// The RandR monitors of the screen (the whole root as one monitor when RandR has none).
std::vector<X11Monitor> queryMonitors(const X11Connection& c);
// The primary monitor's rectangle (the first monitor when none is primary).
QRect primaryRect(const std::vector<X11Monitor>& monitors);

// Why capture is impossible in this session, or nothing: no DISPLAY, a Wayland session, no
// connection, or a server without Composite 0.2, Render, Damage or XFixes 2.
std::optional<QString> captureUnavailableReason();
// The error the capture service reports for a missing permission.
Error captureDeclinedError(const QString& reason);
