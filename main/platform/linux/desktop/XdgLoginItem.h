#pragma once
// Opening at login: an XDG autostart entry in $XDG_CONFIG_HOME/autostart/<app ID>.desktop, named
// like the program's desktop entry. Earlier builds named it umbraline.desktop; such an entry counts
// as registered and is replaced when the item is written again.
#include <QString>
#include <QStringList>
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

    // Keeps a registered entry pointing at this program. An entry left by another location (an
    // older build, a former install) or under the earlier name is rewritten for this program when
    // this program runs from an install tree, or when the program the entry names is gone; a
    // build tree's program leaves an entry of another program that still exists alone, so that a
    // development run does not take over the installed program's autostart. Not registered:
    // nothing is written.
    MaybeError updateLocation();

    // The program an entry's Exec value (as written in the file) runs: the inverse of execValue.
    // None when the value is not one program without arguments.
    static std::optional<QString> programInExec(const QString& written);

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
    std::optional<QString> program() const;
    QStringList olderEntryPaths() const;

    QString m_executable;
    QString m_dir;
};
