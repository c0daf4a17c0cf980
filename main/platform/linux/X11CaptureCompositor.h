#pragma once
#include <functional>
#include <QStringList>
// Composes frames of one monitor server-side with Render: each top-level from its own pixmap
// (Composite NameWindowPixmap), bottom to top, each only where no opaque window above covers it,
// and only where something changed (Damage, structure, cursor). Windows of excluded processes are
// skipped whole, so what lies behind them shows. Frames go into a small pool of pixmaps; each pool
// pixmap remembers what changed since it was last drawn, so only that is drawn again.
#include <QRect>
#include <QRegion>
#include <QSize>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>
#include <xcb/damage.h>
#include <xcb/render.h>
#include <xcb/xcb.h>

#include "X11Surface.h"

class X11Connection;
class X11Scene;
struct X11SceneWindow;

// The pixmaps frames are drawn into; shared with the surfaces handed out, so that the pixmaps and
// the connection that owns them stay alive until the last surface is released.
class X11FramePool : public std::enable_shared_from_this<X11FramePool> {
public:
    X11FramePool(std::shared_ptr<X11Connection> conn, QSize size, uint8_t depth, int count);
    ~X11FramePool();
    QSize size() const { return size_; }
    uint8_t depth() const { return depth_; }
    int count() const { return int(pixmaps_.size()); }
    xcb_pixmap_t pixmap(int slot) const { return pixmaps_[size_t(slot)]; }
    bool busy(int slot) const;
    // Marks slot in use and wraps it in a surface that frees it when released. changed: what
    // differs from the frame handed out before (pixel coordinates).
    SurfacePtr take(int slot, const QRegion& changed);
    // What changed between frame numbers older and newer (older < newer); the whole frame when
    // the history does not reach back that far.
    QRegion changesBetween(uint64_t older, uint64_t newer) const;

private:
    friend class X11PoolSurface;
    void release(int slot);
    uint64_t frameCount_ = 0;
    std::vector<std::pair<uint64_t, QRegion>> history_;  // the last frames' changes

    std::shared_ptr<X11Connection> conn_;
    QSize size_;
    uint8_t depth_;
    std::vector<xcb_pixmap_t> pixmaps_;
    mutable std::mutex mutex_;
    std::vector<bool> busy_;
};

class X11Compositor {
public:
    X11Compositor(std::shared_ptr<X11Connection> conn, X11Scene& scene);
    ~X11Compositor();

    // monitor: the captured area in root coordinates; size: the frame size in pixels.
    void setOutput(const QRect& monitor, QSize size, bool showsCursor, int poolSize = 3);
    // Creates Damage objects for every window known so far. Call before the root's children
    // are redirected, so that the repaints the redirection asks for are seen.
    void watchAll();
    // The windows' pixmaps existed before (another client redirected them already): the next
    // layout trusts their content instead of waiting for the windows to draw.
    void trustExistingPixmaps() { trustExisting_ = true; }
    // Whether the mapped top-levels have pixmaps already (probes one; before redirecting).
    static bool alreadyRedirected(X11Connection& conn, const X11Scene& scene);
    // A window's pixels (window coordinates) not to be trusted until it draws there.
    void markInvalid(xcb_window_t id, const QRegion& local);
    // Asks windows with untrusted pixels to repaint once the server's own damage has passed;
    // returns when to call again (time_point::max() when nothing waits).
    std::chrono::steady_clock::time_point tick();
    QRegion invalidOf(xcb_window_t id) const;
    // Every drawn window has drawn all of its pixels since its pixmap was made.
    bool allValid() const;
    // Windows owned by these processes are left out. unknownHidden: also leave out windows
    // whose owner cannot be determined.
    void setExcluded(std::set<int32_t> pids, bool unknownHidden);
    // Windows of processes whose application ID is one of these (or extends one after a ".") are
    // left out too, also processes that started after the filter was made. appID gives a
    // process's application ID (pid, WM_CLASS class); answers are kept until the windows change.
    using AppIDLookup = std::function<QString(int32_t pid, const QString& wmClass)>;
    void setExcludedBundleIDs(QStringList ids, AppIDLookup appID);
    // Damage and cursor events; returns true when it handled the event.
    bool handleEvent(const xcb_generic_event_t* e);
    // The scene changed (X11Scene::Change bits): recompute what is drawn and where.
    void sceneChanged(unsigned changes);
    // Reads the pointer position (one round trip) and marks the cursor's area when it moved;
    // true when it moved.
    bool pollCursor();
    // Draw everything again (the exclusions changed, or a frame was dropped).
    void invalidate() { markAll(); }
    // Something must be drawn again.
    bool pending() const { return !dirty_.isEmpty(); }
    // Draws the next frame into a free pool pixmap and waits for the server to finish it; null
    // when nothing changed or every pool pixmap is still in use.
    SurfacePtr compose();

