#pragma once
// This application's own top-level windows as the window system knows them: what the self-test
// looks through to find the mirror window.
#include <QString>
#include <cstdint>
#include <vector>

struct OwnWindow {
    uint32_t number = 0;  // the window list's window number (X window ID)
    QString title;
    bool visible = false;  // shown on the display now
};

class OwnWindows {
public:
    virtual ~OwnWindows() = default;
    // In the window system's order (bottom to top of the stack).
    virtual std::vector<OwnWindow> windows() = 0;
};
