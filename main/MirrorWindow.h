#pragma once
// The mirror's own window: borderless, never takes focus, lets clicks through, keeps exactly the
// frame it is given (also almost entirely outside every screen), shows contentLayer's tree.
#include <QRectF>
#include <memory>

#include "PlatformWindow.h"

class Layer;

class MirrorWindow {
public:
    MirrorWindow(WindowSystem& system, const QString& title, std::shared_ptr<Layer> contentLayer);

    // The window keeps this frame as given; the content layer follows its size.
    void setFrame(const QRectF& frame);
    QRectF frame() const { return m_window->frame(); }
    void setAlphaValue(double alpha) { m_window->setAlphaValue(alpha); }
    double alphaValue() const { return m_window->alphaValue(); }
    void orderBack(bool staysBehind);
    void orderFront();
    void orderOut() { m_window->orderOut(); }
    bool isVisible() const { return m_window->isVisible(); }
    void setOrdinary(bool ordinary) { m_window->setOrdinary(ordinary); }
    bool isOrdinary() const { return m_window->isOrdinary(); }
    uint32_t windowNumber() const { return m_window->windowNumber(); }

    static bool canBecomeKey() { return false; }
    static bool canBecomeMain() { return false; }

private:
    std::unique_ptr<PlatformWindow> m_window;
    std::shared_ptr<Layer> m_contentLayer;
};
