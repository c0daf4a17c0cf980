#pragma once
// Pick mode: the mirror window turned for a while into the small "Share privately" tile, so that
// the user recognises it in a share dialog's window picker. MirrorController implements it.
class PickMode {
public:
    virtual ~PickMode() = default;
    static constexpr double defaultSeconds = 120;
    // Shows the tile for seconds (renewing it when shown); no effect while the mirror is not running.
    virtual void beginPicking(double seconds) = 0;
    // The window returns to its placement.
    virtual void endPicking() = 0;
};
