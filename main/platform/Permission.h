#pragma once
// Whether this session lets the program capture the screen.
class CapturePermission {
public:
    virtual ~CapturePermission() = default;
    virtual bool preflight() const = 0;  // granted, without asking
    virtual void request() = 0;          // ask; the answer is not waited for
};
