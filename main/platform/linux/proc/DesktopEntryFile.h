#pragma once
// Reading desktop entries (the XDG desktop entry file format), for the application lookups: the
// keys of the entry's main group with their string values unescaped.
#include <QHash>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <optional>

// The keys and values of the first [Desktop Entry] group of the text: blank lines, comments and
// other groups are skipped, localized keys (Name[de]) are kept as written, and values have the
// format's escapes resolved. None when the text has no such group.
std::optional<QHash<QString, QString>> desktopEntryKeys(const QString& text);

// The same for the first group of the given name in any file of that format (such as the
// [Application] group of a Flatpak sandbox's .flatpak-info).
std::optional<QHash<QString, QString>> keyFileGroup(const QString& text, QStringView group);

// A string value with the escapes \s \n \t \r \\ resolved (any other escape is kept as written).
QString unescapeDesktopValue(QStringView v);

// The locale suffixes of localized keys (Name[xx]) in matching order for a POSIX locale name
// lang_COUNTRY.ENCODING@MODIFIER; an empty locale: the one of LC_ALL, LC_MESSAGES or LANG. None
// for the C and POSIX locales.
QStringList desktopLocaleKeys(QString locale);
