/*
 * Opens an XCB connection, fills the atom and extension tables on it, and offers the helpers that
 * need them: error filtering, event dispatch, monitor lists, property decoding and the checks that
 * decide whether capture can work. The constructor does the setup in a fixed order: connect, pick
 * the screen, intern atoms, then query the extensions; a failure before the screen is found leaves
 * the object not open. Incoming packets enter through dispatch(), which sends errors to
 * handleError() and events to registered handlers. handleError() judges an error by the
 * expectations that expectErrors() queued by sequence number, so these must be queued in request
 * order.
 */
#include "X11Connection.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/render.h>
#include <xcb/res.h>
#include <xcb/shape.h>
#include <xcb/xfixes.h>
#include <QByteArray>
#include <QDebug>
#include <QList>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>

#include "X11Geometry.h"

namespace {

// Pairs an atom name with the X11Atoms member that stores its value. The pointer to member lets
// intern() and find() loop over one table instead of naming each field.
struct AtomEntry {
    xcb_atom_t X11Atoms::*slot;
    const char* name;
};
// Builds the member pointer and the string from one token, so the member must be spelled exactly
// like the atom on the server. An atom is interned at connect only if it has an entry here; a new
// X11Atoms field without one stays 0.
#define UL_ATOM(n) \
    AtomEntry { &X11Atoms::n, #n }
constexpr AtomEntry kAtoms[] = {
    UL_ATOM(WM_STATE),
    UL_ATOM(WM_CLASS),
    UL_ATOM(WM_NAME),
    UL_ATOM(UTF8_STRING),
    UL_ATOM(_NET_WM_NAME),
    UL_ATOM(_NET_WM_PID),
    UL_ATOM(_NET_WM_STATE),
    UL_ATOM(_NET_WM_STATE_ABOVE),
    UL_ATOM(_NET_WM_STATE_BELOW),
    UL_ATOM(_NET_WM_STATE_SKIP_TASKBAR),
    UL_ATOM(_NET_WM_STATE_SKIP_PAGER),
    UL_ATOM(_NET_WM_STATE_HIDDEN),
    UL_ATOM(_NET_WM_WINDOW_TYPE),
    UL_ATOM(_NET_WM_WINDOW_TYPE_DESKTOP),
    UL_ATOM(_NET_WM_WINDOW_TYPE_DOCK),
    UL_ATOM(_NET_WM_WINDOW_TYPE_NOTIFICATION),
    UL_ATOM(_NET_WM_WINDOW_TYPE_TOOLTIP),
    UL_ATOM(_NET_WM_WINDOW_TYPE_POPUP_MENU),
    UL_ATOM(_NET_WM_WINDOW_TYPE_DROPDOWN_MENU),
    UL_ATOM(_NET_WM_WINDOW_TYPE_MENU),
    UL_ATOM(_NET_WM_WINDOW_TYPE_SPLASH),
    UL_ATOM(_NET_WM_WINDOW_TYPE_DIALOG),
    UL_ATOM(_NET_WM_WINDOW_TYPE_UTILITY),
    UL_ATOM(_NET_WM_WINDOW_TYPE_NORMAL),
    UL_ATOM(_NET_WM_WINDOW_OPACITY),
    UL_ATOM(_NET_WM_USER_TIME),
    UL_ATOM(_NET_FRAME_EXTENTS),
    UL_ATOM(_GTK_FRAME_EXTENTS),
    UL_ATOM(_NET_ACTIVE_WINDOW),
    UL_ATOM(_NET_WORKAREA),
    UL_ATOM(_NET_CURRENT_DESKTOP),
    UL_ATOM(_XROOTPMAP_ID),
    UL_ATOM(ESETROOT_PMAP_ID),
    UL_ATOM(WM_CLIENT_MACHINE),
    UL_ATOM(_GTK_APPLICATION_ID),
    UL_ATOM(_KDE_NET_WM_DESKTOP_FILE),
};
#undef UL_ATOM

// Whether sequence a is b or later (32-bit sequence numbers wrap).
bool atOrAfter(uint32_t a, uint32_t b) { return int32_t(a - b) >= 0; }

}  // namespace

// Sends all requests before reading any reply. The cookies keep the order of kAtoms, so index i
// names the same atom in both loops.
void X11Atoms::intern(xcb_connection_t* c) {
    std::vector<xcb_intern_atom_cookie_t> cookies;
    for (const AtomEntry& e : kAtoms) cookies.push_back(xcb_intern_atom(c, 0, uint16_t(strlen(e.name)), e.name));
    for (size_t i = 0; i < cookies.size(); ++i) {
        XReply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, cookies[i], nullptr));
        // A failed request stores XCB_ATOM_NONE instead of stopping the loop;
        // X11Connection::atom() treats that value as unknown and asks the server again.
        this->*kAtoms[i].slot = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    }
}

