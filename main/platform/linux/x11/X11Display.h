#pragma once
// The main thread's X connection: the X core (X11Connection) with its Qt integration, independent
// of Qt's platform plugin (which may be offscreen). Events are read when the connection's socket
// becomes readable, on the next turn after requests were sent, and before the event loop sleeps
// (a reply wait may have queued events that the socket no longer signals), and handed to the
// handlers registered for their type.
// X errors go to the connection's error policy: a request on another client's window that has
// gone away must never end the program. A lost connection is logged once; afterwards the users
// see isConnected() false and behave as hidden.
#include <xcb/xcb.h>

#include <QByteArray>
#include <QObject>
#include <QRect>
#include <functional>

#include "X11Connection.h"

class Log;
class QSocketNotifier;

class X11Display : public QObject, public X11Connection {
    Q_OBJECT
public:
    // displayName: as for xcb_connect (empty: $DISPLAY). log may be null.
    explicit X11Display(Log* log = nullptr, const QByteArray& displayName = {});
    ~X11Display() override;
    X11Display(const X11Display&) = delete;
    X11Display& operator=(const X11Display&) = delete;

    bool isConnected() const;
    // The display connected to, as for xcb_connect (empty: $DISPLAY).
    const QByteArray& displayName() const { return m_displayName; }

    // Adds event mask bits to what this connection selects on the root window.
    void addRootEventMask(uint32_t mask);

    // Listeners of every event (not errors), in arrival order, on the main thread.
    using Listener = EventHandler;
    int addListener(Listener listener) { return onAnyEvent(std::move(listener)); }
    void removeListener(int id) { removeHandler(id); }

    // Sends the requests written so far and notices a lost connection.
    void flush();
    // Reads and dispatches the events that are waiting.
    void processEvents();
    // Dispatches, on the next turn of the event loop, events that reply waits have queued.
    void scheduleDrain();

    // Extensions present on the server, at the versions we use.
    bool hasRender() const { return extensions().render.atLeast(0, 10); }  // solid fills, pad repeat, filters
    bool hasShape() const { return extensions().shape.atLeast(1, 1); }
    bool hasRandr15() const { return extensions().randr.atLeast(1, 5); }
    uint8_t randrEventBase() const { return extensions().randr.firstEvent; }

signals:
    void connectionLost();

protected:
    void replyWaited() override {
        checkConnection();
        scheduleDrain();
    }

private:
    void checkConnection();
    void drainQueued();

    Log* m_log = nullptr;
    QByteArray m_displayName;
    bool m_lost = false;
    QSocketNotifier* m_notifier = nullptr;
    uint32_t m_rootMask = 0;
    bool m_dispatching = false;
    bool m_drainScheduled = false;
};