    // Whether a window of the scene is drawn under the current exclusions (exposed for tests).
    bool isDrawn(const X11SceneWindow& w) const;
    const QRect& monitor() const { return monitor_; }

private:
    struct WinState {
        uint32_t generation = 0;
        xcb_pixmap_t pixmap = 0;
        xcb_render_picture_t picture = 0;
        xcb_damage_damage_t damage = 0;
        bool damaged = false;
        bool opaque = true;
        bool drawn = false;
        QRect rect;
        int order = -1;
        QRegion visible;
        // Window coordinates: pixels not drawn by the window since its pixmap was made. The
        // server starts a new pixmap as a copy of the screen there, which may show windows that
        // must not be shown; they are left out until the window draws them (Damage).
        QRegion invalid;
        // Damage right after the pixmap was made may be the server's own (exposure handling),
        // not the window's drawing: until settleAt it is not trusted; then the window is asked to
        // repaint (a synthetic Expose) and what it draws afterwards counts.
        std::chrono::steady_clock::time_point settleAt;
        bool exposeSent = true;
    };
    struct Cursor {
        xcb_render_picture_t picture = 0;
        xcb_pixmap_t pixmap = 0;
        QSize size;
        QPoint hot;
    };

    void releaseWindow(WinState& s, bool destroyDamage);
    void ensurePicture(const X11SceneWindow& w, WinState& s);
    xcb_render_pictformat_t formatFor(xcb_visualid_t visual, uint8_t depth, bool* hasAlpha) const;
    void layout();
    void markAll();
    void loadCursor();
    void drawInto(xcb_render_picture_t dest, const QRegion& stale, QPoint origin);
    QRect cursorRect() const;

    std::shared_ptr<X11Connection> conn_;
    X11Scene& scene_;
    xcb_render_query_pict_formats_reply_t* formats_ = nullptr;
    xcb_render_pictformat_t rgb24_ = 0, argb32_ = 0;
    uint8_t damageEvent_ = 0, fixesEvent_ = 0;

    QRect monitor_;
    QSize size_;
    bool showsCursor_ = false;
    std::shared_ptr<X11FramePool> pool_;
    std::vector<xcb_render_picture_t> poolPictures_;
    std::vector<QRegion> stale_;       // per pool pixmap, root coordinates
    std::vector<QRect> cursorDrawn_;   // per pool pixmap, root coordinates
    QRect lastCursor_;                 // where the last frame's cursor is
    int lastSlot_ = -1;
    // When the frame size differs from the monitor: a monitor-sized canvas, scaled into the pool.
    xcb_pixmap_t canvas_ = 0;
    xcb_render_picture_t canvasPicture_ = 0;
    QRegion canvasStale_;

    std::set<int32_t> excluded_;
    bool unknownHidden_ = false;
    QStringList excludedIDs_;
    AppIDLookup appID_;
    mutable std::unordered_map<int32_t, bool> hiddenByID_;  // pid -> its application ID is excluded
    bool isHiddenByID(int32_t pid, const QString& wmClass) const;
    std::unordered_map<xcb_window_t, WinState> windows_;
    std::vector<xcb_window_t> drawOrder_;  // bottom to top
    QRegion background_;                   // where no drawn opaque window is
    xcb_pixmap_t rootPixmap_ = 0;
    xcb_render_picture_t rootPicture_ = 0;
    QRegion dirty_;  // root coordinates, within monitor_
    bool needLayout_ = false;
    bool trustExisting_ = false;
    // Windows not drawn (left out, or owners not known yet) at the last two layouts.
    std::vector<std::pair<xcb_window_t, QRect>> undrawn_, undrawnBefore_;

    QPoint pointer_{-10000, -10000};
    uint32_t cursorSerial_ = 0;
    bool cursorStale_ = true;
    std::unordered_map<uint32_t, Cursor> cursors_;
};
