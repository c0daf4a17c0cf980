#pragma once
// Opening at login: an XDG autostart entry in $XDG_CONFIG_HOME/autostart/umbraline.desktop.
#include <QString>
#include <optional>

#include "LoginItem.h"

class XdgLoginItem : public LoginItem {
public:
    // executable: what the entry runs; by default the running program's file (see programPath).
    explicit XdgLoginItem(QString executable = {}, QString autostartDir = {});
    bool isRegistered() const override;
    MaybeError registerItem() override;
    MaybeError unregisterItem() override;
    QString entryPath() const;

    // The file the process behind exeLink (a /proc/PID/exe link) runs. Where that file was
    // replaced while the process runs (an update), the link names it "PATH (deleted)": then the
    // program now at PATH. None when there is no program file to name.
    static std::optional<QString> programPath(const QString& exeLink = QStringLiteral("/proc/self/exe"));
    // The Exec value that runs program without arguments: quoted by the desktop entry's quoting
    // rules (a % doubled; a path with a % is run through /bin/sh, as GLib's launcher cannot find
    // it otherwise), written with the escapes of a desktop entry string. None when the path
    // cannot be written in an entry (control characters, bytes that are not text).
    static std::optional<QString> execValue(const QString& program);

private:
    QString m_executable;
    QString m_dir;
};
