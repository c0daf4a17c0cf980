#pragma once
// Composes frames of one monitor server-side with Render: each top-level from its own pixmap
// (Composite NameWindowPixmap), bottom to top, each only where no opaque window above covers it,
// and only where something changed (Damage, structure, cursor). Which windows and which of their
// parts are drawn follows X11CaptureLayout: every window of the tree is attributed to its X
// client, and no pixel of a pixmap is shown before its owner has drawn it. Frames go into a small
// pool of pixmaps; each pool pixmap remembers what changed since it was last drawn, so only that
// is drawn again.
#include <xcb/damage.h>
#include <xcb/render.h>
#include <xcb/xcb.h>
#include <QRect>
#include <QRegion>
#include <QSize>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "X11CaptureLayout.h"
#include "X11Connection.h"
#include "X11ServerGrab.h"
#include "X11CopiedPixels.h"
#include "X11Surface.h"
#include "platform/AppIdentity.h"
#include "platform/Capture.h"

class X11Scene;
struct X11Node;
struct X11SceneWindow;

// The pixmaps frames are drawn into; shared with the surfaces handed out, so that the pixmaps and
// the connection that owns them stay alive until the last surface is released.
class X11FramePool : public std::enable_shared_from_this<X11FramePool> {
public:
    X11FramePool(std::shared_ptr<X11Connection> conn, QSize size, uint8_t depth, int count);
    ~X11FramePool();
    QSize size() const { return size_; }
    uint8_t depth() const { return depth_; }
    // Unique among the pools of this process (never 0).
    uint64_t serial() const { return serial_; }
    int count() const { return int(pixmaps_.size()); }
    xcb_pixmap_t pixmap(int slot) const { return pixmaps_[size_t(slot)].get(); }
    bool busy(int slot) const;
    // Marks slot in use and wraps it in a surface that frees it when released. changed: what
    // differs from the frame handed out before; missing: what the slot does not hold of this
    // frame (drawn straight into the presenter's window); pixel coordinates.
    SurfacePtr take(int slot, const QRegion& changed, const QRegion& missing);
    // Where the presenter of this pool's frames lets them be drawn straight into its window.
    const std::shared_ptr<X11DirectTarget>& directTarget() const { return target_; }
    // What changed between frame numbers older and newer (older < newer); the whole frame when
    // the history does not reach back that far.
    QRegion changesBetween(uint64_t older, uint64_t newer) const;

private:
    friend class X11PoolSurface;
    void release(int slot);
    uint64_t frameCount_ = 0;
    uint64_t serial_;
    std::vector<std::pair<uint64_t, QRegion>> history_;  // the last frames' changes

    std::shared_ptr<X11Connection> conn_;
    QSize size_;
    uint8_t depth_;
    std::vector<XPixmap> pixmaps_;
    std::shared_ptr<X11DirectTarget> target_ = std::make_shared<X11DirectTarget>();
    mutable std::mutex mutex_;
    std::vector<bool> busy_;
};

CaptureExclusions exclusionsFor(const ContentFilter& filter);

class X11Compositor : private LayoutRequests {
public:
    X11Compositor(std::shared_ptr<X11Connection> conn, X11Scene& scene);
    ~X11Compositor() override;

    // monitor: the captured area in root coordinates; size: the frame size in pixels.
    void setOutput(const QRect& monitor, QSize size, bool showsCursor, int poolSize = 3);
    // Creates Damage objects for every window known so far. Call before the root's children
    // are redirected, so that the repaints the redirection asks for are seen.
    void watchAll();
    // A top-level's pixels (its own coordinates) not to be trusted until it draws there; its
    // windows are asked to repaint them.
    void markUntrusted(xcb_window_t id, const QRegion& local);
    QRegion untrustedOf(xcb_window_t id) const;
    // Every drawn window has drawn all of its pixels since its pixmap was made.
    bool allTrusted() const;

