#pragma once
// Window captures as a browser's window capture takes them on X11: from the moment this object
// exists, a connection of its own keeps every top-level window redirected (Composite, automatic),
// so each window draws into a pixmap of its own that holds its whole content, also where other
// windows cover it or the screen ends; a capture names that pixmap and reads the window's part
// of it. Nothing is waited for: the pixels are what the window has drawn so far.
#include <memory>

#include "X11Connection.h"
#include "platform/WindowCapture.h"

class X11WindowCapture : public WindowCapture {
public:
    // display: null = $DISPLAY.
    explicit X11WindowCapture(const char* display = nullptr);
    ~X11WindowCapture() override;

    QCoro::Task<Expected<QImage>> captureWindow(uint32_t window, int width, int height) override;
    Expected<QImage> captureNow(uint32_t window, int width, int height);

private:
    std::shared_ptr<X11Connection> m_conn;
};
