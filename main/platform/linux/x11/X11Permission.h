#pragma once
// The capture permission on X11: granted when this session's X server shows the desktop to us
// (an X11 session with Composite, Render, Damage and XFixes); not granted in a Wayland session,
// without a display, or on a server without those extensions. There is nobody to ask.
#include "platform/Log.h"
#include "platform/Permission.h"

class X11CapturePermission : public CapturePermission {
public:
    // log: where request() notes why capture is not available; may be null.
    explicit X11CapturePermission(Log* log = nullptr) : log_(log) {}
    bool preflight() const override;
    void request() override;
    // X11 itself has no settings for it: the desktop's are opened by DesktopCapturePermission.
    bool openSettings() override { return false; }

private:
    Log* log_;
};
