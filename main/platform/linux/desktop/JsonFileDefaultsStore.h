#pragma once
// The defaults store as a user-editable JSON file ($XDG_CONFIG_HOME/umbraline/defaults.json): one
// object from key to value.
//
// Reads see the file's current content: inotify events on the file and its folder say when to
// read it again, and a hash of the bytes decides whether it changed (timestamps and sizes are too
// coarse: an editor can rewrite the file in place with the same size within one timestamp tick).
// Without a watch every read reads the file. Each write takes a lock file next to the file
// (defaults.json.lock), reads the file afresh, changes only the key written and replaces the file
// atomically, so writers in other processes and edits by hand are kept.
//
// A file that does not parse while it was modified within the last second is taken to be in the
// middle of an in-place save: reads keep the last content that parsed, writes wait, and the file
// is read again shortly after. One that stays broken is read as empty and, before the first write
// replaces it, kept aside under a clear name, so nothing is lost silently. Slips in the file
// (unreadable, a key of the wrong type) are logged once per change of the file and kept for
// readProblem(). Once someone listens, edits from outside are reported by key.
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "DefaultsStore.h"

class Log;
class QSocketNotifier;
class QTimer;

class JsonFileDefaultsStore : public DefaultsStore {
public:
    JsonFileDefaultsStore(QString path, Log& log);
    ~JsonFileDefaultsStore() override;
    JsonFileDefaultsStore(const JsonFileDefaultsStore&) = delete;
    JsonFileDefaultsStore& operator=(const JsonFileDefaultsStore&) = delete;

    // $XDG_CONFIG_HOME/umbraline/defaults.json, ~/.config/... when the variable is unset.
    static QString defaultPath();

    QJsonValue storedValue(const QString& key) const override;
    // Written at once, unless the file is in the middle of a save by someone else (or another
    // writer holds the lock): then the value is kept, read back as stored, and written as soon as
    // the file is whole again.
    void setValue(const QString& key, const QJsonValue& value) override;
    void setOnExternalChange(std::function<void(const QStringList& keys)> fn) override;
    std::optional<QString> readProblem() const override;

    QString path() const { return m_path; }
    // Writes not yet in the file (see setValue).
    bool hasPendingWrites() const { return !m_pending.empty(); }

    // How long a burst of file events (an editor's truncate, write and rename) is let settle
    // before the file is read again for the listener.
    static constexpr int settleMs = 50;
    // A file modified less than this long ago that does not parse is still being written.
    static constexpr int freshMs = 1000;
    // How long a write waits for another writer's lock before it tries again later.
    static constexpr int lockWaitMs = 500;

protected:
    void wrongType(const QString& key, const QString& found, const QString& expected) const override;

private:
    // Drains the inotify queue; true when an event concerned the file.
    bool drainEvents() const;
    // Reads the file again when events (or a missing watch) say it may have changed; true when
    // the content as read changed.
    bool refresh() const;
    // Reads the file's bytes and takes them in when they differ from the last ones.
    bool reload() const;
    void watchFile() const;
    // Logs a slip unless it was logged since the file last changed; key: the key it is about,
    // empty for the whole file.
    void report(const QString& key, const QString& problem) const;
    enum class Flush { done, later, failed };
    // Writes the pending values into the file as it is now. later: a save elsewhere is in
    // progress or another writer holds the lock (a retry is due); failed: the file cannot be
    // written (logged). The values stay pending unless done.
    Flush flush();
    // Looks at the file again after ms on the event loop (one retry at a time, the earliest wins).
    void retryIn(int ms) const;
    void eventsArrived();
    void checkForEdits();

    QString m_path;
    QString m_fileName;
    Log& m_log;

    int m_inotify = -1;
    mutable int m_dirWatch = -1;
    mutable int m_fileWatch = -1;
    mutable bool m_dirty = true;  // the file may have changed since it was last read

    mutable bool m_loaded = false;
    mutable bool m_existed = false;
    mutable QByteArray m_hash;          // of the bytes last taken in
    mutable QJsonObject m_data;         // what the file holds, as last taken in
    mutable bool m_unreadable = false;  // the file on disk is not a JSON object (or cannot be opened)
    mutable bool m_saving = false;      // the file does not parse but was modified a moment ago
    mutable bool m_reportedUnsaved = false;
    mutable std::vector<std::pair<QString, QString>> m_problems;  // (key, text) found since the last change
    std::map<QString, QJsonValue> m_pending;  // written by the program, not yet in the file (Undefined: removed)

    std::function<void(const QStringList&)> m_onChange;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::unique_ptr<QTimer> m_settle;
    mutable std::unique_ptr<QTimer> m_retry;
    QJsonObject m_reported;  // the content as last reported to the listener (or written here)
};
