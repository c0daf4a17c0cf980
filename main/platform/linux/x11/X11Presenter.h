#pragma once
// Shows a layer tree in an X window with Render, on the server: captured surfaces (X pixmaps of
// the capture's pool) are composited from their pixmaps, scaled to their layers with a bilinear
// filter; images (cards, pick tile) are uploaded once per distinct image and composited with
// alpha. Each commit flattens the tree into a list of drawing steps (X11DrawList), compares it with
// the list on show and repaints only the pixels whose steps changed; a newer frame of the same capture in
// place of the one shown repaints only what the capture says changed between the two. Pixels are
// painted into a back buffer that is then copied to the window (no flicker), except where an
// opaque, unscaled frame is the only thing that shows: there it is composited straight into the
// window, and the back buffer catches up only when it is needed again (it is made only when first
// needed). Exposed parts are painted again the same way. Surfaces that leave the picture are given back once a later reply shows
// that the server has done the drawing that read them; the main thread never waits for it.
//
// Where a frame of a capture that can draw straight into the window is the only thing that shows
// (unscaled, opaque, no card above), the capture itself draws its frames into the window there
// (X11DirectTarget): those pixels skip the pool pixmap and this thread. The presenter keeps out of
// that region and tells the capture whenever it changes; pixels a pool pixmap lacks because they
// went straight to the window are never read from it (they are painted black and the capture is
// asked for them again, which it draws into its next frame).
#include <xcb/render.h>
#include <xcb/xcb.h>

#include <QImage>
#include <QObject>
#include <QRect>
#include <QRegion>
#include <QSize>
#include <QTimer>
#include <map>
#include <set>
#include <memory>
#include <tuple>
#include <vector>

#include "Layer.h"
#include "X11Connection.h"
#include "X11DrawList.h"
#include "X11Surface.h"

class X11Display;

class X11Presenter {
public:
    // window: drawn into; depth and visual: the window's.
    X11Presenter(X11Display& x, xcb_window_t window, uint8_t depth, xcb_visualid_t visual);
    ~X11Presenter();
    X11Presenter(const X11Presenter&) = delete;
    X11Presenter& operator=(const X11Presenter&) = delete;

    // The tree to show; its root gets a commit handler that repaints (removed when replaced).
    void setRoot(std::shared_ptr<Layer> root);
    // The window's size in pixels; the root layer's bounds are scaled to it (the root's own
    // frame origin is not used: the root fills the window).
    void setWindowSize(QSize size);
    // While inactive (window unmapped) commits only mark the picture as stale.
    void setActive(bool active);
    // Repaints what changed since the last commit (everything when forced or stale).
    void render(bool force = false);
    // Copies the exposed pixels from the back buffer to the window.
    void expose(const QRect& rect);

    // Figures for tests: commits that painted, the pixels of the last repaint, and how many of
    // them went straight from a frame to the window.
    int paintCount() const { return m_paintCount; }
    QRect lastRepaintBounds() const { return m_lastRepaint.boundingRect(); }
    QRegion lastRepaint() const { return m_lastRepaint; }
    QRegion lastDirectRepaint() const { return m_lastDirect; }
    // The window pixels the capture draws straight into.
    QRegion captureDrawnRegion() const { return m_direct; }

private:
    void ensureBackBuffer();
    void releaseBackBuffer();
    void paint(const DrawOp& op, const QRegion& dirty);
    void setClip(xcb_render_picture_t picture, const QRegion& region);
    void copyToWindow(const QRegion& region);
    // Brings the window (and the back buffer, where it is used) up to date in region.
    // repaint: the part of region whose back buffer pixels must be painted anew.
    void present(const std::vector<DrawOp>& ops, const QRegion& region, const QRegion& repaint);
    void paintBack(const std::vector<DrawOp>& ops, const QRegion& region);
    xcb_render_picture_t surfacePicture(const SurfacePtr& surface);
    xcb_render_picture_t imagePicture(const QImage& image);
    xcb_render_picture_t roundedMask(QSize size, int radius);
    xcb_render_picture_t solidPicture(QRgb color);
    XPixmap upload(const QImage& image, uint8_t depth);
    void setScale(xcb_render_picture_t picture, QSize source, QSize dest);
    // The surface's picture with its transform set to scale it to dest.
    xcb_render_picture_t scaledSurfacePicture(const SurfacePtr& surface, QSize dest);
    void retire(std::vector<SurfacePtr> surfaces);
    void dropAll();
    void dropReleasedSurfaces();
    bool pollRetired();
    void onReleaseTimer();
    void trimCaches(const std::vector<DrawOp>& ops);
    // The part of the window where a capture's frame alone shows and the capture can draw it.
    struct DirectPlan {
        std::shared_ptr<X11DirectTarget> target;
        QRegion region;  // window pixels
        QPoint offset;   // of the frame in the window
    };
    DirectPlan planDirect(const std::vector<DrawOp>& ops) const;
    X11DirectTarget::State directState(const QRegion& region, QPoint offset) const;
    void withdrawDirect();
    // Of dirty, the pixels a newer frame lacks that show nothing but an older frame: left as they
    // are (and asked for again) rather than painted black.
    QRegion keepLacking(const std::vector<DrawOp>& ops, const DirectPlan& next, const QRegion& dirty);
    // Copies into the back buffer the taken back window pixels the frame on show lacks.
    void holdFromWindow(const std::vector<DrawOp>& ops, const QRegion& taken);
    // The window pixels of a frame step that its surface's pixmap does not hold.
    QRegion missingOf(const DrawOp& op) const;
    // The frame pixels a frame step shows in these window pixels.
    QRegion framePixelsOf(const DrawOp& op, const QRegion& window) const;

