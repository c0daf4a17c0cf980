#pragma once
// Opening the application at login.
#include "Error.h"

class LoginItem {
public:
    virtual ~LoginItem() = default;
    virtual bool isRegistered() const = 0;
    virtual MaybeError registerItem() = 0;
    virtual MaybeError unregisterItem() = 0;
};