// Compares names one by one along the table. A non-null result only says the name is in the table:
// the slot it points to may still hold XCB_ATOM_NONE if interning failed.
const xcb_atom_t* X11Atoms::find(const char* name) const {
    for (const AtomEntry& e : kAtoms)
        if (strcmp(e.name, name) == 0) return &(this->*e.slot);
    return nullptr;
}

// Queues the free request matching the kind and does not wait for the server. An id of 0 is
// skipped, which lets owners built from a failed newId() be destroyed like others.
void freeXId(X11Connection& conn, XIdKind kind, uint32_t id) {
    xcb_connection_t* c = conn.get();
    if (!c || !id) return;
    switch (kind) {
    case XIdKind::pixmap: xcb_free_pixmap(c, id); break;
    case XIdKind::picture: xcb_render_free_picture(c, id); break;
    case XIdKind::damage:
        // The damage object may already be gone along with its window, so a BadDamage error for
        // this request is registered as expected. That registration changes the connection's queue
        // of expectations, which has no lock.
        conn.tolerate(xcb_damage_destroy(c, id),
                      {uint8_t(conn.extensions().damage.firstError + XCB_DAMAGE_BAD_DAMAGE)});
        break;
    case XIdKind::gc: xcb_free_gc(c, id); break;
    case XIdKind::region: xcb_xfixes_destroy_region(c, id); break;
    case XIdKind::window: xcb_destroy_window(c, id); break;
    }
}

namespace {
// Atomic because each thread that talks to the server opens its own connection, so constructors
// may run at the same time.
std::atomic<int> g_connectionsMade{0};
}  // namespace

int X11Connection::connectionsMade() { return g_connectionsMade.load(); }

