#include "X11TaskListHider.h"

#include <xcb/res.h>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <algorithm>
#include <cstring>
#include <set>
#include <tuple>

#include "AppIdentity.h"
#include "X11Connection.h"

namespace {

constexpr uint32_t kNetWmStateRemove = 0, kNetWmStateAdd = 1;
constexpr uint32_t kSourcePager = 2;  // EWMH source indication of pagers and other direct user actions

XReply<xcb_get_property_reply_t> propertyReply(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
    xcb_generic_error_t* error = nullptr;
    XReply<xcb_get_property_reply_t> r(xcb_get_property_reply(c, cookie, &error));
    free(error);  // the window went away meanwhile
    return r;
}

}  // namespace

X11TaskListHider::X11TaskListHider(AppIdentity& identity, pid_t ownPID, const char* display)
    : m_identity(identity), m_ownPID(ownPID), m_conn(X11Connection::open(display)) {
    if (!m_conn) return;
    xcb_connection_t* c = m_conn->get();
    m_record = m_conn->atom(kRecordProperty);
    m_clientList = m_conn->atom("_NET_CLIENT_LIST");
    m_gtkId = m_conn->atom("_GTK_APPLICATION_ID");
    m_kdeFile = m_conn->atom("_KDE_NET_WM_DESKTOP_FILE");
    const uint32_t rootMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, m_conn->root(), XCB_CW_EVENT_MASK, &rootMask);
    if (QCoreApplication::instance()) {
        m_notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(c), QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { drainEvents(); });
    }
    // An earlier run that ended without restoring (a crash, SIGKILL) left its records: undone first.
    restoreListed();
    m_conn->roundTrip();
    drainEvents();
}

X11TaskListHider::~X11TaskListHider() {
    restoreAll();
    m_notifier.reset();
}

bool X11TaskListHider::isConnected() const { return m_conn && !m_conn->broken(); }

void X11TaskListHider::apply(std::function<bool(const QString& id)> isHidden) {
    if (!isConnected()) return;
    m_isHidden = std::move(isHidden);
    if (!m_isHidden) return restoreAll();
    followClientList();
    std::vector<xcb_window_t> all;
    for (const auto& [window, client] : m_clients) all.push_back(window);
    update(all);
    xcb_flush(m_conn->get());
    drainEvents();
}

void X11TaskListHider::restoreAll() {
    if (!isConnected()) return;
    m_isHidden = {};
    restoreListed();
    // Resolved again at the next apply(): a window number may meanwhile belong to another client.
    m_clients.clear();
    m_conn->roundTrip();  // the messages have reached the server (and the window manager) before we go on
    drainEvents();
}

void X11TaskListHider::restoreListed() { update(readClientList()); }

void X11TaskListHider::drainEvents() {
    if (!m_conn || m_draining) return;
    m_draining = true;
    while (xcb_generic_event_t* e = xcb_poll_for_event(m_conn->get())) {
        if (e->response_type == 0)
            m_conn->handleError(reinterpret_cast<const xcb_generic_error_t*>(e));
        else
            handleEvent(e);
        free(e);
    }
    m_draining = false;
    if (m_conn->broken() && m_notifier) m_notifier->setEnabled(false);
}

void X11TaskListHider::handleEvent(const xcb_generic_event_t* event) {
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY || !m_isHidden) return;
    const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(event);
    if (p->window == m_conn->root()) {
        if (p->atom == m_clientList) {
            const std::set<xcb_window_t> before = [this] {
                std::set<xcb_window_t> s;
                for (const auto& [window, client] : m_clients) s.insert(window);
                return s;
            }();
            followClientList();
            std::vector<xcb_window_t> added;
            for (const auto& [window, client] : m_clients)
                if (!before.count(window)) added.push_back(window);
            update(added);
            xcb_flush(m_conn->get());
        }
        return;
    }
    const auto it = m_clients.find(p->window);
    if (it == m_clients.end()) return;
    const X11Atoms& a = m_conn->atoms();
    if (p->atom == a.WM_CLASS || p->atom == a._NET_WM_PID || p->atom == m_gtkId || p->atom == m_kdeFile)
        it->second.resolved = false;  // it may now name another application
    else if (p->atom != a._NET_WM_STATE)
        return;
    update({p->window});
    xcb_flush(m_conn->get());
}

std::vector<xcb_window_t> X11TaskListHider::readClientList() {
    xcb_connection_t* c = m_conn->get();
    XReply<xcb_get_property_reply_t> r =
        propertyReply(c, xcb_get_property(c, 0, m_conn->root(), m_clientList, XCB_ATOM_WINDOW, 0, 1 << 16));
    if (!r || r->format != 32 || r->type != XCB_ATOM_WINDOW) return {};
    const auto* v = static_cast<const xcb_window_t*>(xcb_get_property_value(r.get()));
    return std::vector<xcb_window_t>(v, v + xcb_get_property_value_length(r.get()) / 4);
}

void X11TaskListHider::followClientList() {
    xcb_connection_t* c = m_conn->get();
    const std::vector<xcb_window_t> listed = readClientList();
    const std::set<xcb_window_t> now(listed.begin(), listed.end());
    for (auto it = m_clients.begin(); it != m_clients.end();) {
        if (now.count(it->first)) {
            ++it;
            continue;
        }
        // Withdrawn (or destroyed): the window manager has dropped its state, so nothing of ours
        // is left to restore; a window that still exists loses our record.
        m_conn->tolerate(xcb_delete_property(c, it->first, m_record), X11Connection::windowGoneErrors());
        it = m_clients.erase(it);
    }
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    for (xcb_window_t w : listed) {
        if (m_clients.count(w)) continue;
        m_conn->tolerate(xcb_change_window_attributes(c, w, XCB_CW_EVENT_MASK, &mask),
                         X11Connection::windowGoneErrors());
        m_clients.emplace(w, Client{});
    }
}

