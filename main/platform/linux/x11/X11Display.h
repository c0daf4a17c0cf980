#pragma once
// A main-thread connection to the X server of our own, independent of Qt's platform plugin (which
// may be offscreen). Events are read when the connection's socket becomes readable, on the next turn
// after requests were sent, and before the event loop sleeps (a reply wait may have queued
// events that the socket no longer signals).
// X errors arrive as events and are skipped: a request on another client's window that has gone
// away must never end the program. A lost connection is logged once; afterwards the users see
// isConnected() false and behave as hidden.
#include <xcb/xcb.h>

#include <QByteArray>
#include <QObject>
#include <QRect>
#include <functional>
#include <map>
#include <memory>
#include <string>

class Log;
class QSocketNotifier;

class X11Display : public QObject {
    Q_OBJECT
public:
    // displayName: as for xcb_connect (empty: $DISPLAY). log may be null.
    explicit X11Display(Log* log = nullptr, const QByteArray& displayName = {});
    ~X11Display() override;
    X11Display(const X11Display&) = delete;
    X11Display& operator=(const X11Display&) = delete;

    bool isConnected() const;
    xcb_connection_t* xcb() const { return m_conn; }
    // The display connected to, as for xcb_connect (empty: $DISPLAY).
    const QByteArray& displayName() const { return m_displayName; }
    // Null when not connected.
    const xcb_screen_t* screen() const { return m_screen; }
    xcb_window_t root() const { return m_screen ? m_screen->root : XCB_NONE; }
    QRect rootRect() const;

    // The atom of this name, interned on first use (cached); XCB_NONE when not connected.
    xcb_atom_t atom(const char* name);

    // Adds event mask bits to what this connection selects on the root window.
    void addRootEventMask(uint32_t mask);

    // Listeners see every event (not errors), in arrival order, on the main thread.
    using Listener = std::function<void(const xcb_generic_event_t* event)>;
    int addListener(Listener listener);
    void removeListener(int id);

    // Sends the requests written so far and notices a lost connection.
    void flush();
    // Reads and dispatches the events that are waiting.
    void processEvents();
    // Dispatches, on the next turn of the event loop, events that reply waits have queued.
    void scheduleDrain();

    // Extensions present on the server (queried once at connect).
    bool hasRender() const { return m_hasRender; }
    bool hasShape() const { return m_hasShape; }
    bool hasRandr15() const { return m_hasRandr15; }
    uint8_t randrEventBase() const { return m_randrEventBase; }

    // X errors seen and skipped so far (for diagnostics and tests).
    int errorCount() const { return m_errorCount; }
    uint8_t lastErrorCode() const { return m_lastErrorCode; }

signals:
    void connectionLost();

private:
    void checkConnection();
    void dispatch(xcb_generic_event_t* event);

    Log* m_log = nullptr;
    xcb_connection_t* m_conn = nullptr;
    QByteArray m_displayName;
    const xcb_screen_t* m_screen = nullptr;
    bool m_lost = false;
    QSocketNotifier* m_notifier = nullptr;
    std::map<std::string, xcb_atom_t> m_atoms;
    uint32_t m_rootMask = 0;
    std::map<int, Listener> m_listeners;
    int m_nextListener = 1;
    bool m_hasRender = false;
    bool m_hasShape = false;
    bool m_hasRandr15 = false;
    uint8_t m_randrEventBase = 0;
    int m_errorCount = 0;
    uint8_t m_lastErrorCode = 0;
    bool m_dispatching = false;
    bool m_drainScheduled = false;
};

// A reply of xcb, freed with free().
template <typename T>
using XReply = std::unique_ptr<T, decltype(&free)>;
template <typename T>
XReply<T> xreply(T* reply) {
    return XReply<T>(reply, &free);
}
