#include "X11Display.h"

#include <xcb/randr.h>
#include <xcb/render.h>
#include <xcb/shape.h>
#include <xcb/xcb_renderutil.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <vector>

#include "Log.h"

X11Display::X11Display(Log* log, const QByteArray& displayName) : m_log(log), m_displayName(displayName) {
    int screenNumber = 0;
    m_conn = xcb_connect(displayName.isEmpty() ? nullptr : displayName.constData(), &screenNumber);
    if (xcb_connection_has_error(m_conn)) {
        m_lost = true;
        if (m_log) m_log->write(QStringLiteral("Umbraline: cannot connect to the X server"));
        return;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m_conn));
    for (int i = 0; it.rem && i < screenNumber; ++i) xcb_screen_next(&it);
    m_screen = it.rem ? it.data : nullptr;
    if (!m_screen) {
        m_lost = true;
        return;
    }

    // Extensions: ask for all, then collect the answers (one round trip).
    xcb_prefetch_extension_data(m_conn, &xcb_render_id);
    xcb_prefetch_extension_data(m_conn, &xcb_shape_id);
    xcb_prefetch_extension_data(m_conn, &xcb_randr_id);
    const auto* render = xcb_get_extension_data(m_conn, &xcb_render_id);
    const auto* shape = xcb_get_extension_data(m_conn, &xcb_shape_id);
    const auto* randr = xcb_get_extension_data(m_conn, &xcb_randr_id);
    if (render && render->present) {
        auto ver = xreply(xcb_render_query_version_reply(m_conn, xcb_render_query_version(m_conn, 0, 11), nullptr));
        // Solid fills, pad repeat and filters need Render 0.10.
        m_hasRender = ver && (ver->major_version > 0 || ver->minor_version >= 10);
    }
    if (shape && shape->present) {
        auto ver = xreply(xcb_shape_query_version_reply(m_conn, xcb_shape_query_version(m_conn), nullptr));
        m_hasShape = ver && (ver->major_version > 1 || (ver->major_version == 1 && ver->minor_version >= 1));
    }
    if (randr && randr->present) {
        auto ver = xreply(xcb_randr_query_version_reply(m_conn, xcb_randr_query_version(m_conn, 1, 5), nullptr));
        m_hasRandr15 = ver && (ver->major_version > 1 || (ver->major_version == 1 && ver->minor_version >= 5));
        m_randrEventBase = randr->first_event;
    }

    m_notifier = new QSocketNotifier(xcb_get_file_descriptor(m_conn), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &X11Display::processEvents);
    // Replies read while waiting may have queued events; hand them out before the loop sleeps.
    if (auto* dispatcher = QAbstractEventDispatcher::instance()) {
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [this] {
            if (m_lost || m_dispatching) return;
            m_dispatching = true;
            xcb_flush(m_conn);
            while (xcb_generic_event_t* event = xcb_poll_for_queued_event(m_conn)) {
                dispatch(event);
                free(event);
            }
            m_dispatching = false;
            checkConnection();
        });
    }
}

X11Display::~X11Display() {
    if (!m_conn) return;
    xcb_render_util_disconnect(m_conn);
    xcb_disconnect(m_conn);
}

bool X11Display::isConnected() const { return m_conn && !m_lost; }

QRect X11Display::rootRect() const {
    if (!m_screen) return {};
    return QRect(0, 0, m_screen->width_in_pixels, m_screen->height_in_pixels);
}

xcb_atom_t X11Display::atom(const char* name) {
    if (!isConnected()) return XCB_NONE;
    auto found = m_atoms.find(name);
    if (found != m_atoms.end()) return found->second;
    auto reply = xreply(xcb_intern_atom_reply(m_conn, xcb_intern_atom(m_conn, 0, strlen(name), name), nullptr));
    xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
    if (atom != XCB_NONE) m_atoms.emplace(name, atom);
    checkConnection();
    scheduleDrain();
    return atom;
}

void X11Display::addRootEventMask(uint32_t mask) {
    if (!isConnected() || (m_rootMask | mask) == m_rootMask) return;
    // Keep whatever mask another part of the program selected on this connection.
    auto attrs = xreply(xcb_get_window_attributes_reply(m_conn, xcb_get_window_attributes(m_conn, root()), nullptr));
    if (attrs) m_rootMask |= attrs->your_event_mask;
    m_rootMask |= mask;
    xcb_change_window_attributes(m_conn, root(), XCB_CW_EVENT_MASK, &m_rootMask);
    flush();
}

int X11Display::addListener(Listener listener) {
    const int id = m_nextListener++;
    m_listeners.emplace(id, std::move(listener));
    return id;
}

void X11Display::removeListener(int id) { m_listeners.erase(id); }

void X11Display::flush() {
    if (!isConnected()) return;
    xcb_flush(m_conn);
    checkConnection();
    scheduleDrain();
}

void X11Display::scheduleDrain() {
    // Waiting for a reply may have read events into xcb's queue, which the socket then no longer
    // signals: hand them out on the next turn of the loop (also in loops that never block).
    if (m_drainScheduled || !isConnected()) return;
    m_drainScheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_drainScheduled = false;
        processEvents();
    });
}

void X11Display::processEvents() {
    if (!isConnected() || m_dispatching) return;
    m_dispatching = true;
    xcb_flush(m_conn);
    while (xcb_generic_event_t* event = xcb_poll_for_event(m_conn)) {
        dispatch(event);
        free(event);
    }
    m_dispatching = false;
    checkConnection();
}

void X11Display::dispatch(xcb_generic_event_t* event) {
    if (event->response_type == 0) {
        // An error of a request whose reply nobody waits for: skip it.
        ++m_errorCount;
        m_lastErrorCode = reinterpret_cast<xcb_generic_error_t*>(event)->error_code;
        return;
    }
    std::vector<int> ids;
    ids.reserve(m_listeners.size());
    for (const auto& [id, fn] : m_listeners) ids.push_back(id);
    for (int id : ids) {
        auto found = m_listeners.find(id);
        if (found == m_listeners.end()) continue;
        Listener fn = found->second;  // a listener may remove itself
        fn(event);
    }
}

void X11Display::checkConnection() {
    if (m_lost || !m_conn || !xcb_connection_has_error(m_conn)) return;
    m_lost = true;
    if (m_notifier) m_notifier->setEnabled(false);
    if (m_log) m_log->write(QStringLiteral("Umbraline: lost the connection to the X server"));
    emit connectionLost();
}
