#pragma once
// System events the activation policy reacts to. Handlers run on the main thread.
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

struct LaunchedApplication {
    int32_t processID = 0;
    std::optional<QString> bundleIdentifier;  // none: no application ID known
};

class SystemEvents {
public:
    virtual ~SystemEvents() = default;
    virtual void setOnWake(std::function<void()> fn) = 0;
    virtual void setOnScreensChanged(std::function<void()> fn) = 0;
    // This application became or resigned active.
    virtual void setOnActivationChanged(std::function<void()> fn) = 0;
    virtual void setOnApplicationLaunched(std::function<void(const LaunchedApplication&)> fn) = 0;
};
