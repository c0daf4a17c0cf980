#pragma once
// The applications of the user's desktop, looked up by application ID (a Flatpak app ID, a Snap
// name or a desktop-file ID): which are running, and which are installed. Every call asks the
// system anew; a lookup a source cannot make gives nothing.
#include <QImage>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

struct RunningApplication {
    int32_t processID = 0;
    QString bundleIdentifier;
    std::optional<QString> localizedName;  // none when the application has no name of its own
};

struct InstalledApplication {
    QString path;         // where it is installed (its desktop entry)
    QString displayName;  // the name the desktop shows for it (localized)
};

class Applications {
public:
    virtual ~Applications() = default;
    // The running applications with this ID, in the system's order.
    virtual std::vector<RunningApplication> runningApplications(const QString& bundleID) = 0;
    // The installed application with this ID, when there is one.
    virtual std::optional<InstalledApplication> installedApplication(const QString& bundleID) = 0;
    // The running applications a user sees as desktop applications (a window of their own on the
    // desktop), one per application of each process (a process whose windows belong to two
    // applications is listed twice), in the system's order; those without an ID have an empty one.
    virtual std::vector<RunningApplication> regularApplications() { return {}; }
    // The application's icon at size × size pixels: the installed application's own, else a
    // generic application icon; null only where there is no icon at all.
    virtual QImage icon(const QString& bundleID, int size) {
        (void)bundleID, (void)size;
        return {};
    }
};
