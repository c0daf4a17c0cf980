#include "X11Display.h"

#include <xcb/xcb_renderutil.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include "Log.h"

X11Display::X11Display(Log* log, const QByteArray& displayName)
    : X11Connection(displayName.isEmpty() ? nullptr : displayName.constData()), m_log(log), m_displayName(displayName) {
    if (!isOpen()) {
        m_lost = true;
        if (m_log && broken()) m_log->write(QStringLiteral("Umbraline: cannot connect to the X server"));
        return;
    }
    m_notifier = new QSocketNotifier(xcb_get_file_descriptor(xcb()), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &X11Display::processEvents);
    // Replies read while waiting may have queued events; hand them out before the loop sleeps.
    if (auto* dispatcher = QAbstractEventDispatcher::instance())
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &X11Display::drainQueued);
}

X11Display::~X11Display() {
    if (xcb()) xcb_render_util_disconnect(xcb());
}

bool X11Display::isConnected() const { return isOpen() && !m_lost; }

void X11Display::addRootEventMask(uint32_t mask) {
    if (!isConnected() || (m_rootMask | mask) == m_rootMask) return;
    // Keep whatever mask another part of the program selected on this connection.
    auto attrs = xreply(xcb_get_window_attributes_reply(xcb(), xcb_get_window_attributes(xcb(), root()), nullptr));
    if (attrs) m_rootMask |= attrs->your_event_mask;
    m_rootMask |= mask;
    xcb_change_window_attributes(xcb(), root(), XCB_CW_EVENT_MASK, &m_rootMask);
    flush();
}

void X11Display::flush() {
    if (!isConnected()) return;
    xcb_flush(xcb());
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

void X11Display::drainQueued() {
    if (m_lost || m_dispatching) return;
    m_dispatching = true;
    xcb_flush(xcb());
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(xcb())) {
        dispatch(event);
        free(event);
    }
    m_dispatching = false;
    checkConnection();
}

void X11Display::processEvents() {
    if (!isConnected() || m_dispatching) return;
    m_dispatching = true;
    xcb_flush(xcb());
    while (xcb_generic_event_t* event = xcb_poll_for_event(xcb())) {
        dispatch(event);
        free(event);
    }
    m_dispatching = false;
    checkConnection();
}

void X11Display::checkConnection() {
    if (m_lost || !xcb() || !broken()) return;
    m_lost = true;
    if (m_notifier) m_notifier->setEnabled(false);
    if (m_log) m_log->write(QStringLiteral("Umbraline: lost the connection to the X server"));
    emit connectionLost();
}
