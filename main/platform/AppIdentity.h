#pragma once
// Resolves a process (and one of its windows) to its application: the application ID (a Flatpak
// app ID, a Snap name or a desktop-file ID) and a display name. One resolver serves every Part.
#include <sys/types.h>
#include <QString>
#include <optional>

struct AppInfo {
    QString id;    // empty when no application ID could be found
    QString name;  // localized desktop-entry Name, else WM_CLASS class, else the executable name
};

// What one window says about the application it belongs to. Any field may be empty.
struct WindowHints {
    QString wmInstance;        // WM_CLASS instance (first string)
    QString wmClass;           // WM_CLASS class (second string)
    QString gtkApplicationId;  // _GTK_APPLICATION_ID
    QString kdeDesktopFile;    // _KDE_NET_WM_DESKTOP_FILE
    bool operator==(const WindowHints&) const = default;
};

class AppIdentity {
public:
    virtual ~AppIdentity() = default;
    // hints: what one of the process's windows says of itself, when a window is known.
    virtual AppInfo resolveWindow(pid_t pid, const WindowHints& hints) = 0;
    // A process alone, or with only the WM_CLASS class of one of its windows.
    AppInfo resolve(pid_t pid, const QString& wmClass = {}) {
        WindowHints hints;
        hints.wmClass = wmClass;
        return resolveWindow(pid, hints);
    }
};