    X11Display& m_x;
    xcb_window_t m_window;
    uint8_t m_depth;
    xcb_visualid_t m_visual;
    xcb_render_pictformat_t m_windowFormat = 0;
    xcb_render_pictformat_t m_rgb24 = 0;
    xcb_render_pictformat_t m_argb32 = 0;
    xcb_render_pictformat_t m_a8 = 0;
    bool m_usable = false;

    std::shared_ptr<Layer> m_root;
    QSize m_size;
    bool m_active = false;
    bool m_stale = true;

    XPixmap m_backPixmap;
    XPicture m_backPicture;
    QSize m_backSize;
    XGc m_gc;
    XPicture m_windowPicture;
    QRegion m_backStale;  // back buffer pixels behind the window's (painted there directly)
    std::shared_ptr<X11DirectTarget> m_target;  // of the frame shown, when it can draw straight
    QRegion m_direct;                           // window pixels the capture draws
    QPoint m_directOffset;                      // where its frame's pixel (0, 0) lies
    QRegion m_reclaim;                          // of it, exposed: to be painted and handed over anew
    std::weak_ptr<X11DirectTarget> m_refused;   // held by another presenter
    QRegion m_held;  // during a commit: pixels copied from the window into the back buffer

    std::vector<DrawOp> m_ops;  // on show; holds the surfaces and images in use
    std::map<const Surface*, XPicture> m_surfacePictures;  // surfaces not of a pool
    // One picture per pool slot for as long as the pool is shown, its transform set only when the
    // scale changes: a new frame in a slot costs no requests of its own.
    struct SlotPicture {
        XPicture picture;
        QSize source, dest;  // the scale its transform is set to
    };
    std::map<std::pair<uint64_t, int>, SlotPicture> m_slotPictures;
    struct ImageEntry {
        XPixmap pixmap;
        XPicture picture;
        QImage image;  // keeps the cache key's image alive
        int lastUse = 0;
    };
    std::map<qint64, ImageEntry> m_images;
    struct MaskEntry {
        XPixmap pixmap;
        XPicture picture;
    };
    std::map<std::tuple<int, int, int>, MaskEntry> m_masks;
    std::map<QRgb, XPicture> m_solids;
    // Surfaces no longer shown, released once the server has done the drawing that read them.
    struct Retired {
        xcb_get_input_focus_cookie_t cookie;
        std::vector<SurfacePtr> surfaces;
    };
    std::vector<Retired> m_retired;  // oldest first
    std::set<const Surface*> m_read;  // surfaces shown that a request has read
    std::unique_ptr<QTimer> m_releaseTimer;
    QMetaObject::Connection m_aboutToBlock;
    int m_pollRounds = 0;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);  // guards queued calls

    int m_paintCount = 0;
    QRegion m_lastRepaint;
    QRegion m_lastDirect;
};
