#pragma once
// Reports application launches: a new top-level window of a process not seen before. The owner is
// the X-Resource client PID of the window (with _NET_WM_PID as the fallback); the application ID
// comes from the shared resolver. Processes that already own windows at start are not reported.
#include <xcb/xcb.h>
#include <QObject>
#include <functional>
#include <set>

#include "SystemEvents.h"
#include "platform/AppIdentity.h"

class X11Display;

class X11LaunchWatcher : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(const LaunchedApplication&)>;
    X11LaunchWatcher(X11Display& x, AppIdentity& identity, Handler handler);
    ~X11LaunchWatcher() override;

private:
    void onEvent(const xcb_generic_event_t* event);
    void windowCreated(xcb_window_t window);
    int32_t ownerPID(xcb_window_t window);
    WindowHints hints(xcb_window_t window);

    X11Display& m_x;
    AppIdentity& m_identity;
    Handler m_handler;
    int m_listener = 0;
    bool m_hasRes = false;
    std::set<int32_t> m_seen;
};
