#pragma once
// The X core of the X11 adapters: one connection type for every thread that talks to the server
// (each thread keeps its own connection). It holds the interned atoms (one table, interned in one
// round of pipelined requests at connect; other names lazily), the extensions (queried once: event
// and error bases, versions), the event handlers registered per event type, the error policy of
// requests that may fail on other clients' resources, and checked id allocation with move-only
// owners that free their resource. Also here: property reads, the owning process of a window
// (X-Resource client PID), the RandR monitors, and the rule that decides whether this session lets
// us capture the desktop at all.
#include <xcb/res.h>
#include <xcb/xcb.h>
#include <QRect>
#include <QString>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Error.h"

struct X11Atoms {
    xcb_atom_t WM_STATE = 0, WM_CLASS = 0, WM_NAME = 0, UTF8_STRING = 0, _NET_WM_NAME = 0, _NET_WM_PID = 0,
               _NET_WM_STATE = 0, _NET_WM_STATE_ABOVE = 0, _NET_WM_STATE_BELOW = 0, _NET_WM_STATE_SKIP_TASKBAR = 0,
               _NET_WM_STATE_SKIP_PAGER = 0, _NET_WM_STATE_HIDDEN = 0, _NET_WM_WINDOW_TYPE = 0,
               _NET_WM_WINDOW_TYPE_DESKTOP = 0, _NET_WM_WINDOW_TYPE_DOCK = 0, _NET_WM_WINDOW_TYPE_NOTIFICATION = 0,
               _NET_WM_WINDOW_TYPE_TOOLTIP = 0, _NET_WM_WINDOW_TYPE_POPUP_MENU = 0,
               _NET_WM_WINDOW_TYPE_DROPDOWN_MENU = 0, _NET_WM_WINDOW_TYPE_MENU = 0, _NET_WM_WINDOW_TYPE_SPLASH = 0,
               _NET_WM_WINDOW_TYPE_DIALOG = 0, _NET_WM_WINDOW_TYPE_UTILITY = 0, _NET_WM_WINDOW_TYPE_NORMAL = 0,
               _NET_WM_WINDOW_OPACITY = 0, _NET_WM_USER_TIME = 0, _NET_ACTIVE_WINDOW = 0, _NET_WORKAREA = 0,
               _NET_CURRENT_DESKTOP = 0, _XROOTPMAP_ID = 0, ESETROOT_PMAP_ID = 0, WM_CLIENT_MACHINE = 0,
               _GTK_APPLICATION_ID = 0, _KDE_NET_WM_DESKTOP_FILE = 0, _NET_FRAME_EXTENTS = 0, _GTK_FRAME_EXTENTS = 0;
    // Sends every intern request, then collects the replies (one round trip).
    void intern(xcb_connection_t* c);
    // The slot of a name of the table; null for other names.
    const xcb_atom_t* find(const char* name) const;
};

// One extension as this connection sees it: queried once at connect.
struct X11Extension {
    bool present = false;
    uint8_t majorOpcode = 0, firstEvent = 0, firstError = 0;
    uint32_t major = 0, minor = 0;  // the version agreed on
    bool answered = false;          // it answered the version query
    bool atLeast(uint32_t wantMajor, uint32_t wantMinor) const {
        return answered && (major > wantMajor || (major == wantMajor && minor >= wantMinor));
    }
};

struct X11Extensions {
    X11Extension composite, damage, xfixes, render, shape, randr, res;
};

// A reply of xcb (malloc'ed), freed with free().
struct XcbFree {
    void operator()(void* p) const { free(p); }
};
template <class T>
using XReply = std::unique_ptr<T, XcbFree>;
template <class T>
using XcbReply = XReply<T>;
template <class T>
XReply<T> xreply(T* reply) {
    return XReply<T>(reply);
}

// The kinds of server resource we create and free.
enum class XIdKind { pixmap, picture, damage, gc, region, window };

class X11Connection;
// Frees one resource of a kind (a request; nothing when id is 0).
void freeXId(X11Connection& c, XIdKind kind, uint32_t id);

