#include "DesktopEntryApplications.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QIcon>
#include <functional>

#include "DesktopEntryFile.h"

namespace {

constexpr int kMaxDepth = 4;  // subfolders of "applications" looked into
constexpr qint64 kMaxEntrySize = 1 << 20;

}  // namespace

DesktopEntryApplications::DesktopEntryApplications(QStringList dataDirs, QString locale)
    : m_dataDirs(std::move(dataDirs)), m_localeKeys(desktopLocaleKeys(std::move(locale))) {}

std::optional<QString> DesktopEntryApplications::entryPath(const QString& root, const QString& id) const {
    // The desktop-file ID "a-b-c" may be a-b-c.desktop, a/b-c.desktop, a-b/c.desktop, a/b/c.desktop:
    // try the file here, then each folder named by a part of the ID before a "-".
    std::function<std::optional<QString>(const QString&, QStringView, int)> look =
        [&](const QString& dir, QStringView rest, int depth) -> std::optional<QString> {
        const QString file = dir + u'/' + rest.toString() + QStringLiteral(".desktop");
        if (QFileInfo(file).isFile()) return file;
        if (depth >= kMaxDepth) return std::nullopt;
        for (qsizetype dash = rest.indexOf(u'-'); dash > 0; dash = rest.indexOf(u'-', dash + 1)) {
            const QString sub = dir + u'/' + rest.left(dash).toString();
            if (QFileInfo(sub).isDir())
                if (auto found = look(sub, rest.mid(dash + 1), depth + 1)) return found;
        }
        return std::nullopt;
    };
    return look(root, id, 0);
}

std::optional<InstalledApplication> DesktopEntryApplications::read(const QString& path, bool& isEntry,
                                                                   QString* iconName) const {
    isEntry = false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxEntrySize) return std::nullopt;
    const auto keys = desktopEntryKeys(QString::fromUtf8(file.readAll()));
    if (!keys) return std::nullopt;
    isEntry = true;
    if (keys->value(QStringLiteral("Hidden")) == u"true" || keys->value(QStringLiteral("Type")) != u"Application")
        return std::nullopt;
    const QString name = keys->value(QStringLiteral("Name"));
    const QString icon = keys->value(QStringLiteral("Icon"));
    QHash<QString, QString> names;
    for (auto it = keys->constBegin(); it != keys->constEnd(); ++it) {
        const QString& key = it.key();
        if (key.startsWith(u"Name[") && key.endsWith(u']')) names.insert(key.mid(5, key.size() - 6), it.value());
    }

    InstalledApplication app;
    app.path = path;
    app.displayName = name;
    if (iconName) *iconName = icon;
    for (const QString& key : m_localeKeys) {
        const auto it = names.constFind(key);
        if (it != names.constEnd() && !it->isEmpty()) {
            app.displayName = *it;
            break;
        }
    }
    return app;
}

std::optional<InstalledApplication> DesktopEntryApplications::find(const QString& bundleID) const {
    if (bundleID.isEmpty() || bundleID.contains(u'/') || bundleID == u"." || bundleID == u"..") return std::nullopt;
    // The first directory that has an entry for the ID decides, even when that entry hides it.
    for (const QString& dir : m_dataDirs) {
        const QString root = dir + QStringLiteral("/applications");
        if (const auto path = entryPath(root, bundleID)) {
            bool isEntry = false;
            auto app = read(*path, isEntry);
            if (isEntry) return app;
        }
    }
    // A Snap names its entries "<snap>_<app>.desktop": the first, by name, stands for the snap.
    if (bundleID.contains(u'*') || bundleID.contains(u'?') || bundleID.contains(u'[')) return std::nullopt;
    for (const QString& dir : m_dataDirs) {
        QDir root(dir + QStringLiteral("/applications"));
        const QStringList snaps = root.entryList({bundleID + QStringLiteral("_*.desktop")}, QDir::Files, QDir::Name);
        for (const QString& entry : snaps) {
            bool isEntry = false;
            if (auto app = read(root.filePath(entry), isEntry)) return app;
        }
    }
    return std::nullopt;
}

std::optional<QString> DesktopEntryApplications::idAtPath(const QString& path) const {
    // Cleaned, so that "applications/sub/../x.desktop" is the entry x, not an ID with dots.
    const QFileInfo info(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    if (!info.isFile() || info.suffix() != u"desktop") return std::nullopt;
    bool isEntry = false;
    if (!read(info.absoluteFilePath(), isEntry)) return std::nullopt;
    // Under a data directory's "applications" folder the ID is the path below it with "/" as "-";
    // elsewhere the file's name.
    const QString file = info.absoluteFilePath();
    for (const QString& dir : m_dataDirs) {
        const QString root = QDir(dir + QStringLiteral("/applications")).absolutePath() + u'/';
        if (file.startsWith(root)) {
            QString id = file.mid(root.size());
            id.chop(int(qstrlen(".desktop")));
            id.replace(u'/', u'-');
            return id;
        }
    }
    return info.completeBaseName();
}

void DesktopEntryApplications::addIconFolders() const {
    // Qt looks for theme icons only in the folders its platform theme names (often not the data
    // home, and none at all without a desktop theme). Icons belong to the same data folders as the
    // entries: their "icons" themes and their "pixmaps".
    QStringList themes = QIcon::themeSearchPaths(), pixmaps = QIcon::fallbackSearchPaths();
    const qsizetype themeCount = themes.size(), pixmapCount = pixmaps.size();
    for (const QString& dir : m_dataDirs) {
        const QString icons = dir + QStringLiteral("/icons"), plain = dir + QStringLiteral("/pixmaps");
        if (!themes.contains(icons) && QFileInfo(icons).isDir()) themes.append(icons);
        if (!pixmaps.contains(plain) && QFileInfo(plain).isDir()) pixmaps.append(plain);
    }
    if (themes.size() != themeCount) QIcon::setThemeSearchPaths(themes);
    if (pixmaps.size() != pixmapCount) QIcon::setFallbackSearchPaths(pixmaps);
    // Without a desktop theme, Qt looks into no theme at all: hicolor is every theme's base.
    if (QIcon::themeName().isEmpty()) QIcon::setThemeName(QStringLiteral("hicolor"));
    if (QIcon::fallbackThemeName().isEmpty()) QIcon::setFallbackThemeName(QStringLiteral("hicolor"));
}

QImage DesktopEntryApplications::iconImage(const QString& bundleID, int size) const {
    const std::optional<InstalledApplication> app = find(bundleID);
    if (!app || size < 1) return {};
    bool isEntry = false;
    QString name;
    if (!read(app->path, isEntry, &name) || name.isEmpty()) return {};
    if (!QFileInfo(name).isAbsolute()) addIconFolders();
    const QIcon icon = QFileInfo(name).isAbsolute() ? QIcon(name) : QIcon::fromTheme(name);
    if (icon.isNull()) return {};
    return icon.pixmap(size, size).toImage();
}
