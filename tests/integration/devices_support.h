#pragma once
// Shared pieces of the microphone tests.
#include <QHash>
#include <vector>

#include "platform/AppIdentity.h"
#include "platform/Devices.h"

// An identity resolver whose answers the test chooses.
class ScriptedIdentity : public AppIdentity {
public:
    QHash<pid_t, QString> ids;
    AppInfo resolveWindow(pid_t pid, const WindowHints&) override { return {ids.value(pid), {}}; }
};

// The entry of this process, or null.
inline const AudioProcess* findPid(const std::vector<AudioProcess>& list, qint64 pid) {
    for (const AudioProcess& p : list)
        if (p.pid && *p.pid == pid) return &p;
    return nullptr;
}
