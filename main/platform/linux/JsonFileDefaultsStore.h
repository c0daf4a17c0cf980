#pragma once
// The defaults store as a user-editable JSON file ($XDG_CONFIG_HOME/umbraline/defaults.json): one
// object from key to value. Every read sees the file's current content (it is re-read when it
// changed on disk); every write replaces the file atomically. A file that cannot be parsed is kept
// aside under a clear name before the first write replaces it, so nothing is lost silently.
// Slips in the file (unreadable, a key of the wrong type) are logged once per change of the file
// and kept for readProblem(). Once someone listens, edits from outside are watched (inotify) and
// reported by key.
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <utility>
#include <vector>

#include "DefaultsStore.h"

class Log;
class QFileSystemWatcher;
class QTimer;

class JsonFileDefaultsStore : public DefaultsStore {
public:
    JsonFileDefaultsStore(QString path, Log& log);
    ~JsonFileDefaultsStore() override;

    // $XDG_CONFIG_HOME/umbraline/defaults.json, ~/.config/... when the variable is unset.
    static QString defaultPath();

    QJsonValue storedValue(const QString& key) const override;
    void setValue(const QString& key, const QJsonValue& value) override;
    void setOnExternalChange(std::function<void(const QStringList& keys)> fn) override;
    std::optional<QString> readProblem() const override;

    QString path() const { return m_path; }

    // How long a burst of file events (an editor's truncate, write and rename) is let settle
    // before the file is read again.
    static constexpr int settleMs = 50;

protected:
    void wrongType(const QString& key, const QString& found, const QString& expected) const override;

private:
    struct Stamp {
        bool exists = false;
        qint64 mtimeNs = 0, size = 0;
        quint64 inode = 0, device = 0;
        bool operator==(const Stamp&) const = default;
    };
    // Re-reads the file when its stamp changed (always when force); true when its content did.
    bool reload(bool force) const;
    // Logs a slip unless it was logged since the file last changed; key: the key it is about,
    // empty for the whole file.
    void report(const QString& key, const QString& problem) const;
    void watchedPathChanged();
    void checkForEdits();

    QString m_path;
    Log& m_log;
    mutable QJsonObject m_data;
    mutable bool m_unreadable = false;  // the file on disk is not a JSON object
    mutable bool m_reportedUnreadable = false;
    mutable Stamp m_stamp;
    mutable bool m_loaded = false;
    mutable bool m_existed = false;
    mutable std::optional<QByteArray> m_bytes;  // the content last read; none: missing or unopenable
    mutable std::vector<std::pair<QString, QString>> m_problems;  // (key, text) found since the last change

    std::function<void(const QStringList&)> m_onChange;
    std::unique_ptr<QFileSystemWatcher> m_watcher;
    std::unique_ptr<QTimer> m_settle;
    QJsonObject m_reported;  // the content as last reported to the listener (or written here)
};
