#include "DesktopEntryApplications.h"

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QSet>
#include <algorithm>
#include <functional>

#include "DesktopEntryFile.h"

namespace {

constexpr int kMaxDepth = 4;  // subfolders of "applications" looked into
constexpr qint64 kMaxEntrySize = 1 << 20;
constexpr QLatin1String kSuffix(".desktop");

// The keys of the entry file at path; none when it cannot be read or is no desktop entry.
std::optional<QHash<QString, QString>> readEntry(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxEntrySize) return std::nullopt;
    return desktopEntryKeys(QString::fromUtf8(file.readAll()));
}

// Every entry file below an "applications" folder with its desktop-file ID (subfolders joined
// with "-"), in name order; subfolders no deeper than kMaxDepth.
void collectEntries(const QString& dir, const QString& prefix, int depth,
                    std::vector<std::pair<QString, QString>>& out) {
    const QFileInfoList found =
        QDir(dir).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Readable, QDir::Name);
    for (const QFileInfo& info : found) {
        const QString name = info.fileName();
        if (info.isDir()) {
            if (depth < kMaxDepth) collectEntries(info.filePath(), prefix + name + u'-', depth + 1, out);
        } else if (name.endsWith(kSuffix) && name.size() > kSuffix.size()) {
            out.emplace_back(prefix + name.chopped(kSuffix.size()), info.filePath());
        }
    }
}

// A plain application window: a rounded frame with a title bar, for applications without an icon.
QImage drawnGenericIcon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal unit = size / 16.0;
    const QRectF frame(1.5 * unit, 2.5 * unit, 13 * unit, 11 * unit);
    QPainterPath outline;
    outline.addRoundedRect(frame, 1.5 * unit, 1.5 * unit);
    p.fillPath(outline, QColor(0xf2, 0xf2, 0xf2));
    p.save();
    p.setClipPath(outline);
    p.fillRect(QRectF(frame.left(), frame.top(), frame.width(), 3 * unit), QColor(0x5a, 0x7d, 0xb5));
    p.restore();
    p.setPen(QPen(QColor(0x4a, 0x4a, 0x4a), unit));
    p.drawPath(outline);
    return image;
}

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
    const auto keys = readEntry(path);
    if (!keys) return std::nullopt;
    isEntry = true;
    if (keys->value(QStringLiteral("Hidden")) == u"true" || keys->value(QStringLiteral("Type")) != u"Application")
        return std::nullopt;
    InstalledApplication app;
    app.path = path;
    app.displayName = localized(*keys, QStringLiteral("Name"));
    if (iconName) *iconName = keys->value(QStringLiteral("Icon"));
    return app;
}

QString DesktopEntryApplications::localized(const QHash<QString, QString>& keys, const QString& key) const {
    for (const QString& locale : m_localeKeys) {
        const auto it = keys.constFind(key + u'[' + locale + u']');
        if (it != keys.constEnd() && !it->isEmpty()) return *it;
    }
    return keys.value(key);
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

QIcon DesktopEntryApplications::namedIcon(const QString& iconValue) const {
    if (iconValue.isEmpty()) return {};
    if (QFileInfo(iconValue).isAbsolute()) {
        // A file that cannot be read as an image is no icon.
        QIcon icon(iconValue);
        return QFileInfo(iconValue).isFile() && !icon.pixmap(16, 16).isNull() ? icon : QIcon();
    }
    addIconFolders();
    return QIcon::fromTheme(iconValue);
}

QImage DesktopEntryApplications::iconImage(const QString& bundleID, int size) const {
    const std::optional<InstalledApplication> app = find(bundleID);
    if (!app || size < 1) return {};
    bool isEntry = false;
    QString name;
    if (!read(app->path, isEntry, &name)) return {};
    const QIcon icon = namedIcon(name);
    if (icon.isNull()) return {};
    return icon.pixmap(size, size).toImage();
}

QImage DesktopEntryApplications::iconImageOrGeneric(const QString& bundleID, int size) const {
    if (size < 1) return {};
    QImage image = iconImage(bundleID, size);
    if (image.isNull()) image = genericIcon().pixmap(size, size).toImage();
    return image;
}

QIcon DesktopEntryApplications::entryIcon(const QString& iconValue) const {
    const QIcon icon = namedIcon(iconValue);
    return icon.isNull() ? genericIcon() : icon;
}

QIcon DesktopEntryApplications::genericIcon() {
    QIcon themed = QIcon::fromTheme(QStringLiteral("application-x-executable"));
    if (!themed.isNull()) return themed;
    QIcon drawn;
    for (int size : {16, 22, 32, 48}) drawn.addPixmap(QPixmap::fromImage(drawnGenericIcon(size)));
    return drawn;
}

std::vector<DesktopApplicationEntry> DesktopEntryApplications::listApplications() const {
    std::vector<DesktopApplicationEntry> out;
    QSet<QString> decided;  // IDs whose entry an earlier directory holds
    for (const QString& dir : m_dataDirs) {
        std::vector<std::pair<QString, QString>> files;
        collectEntries(dir + QStringLiteral("/applications"), QString(), 0, files);
        for (const auto& [id, path] : files) {
            if (decided.contains(id)) continue;
            const auto keys = readEntry(path);
            if (!keys) continue;  // not an entry: it decides nothing
            decided.insert(id);
            if (keys->value(QStringLiteral("Type")) != u"Application" ||
                keys->value(QStringLiteral("Hidden")) == u"true" || keys->value(QStringLiteral("NoDisplay")) == u"true")
                continue;
            DesktopApplicationEntry entry;
            entry.id = id;
            entry.path = path;
            entry.name = localized(*keys, QStringLiteral("Name"));
            if (entry.name.isEmpty()) entry.name = id;
            entry.genericName = localized(*keys, QStringLiteral("GenericName"));
            for (const QString& word : localized(*keys, QStringLiteral("Keywords")).split(u';', Qt::SkipEmptyParts))
                if (const QString trimmed = word.trimmed(); !trimmed.isEmpty()) entry.keywords << trimmed;
            entry.icon = keys->value(QStringLiteral("Icon"));
            out.push_back(std::move(entry));
        }
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::sort(out.begin(), out.end(), [&](const DesktopApplicationEntry& a, const DesktopApplicationEntry& b) {
        if (const int byName = collator.compare(a.name, b.name); byName != 0) return byName < 0;
        return a.id < b.id;
    });
    return out;
}
