#pragma once
// The owner of the org.freedesktop.Notifications name on the session bus.
#include "Notifications.h"

class DBusNotificationServer : public NotificationServer {
public:
    std::optional<int32_t> ownerPID() override;
};
