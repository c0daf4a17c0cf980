/*
 * Opens the desktop's privacy settings by matching the session's desktop names against a small
 * table and starting the program found there. captureSettingsCommand() only chooses the command
 * and gets its PATH lookup passed in; openSettings() supplies the real environment and starts the
 * result.
 */
#include "DesktopCapturePermission.h"

#include <QProcess>
#include <QStandardPaths>

std::optional<SettingsCommand> captureSettingsCommand(const QString& currentDesktop,
                                                      const std::function<QString(const QString&)>& findExecutable) {
    struct Known {
        const char* desktop;  // a name in XDG_CURRENT_DESKTOP, compared without case
        const char* program;
        const char* panel;
    };
    static const Known known[] = {
        {"GNOME", "gnome-control-center", "privacy"},
        {"Unity", "gnome-control-center", "privacy"},
        {"Budgie", "budgie-control-center", "privacy"},
    };
    // The first name of the list that is known decides, as the desktop lists itself most specific
    // first ("ubuntu:GNOME").
    for (const QString& name : currentDesktop.split(u':', Qt::SkipEmptyParts)) {
        // For "ubuntu:GNOME", "ubuntu" matches no row and "GNOME" matches the first.
        for (const Known& k : known) {
            if (name.compare(QLatin1String(k.desktop), Qt::CaseInsensitive) != 0) continue;
            const QString path = findExecutable(QString::fromLatin1(k.program));
            // A known desktop without its program ends the search; later names are not tried.
            if (path.isEmpty()) return std::nullopt;
            return SettingsCommand{path, {QString::fromLatin1(k.panel)}};
        }
    }
    return std::nullopt;
}

bool DesktopCapturePermission::openSettings() {
    const auto command = captureSettingsCommand(qEnvironmentVariable("XDG_CURRENT_DESKTOP"), [](const QString& name) {
        return QStandardPaths::findExecutable(name);
    });
    // With no command, the && stops before anything is started and gives false.
    return command && QProcess::startDetached(command->program, command->arguments);
}
