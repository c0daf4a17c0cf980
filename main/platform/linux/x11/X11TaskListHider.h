#pragma once
// Asks the window manager, as pagers do (EWMH _NET_WM_STATE client messages to the root, source
// indication 2), to keep the hidden applications' client windows out of task lists and pagers
// (_NET_WM_STATE_SKIP_TASKBAR, _NET_WM_STATE_SKIP_PAGER). Windows are followed through the root's
// _NET_CLIENT_LIST and their own property changes, on a connection of this adapter's own.
//
// What was added is written on each client window (kRecordProperty, a CARDINAL bit set of
// TaskListFlag), so that a later run finds it after a crash: at construction every record left on
// a managed window is undone. A window that goes away takes its record with it.
#include <sys/types.h>
#include <xcb/xcb.h>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "TaskListHider.h"

class AppIdentity;
class QSocketNotifier;
class X11Connection;

class X11TaskListHider : public TaskListHider {
public:
    static constexpr const char* kRecordProperty = "_UMBRALINE_TASKLIST_ADDED";

    // ownPID: this program's process, whose windows are never touched. display: null = $DISPLAY.
    X11TaskListHider(AppIdentity& identity, pid_t ownPID, const char* display = nullptr);
    // Restores every window (a normal exit).
    ~X11TaskListHider() override;

    void apply(std::function<bool(const QString& id)> isHidden) override;
    void restoreAll() override;

    bool isConnected() const;

private:
    struct Client {
        bool resolved = false;
        QString id;        // the application ID (empty: none found)
        bool own = false;  // a window of this program
    };

    void drainEvents();
    void handleEvent(const xcb_generic_event_t* event);
    // Reads the root's client list and follows its windows; returns the windows now listed.
    std::vector<xcb_window_t> readClientList();
    void followClientList();
    void resolve(xcb_window_t window, Client& client);
    // Brings each window's state in line with the rule (restores when no rule is set).
    void update(const std::vector<xcb_window_t>& windows);
    // Undoes every record on the listed windows.
    void restoreListed();
    void sendState(xcb_window_t window, bool add, uint32_t flags);

    AppIdentity& m_identity;
    pid_t m_ownPID;
    std::shared_ptr<X11Connection> m_conn;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::map<xcb_window_t, Client> m_clients;
    std::function<bool(const QString&)> m_isHidden;  // empty: not hiding
    bool m_draining = false;
    xcb_atom_t m_record = XCB_NONE, m_clientList = XCB_NONE, m_gtkId = XCB_NONE, m_kdeFile = XCB_NONE;
};
