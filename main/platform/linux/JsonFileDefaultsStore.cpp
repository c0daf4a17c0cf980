#include "JsonFileDefaultsStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStandardPaths>

#include "Log.h"

JsonFileDefaultsStore::JsonFileDefaultsStore(QString path, Log& log) : m_path(std::move(path)), m_log(log) {}

QString JsonFileDefaultsStore::defaultPath() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/umbraline/defaults.json");
}

void JsonFileDefaultsStore::reloadIfChanged() const {
    QFileInfo info(m_path);
    const bool exists = info.exists();
    const QDateTime mtime = exists ? info.lastModified() : QDateTime();
    const qint64 size = exists ? info.size() : -1;
    if (m_loaded && mtime == m_mtime && size == m_size) return;
    m_loaded = true;
    m_mtime = mtime;
    m_size = size;
    m_data = QJsonObject();
    m_unreadable = false;
    if (!exists) return;
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly)) {
        // Unreadable (permissions): read as empty, and never overwrite what we could not read.
        m_unreadable = true;
        return;
    }
    QJsonParseError err{};
    QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) {
        m_unreadable = true;
        return;
    }
    m_data = doc.object();
}

QJsonValue JsonFileDefaultsStore::storedValue(const QString& key) const {
    reloadIfChanged();
    return m_data.value(key);
}

void JsonFileDefaultsStore::setValue(const QString& key, const QJsonValue& value) {
    reloadIfChanged();
    QFileInfo info(m_path);
    QDir().mkpath(info.absolutePath());
    if (m_unreadable && info.exists()) {
        // Keep the file the user may want back before replacing it.
        const QString aside = m_path + QStringLiteral(".unreadable-") +
                              QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        if (QFile::rename(m_path, aside)) {
            m_log.write(QStringLiteral("Umbraline: settings file %1 could not be read; kept it as %2").arg(m_path, aside));
        } else {
            if (!m_reportedUnreadable)
                m_log.write(QStringLiteral("Umbraline: settings file %1 could not be read and could not be moved aside; "
                                           "settings are not saved").arg(m_path));
            m_reportedUnreadable = true;
            return;
        }
        m_unreadable = false;
    }
    QJsonObject data = m_data;
    if (value.isUndefined())
        data.remove(key);
    else
        data.insert(key, value);
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly)) {
        m_log.write(QStringLiteral("Umbraline: could not write settings file %1: %2").arg(m_path, file.errorString()));
        return;
    }
    file.write(QJsonDocument(data).toJson(QJsonDocument::Indented));
    if (!file.commit()) {
        m_log.write(QStringLiteral("Umbraline: could not write settings file %1: %2").arg(m_path, file.errorString()));
        return;
    }
    m_data = data;
    QFileInfo written(m_path);
    m_mtime = written.lastModified();
    m_size = written.size();
}
