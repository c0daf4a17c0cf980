/*
 * Turns opening at login on and off by writing or deleting one desktop entry. The constructor
 * settles the program and the directory, and the other methods work on the path built from the
 * latter. Whether the item is registered is read from the file's existence each time, so no flag
 * has to be kept in step.
 */
#include "XdgLoginItem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {
// Quotes an argument for the Exec key of a desktop entry.
QString quoteExec(const QString& path) {
    // Backslashes are doubled first, so that those added by the later replacements are not doubled
    // in turn: a$b becomes "a\$b".
    QString out = path;
    out.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    out.replace(QLatin1String("\""), QLatin1String("\\\""));
    out.replace(QLatin1String("`"), QLatin1String("\\`"));
    out.replace(QLatin1String("$"), QLatin1String("\\$"));
    out.replace(QLatin1String("%"), QLatin1String("%%"));
    return QLatin1Char('"') + out + QLatin1Char('"');
}
}  // namespace

XdgLoginItem::XdgLoginItem(QString executable, QString autostartDir) : m_executable(std::move(executable)), m_dir(std::move(autostartDir)) {
    if (m_executable.isEmpty()) m_executable = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    if (m_dir.isEmpty()) {
        QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
        // A relative XDG_CONFIG_HOME is treated like an unset one.
        if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
        m_dir = base + QStringLiteral("/autostart");
    }
}

QString XdgLoginItem::entryPath() const { return m_dir + QStringLiteral("/umbraline.desktop"); }

bool XdgLoginItem::isRegistered() const { return QFileInfo::exists(entryPath()); }

MaybeError XdgLoginItem::registerItem() {
    if (!QDir().mkpath(m_dir)) return Error{QStringLiteral("Umbraline"), 1, QStringLiteral("Could not create %1").arg(m_dir)};
    // QSaveFile writes to a temporary file and replaces the entry only in commit(), which also
    // reports earlier write errors. An existing entry survives a failure.
    QSaveFile file(entryPath());
    if (!file.open(QIODevice::WriteOnly)) return Error{QStringLiteral("Umbraline"), 1, file.errorString()};
    const QString entry = QStringLiteral(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Umbraline\n"
        "Comment=Keeps chosen applications out of screen sharing\n"
        "Exec=%1\n"
        "Icon=umbraline\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n").arg(quoteExec(m_executable));
    file.write(entry.toUtf8());
    if (!file.commit()) return Error{QStringLiteral("Umbraline"), 1, file.errorString()};
    return std::nullopt;
}

MaybeError XdgLoginItem::unregisterItem() {
    // A missing entry counts as success, so calling this twice does no harm.
    if (!isRegistered()) return std::nullopt;
    if (!QFile::remove(entryPath())) return Error{QStringLiteral("Umbraline"), 1, QStringLiteral("Could not remove %1").arg(entryPath())};
    return std::nullopt;
}
