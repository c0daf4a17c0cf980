#pragma once
// The process that shows notification pop-ups (the owner of the notification service).
#include <cstdint>
#include <optional>

class NotificationServer {
public:
    virtual ~NotificationServer() = default;
    virtual std::optional<int32_t> ownerPID() = 0;
};
