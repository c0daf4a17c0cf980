#pragma once
// The capture permission of the session (passed in), with the desktop's privacy settings as the
// place where it is granted: GNOME-family desktops have a Privacy panel; other desktops have no
// such page, and nothing is opened there.
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "platform/Permission.h"

struct SettingsCommand {
    QString program;  // an absolute path, found on PATH
    QStringList arguments;
    bool operator==(const SettingsCommand&) const = default;
};

// The command that opens the privacy settings of the desktop named by currentDesktop (the value
// of XDG_CURRENT_DESKTOP: names separated by ":"), or none. findExecutable gives the absolute path
// of a program on PATH, or an empty string.
std::optional<SettingsCommand> captureSettingsCommand(const QString& currentDesktop,
                                                      const std::function<QString(const QString&)>& findExecutable);

class DesktopCapturePermission : public CapturePermission {
public:
    explicit DesktopCapturePermission(CapturePermission& session) : m_session(session) {}
    bool preflight() const override { return m_session.preflight(); }
    void request() override { m_session.request(); }
    // Starts the settings program detached (an argument list, no shell); false when this desktop
    // has none or it could not be started.
    bool openSettings() override;

private:
    CapturePermission& m_session;
};
