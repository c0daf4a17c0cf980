#pragma once
// The running applications a user sees as desktop applications: the processes that own a normal
// window on the screen (layer 0 of the window list, desktop elements left out), one entry per
// process in the window list's order, front first, each named by the identity resolver.
#include <sys/types.h>
#include <vector>

#include "platform/AppIdentity.h"
#include "platform/Applications.h"
#include "platform/WindowList.h"

class WindowedApplications {
public:
    WindowedApplications(WindowList& windows, AppIdentity& identity) : m_windows(windows), m_identity(identity) {}

    // An application without an ID has an empty one; one whose resolver gives no name has none.
    std::vector<RunningApplication> list();

private:
    WindowList& m_windows;
    AppIdentity& m_identity;
};
