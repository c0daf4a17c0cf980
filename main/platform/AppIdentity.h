#pragma once
// Resolves a process to its application: the application ID (a Flatpak app ID, a Snap name or a
// desktop-file ID) and a display name. One resolver serves every Part.
#include <sys/types.h>
#include <QString>
#include <optional>

struct AppInfo {
    QString id;    // empty when no application ID could be found
    QString name;  // localized desktop-entry Name, else WM_CLASS class, else the executable name
};

class AppIdentity {
public:
    virtual ~AppIdentity() = default;
    // wmClass: the WM_CLASS class (second string) of one of the process's windows, when known;
    // it helps to find a desktop entry whose StartupWMClass or ID matches.
    virtual AppInfo resolve(pid_t pid, const QString& wmClass = {}) = 0;
};
