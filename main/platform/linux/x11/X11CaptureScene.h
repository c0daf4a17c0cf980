#pragma once
// A cached model of the whole window tree, kept up to date from structure and property events:
// every window's place, size, map state, X client, the process of that client (X-Resource) and
// the properties that tell what the window is (WM_STATE, WM_CLASS, _NET_WM_PID, WM_CLIENT_MACHINE,
// the window type, the desktop entry it names: _GTK_APPLICATION_ID, _KDE_NET_WM_DESKTOP_FILE). Requests are only sent
// for windows whose state changed, pipelined in rounds.
//
// The root's children (the top-levels) are also summarised in stacking order, with what the
// window list and the capture ask of a top-level: the WM_STATE client inside a window manager's
// frame, the client's process and properties.
#include <xcb/xcb.h>
#include <QMargins>
#include <QRect>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

class X11Connection;

// One window of the tree.
struct X11Node {
    xcb_window_t id = 0;
    xcb_window_t parent = 0;
    std::vector<xcb_window_t> children;  // bottom to top for the root; unordered below it
    QRect geometry;                      // outer rectangle (border included), parent's coordinates
    int border = 0;
    bool mapped = false;  // mapped itself (viewable when its ancestors are mapped too)
    bool overrideRedirect = false;
    bool inputOnly = false;
    xcb_visualid_t visual = 0;
    uint8_t depth = 0;
    uint32_t client = 0;  // the X client that made it (its resource base)
    int32_t pid = 0;      // that client's process (X-Resource), 0 unknown
    // Properties.
    bool hasWmState = false;
    int32_t netWmPid = 0;
    QString wmInstance, wmClass;
    QString gtkApplicationId, kdeDesktopFile;  // _GTK_APPLICATION_ID, _KDE_NET_WM_DESKTOP_FILE
    QString machine;                           // WM_CLIENT_MACHINE
    std::vector<xcb_atom_t> types;
    // The frame extents a window manager publishes on its client (_NET_FRAME_EXTENTS: the visible
    // frame around the client) and a client drawing its own frame publishes (_GTK_FRAME_EXTENTS:
    // its invisible shadow margin), when set.
    std::optional<QMargins> frameExtents, gtkFrameExtents;
    // Details for the window list (read only when the scene is made with details).
    QString title;
    std::vector<xcb_atom_t> states;
    std::optional<double> opacity;

    bool attrsKnown = false;
    bool needAttrs = true;
    bool needProps = true;
    bool hasType(xcb_atom_t a) const;
};

struct X11SceneWindow {
    xcb_window_t id = 0;
    QRect rect;  // outer rectangle (border included), root coordinates
    // The part of rect that shows on the screen: all of it, or less where a frame holds invisible
    // borders (the visible frame around its client by _NET_FRAME_EXTENTS, the client less its
    // shadow margin by _GTK_FRAME_EXTENTS).
    QRect visibleRect;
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
    std::vector<int32_t> owners;  // X-Resource PIDs of the windows of its tree, the top-level's first
    bool unknownOwner = false;    // some window of it has no X-Resource PID (and the client no _NET_WM_PID)
    QString wmInstance, wmClass;  // of the client (else the top-level itself)
    QString gtkApplicationId, kdeDesktopFile;
    QString title;
    std::vector<xcb_atom_t> types, states;
    std::optional<double> opacity;
    uint32_t generation = 1;  // changes when the window's pixmap must be named again (map, resize)

    bool attrsKnown = false;
    bool treeDirty = true;  // some window of its tree is not read yet

    int32_t ownerPid() const { return clientPid ? clientPid : netWmPid; }
    xcb_window_t number() const { return client ? client : id; }
    bool hasType(xcb_atom_t a) const;
    bool hasState(xcb_atom_t a) const;
};

class X11Scene {
public:
    enum Change : unsigned {
        kNone = 0,
        kStructure = 1,    // top-levels added, removed, moved, resized, restacked, mapped
        kOwners = 2,       // the tree inside a top-level changed (windows mapped, moved, reparented)
        kProperties = 4,   // properties that tell what a window is changed
        kBackground = 8,   // the desktop background pixmap changed
        kSelections = 16,  // the window or compositing manager changed
    };

