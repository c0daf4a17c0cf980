#pragma once
// A cached model of the root window's children (the top-levels) in stacking order, kept up to
// date from structure and property events: geometry, map state, the WM_STATE client inside a
// window manager's frame, and the processes that own the window and its client. Requests are
// only sent for windows whose state changed, pipelined in a few rounds.
#include <QRect>
#include <QString>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>
#include <xcb/xcb.h>

class X11Connection;

struct X11SceneWindow {
    xcb_window_t id = 0;
    QRect rect;  // outer rectangle (border included), root coordinates
    int border = 0;
    bool mapped = false;
    bool overrideRedirect = false;
    bool inputOnly = false;
    xcb_visualid_t visual = 0;
    uint8_t depth = 0;
    xcb_window_t client = 0;      // the WM_STATE window (the top-level itself or inside its frame)
    bool hasWmState = false;      // a window manager manages client
    int32_t clientPid = 0;        // X-Resource PID of the client's creator (0 unknown)
    int32_t netWmPid = 0;         // _NET_WM_PID of the client (0 none)
    std::vector<int32_t> owners;  // X-Resource PIDs of the top-level and the windows of its frame
    bool unknownOwner = false;    // some window of it has no X-Resource PID (and the client no _NET_WM_PID)
    QString wmInstance, wmClass;
    QString title;
    std::vector<xcb_atom_t> types, states;
    std::optional<double> opacity;
    uint32_t generation = 1;  // changes when the window's pixmap must be named again (map, resize)

    // Internal bookkeeping.
    bool attrsKnown = false;
    bool treeDirty = true;
    bool propsDirty = true;
    std::vector<xcb_window_t> inner;  // windows of the frame we listen to

    int32_t ownerPid() const { return clientPid ? clientPid : netWmPid; }
    xcb_window_t number() const { return client ? client : id; }
    bool hasType(xcb_atom_t a) const;
    bool hasState(xcb_atom_t a) const;
};

class X11Scene {
public:
    enum Change : unsigned { kNone = 0, kStructure = 1, kOwners = 2, kProperties = 4, kBackground = 8 };

    // The connection must outlive the scene. withDetails: also read titles, types, states and
    // opacity (the window list needs them; the capture does not).
    explicit X11Scene(X11Connection& conn, bool withDetails = true);

    // Selects events on the root and reads the current tree.
    void start();
    // Applies one event; returns the Change bits it caused (kNone for events it does not handle).
    unsigned handleEvent(const xcb_generic_event_t* e);
    // Reads the state of windows whose events asked for it; returns the Change bits.
    unsigned refresh();

    const std::vector<X11SceneWindow>& windows() const { return stack_; }  // bottom to top
    const X11SceneWindow* find(xcb_window_t id) const;
    // The top-level whose id, client or frame window is w.
    const X11SceneWindow* topLevelOf(xcb_window_t w) const;
    xcb_pixmap_t rootBackground() const { return rootPixmap_; }

private:
    X11SceneWindow* findMutable(xcb_window_t id);
    int indexOf(xcb_window_t id) const;
    X11SceneWindow& add(xcb_window_t id, int index);
    void remove(xcb_window_t id);
    void restack(xcb_window_t id, xcb_window_t above, bool top);
    void listen(xcb_window_t w, uint32_t mask);
    void readRootBackground();

    X11Connection& conn_;
    bool withDetails_;
    std::vector<X11SceneWindow> stack_;
    std::unordered_map<xcb_window_t, xcb_window_t> innerOwner_;  // frame window -> top-level
    xcb_pixmap_t rootPixmap_ = 0;
    bool rootDirty_ = true;
};