// The early returns leave screen_ null, which is what isOpen() tests. Extension entries keep their
// defaults (not present, not answered) until a reply fills them.
X11Connection::X11Connection(const char* display) {
    int screenNumber = 0;
    // xcb_connect returns a connection object even on failure, so the error has to be asked for
    // separately. An empty display name is turned into null, which makes xcb read $DISPLAY.
    c_ = xcb_connect(display && *display ? display : nullptr, &screenNumber);
    // Counted before the error check, so failed attempts are included.
    ++g_connectionsMade;
    if (xcb_connection_has_error(c_)) return;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    // Screens can only be reached by stepping through the list. For display ":0.1" screenNumber is
    // 1 and one step is taken; running past the end leaves rem at 0 and screen_ null.
    for (int i = 0; it.rem && i < screenNumber; ++i) xcb_screen_next(&it);
    screen_ = it.rem ? it.data : nullptr;
    if (!screen_) return;
    atoms_.intern(c_);

    // Extensions: ask whether each is there (one round trip), then which version it speaks (the
    // extensions answer only clients that told them which version they speak; one more).
    xcb_extension_t* const ids[] = {&xcb_composite_id, &xcb_damage_id, &xcb_xfixes_id, &xcb_render_id,
                                    &xcb_shape_id,     &xcb_randr_id,  &xcb_res_id};
    // Runs parallel to ids: entry i here receives what the server says about ids[i], so both lists
    // must change together.
    X11Extension* const table[] = {&ext_.composite, &ext_.damage, &ext_.xfixes, &ext_.render,
                                   &ext_.shape,     &ext_.randr,  &ext_.res};
    // Prefetching sends all the queries first; without it each xcb_get_extension_data call below
    // would wait for a round trip of its own.
    for (xcb_extension_t* id : ids) xcb_prefetch_extension_data(c_, id);
    for (size_t i = 0; i < std::size(ids); ++i) {
        const xcb_query_extension_reply_t* q = xcb_get_extension_data(c_, ids[i]);
        if (!q || !q->present) continue;
        table[i]->present = true;
        table[i]->majorOpcode = q->major_opcode;
        table[i]->firstEvent = q->first_event;
        table[i]->firstError = q->first_error;
    }
    // The version queries are all sent before the first reply is read. Only the sequence number is
    // kept, and 0 marks a query that was not sent; the cookie is rebuilt from it when the reply is
    // fetched.
    auto comp = ext_.composite.present ? xcb_composite_query_version(c_, 0, 4).sequence : 0;
    auto damage = ext_.damage.present ? xcb_damage_query_version(c_, 1, 1).sequence : 0;
    auto fixes = ext_.xfixes.present ? xcb_xfixes_query_version(c_, 5, 0).sequence : 0;
    auto render = ext_.render.present ? xcb_render_query_version(c_, 0, 11).sequence : 0;
    auto shape = ext_.shape.present ? xcb_shape_query_version(c_).sequence : 0;
    auto randr = ext_.randr.present ? xcb_randr_query_version(c_, 1, 5).sequence : 0;
    auto res = ext_.res.present ? xcb_res_query_version(c_, 1, 2).sequence : 0;
    // Major and minor are passed separately because the reply types name these fields differently:
    // X-Resource uses server_major and server_minor.
    auto take = [](X11Extension& e, auto* reply, auto major, auto minor) {
        if (!reply) return;
        e.answered = true;
        e.major = uint32_t(major);
        e.minor = uint32_t(minor);
    };
    if (comp) {
        XReply<xcb_composite_query_version_reply_t> r(xcb_composite_query_version_reply(c_, {comp}, nullptr));
        if (r) take(ext_.composite, r.get(), r->major_version, r->minor_version);
    }
    if (damage) {
        XReply<xcb_damage_query_version_reply_t> r(xcb_damage_query_version_reply(c_, {damage}, nullptr));
        if (r) take(ext_.damage, r.get(), r->major_version, r->minor_version);
    }
    if (fixes) {
        XReply<xcb_xfixes_query_version_reply_t> r(xcb_xfixes_query_version_reply(c_, {fixes}, nullptr));
        if (r) take(ext_.xfixes, r.get(), r->major_version, r->minor_version);
    }
    if (render) {
        XReply<xcb_render_query_version_reply_t> r(xcb_render_query_version_reply(c_, {render}, nullptr));
        if (r) take(ext_.render, r.get(), r->major_version, r->minor_version);
    }
    if (shape) {
        XReply<xcb_shape_query_version_reply_t> r(xcb_shape_query_version_reply(c_, {shape}, nullptr));
        if (r) take(ext_.shape, r.get(), r->major_version, r->minor_version);
    }
    if (randr) {
        XReply<xcb_randr_query_version_reply_t> r(xcb_randr_query_version_reply(c_, {randr}, nullptr));
        if (r) take(ext_.randr, r.get(), r->major_version, r->minor_version);
    }
    if (res) {
        XReply<xcb_res_query_version_reply_t> r(xcb_res_query_version_reply(c_, {res}, nullptr));
        if (r) take(ext_.res, r.get(), r->server_major, r->server_minor);
    }
}

std::shared_ptr<X11Connection> X11Connection::open(const char* display) {
    auto conn = std::make_shared<X11Connection>(display);
    if (!conn->isOpen()) return nullptr;
    return conn;
}

// A connection that failed to open is released here too, since xcb_disconnect also frees the
// object xcb_connect returns on error.
X11Connection::~X11Connection() {
    if (c_) xcb_disconnect(c_);
}

QRect X11Connection::rootRect() const {
    if (!screen_) return {};
    return QRect(0, 0, screen_->width_in_pixels, screen_->height_in_pixels);
}

// Looks in the fixed table, then in the cache, and only then asks the server and waits. A table
// atom whose interning failed at connect falls through to the later steps.
xcb_atom_t X11Connection::atom(const char* name) {
    if (!isOpen() || broken()) return XCB_NONE;
    if (const xcb_atom_t* known = atoms_.find(name); known && *known != XCB_NONE) return *known;
    auto found = lazyAtoms_.find(name);
    if (found != lazyAtoms_.end()) return found->second;
    XReply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, uint16_t(strlen(name)), name), nullptr));
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_NONE);
    // Only real atoms are cached, so a failed request is tried again on the next call.
    if (atom != XCB_NONE) lazyAtoms_.emplace(name, atom);
    // Reached only after an actual wait; names found in the table or the cache return earlier
    // without calling the hook.
    replyWaited();
    return atom;
}

