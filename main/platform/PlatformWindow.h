#pragma once
// Windows of our own: the mirror window. Frames are in global screen coordinates (points, origin
// bottom-left of the primary screen, y up); the adapter converts to its own.
#include <QRectF>
#include <QString>
#include <memory>

class Layer;

struct WindowSetup {
    QRectF contentRect;  // initial frame
    QString title;
    bool borderless = true;          // no title bar, no frame of the window manager
    bool canBecomeKey = false;       // never takes keyboard focus
    bool ignoresMouseEvents = true;  // clicks pass through
    bool opaque = true;
    bool hasShadow = false;
    bool excludedFromTaskbar = true;  // no taskbar or pager entry, not in window cycling
};

class PlatformWindow {
public:
    virtual ~PlatformWindow() = default;
    virtual void setTitle(const QString& title) = 0;
    // The window takes exactly this frame, also far outside every screen.
    virtual void setFrame(const QRectF& frame) = 0;
    virtual QRectF frame() const = 0;
    virtual void setAlphaValue(double alpha) = 0;
    virtual double alphaValue() const = 0;
    // Shows the window behind every other normal window (and keeps it there while it is asked to).
    virtual void orderBack() = 0;
    // Shows the window above other normal windows (pick tile).
    virtual void orderFront() = 0;
    // Hides the window (it is not destroyed).
    virtual void orderOut() = 0;
    virtual bool isVisible() const = 0;
    // While true, the window goes back behind every normal window whenever something raises it.
    virtual void setStaysBehind(bool staysBehind) = 0;
    // Ordinary: a window the window manager manages and lists like any application's (share
    // dialogs and the taskbar list it, it gets the window manager's shadow, it accepts the
    // mouse), shown without a title bar and raised without taking focus. Not ordinary: back to
    // the set-up's borderless, click-through, unlisted window.
    virtual void setOrdinary(bool ordinary) = 0;
    virtual bool isOrdinary() const = 0;
    // The root layer whose tree the window shows, scaled from points to the window's pixels.
    virtual void setContentLayer(std::shared_ptr<Layer> layer) = 0;
    // Native identifier (the X window ID), 0 when none.
    virtual uint32_t windowNumber() const = 0;
};

class WindowSystem {
public:
    virtual ~WindowSystem() = default;
    virtual std::unique_ptr<PlatformWindow> makeWindow(const WindowSetup& setup) = 0;
};
