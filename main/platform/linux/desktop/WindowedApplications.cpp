/*
 * Turns the on-screen window list into one entry per owning process, resolving each process's
 * identity once.
 */
#include "WindowedApplications.h"

#include <QSet>

std::vector<RunningApplication> WindowedApplications::list() {
    std::vector<RunningApplication> out;
    QSet<int32_t> seen;
    for (const WindowInfo& w : m_windows.windows(WindowList::kOnScreenOnly | WindowList::kExcludeDesktopElements)) {
        // Docks, notifications, pop-ups and desktop layers belong to no application window.
        if (w.layer.value_or(0) != 0 || !w.ownerPID || *w.ownerPID <= 0) continue;
        // The first window of a process fixes its place in the result; its later windows are
        // skipped before the identity lookup.
        if (seen.contains(*w.ownerPID)) continue;
        seen.insert(*w.ownerPID);
        const AppInfo info = m_identity.resolve(static_cast<pid_t>(*w.ownerPID));
        RunningApplication app;
        app.processID = *w.ownerPID;
        app.bundleIdentifier = info.id;
        if (!info.name.isEmpty()) app.localizedName = info.name;
        out.push_back(std::move(app));
    }
    return out;
}
