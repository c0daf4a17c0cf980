#pragma once
// The defaults store as a user-editable JSON file ($XDG_CONFIG_HOME/umbraline/defaults.json): one
// object from key to value. Every read sees the file's current content (it is re-read when it
// changed on disk); every write replaces the file atomically. A file that cannot be parsed is kept
// aside under a clear name before the first write replaces it, so nothing is lost silently.
#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include "DefaultsStore.h"

class Log;

class JsonFileDefaultsStore : public DefaultsStore {
public:
    JsonFileDefaultsStore(QString path, Log& log);

    // $XDG_CONFIG_HOME/umbraline/defaults.json, ~/.config/... when the variable is unset.
    static QString defaultPath();

    QJsonValue storedValue(const QString& key) const override;
    void setValue(const QString& key, const QJsonValue& value) override;

    QString path() const { return m_path; }

private:
    void reloadIfChanged() const;

    QString m_path;
    Log& m_log;
    mutable QJsonObject m_data;
    mutable bool m_unreadable = false;  // the file on disk is not a JSON object
    mutable bool m_reportedUnreadable = false;
    mutable QDateTime m_mtime;
    mutable qint64 m_size = -1;
    mutable bool m_loaded = false;
};
