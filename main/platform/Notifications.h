#pragma once
// The process that shows notification pop-ups: the owner of the notification service, followed
// as it changes.
#include <cstdint>
#include <functional>
#include <optional>

class NotificationServer {
public:
    virtual ~NotificationServer() = default;
    // The owner's process ID as last learned; answers at once, without asking anyone. None while
    // nobody owns the service, or before the first answer has come.
    virtual std::optional<int32_t> ownerPID() = 0;
    // fn runs on the main thread each time ownerPID() changes.
    virtual void setOnOwnerChange(std::function<void()> fn) = 0;
};
