#pragma once
// The mirror's X window, on our own connection.
//
// It is an override-redirect top-level window: the window manager never frames, moves, focuses or
// restacks it, so a frame almost entirely outside the screen stays exactly where it was set
// (managing window managers clamp such moves and pull the window back when a browser activates
// it). So that window pickers still list it as an ordinary application window, it carries what a
// managed window would: WM_STATE Normal (set by itself while shown), WM_NAME and _NET_WM_NAME,
// WM_CLASS, _NET_WM_PID, _NET_WM_WINDOW_TYPE_NORMAL. It never takes focus (WM_HINTS input false,
// no WM_TAKE_FOCUS), lets clicks through (empty input shape), and has no taskbar or pager entry.
//
// Its content is only ever our own drawing, also for a capturer that reads it through Composite:
// - It has a black background. The server starts every new pixmap of the window (made when it is
//   mapped, resized or redirected by anyone) as a copy of the screen there, which may hold hidden
//   windows; the background is painted over that copy in the same request, then we repaint.
// - Alpha 0 keeps the window unmapped (while it stays ordered in): an invisible mapped window
//   would need an empty bounding shape, and the server paints no background where the shape
//   leaves nothing, so the pixmap would keep the copy of the screen. Other alpha values are
//   passed to compositing managers as _NET_WM_WINDOW_OPACITY (without one they show opaque).
// - What other clients do to it is undone at once: a resize, move, unmap or map puts it back as
//   it was asked to be (and it repaints in full); windows put into it (created inside it or
//   reparented into it) are reparented back to the root at their place on the screen. Their map
//   requests come to us (substructure redirection), so they are not shown inside ours meanwhile;
//   an override-redirect window is the exception: mapped by its client, it shows inside ours
//   until it is moved out. A thread with a connection of its own does that the moment the server
//   tells (well under a millisecond), without waiting for the main thread.
//
// While it stays behind, every restacking on the screen is checked and the window is put back
// at once just above the desktop windows (or at the bottom when there are none).
#include <xcb/xcb.h>

#include <QObject>
#include <QRect>
#include <QRegion>
#include <functional>
#include <memory>
#include <unordered_map>

#include "PlatformWindow.h"
#include "X11Connection.h"

class X11Display;
class X11Presenter;
class X11Screens;

class X11MirrorWindow : public QObject, public PlatformWindow {
    Q_OBJECT
public:
    // primaryRootRect: the primary monitor in root coordinates, read at each placement.
    X11MirrorWindow(X11Display& x, std::function<QRect()> primaryRootRect, const WindowSetup& setup);
    ~X11MirrorWindow() override;

    void setTitle(const QString& title) override;
    void setFrame(const QRectF& frame) override;
    QRectF frame() const override { return m_frame; }
    void setAlphaValue(double alpha) override;
    double alphaValue() const override { return m_alpha; }
    void orderBack() override;
    void orderFront() override;
    void orderOut() override;
    bool isVisible() const override;
    void setStaysBehind(bool staysBehind) override;
    void setOrdinary(bool ordinary) override;
    bool isOrdinary() const override { return m_ordinary; }
    void setContentLayer(std::shared_ptr<Layer> layer) override;
    uint32_t windowNumber() const override { return m_window; }

    // The geometry last requested from the server, in root coordinates.
    QRect rootGeometry() const { return m_rootRect; }
    // Times the window put itself back behind after something raised it.
    int restackCount() const { return m_restackCount; }
    X11Presenter* presenter() const { return m_presenter.get(); }

private:
    void onEvent(const xcb_generic_event_t* event);
    // Asks for m_rootRect and notes the request, so that older configure events are told apart.
    void requestRootRect();
    void setProperty(const char* name, xcb_atom_t type, uint8_t format, uint32_t count, const void* data);
    void deleteProperty(const char* name);
    // Maps or unmaps the X window as the order and alpha ask.
    void updateMapping();
    void applyOpacity();
    // Gives the window a form no compositing manager takes for a full-screen overlay.
    void keepCompositing();
    void onOwnConfigure(const xcb_configure_notify_event_t* e);
    void onOwnMapState(bool mapped, uint16_t sequence);
    void moveOut(xcb_window_t child, int x, int y);
    void forwardConfigure(const xcb_configure_request_event_t* e);
    void restackAsOrdered();
    void scheduleStackCheck();
    void checkStacking();
    void lowerBehindAll();
    struct Stacking {
        bool inPlace = false;
        xcb_window_t desktop = XCB_NONE;  // the topmost shown desktop window
    };
    Stacking readStacking();
    void restackBehind(xcb_window_t desktop);
    bool isDesktopWindow(xcb_window_t window);

    X11Display& m_x;
    std::function<QRect()> m_primary;
    XWindow m_windowResource;  // the window we create
    xcb_window_t m_window = XCB_NONE;
    std::unique_ptr<X11Presenter> m_presenter;
    class ChildGuard;
    std::unique_ptr<ChildGuard> m_guard;
    int m_listener = 0;
    QRectF m_frame;
    QRect m_rootRect;
    QRect m_actualRect;  // as the server last reported it
    double m_alpha = 1;
    bool m_ordered = false;  // ordered back or front (not out)
    bool m_front = false;    // the last order was to the front
    bool m_mapped = false;   // the X window is mapped (ordered and alpha above 0)
    // Sequence numbers of our last geometry and map-state requests: events older than these
    // tell of states we have changed since.
    uint16_t m_configureSeq = 0;
    uint16_t m_mapSeq = 0;
    bool m_staysBehind = false;
    bool m_ordinary = false;
    bool m_placedWhenManaged = false;  // managed: asked for its place again once shown
    bool m_ignoresMouse = true;
    bool m_checkScheduled = false;
    int m_restackCount = 0;
    QRegion m_exposed;
    std::unordered_map<xcb_window_t, bool> m_desktopCache;
    std::unordered_map<xcb_window_t, xcb_window_t> m_aboveSibling;  // from ConfigureNotify
};

class X11WindowSystem : public WindowSystem {
public:
    X11WindowSystem(X11Display& x, X11Screens& screens);
    std::unique_ptr<PlatformWindow> makeWindow(const WindowSetup& setup) override;

private:
    X11Display& m_x;
    X11Screens& m_screens;
};