    // The application ID of a process (pid 0: by the window alone), given what the window in
    // question says of its application.
    using AppIDLookup = std::function<QString(int32_t pid, const WindowHints& hints)>;
    void setExclusions(CaptureExclusions exclusions, AppIDLookup appID = {});
    // Nothing under the frame's grab reads files or waits for another process: a window whose
    // owner's application is not known yet is taken as hidden for that frame, and its owner is
    // looked up here, outside the grab (before the next frame's), which lays out again.
    void lookUpNewOwners();
    // Damage and cursor events; returns true when it handled the event.
    bool handleEvent(const xcb_generic_event_t* e);
    // Every event, before the scene handles it: structural changes are noted with where the
    // window was (see CaptureLayout::structural).
    void noteStructural(const xcb_generic_event_t* e);
    // The scene changed (X11Scene::Change bits): recompute what is drawn and where.
    void sceneChanged(unsigned changes);
    // Reads the pointer position (one round trip) and marks the cursor's area when it moved;
    // true when it moved.
    bool pollCursor();
    // Draw everything again (the exclusions changed, or a frame was dropped).
    void invalidate() { markAll(); }
    // Called (on any thread) when the presenter asks for pixels to be drawn again.
    void setWake(std::function<void()> wake);
    // Takes the presenter's requests to draw pixels again.
    void takeRepaintRequests();
    // Drawing reported by Damage counts only once every event the server sent before it has been
    // read (a window mapped, moved or put into another may have made the server copy pixels that
    // are not the owner's): pending drawing waits for a round trip. sync() makes one and returns
    // its sequence number; once the events queued before its reply have been handled (and the
    // scene has been brought up to date), applyTrust() counts what was drawn before it.
    bool trustPending() const { return layout_.trustPending() || copied_.recheckPending(); }
    uint32_t sync();
    void applyTrust(uint32_t syncSequence);
    // Something must be drawn again (or an owner looked up, which may show a window).
    bool pending() const { return layout_.pending() || ownersUnknown_; }
    // A frame is drawn with the server grabbed: beginFrame() grabs it into grab (the caller's
    // guard, which ungrabs on every way out of its scope) and makes a round trip (its sequence
    // number is returned, for settling the events before it); until endFrame() no other client's
    // request runs, so no window can map, move, change its tree or draw meanwhile. The frame drawn
    // after settling thus matches the tree and the trust exactly as they stand, and any reader
    // (the presenter on its own connection, a share dialog) sees it whole or not at all.
    uint32_t beginFrame(X11ServerGrab& grab);
    // Lets the other clients go on and flushes; the sequence number of its request (the frame's
    // last). Nothing may wait for another client between beginFrame() and endFrame().
    uint32_t endFrame(X11ServerGrab& grab);
    // How long the last frame held the grab, from the grab in effect to the ungrab as sent.
    std::chrono::microseconds lastGrabHold() const { return lastGrabHold_; }
    // Within the frame's grab, after settling: moves windows of other clients that were put inside
    // the presenter's window back out to the root, where they stood on the screen. The window's own
    // guard does that as soon as the server tells, but not while we hold the grab; done here, no
    // reader sees one there once the grab ends.
    void moveOutOfPresenterWindow();
    // Draws the next frame into a free pool pixmap; null when nothing changed or every pool pixmap
    // is still in use. Between beginFrame() and endFrame() (the stream); a caller that reads the
    // pixmap on this connection needs no grab for the order of its own requests.
    SurfacePtr compose();
    // What compose() does before it draws: the layout and the visibility, when due. Done once
    // outside the grab, it leaves under the grab only what changed since.
    void prepare();
    // About how long the layout that changes (X11Scene::Change bits) ask for takes, and how long
    // compose() would take now: as long as the last ones took (for the grab's budget).
    std::chrono::microseconds layoutCost(unsigned changes) const;
    std::chrono::microseconds composeCost() const;

    // Redirects the root's children (automatic redirection): every mapped top-level gets a new
    // pixmap, filled from the screen.
    void redirectSubwindows() { copied_.redirect(); }

    // Whether a window of the tree belongs to a hidden application (exposed for tests).
    bool isHiddenWindow(const X11Node& n);
    // Whether a top-level is drawn at the last layout.
    bool isDrawn(xcb_window_t topLevel) const;
    const QRect& monitor() const { return monitor_; }

private:
    // The X resources of one top-level; what is drawn of it is the layout's.
    struct WinState {
        uint32_t generation = 0;
        XPixmap pixmap;
        XPicture picture;
        XDamage damage;
        bool damaged = false;
        bool opaque = true;
    };
    struct Cursor {
        XPicture picture;
        XPixmap pixmap;
        QSize size;
        QPoint hot;
    };

