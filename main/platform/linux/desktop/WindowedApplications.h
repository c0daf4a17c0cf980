#pragma once
// The running applications a user sees as desktop applications: the owners of normal windows on
// the screen (layer 0 of the window list, desktop elements left out), each window resolved to its
// application by the identity resolver with what the window says of itself. One entry per
// application of each process, in the window list's order, front first: a process whose windows
// belong to two applications (two window classes no entry claims, say) gives two entries.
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
