#pragma once
// One window's own content as a browser's window capture reads it: the pixels the window itself
// holds in the window system (whatever covers it or however far off the screen it lies), not
// the screen where it stands.
#include <QCoro/QCoroTask>
#include <QImage>
#include <cstdint>

#include "Error.h"

class WindowCapture {
public:
    virtual ~WindowCapture() = default;
    // The window's content scaled to width x height pixels, or why it cannot be read.
    virtual QCoro::Task<Expected<QImage>> captureWindow(uint32_t window, int width, int height) = 0;
};