    // The connection must outlive the scene. withDetails: also read titles, states and opacity
    // (the window list needs them; the capture does not).
    explicit X11Scene(X11Connection& conn, bool withDetails = true);

    // Selects events on the root and reads the current tree; returns the Change bits of the
    // first read (the background and the managers among them).
    unsigned start();
    // Applies one event; returns the Change bits it caused (kNone for events it does not handle).
    unsigned handleEvent(const xcb_generic_event_t* e);
    // Reads the state of windows whose events asked for it; returns the Change bits.
    unsigned refresh();

    const std::vector<X11SceneWindow>& windows() const { return stack_; }  // bottom to top
    const X11SceneWindow* find(xcb_window_t id) const;
    // The top-level whose tree holds w.
    const X11SceneWindow* topLevelOf(xcb_window_t w) const;
    xcb_pixmap_t rootBackground() const { return rootPixmap_; }

    const X11Node* node(xcb_window_t id) const;
    // Calls f for every window of top's tree that is viewable (mapped with its ancestors), top
    // first, with its outer rectangle in root coordinates, and that rectangle clipped by its
    // ancestors.
    using ViewableVisitor = std::function<void(const X11Node&, const QRect& outer, const QRect& shown)>;
    void forEachViewable(xcb_window_t top, const ViewableVisitor& f) const;
    // How many windows refresh() would read (their attributes or properties).
    size_t unreadWindows() const;
    // Gives back the room of windows that went (after many left at once).
    void compact();
    // Calls f for every window but the root.
    void forEachNode(const std::function<void(const X11Node&)>& f) const;
    uint32_t clientOf(xcb_window_t w) const { return w & ~resourceMask_; }
    // The clients owning the window manager's (WM_S<n>) and compositing manager's
    // (_NET_WM_CM_S<n>) selections; 0 when none.
    uint32_t windowManagerClient() const { return wmClient_; }
    uint32_t compositingManagerClient() const { return cmClient_; }
    int32_t windowManagerPid() const { return wmPid_; }
    int32_t compositingManagerPid() const { return cmPid_; }

private:
    X11Node* nodeMutable(xcb_window_t id);
    X11SceneWindow* findMutable(xcb_window_t id);
    int indexOf(xcb_window_t id) const;
    void stackChanged();  // the index of the stack is to be made again
    X11Node& addNode(xcb_window_t id, xcb_window_t parent, bool onTop);
    void removeNode(xcb_window_t id);
    void detach(xcb_window_t id);
    void attach(xcb_window_t id, xcb_window_t parent);
    void restack(xcb_window_t id, xcb_window_t above, bool top);
    xcb_window_t topOf(xcb_window_t w) const;
    void touch(xcb_window_t w);  // the summary of w's top-level must be made again
    void summarise(X11SceneWindow& w);
    QRect visibleRect(const X11Node& top, const X11Node* client) const;
    void readRootBackground();
    unsigned readSelections();

    X11Connection& conn_;
    bool withDetails_;
    uint32_t resourceMask_ = 0;
    std::unordered_map<xcb_window_t, X11Node> nodes_;
    std::vector<X11SceneWindow> stack_;
    static constexpr int kScansBeforeIndex = 8;
    mutable std::unordered_map<xcb_window_t, uint32_t> index_;  // id -> place in stack_
    mutable bool indexValid_ = false;
    mutable int scansSinceChange_ = 0;
    std::vector<xcb_window_t> touched_;
    xcb_pixmap_t rootPixmap_ = 0;
    bool rootDirty_ = true;
    bool toRead_ = true;  // some node may need its attributes or properties read
    bool selectionsDirty_ = true;
    xcb_atom_t wmSelection_ = 0, cmSelection_ = 0;
    uint32_t wmClient_ = 0, cmClient_ = 0;
    int32_t wmPid_ = 0, cmPid_ = 0;
    uint8_t fixesEvent_ = 0;
};