void X11TaskListHider::resolve(xcb_window_t window, Client& client) {
    xcb_connection_t* c = m_conn->get();
    const X11Atoms& a = m_conn->atoms();
    const bool hasRes = m_conn->extensions().res.atLeast(1, 2);  // client ID queries with the local PID
    xcb_res_query_client_ids_cookie_t pidCookie{};
    if (hasRes) pidCookie = requestClientPid(c, window);
    const auto netPid = xcb_get_property(c, 0, window, a._NET_WM_PID, XCB_ATOM_CARDINAL, 0, 1);
    const auto wmClass = xcb_get_property(c, 0, window, a.WM_CLASS, XCB_ATOM_STRING, 0, 256);
    const auto gtk = xcb_get_property(c, 0, window, m_gtkId, XCB_ATOM_ANY, 0, 256);
    const auto kde = xcb_get_property(c, 0, window, m_kdeFile, XCB_ATOM_ANY, 0, 256);
    // The creator of the window as the X server knows it first, as the capture decides (a remote
    // client's _NET_WM_PID names a process of another machine), else what the window says.
    int32_t pid = hasRes ? clientPidReply(c, pidCookie) : 0;
    const XReply<xcb_get_property_reply_t> pidReply = propertyReply(c, netPid);
    if (pid <= 0) pid = static_cast<int32_t>(cardinalProperty(pidReply.get()).value_or(0));
    WindowHints hints;
    const XReply<xcb_get_property_reply_t> classReply = propertyReply(c, wmClass);
    std::tie(hints.wmInstance, hints.wmClass) = wmClassProperty(classReply.get());
    hints.gtkApplicationId = stringProperty(propertyReply(c, gtk).get());
    hints.kdeDesktopFile = stringProperty(propertyReply(c, kde).get());
    client.resolved = true;
    client.own = pid > 0 && pid == m_ownPID;
    client.id.clear();
    if (!client.own && (pid > 0 || hints != WindowHints{}))
        client.id = m_identity.resolveWindow(pid > 0 ? pid : 0, hints).id;
}

void X11TaskListHider::update(const std::vector<xcb_window_t>& windows) {
    if (windows.empty()) return;
    xcb_connection_t* c = m_conn->get();
    const X11Atoms& a = m_conn->atoms();
    struct Pending {
        xcb_window_t window;
        xcb_get_property_cookie_t state, record;
    };
    std::vector<Pending> pending;
    pending.reserve(windows.size());
    for (xcb_window_t w : windows)
        pending.push_back({w, xcb_get_property(c, 0, w, a._NET_WM_STATE, XCB_ATOM_ATOM, 0, 64),
                           xcb_get_property(c, 0, w, m_record, XCB_ATOM_CARDINAL, 0, 1)});
    for (const Pending& p : pending) {
        const XReply<xcb_get_property_reply_t> stateReply = propertyReply(c, p.state);
        const XReply<xcb_get_property_reply_t> recordReply = propertyReply(c, p.record);
        if (!stateReply) continue;  // gone
        uint32_t state = 0;
        for (uint32_t atom : cardinalsProperty(stateReply.get())) {
            if (atom == a._NET_WM_STATE_SKIP_TASKBAR) state |= TaskListFlag::skipTaskbar;
            if (atom == a._NET_WM_STATE_SKIP_PAGER) state |= TaskListFlag::skipPager;
        }
        const uint32_t recorded = cardinalProperty(recordReply.get()).value_or(0) & TaskListFlag::all;

        bool hide = false;
        const auto client = m_clients.find(p.window);
        if (m_isHidden && client != m_clients.end()) {
            if (!client->second.resolved) resolve(p.window, client->second);
            if (client->second.own) continue;  // this program's windows are never touched
            hide = !client->second.id.isEmpty() && m_isHidden(client->second.id);
        }
        const TaskListStep step = taskListStep(state, recorded, hide);
        // The record is written before the request and dropped after the restore, so that a crash
        // in between leaves a record that at worst undoes what was never done.
        if (step.record != recorded && step.record != 0)
            m_conn->tolerate(xcb_change_property(c, XCB_PROP_MODE_REPLACE, p.window, m_record, XCB_ATOM_CARDINAL, 32, 1,
                                                 &step.record),
                             X11Connection::windowGoneErrors());
        if (step.add) sendState(p.window, true, step.add);
        if (step.remove) sendState(p.window, false, step.remove);
        if (step.record == 0 && recorded != 0)
            m_conn->tolerate(xcb_delete_property(c, p.window, m_record), X11Connection::windowGoneErrors());
    }
}

void X11TaskListHider::sendState(xcb_window_t window, bool add, uint32_t flags) {
    const X11Atoms& a = m_conn->atoms();
    xcb_client_message_event_t ev;
    std::memset(&ev, 0, sizeof ev);
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = a._NET_WM_STATE;
    uint32_t* data = ev.data.data32;
    data[0] = add ? kNetWmStateAdd : kNetWmStateRemove;
    int slot = 1;
    if (flags & TaskListFlag::skipTaskbar) data[slot++] = a._NET_WM_STATE_SKIP_TASKBAR;
    if (flags & TaskListFlag::skipPager) data[slot++] = a._NET_WM_STATE_SKIP_PAGER;
    data[3] = kSourcePager;
    xcb_send_event(m_conn->get(), 0, m_conn->root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&ev));
}
