#include "WindowedApplications.h"

#include <map>
#include <set>
#include <tuple>
#include <utility>

std::vector<RunningApplication> WindowedApplications::list() {
    std::vector<RunningApplication> out;
    // Windows of one process that say the same of themselves are resolved once.
    using HintsKey = std::tuple<int32_t, QString, QString, QString, QString>;
    std::map<HintsKey, AppInfo> resolved;
    std::set<std::pair<int32_t, QString>> listed;
    for (const WindowInfo& w : m_windows.windows(WindowList::kOnScreenOnly | WindowList::kExcludeDesktopElements)) {
        // Docks, notifications, pop-ups and desktop layers belong to no application window.
        if (w.layer.value_or(0) != 0 || !w.ownerPID || *w.ownerPID <= 0) continue;
        const int32_t pid = *w.ownerPID;
        const WindowHints hints = ownerHints(w);
        const HintsKey key{pid, hints.wmInstance, hints.wmClass, hints.gtkApplicationId, hints.kdeDesktopFile};
        auto it = resolved.find(key);
        if (it == resolved.end())
            it = resolved.emplace(key, m_identity.resolveWindow(static_cast<pid_t>(pid), hints)).first;
        const AppInfo& info = it->second;
        if (!listed.emplace(pid, info.id).second) continue;
        RunningApplication app;
        app.processID = pid;
        app.bundleIdentifier = info.id;
        if (!info.name.isEmpty()) app.localizedName = info.name;
        out.push_back(std::move(app));
    }
    return out;
}
