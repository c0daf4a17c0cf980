#pragma once
// Installed applications from XDG desktop entries: the entry whose desktop-file ID is the
// application ID (subfolders of "applications" joined with "-"), else a Snap's "<id>_<app>"
// entry, in the data directories' order of precedence. Display name: the localized Name. An
// entry marked Hidden, or one that is not of type Application, counts as not installed, and
// hides the same ID in later directories. Every lookup reads the files anew.
#include <QHash>
#include <QIcon>
#include <QImage>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "platform/Applications.h"

// An installed application as a chooser lists it.
struct DesktopApplicationEntry {
    QString id;            // desktop-file ID: the path below "applications" with "/" as "-", no ".desktop"
    QString path;          // the entry file
    QString name;          // localized Name (the ID when the entry has none)
    QString genericName;   // localized GenericName
    QStringList keywords;  // localized Keywords
    QString icon;          // the Icon value: a theme icon's name or a file's absolute path
    bool operator==(const DesktopApplicationEntry&) const = default;
};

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
    // The same, or the generic application icon when the application has none of its own.
    QImage iconImageOrGeneric(const QString& bundleID, int size) const;

    // The applications a user can start: every entry of type Application that is neither Hidden
    // nor NoDisplay, one per desktop-file ID (the first directory with an entry of that ID decides,
    // also when that entry is not shown), sorted by name case-insensitively, then by ID.
    std::vector<DesktopApplicationEntry> listApplications() const;
    // The icon an entry's Icon value names (theme icons also from the data directories' themes, a
    // file by its absolute path), else the generic application icon. Needs a QGuiApplication.
    QIcon entryIcon(const QString& iconValue) const;
    // A generic application icon: the icon theme's "application-x-executable", else a drawn one.
    static QIcon genericIcon();

private:
    // The entry file for id under one "applications" folder, when there is one.
    std::optional<QString> entryPath(const QString& root, const QString& id) const;
    // parsed: whether the file is an entry; result set only when it is an installed application.
    // iconName, when given, receives the entry's Icon value.
    std::optional<InstalledApplication> read(const QString& path, bool& isEntry, QString* iconName = nullptr) const;
    // The localized value of key (key[xx] in the locale's order), else key's own value.
    QString localized(const QHash<QString, QString>& keys, const QString& key) const;
    // The icon named by an Icon value; null when it names nothing that can be found.
    QIcon namedIcon(const QString& iconValue) const;
    // Adds the data directories' icon folders to Qt's icon lookup (it changes Qt's global lists).
    void addIconFolders() const;

    QStringList m_dataDirs;
    QStringList m_localeKeys;  // most specific first
};
