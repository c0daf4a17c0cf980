/*
 * Turns window-creation events on the root into at most one launch report per process ID. The
 * constructor subscribes first, then records the owners of the existing windows in m_seen, the set
 * that later events are checked against. For a new owner, windowCreated gathers the window's
 * hints, has the resolver name the application and calls the handler synchronously.
 */
#include "X11LaunchWatcher.h"

#include <xcb/res.h>
#include <tuple>

#include "AppIdentity.h"
#include "X11Connection.h"
#include "X11Display.h"

X11LaunchWatcher::X11LaunchWatcher(X11Display& x, AppIdentity& identity, Handler handler)
    : m_x(x), m_identity(identity), m_handler(std::move(handler)) {
    if (!m_x.isConnected()) return;
    xcb_connection_t* c = m_x.xcb();
    // Version 1.2 brings client ID queries with the local client PID.
    m_hasRes = m_x.extensions().res.atLeast(1, 2);
    // Selected before the tree is read, so no window falls between the two; one that shows up in
    // both is reported no more than once, because m_seen already holds its PID.
    m_x.addRootEventMask(XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
    m_listener = m_x.onEvent(XCB_CREATE_NOTIFY, [this](const xcb_generic_event_t* e) { onEvent(e); });

    // Everything that owns a window now was launched before us.
    auto tree = xreply(xcb_query_tree_reply(c, xcb_query_tree(c, m_x.root()), nullptr));
    if (!tree) return;
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        const int32_t pid = ownerPID(kids[i]);
        if (pid > 0) m_seen.insert(pid);
    }
}

X11LaunchWatcher::~X11LaunchWatcher() {
    // The handler captures this, so it must not outlive the object; zero means the constructor
    // returned before registering.
    if (m_listener) m_x.removeHandler(m_listener);
}

void X11LaunchWatcher::onEvent(const xcb_generic_event_t* event) {
    const auto* create = reinterpret_cast<const xcb_create_notify_event_t*>(event);
    // The connection also receives creations inside windows of our own that select substructure
    // events.
    if (create->parent != m_x.root()) return;
    windowCreated(create->window);
}

void X11LaunchWatcher::windowCreated(xcb_window_t window) {
    const int32_t pid = ownerPID(window);
    // The insertion is also the test: a second window of PID 4211 finds it present and stops here.
    if (pid <= 0 || !m_seen.insert(pid).second) return;
    const AppInfo info = m_identity.resolveWindow(pid, hints(window));
    LaunchedApplication launched;
    launched.processID = pid;
    if (!info.id.isEmpty()) launched.bundleIdentifier = info.id;
    if (m_handler) m_handler(launched);
}

int32_t X11LaunchWatcher::ownerPID(xcb_window_t window) {
    xcb_connection_t* c = m_x.xcb();
    if (m_hasRes) {
        if (const int32_t pid = clientPidReply(c, requestClientPid(c, window))) return pid;
    }
    auto prop = xreply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, m_x.atoms()._NET_WM_PID, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    // Zero means no owner is known, which callers skip.
    return static_cast<int32_t>(cardinalProperty(prop.get()).value_or(0));
}

WindowHints X11LaunchWatcher::hints(xcb_window_t window) {
    xcb_connection_t* c = m_x.xcb();
    const X11Atoms& a = m_x.atoms();
    auto get = [&](xcb_atom_t atom, uint32_t len) {
        return xcb_get_property(c, 0, window, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, len);
    };
    // All three requests go out before the first reply is awaited, sharing one round trip. Lengths
    // count 4-byte units, so 256 allows 1024 bytes.
    const auto cls = get(XCB_ATOM_WM_CLASS, 256), gtk = get(a._GTK_APPLICATION_ID, 64),
               kde = get(a._KDE_NET_WM_DESKTOP_FILE, 64);
    WindowHints h;
    auto clsReply = xreply(xcb_get_property_reply(c, cls, nullptr));
    std::tie(h.wmInstance, h.wmClass) = wmClassProperty(clsReply.get());
    auto gtkReply = xreply(xcb_get_property_reply(c, gtk, nullptr));
    h.gtkApplicationId = stringProperty(gtkReply.get()).section(QChar(0), 0, 0).trimmed();
    auto kdeReply = xreply(xcb_get_property_reply(c, kde, nullptr));
    h.kdeDesktopFile = stringProperty(kdeReply.get()).section(QChar(0), 0, 0).trimmed();
    return h;
}