// A move-only owner of one X id of ours: frees it when destroyed or reset. The connection must
// outlive the owner. Owners of pixmaps, pictures and GCs may be freed on any thread; damage
// objects only on their connection's thread (their free is tagged with the error policy: the
// server destroys a damage object with its window).
template <XIdKind K>
class XId {
public:
    XId() = default;
    XId(X11Connection* c, uint32_t id) : c_(c), id_(id) {}
    ~XId() { reset(); }
    XId(XId&& o) noexcept : c_(o.c_), id_(std::exchange(o.id_, 0)) {}
    XId& operator=(XId&& o) noexcept {
        if (this != &o) {
            reset();
            c_ = o.c_;
            id_ = std::exchange(o.id_, 0);
        }
        return *this;
    }
    XId(const XId&) = delete;
    XId& operator=(const XId&) = delete;

    uint32_t get() const { return id_; }
    explicit operator bool() const { return id_ != 0; }
    void reset() {
        if (id_) freeXId(*c_, K, id_);
        id_ = 0;
    }
    // Gives up ownership (the resource is freed by someone else, or with the connection).
    uint32_t release() { return std::exchange(id_, 0); }

private:
    X11Connection* c_ = nullptr;
    uint32_t id_ = 0;
};
using XPixmap = XId<XIdKind::pixmap>;
using XPicture = XId<XIdKind::picture>;
using XDamage = XId<XIdKind::damage>;
using XGc = XId<XIdKind::gc>;
using XRegion = XId<XIdKind::region>;
using XWindow = XId<XIdKind::window>;

// Error codes a request may fail with and that are expected (core codes, or an extension's first
// error + n); a few at most, kept without allocation.
class XErrorCodes {
public:
    XErrorCodes() = default;
    XErrorCodes(std::initializer_list<uint8_t> codes) {
        for (uint8_t c : codes) add(c);
    }
    void add(uint8_t code) {
        if (count_ < codes_.size()) codes_[count_++] = code;
    }
    void add(const XErrorCodes& other) {
        for (size_t i = 0; i < other.count_; ++i) add(other.codes_[i]);
    }
    bool has(uint8_t code) const {
        for (size_t i = 0; i < count_; ++i)
            if (codes_[i] == code) return true;
        return false;
    }

private:
    std::array<uint8_t, 8> codes_{};
    size_t count_ = 0;
};

// A failed request, as the server reported it.
struct X11ErrorRecord {
    uint8_t code = 0;
    uint8_t major = 0;      // major opcode of the request
    uint16_t minor = 0;     // minor opcode (extension requests)
    uint32_t sequence = 0;  // full sequence number of the request
    uint32_t resource = 0;  // the bad resource, where the error names one
};

struct X11Monitor {
    uint32_t displayID = 0;  // first RandR output, else the monitor's name atom
    QString name;
    QRect rect;  // root coordinates
    bool primary = false;
    bool wholeRoot = false;  // no RandR monitors: the whole root stands in
};

class X11Connection {
public:
    // display: null or empty = $DISPLAY. A connection that failed stays usable as an object
    // (isOpen() false; xcb requests on it do nothing).
    explicit X11Connection(const char* display = nullptr);
    // Null when the connection cannot be made.
    static std::shared_ptr<X11Connection> open(const char* display = nullptr);
    virtual ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    bool isOpen() const { return screen_ != nullptr; }
    // Connections made so far by this process, open or closed since (for tests and benchmarks).
    static int connectionsMade();
    xcb_connection_t* get() const { return c_; }
    xcb_connection_t* xcb() const { return c_; }
    // Null when not connected.
    xcb_screen_t* screen() const { return screen_; }
    xcb_window_t root() const { return screen_ ? screen_->root : xcb_window_t(XCB_NONE); }
    QRect rootRect() const;
    const X11Atoms& atoms() const { return atoms_; }
    // The atom of this name: from the table, else interned on first use (cached); XCB_NONE when
    // not connected.
    xcb_atom_t atom(const char* name);
    const X11Extensions& extensions() const { return ext_; }
    bool broken() const { return xcb_connection_has_error(c_) != 0; }
    // Waits until the server has handled every request sent so far.
    void roundTrip() const;

