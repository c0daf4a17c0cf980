#pragma once
// Whether this session lets the program capture the screen.
class CapturePermission {
public:
    virtual ~CapturePermission() = default;
    virtual bool preflight() const = 0;  // granted, without asking
    virtual void request() = 0;          // ask; the answer is not waited for
    // Opens the desktop's settings where screen capture is granted; false when this desktop has
    // none (nothing is opened).
    virtual bool openSettings() = 0;
};