// GetInputFocus serves as a cheap request that has a reply. The server handles a connection's
// requests in order, so its reply shows that the earlier ones are done; the content is thrown
// away.
void X11Connection::roundTrip() const { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

uint32_t X11Connection::newId() {
    if (!isOpen()) return 0;
    const uint32_t id = xcb_generate_id(c_);
    // xcb hands out -1 when the ids are used up or the connection is broken.
    if (id == uint32_t(-1)) return 0;
    return id;
}

// Must be called with sequences in rising order, because handleError() and settledUpTo() look only
// at the front of the queue. An expectation has to be queued before the error of its request is
// dispatched, or that error counts as unexpected.
void X11Connection::expectErrors(uint32_t sequence, const ErrorCodes& codes) {
    // Errors arrive in request order: entries are kept by sequence, and forgotten once a later
    // error or a settled round trip has passed them (and beyond a bound, should neither come).
    if (!expected_.empty() && expected_.back().sequence == sequence) {
        // A second call for the newest request widens its codes instead of adding an entry. A
        // duplicate entry would be missed, as only the front one is compared.
        expected_.back().codes.add(codes);
        return;
    }
    expected_.push_back(Expected{sequence, codes});
    if (expected_.size() > 65536) expected_.pop_front();
}

// Drops entries strictly older than sequence and keeps an equal one: with 10, 12 and 15 queued,
// settledUpTo(12) removes only 10. The comparison survives wrapping: 2 counts as later than
// 0xFFFFFFFE, since their difference is 4.
void X11Connection::settledUpTo(uint32_t sequence) {
    while (!expected_.empty() && !atOrAfter(expected_.front().sequence, sequence)) expected_.pop_front();
}

X11Connection::ErrorCodes X11Connection::windowGoneErrors() {
    return {XCB_WINDOW, XCB_DRAWABLE, XCB_MATCH, XCB_PIXMAP};
}

// Extension error codes are offsets from a base the server assigns. Without the extension that
// base is still 0 and the sum would land among the core codes, hence the checks.
X11Connection::ErrorCodes X11Connection::renderedWindowErrors() const {
    ErrorCodes codes = windowGoneErrors();
    if (ext_.render.present) codes.add(uint8_t(ext_.render.firstError + XCB_RENDER_PICTURE));
    if (ext_.damage.present) codes.add(uint8_t(ext_.damage.firstError + XCB_DAMAGE_BAD_DAMAGE));
    return codes;
}

// Counts every error, expected or not, then discards outdated expectations and compares the front
// one. A matching entry stays queued until a later error, a settled sequence or the size bound
// removes it.
bool X11Connection::handleError(const xcb_generic_error_t* error) {
    ++errorCount_;
    lastErrorCode_ = error->error_code;
    const uint32_t sequence = error->full_sequence;
    // Entries before this error's request can get no error any more.
    while (!expected_.empty() && !atOrAfter(expected_.front().sequence, sequence)) expected_.pop_front();
    if (!expected_.empty() && expected_.front().sequence == sequence && expected_.front().codes.has(error->error_code))
        return true;
    X11ErrorRecord record;
    record.code = error->error_code;
    record.major = error->major_code;
    record.minor = error->minor_code;
    record.sequence = sequence;
    record.resource = error->resource_id;
    lastUnexpected_ = record;
    ++unexpectedCount_;
#ifndef NDEBUG
    qWarning("X error %u on request %u.%u (sequence %u, resource 0x%x) not expected", unsigned(record.code),
             unsigned(record.major), unsigned(record.minor), unsigned(record.sequence), unsigned(record.resource));
#endif
    return false;
}

int X11Connection::onEvent(uint8_t type, EventHandler handler) {
    const int id = nextHandler_++;
    // Masking removes the top bit, which marks events sent by another client with SendEvent, so
    // these reach the same handlers as the server's own.
    handlers_.push_back(Handler{id, type & 0x7f, std::move(handler)});
    return id;
}

int X11Connection::onAnyEvent(EventHandler handler) {
    const int id = nextHandler_++;
    // Masked types lie between 0 and 127, so -1 cannot collide with a real event type.
    handlers_.push_back(Handler{id, -1, std::move(handler)});
    return id;
}

void X11Connection::removeHandler(int id) {
    handlers_.erase(std::remove_if(handlers_.begin(), handlers_.end(), [id](const Handler& h) { return h.id == id; }),
                    handlers_.end());
}

// Collects the ids of the matching handlers first and looks each one up again just before calling
// it. A handler removed during the event is therefore skipped, and one added during it first runs
// for the next event.
void X11Connection::dispatch(const xcb_generic_event_t* event) {
    if (event->response_type == 0) {
        handleError(reinterpret_cast<const xcb_generic_error_t*>(event));
        return;
    }
    const int type = event->response_type & 0x7f;
    // Handlers of this type first, then those of every event; a handler may add or remove others.
    std::vector<int> ids;
    for (const Handler& h : handlers_)
        if (h.type == type) ids.push_back(h.id);
    for (const Handler& h : handlers_)
        if (h.type < 0) ids.push_back(h.id);
    for (int id : ids) {
        auto found = std::find_if(handlers_.begin(), handlers_.end(), [id](const Handler& h) { return h.id == id; });
        if (found == handlers_.end()) continue;
        // Calling a copy keeps the function alive while it runs, even if the handler erases its
        // own entry or adds one that makes the vector reallocate.
        EventHandler fn = found->fn;  // a handler may remove itself
        fn(event);
    }
}

// A new selection replaces the old one on the server, so the whole union is sent. With mask 1
// selected, asking for 2 sends 3; asking for 1 again sends nothing. Bits are never taken out.
void X11Connection::watchMonitors(uint16_t randrMask) {
    if (!ext_.randr.present || !isOpen() || (randrMask_ | randrMask) == randrMask_) return;
    randrMask_ |= randrMask;
    xcb_randr_select_input(c_, root(), randrMask_);
}

// RandR event numbers are offsets from a base the server assigns, so the type is compared with
// firstEvent plus the offset.
bool X11Connection::isMonitorEvent(const xcb_generic_event_t* event) const {
    if (!ext_.randr.present) return false;
    const uint8_t type = event->response_type & 0x7f;
    return type == ext_.randr.firstEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
           type == ext_.randr.firstEvent + XCB_RANDR_NOTIFY;
}

std::vector<X11Monitor> X11Connection::monitors() {
    std::vector<X11Monitor> out;
    if (!isOpen()) return out;
    if (ext_.randr.atLeast(1, 5)) {
        // The last argument asks for active monitors only.
        XReply<xcb_randr_get_monitors_reply_t> r(
            xcb_randr_get_monitors_reply(c_, xcb_randr_get_monitors(c_, root(), 1), nullptr));
        if (r) {
            std::vector<xcb_get_atom_name_cookie_t> names;
            for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem;
                 xcb_randr_monitor_info_next(&it)) {
                X11Monitor m;
                const xcb_randr_monitor_info_t* info = it.data;
                m.rect = QRect(info->x, info->y, info->width, info->height);
                m.primary = info->primary != 0;
                const uint32_t firstOutput =
                    xcb_randr_monitor_info_outputs_length(info) > 0 ? xcb_randr_monitor_info_outputs(info)[0] : 0;
                m.displayID = monitorDisplayID(firstOutput, info->name);
                // The name arrives as an atom, so its text needs another request. These are sent
                // while looping and read afterwards, giving one round trip for all monitors;
                // names[i] belongs to out[i].
                names.push_back(xcb_get_atom_name(c_, info->name));
                out.push_back(m);
            }
            for (size_t i = 0; i < names.size(); ++i) {
                XReply<xcb_get_atom_name_reply_t> n(xcb_get_atom_name_reply(c_, names[i], nullptr));
                if (n)
                    out[i].name =
                        QString::fromUtf8(xcb_get_atom_name_name(n.get()), xcb_get_atom_name_name_length(n.get()));
            }
        }
    }
    // Also taken when the RandR request fails or its version is below 1.5, so an open connection
    // yields at least one monitor.
    if (out.empty()) {
        // No RandR monitors: the whole root window is the one screen, numbered by the root
        // window's ID.
        X11Monitor m;
        m.rect = rootRect();
        m.primary = true;
        m.displayID = root();
        m.name = QStringLiteral("screen");
        m.wholeRoot = true;
        out.push_back(m);
    }
    return out;
}

