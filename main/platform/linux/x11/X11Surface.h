#pragma once
// A captured frame held in an X pixmap from the capture's pool. The pixmap is a server resource,
// so another connection (the mirror window's) can composite from it by its ID. The capture draws a
// frame with the server grabbed, so any request of another connection sent after the surface was
// handed out reads the finished frame; it does not draw into the pixmap again until the last
// reference to the surface is gone.
#include <QPoint>
#include <QRegion>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "Surface.h"

// Where a presenter lets the capture draw its frames straight into a window: the part of the
// window that shows the frame and nothing else (no card above it, unscaled, opaque). There the
// pixels go from the windows' own pixmaps to the window in one pass, within the frame's grab of
// the server, instead of through a pool pixmap; the presenter draws everything else. The pool
// pixmaps then lack those pixels (see X11Surface::missing()). Shared by the presenter's thread
// and the capture's.
//
// Order of the two connections' drawing: the capture reads the state under the lock and keeps
// it until its grab of the server holds (a round trip), so the presenter's drawing after a change
// of the region is done either before that frame's grab (the frame sees the new region) or after
// the frame's drawing (the presenter's pixels lie above it).
class X11DirectTarget {
public:
    struct State {
        uint32_t window = 0;  // xcb_window_t; 0: nothing is drawn straight into a window
        uint8_t depth = 0;
        uint32_t visual = 0;  // xcb_visualid_t
        QPoint offset;        // where frame pixel (0, 0) lies in the window
        QRegion region;       // frame pixels drawn straight into the window
        // The presenter's window, also when nothing is drawn into it straight: windows other
        // clients put inside it are moved out within the frame's grab (see X11Compositor).
        uint32_t guarded = 0;
    };

    // The capture's side: whether its frames can be drawn straight (not when they are scaled);
    // the function that wakes its thread.
    void setUsable(bool usable) {
        std::lock_guard<std::mutex> lock(mutex_);
        usable_ = usable;
    }
    bool usable() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return usable_;
    }
    void setWake(std::function<void()> wake) {
        std::lock_guard<std::mutex> lock(mutex_);
        wake_ = std::move(wake);
    }
    // A capture is attached (it has not ended): its connection keeps the window redirected, and
    // what it drew there is the window's content.
    bool live() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return bool(wake_);
    }
    // Held by the capture from reading the state until its grab holds.
    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }
    const State& state() const { return state_; }  // under lock()
    QRegion takeRepaint() { return std::exchange(repaint_, QRegion()); }  // under lock()
    bool repaintPending() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return !repaint_.isEmpty();
    }

    // The presenter's side (owner: the presenter; one at a time, the first to publish a window
    // until it withdraws). A new state; repaint: frame pixels the capture must draw again (into
    // the window where they are in the region, into its pool otherwise) even if nothing changed.
    // False when another presenter holds the target.
    bool publish(const void* owner, State state, const QRegion& repaint) {
        std::function<void()> wake;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (owner_ && owner_ != owner) return false;
            owner_ = state.window || state.guarded ? owner : nullptr;
            state_ = std::move(state);
            repaint_ += repaint;
            if (!repaint.isEmpty()) wake = wake_;
        }
        if (wake) wake();
        return true;
    }
    void requestRepaint(const QRegion& repaint) {
        if (repaint.isEmpty()) return;
        std::function<void()> wake;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            repaint_ += repaint;
            wake = wake_;
        }
        if (wake) wake();
    }
    void withdraw(const void* owner) { publish(owner, State{}, QRegion()); }

private:
    mutable std::mutex mutex_;
    bool usable_ = false;
    std::function<void()> wake_;
    const void* owner_ = nullptr;
    State state_;
    QRegion repaint_;
};

class X11Surface : public Surface {
public:
    virtual uint32_t pixmap() const = 0;  // xcb_pixmap_t
    virtual uint8_t depth() const = 0;    // 24 (opaque) or 32
    // The pixels (in this surface's pixel coordinates) that may differ from those of an older
    // surface of the same capture; the whole surface when that is not known. Lets a presenter
    // repaint only what changed between two frames.
    // Surfaces of one pool slot share a pixmap for the pool's life: (pool, slot) names it, so that a
    // presenter keeps one Render picture per slot rather than one per frame. {0, 0}: not pooled.
    virtual std::pair<uint64_t, int> slotKey() const { return {0, 0}; }
    virtual QRegion changedSince(const X11Surface& older) const {
        (void)older;
        return QRegion(0, 0, pixelSize().width(), pixelSize().height());
    }
    // Where the capture may draw straight into the presenter's window (null: nowhere).
    virtual std::shared_ptr<X11DirectTarget> directTarget() const { return nullptr; }
    // Pixels the pixmap does not hold for this frame (they went straight into the window): never
    // to be read from it. Surface pixel coordinates.
    virtual QRegion missing() const { return {}; }
};