    void releaseWindow(WinState& s, bool destroyDamage);
    void ensurePicture(const X11SceneWindow& w, WinState& s);
    xcb_render_pictformat_t formatFor(xcb_visualid_t visual, uint8_t depth, bool* hasAlpha) const;
    void layout();
    void updateVisible();
    void updateArrow();
    void markAll();
    void loadCursor();
    void makeArrow();
    // Puts an ARGB image of cur.size into a new picture of cur.
    void uploadCursor(Cursor& cur, const uint8_t* argb, uint32_t bytes);
    void drawInto(xcb_render_picture_t dest, const QRegion& stale, QPoint origin);
    // The picture of the window frames are drawn straight into (made when the window changes);
    // 0 when there is none.
    xcb_render_picture_t directPicture();
    void addRepaint(const QRegion& framePixels);
    QRect cursorRect() const;
    const Cursor* currentCursor() const;
    bool pointerOverHidden() const;
    void useBackground();
    // The one-pixel repeating picture a hole's fill colour is copied into; false when none.
    bool fillPicture();
    // The layout's requests (see LayoutRequests).
    bool namePixmap(uint32_t top, bool* opaque) override;
    void releasePixmap(uint32_t top, bool gone) override;
    uint32_t requestRepaint(uint32_t top, const QRegion& region) override;
    uint32_t nextSequence() override;
    bool exists(uint32_t top) override;
    void untrustLeftBehind();
    void gatherClients();
    bool idHidden(int32_t pid, const QString& wmClass);
    // The only call of the application ID lookup.
    QString lookUpID(int32_t pid, const QString& wmClass) const;
    bool exemptFromNotificationRule(int32_t pid) const;
    QString classFor(const X11Node& n) const;

    std::shared_ptr<X11Connection> conn_;
    X11Scene& scene_;
    xcb_render_query_pict_formats_reply_t* formats_ = nullptr;
    xcb_render_pictformat_t rgb24_ = 0, argb32_ = 0;
    uint8_t damageEvent_ = 0, fixesEvent_ = 0;
    QString hostName_;

    QRect monitor_;
    QSize size_;
    bool showsCursor_ = false;
    std::shared_ptr<X11FramePool> pool_;
    std::vector<XPicture> poolPictures_;
    int lastSlot_ = -1;
    // When the frame size differs from the monitor: a monitor-sized canvas, scaled into the pool.
    XPixmap canvas_;
    XPicture canvasPicture_;

    CaptureExclusions excl_;
    HidingRule rule_;
    AppIDLookup appID_;
    struct IDAnswer {
        bool hidden = false;
        bool stale = false;  // to be looked up again outside the grab; used as it is under it
    };
    std::map<std::pair<int32_t, QString>, IDAnswer> hiddenByID_;  // (pid, class) -> its ID is hidden
    bool ownersUnknown_ = false;                                  // a lookup was put off because the server was grabbed
    // The hints of the windows of each (pid, class), pid 0 for any process, for the ID lookup.
    std::map<std::pair<int32_t, QString>, WindowHints> hintsByClass_;
    std::unordered_map<uint32_t, ClientFacts> clients_;  // for the current layout
    std::unordered_set<int32_t> shellPids_;              // processes drawing the desktop or a dock
    bool clientsKnown_ = false;
    std::unordered_map<xcb_window_t, WinState> windows_;
    CaptureLayout layout_{*this};
    X11CopiedPixels copied_;
    xcb_pixmap_t rootPixmap_ = 0;
    XPicture rootPicture_;
    XPixmap fillPixmap_;
    XPicture fillPicture_;
    // Between beginFrame() and endFrame(): this thread holds the frame's grab.
    bool grabbed() const { return X11ServerGrab::heldOn(conn_->get()); }
    std::chrono::steady_clock::time_point grabbedAt_;
    std::chrono::microseconds lastGrabHold_{0};
    std::chrono::microseconds layoutCost_{0}, visibleCost_{0}, drawCost_{0};  // the last ones
    size_t costWindows_ = 1;                                                  // top-levels at the last layout
    std::chrono::microseconds scaled(std::chrono::microseconds cost) const;
    // The most top-levels since memory was last given back (see prepare()).
    size_t peakWindows_ = 0;
    std::function<void()> wake_;
    // The presenter's target as read at beginFrame(), and our picture of its window.
    X11DirectTarget::State direct_;
    XPicture directPicture_;
    uint32_t directPictureWindow_ = 0;

    QPoint pointer_{-10000, -10000};
    xcb_window_t pointerChild_ = 0;  // the top-level the pointer is in, as the server last said
    uint32_t cursorSerial_ = 0;
    bool cursorStale_ = true;
    bool arrowShown_ = false;     // the pointer is over a hidden window: the default arrow is drawn
    bool imageOfHidden_ = false;  // the current image was read while the pointer was over one
    std::unordered_map<uint32_t, Cursor> cursors_;
    Cursor arrow_;
};