// A missing property has format 0 and is refused by the format check. The length is in bytes, so
// fewer than 4 means there is no complete value; further values are ignored.
std::optional<uint32_t> cardinalProperty(xcb_get_property_reply_t* r) {
    if (!r || r->format != 32 || xcb_get_property_value_length(r) < 4) return std::nullopt;
    return *static_cast<const uint32_t*>(xcb_get_property_value(r));
}

std::vector<uint32_t> cardinalsProperty(xcb_get_property_reply_t* r) {
    if (!r || r->format != 32) return {};
    const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
    // Converts the byte length to a count: 16 bytes give 4 values. An empty property gives an
    // empty vector.
    return std::vector<uint32_t>(v, v + xcb_get_property_value_length(r) / 4);
}

// The property holds two strings, each ended by a zero byte. "xterm\0XTerm\0" splits into "xterm",
// "XTerm" and an empty rest that is ignored; a missing second string leaves the class empty.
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
    // The length is passed explicitly because property data need not end with a zero byte.
    return QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(r)), xcb_get_property_value_length(r));
}

// Only sends the query. The cookie goes to clientPidReply(), so a caller can request many PIDs
// before waiting for the first.
xcb_res_query_client_ids_cookie_t requestClientPid(xcb_connection_t* c, uint32_t id) {
    const xcb_res_client_id_spec_t query{id, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    return xcb_res_query_client_ids(c, 1, &query);
}

int32_t clientPidReply(xcb_connection_t* c, xcb_res_query_client_ids_cookie_t cookie) {
    XReply<xcb_res_query_client_ids_reply_t> r(xcb_res_query_client_ids_reply(c, cookie, nullptr));
    if (!r) return 0;
    for (auto it = xcb_res_query_client_ids_ids_iterator(r.get()); it.rem; xcb_res_client_id_value_next(&it)) {
        // Takes the first entry that is marked as a local PID and really carries a value; reading
        // the value without the length check could run past the entry.
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
            xcb_res_client_id_value_value_length(it.data) >= 1)
            return int32_t(*xcb_res_client_id_value_value(it.data));
    }
    return 0;
}

