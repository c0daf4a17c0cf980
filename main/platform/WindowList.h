#pragma once
// The on-screen window list, frontmost first. Bounds are in global display coordinates (points,
// origin top-left of the main display, y down). Any field may be missing.
#include "AppIdentity.h"

#include <QRectF>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

struct WindowInfo {
    std::optional<uint32_t> number;  // X window ID of the top-level (client) window
    std::optional<int32_t> ownerPID;
    std::optional<QString> ownerName;
    std::optional<QString> ownerClass;  // WM_CLASS class of the owner's client window (finds its application)
    std::optional<int> layer;           // 0 normal; higher above (docks, notifications, popups)
    std::optional<QRectF> bounds;
    std::optional<double> alpha;
    // What else the client window says of its application (WM_CLASS instance, _GTK_APPLICATION_ID,
    // _KDE_NET_WM_DESKTOP_FILE); see ownerHints().
    std::optional<QString> ownerInstance, ownerGtkApplicationId, ownerKdeDesktopFile;
};

// The window's hints for the identity resolver.
inline WindowHints ownerHints(const WindowInfo& w) {
    WindowHints h;
    h.wmInstance = w.ownerInstance.value_or(QString());
    h.wmClass = w.ownerClass.value_or(QString());
    h.gtkApplicationId = w.ownerGtkApplicationId.value_or(QString());
    h.kdeDesktopFile = w.ownerKdeDesktopFile.value_or(QString());
    return h;
}

class WindowList {
public:
    virtual ~WindowList() = default;
    static constexpr int kOnScreenOnly = 1;
    static constexpr int kExcludeDesktopElements = 16;
    virtual std::vector<WindowInfo> windows(int options) = 0;
};
