#pragma once
// Installed applications from XDG desktop entries: the entry whose desktop-file ID is the
// application ID (subfolders of "applications" joined with "-"), else a Snap's "<id>_<app>"
// entry, in the data directories' order of precedence. Display name: the localized Name. An
// entry marked Hidden, or one that is not of type Application, counts as not installed, and
// hides the same ID in later directories. Every lookup reads the files anew.
#include <QImage>
#include <QString>
#include <QStringList>
#include <optional>

#include "platform/Applications.h"

class DesktopEntryApplications {
public:
    // dataDirs: XDG data directories in precedence order, each holding an "applications" folder.
    // locale: a POSIX locale name such as "de_DE.UTF-8"; empty = from LC_ALL, LC_MESSAGES, LANG.
    explicit DesktopEntryApplications(QStringList dataDirs, QString locale = {});

    std::optional<InstalledApplication> find(const QString& bundleID) const;
    // The ID of the application whose desktop entry is the file at path: its desktop-file ID when
    // it lies in an "applications" folder of the data directories, else the file's name without
    // ".desktop". None when the file is no installed application's entry.
    std::optional<QString> idAtPath(const QString& path) const;
    // The installed application's icon (its entry's Icon: from the icon theme, or a file) at
    // size × size pixels; null when it has none or it cannot be found. Theme icons are looked up in
    // the data directories' icon themes too. Needs a QGuiApplication, on its thread.
    QImage iconImage(const QString& bundleID, int size) const;

private:
    // The entry file for id under one "applications" folder, when there is one.
    std::optional<QString> entryPath(const QString& root, const QString& id) const;
    // parsed: whether the file is an entry; result set only when it is an installed application.
    // iconName, when given, receives the entry's Icon value.
    std::optional<InstalledApplication> read(const QString& path, bool& isEntry, QString* iconName = nullptr) const;
    // Adds the data directories' icon folders to Qt's icon lookup (it changes Qt's global lists).
    void addIconFolders() const;

    QStringList m_dataDirs;
    QStringList m_localeKeys;  // most specific first
};