std::vector<X11Monitor> queryMonitors(X11Connection& conn) { return conn.monitors(); }

// Falls back to the first monitor, and to a null rectangle for an empty list.
QRect primaryRect(const std::vector<X11Monitor>& monitors) {
    for (const X11Monitor& m : monitors)
        if (m.primary) return m.rect;
    return monitors.empty() ? QRect() : monitors.front().rect;
}

// An explicit "x11" session type outweighs WAYLAND_DISPLAY, while an unset type with
// WAYLAND_DISPLAY present is refused. A "wayland" type is refused even when DISPLAY is set, as it
// is under XWayland.
std::optional<QString> sessionUnavailableReason() {
    const QByteArray session = qgetenv("XDG_SESSION_TYPE").toLower();
    if (session == "wayland" || (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") && session != "x11"))
        return QStringLiteral("a Wayland session: X11 capture cannot see the desktop");
    if (qEnvironmentVariableIsEmpty("DISPLAY")) return QStringLiteral("no X display");
    return std::nullopt;
}

// Reports the first requirement that fails. Render and Damage pass with any version that answered;
// Composite 0.2 introduced naming a window's pixmap and XFixes 2 introduced regions. A connection
// that is not open fails at Composite, so check isOpen() first.
std::optional<QString> serverUnavailableReason(const X11Connection& conn) {
    const X11Extensions& e = conn.extensions();
    if (!e.composite.atLeast(0, 2)) return QStringLiteral("the X server has no Composite extension");
    if (!e.render.answered) return QStringLiteral("the X server has no Render extension");
    if (!e.damage.answered) return QStringLiteral("the X server has no Damage extension");
    if (!e.xfixes.atLeast(2, 0)) return QStringLiteral("the X server has no XFixes extension");
    return std::nullopt;
}

// Checks from cheap to costly: the environment first, then a temporary connection that is closed
// on return. Each call that gets past the session check adds one to connectionsMade().
std::optional<QString> captureUnavailableReason() {
    if (auto reason = sessionUnavailableReason()) return reason;
    auto conn = X11Connection::open();
    if (!conn) return QStringLiteral("cannot connect to the X display");
    return serverUnavailableReason(*conn);
}

// Uses the user-declined code for every reason, so callers can tell the causes apart only by the
// message text.
Error captureDeclinedError(const QString& reason) {
    return Error{kCaptureErrorDomain, kCaptureUserDeclined,
                 QStringLiteral("Screen capture is not available: ") + reason};
}
