/*
 * Finds the folder with the program's data files, reads its Info.json once at construction and
 * answers later questions from that copy. The folder comes from UL_SHARE_DIR, else from the build
 * tree beside the executable, else from the install prefix; an Info.json marks the build folder as
 * present.
 */
#include "FileBundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#ifndef UL_INSTALLED_SHARE_PATH
#define UL_INSTALLED_SHARE_PATH "../share/umbraline"
#endif

namespace {
QString executableDir() {
    // Works without an application object (the probe runs before one exists).
    QFileInfo exe(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")));
    return exe.absolutePath();
}

bool holdsInfo(const QString& dir) { return QFileInfo::exists(dir + QStringLiteral("/Info.json")); }
}  // namespace

QString FileBundle::buildShareDir(const QString& programDir) {
    return QDir::cleanPath(programDir + QStringLiteral("/share/umbraline"));
}

QString FileBundle::installedShareDir(const QString& programDir) {
    // Joined as text, without asking the disk: "/usr/bin" and "../share/umbraline" give
    // "/usr/share/umbraline".
    return QDir::cleanPath(programDir + QStringLiteral("/" UL_INSTALLED_SHARE_PATH));
}

bool FileBundle::isInstalledProgram(const QString& program) {
    const QString dir = QFileInfo(program).absolutePath();
    return !holdsInfo(buildShareDir(dir)) && holdsInfo(installedShareDir(dir));
}

QString FileBundle::defaultShareDir() {
    QString env = qEnvironmentVariable("UL_SHARE_DIR");
    if (!env.isEmpty()) return env;
    const QString exeDir = executableDir();
    if (holdsInfo(buildShareDir(exeDir))) return buildShareDir(exeDir);
    return installedShareDir(exeDir);
}

FileBundle::FileBundle(QString shareDir) : m_dir(std::move(shareDir)) {
    QFile file(m_dir + QStringLiteral("/Info.json"));
    // A missing or malformed file leaves m_info empty, so infoValue() gives undefined for every
    // key.
    if (file.open(QIODevice::ReadOnly)) m_info = QJsonDocument::fromJson(file.readAll()).object();
}

QJsonValue FileBundle::infoValue(const QString& key) const { return m_info.value(key); }

std::optional<QString> FileBundle::resourcePath(const QString& name, const QString& ext) const {
    // A leading "/" or ".." anywhere in the name, even "a..b", gives none. "icons/a" with "png"
    // becomes m_dir/icons/a.png.
    if (name.isEmpty() || name.contains(QLatin1String("..")) || name.startsWith(QLatin1Char('/'))) return std::nullopt;
    const QString path = m_dir + QLatin1Char('/') + name + (ext.isEmpty() ? QString() : QLatin1Char('.') + ext);
    if (!QFileInfo::exists(path)) return std::nullopt;
    return path;
}