    // A new id for a resource of ours; 0 when the connection has no ids left or is broken
    // (xcb hands out (uint32_t)-1 then). Callers skip the request that would create it.
    uint32_t newId();
    template <class Owner>
    Owner make() {
        return Owner(this, newId());
    }

    // Error policy of requests on resources of other clients (their windows, a pixmap another
    // connection of ours may have freed): errors of the listed codes for the request of this
    // sequence are expected and dropped. Any other error is unexpected: it is recorded, and
    // logged in debug builds. Codes are core error codes or extension codes (first error + n).
    using ErrorCodes = XErrorCodes;
    void expectErrors(uint32_t sequence, const ErrorCodes& codes);
    template <class Cookie>
    Cookie tolerate(Cookie cookie, const ErrorCodes& codes) {
        expectErrors(cookie.sequence, codes);
        return cookie;
    }
    // Every request up to sequence has been answered and the events and errors before its reply
    // have been dispatched: expectations that old are forgotten.
    void settledUpTo(uint32_t sequence);
    // The codes a request on another client's window may fail with: the window (or drawable)
    // went away, or its state no longer allows the request (unmapped, another depth).
    static ErrorCodes windowGoneErrors();
    // The same, and the picture or damage object of ours made for such a window failed with it.
    ErrorCodes renderedWindowErrors() const;
    // Applies the policy to one error; returns whether it was expected.
    bool handleError(const xcb_generic_error_t* error);
    int errorCount() const { return errorCount_; }
    uint8_t lastErrorCode() const { return lastErrorCode_; }
    int unexpectedErrorCount() const { return unexpectedCount_; }
    std::optional<X11ErrorRecord> lastUnexpectedError() const { return lastUnexpected_; }

    // Event handlers by event type (response_type & 0x7f), called in the order they were added;
    // handlers of every event after them. Errors go to the error policy, not to handlers.
    using EventHandler = std::function<void(const xcb_generic_event_t* event)>;
    int onEvent(uint8_t type, EventHandler handler);
    int onAnyEvent(EventHandler handler);
    void removeHandler(int id);
    void dispatch(const xcb_generic_event_t* event);

    // Selects RandR notifications of the root (the union of what callers asked for); no-op
    // without RandR.
    void watchMonitors(uint16_t randrMask);
    // A RandR screen change or a CRTC, output or resource notification.
    bool isMonitorEvent(const xcb_generic_event_t* event) const;
    // The RandR monitors in the server's order (the whole root as one monitor when RandR has
    // none).
    std::vector<X11Monitor> monitors();

protected:
    // Called after this class waited for a reply (events may have been queued meanwhile).
    virtual void replyWaited() {}

private:
    xcb_connection_t* c_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    X11Atoms atoms_;
    std::map<std::string, xcb_atom_t> lazyAtoms_;
    X11Extensions ext_;
    uint16_t randrMask_ = 0;

    struct Expected {
        uint32_t sequence;
        ErrorCodes codes;
    };
    std::deque<Expected> expected_;  // by sequence
    int errorCount_ = 0;
    uint8_t lastErrorCode_ = 0;
    int unexpectedCount_ = 0;
    std::optional<X11ErrorRecord> lastUnexpected_;

    struct Handler {
        int id;
        int type;  // -1: every event
        EventHandler fn;
    };
    std::vector<Handler> handlers_;
    int nextHandler_ = 1;
};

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

// The monitors of a connection (see X11Connection::monitors).
std::vector<X11Monitor> queryMonitors(X11Connection& c);
// The primary monitor's rectangle (the first monitor when none is primary).
QRect primaryRect(const std::vector<X11Monitor>& monitors);

// Why capture is impossible in this session, or nothing: no DISPLAY, a Wayland session, no
// connection, or a server without Composite 0.2, Render, Damage or XFixes 2.
std::optional<QString> captureUnavailableReason();
// The same for the session alone (no connection made): a Wayland session, no DISPLAY.
std::optional<QString> sessionUnavailableReason();
// The same for the server of an open connection, from its extensions.
std::optional<QString> serverUnavailableReason(const X11Connection& c);
// The error the capture service reports for a missing permission.
Error captureDeclinedError(const QString& reason);
