/*
 * Sets up one borderless, click-through platform window and keeps the content layer the same size
 * as it, so resizing has to go through setFrame.
 */
#include "MirrorWindow.h"

#include "Layer.h"

MirrorWindow::MirrorWindow(WindowSystem& system, const QString& title, std::shared_ptr<Layer> contentLayer)
    : m_contentLayer(std::move(contentLayer)) {
    WindowSetup setup;
    setup.contentRect = QRectF(0, 0, 100, 100);
    setup.title = title;
    setup.borderless = true;
    setup.canBecomeKey = canBecomeKey();
    setup.ignoresMouseEvents = true;
    setup.opaque = true;
    setup.hasShadow = false;
    setup.excludedFromTaskbar = true;
    m_window = system.makeWindow(setup);
    m_window->setTitle(title);
    {
        // The block closes the transaction before the layer is handed to the window.
        LayerTransaction tx;
        m_contentLayer->setFrame(QRectF(0, 0, setup.contentRect.width(), setup.contentRect.height()));
    }
    m_window->setContentLayer(m_contentLayer);
}

void MirrorWindow::setFrame(const QRectF& frame) {
    m_window->setFrame(frame);
    LayerTransaction tx;
    // Only the size is passed on: a frame at (1900, 1000) still gives the layer the origin (0, 0).
    m_contentLayer->setFrame(QRectF(0, 0, frame.width(), frame.height()));
}

void MirrorWindow::orderBack(bool staysBehind) {
    m_window->setStaysBehind(staysBehind);
    m_window->orderBack();
}

void MirrorWindow::orderFront() {
    // Clears what an earlier orderBack(true) set.
    m_window->setStaysBehind(false);
    m_window->orderFront();
}
