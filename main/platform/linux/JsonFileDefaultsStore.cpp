/*
 * Answers reads from a cached copy of the JSON object, which reload() renews once the file's stamp
 * and then its bytes prove different. Writes start from that refreshed copy, replace the whole
 * file and adopt the result as the new cache. Watch events restart a settle timer, whose end
 * compares the file with m_reported, the content the listener already knows. The methods share
 * their cache without a lock.
 */
#include "JsonFileDefaultsStore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QJsonDocument>
#include <QSaveFile>
#include <QTimer>
#include <sys/stat.h>

#include "Log.h"

JsonFileDefaultsStore::JsonFileDefaultsStore(QString path, Log& log) : m_path(std::move(path)), m_log(log) {}

// Defined here because the header only forward-declares the watcher and the timer, and unique_ptr
// needs their full types to delete them.
JsonFileDefaultsStore::~JsonFileDefaultsStore() = default;

QString JsonFileDefaultsStore::defaultPath() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative path counts as unset.
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/umbraline/defaults.json");
}

bool JsonFileDefaultsStore::reload(bool force) const {
    Stamp stamp;
    struct stat st {};
    if (::stat(QFile::encodeName(m_path).constData(), &st) == 0) {
        stamp.exists = true;
        // Widened before multiplying: 5 s and 20 ns become 5000000020.
        stamp.mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        stamp.size = st.st_size;
        stamp.inode = st.st_ino;
        stamp.device = st.st_dev;
    }
    if (m_loaded && !force && stamp == m_stamp) return false;
    // Taken before the file is read, so an edit landing in between leaves an older stamp here and
    // the next call reads again.
    m_stamp = stamp;

    std::optional<QByteArray> bytes;
    QString openError;
    if (stamp.exists) {
        QFile file(m_path);
        if (file.open(QIODevice::ReadOnly))
            bytes = file.readAll();
        else
            openError = file.errorString();
    }
    // Timestamps are coarse: equal stamps may hide an edit, equal bytes never do.
    if (m_loaded && stamp.exists == m_existed && bytes == m_bytes) return false;
    m_loaded = true;
    m_existed = stamp.exists;
    m_bytes = bytes;
    // Reset ahead of the checks below, so each early return leaves an empty object, and slips
    // still present in the changed file are logged anew.
    m_data = QJsonObject();
    m_unreadable = false;
    m_problems.clear();
    if (!stamp.exists) return true;
    if (!bytes) {
        // Unreadable (permissions): read as empty, and never overwrite what we could not read.
        m_unreadable = true;
        report({}, QStringLiteral("settings file %1 could not be read (%2), so no setting is read from it").arg(m_path, openError));
        return true;
    }
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(*bytes, &err);
    if (err.error != QJsonParseError::NoError) {
        m_unreadable = true;
        report({}, QStringLiteral("settings file %1 is not valid JSON (%2 at character %3), so no setting is read from it")
                   .arg(m_path, err.errorString())
                   .arg(err.offset));
        return true;
    }
    if (!doc.isObject()) {
        m_unreadable = true;
        report({}, QStringLiteral("settings file %1 holds no JSON object, so no setting is read from it").arg(m_path));
        return true;
    }
    m_data = doc.object();
    return true;
}

void JsonFileDefaultsStore::report(const QString& key, const QString& problem) const {
    // Only the texts are compared.
    for (const auto& known : m_problems)
        if (known.second == problem) return;  // once per change of the file
    m_problems.emplace_back(key, problem);
    m_log.write(QStringLiteral("Umbraline: ") + problem);
}

void JsonFileDefaultsStore::wrongType(const QString& key, const QString& found, const QString& expected) const {
    // This form of arg() fills its places in one pass, so a percent sign in the path or key is not
    // taken for a place.
    report(key, QStringLiteral("settings file %1: \"%2\" holds %3 where %4 belongs, so it is not read")
               .arg(m_path, key, found, expected));
}

std::optional<QString> JsonFileDefaultsStore::readProblem() const {
    reload(false);
    if (m_problems.empty()) return std::nullopt;
    QStringList texts;
    for (const auto& p : m_problems) texts.append(p.second);
    return texts.join(QStringLiteral("; "));
}

QJsonValue JsonFileDefaultsStore::storedValue(const QString& key) const {
    reload(false);
    // A missing key gives an undefined value, the same value that makes setValue() remove a key.
    return m_data.value(key);
}

void JsonFileDefaultsStore::setValue(const QString& key, const QJsonValue& value) {
    // Picks up outside edits first, so that writing one key does not undo changes to others.
    reload(false);
    QFileInfo info(m_path);
    QDir().mkpath(info.absolutePath());
    if (m_unreadable && info.exists()) {
        // Keep the file the user may want back before replacing it.
        const QString aside = m_path + QStringLiteral(".unreadable-") +
                              QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        // QFile::rename() does not replace an existing file, so a second move within the same
        // second fails and the value is not saved.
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
    // Changes go into a copy, so a failed write leaves the cache matching the file. After an
    // unreadable file the copy starts empty.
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
    const QByteArray bytes = QJsonDocument(data).toJson(QJsonDocument::Indented);
    file.write(bytes);
    // Errors from write() surface here too; until the commit succeeds the old file stays in place.
    if (!file.commit()) {
        m_log.write(QStringLiteral("Umbraline: could not write settings file %1: %2").arg(m_path, file.errorString()));
        return;
    }
    m_data = data;
    m_existed = true;
    m_bytes = bytes;
    // The file is ours now: it reads, and the written key is right; slips of other keys stay.
    std::erase_if(m_problems, [&](const auto& p) { return p.first.isEmpty() || p.first == key; });
    // An empty stamp cannot match an existing file, so reload() goes on to compare bytes. As
    // m_bytes is already set, equal bytes return before m_problems would be cleared.
    m_stamp = Stamp{};
    reload(false);  // takes the new file's stamp; its bytes are the ones just written
    // Our own write is not an edit from outside; an outside edit not yet reported still is.
    if (value.isUndefined())
        m_reported.remove(key);
    else
        m_reported.insert(key, value);
}

void JsonFileDefaultsStore::setOnExternalChange(std::function<void(const QStringList& keys)> fn) {
    m_onChange = std::move(fn);
    // A later call only swaps the listener.
    if (m_watcher) return;
    reload(false);
    // The starting point for comparison: what the file holds now is not reported.
    m_reported = m_data;
    m_watcher = std::make_unique<QFileSystemWatcher>();
    m_settle = std::make_unique<QTimer>();
    m_settle->setSingleShot(true);
    m_settle->setInterval(settleMs);
    // The lambdas hold a bare this; their connections end with the timer and watcher, which this
    // store owns.
    QObject::connect(m_settle.get(), &QTimer::timeout, [this] { checkForEdits(); });
    QObject::connect(m_watcher.get(), &QFileSystemWatcher::fileChanged, [this] { watchedPathChanged(); });
    QObject::connect(m_watcher.get(), &QFileSystemWatcher::directoryChanged, [this] { watchedPathChanged(); });
    // The folder is watched too: editors and our own writes replace the file by renaming a new
    // one over it, which ends the watch on the old file.
    const QString dir = QFileInfo(m_path).absolutePath();
    QDir().mkpath(dir);
    m_watcher->addPath(dir);
    if (QFileInfo::exists(m_path)) m_watcher->addPath(m_path);
}

void JsonFileDefaultsStore::watchedPathChanged() {
    // Takes up the watch again after the file was replaced or created. Events at 0, 20 and 40 ms
    // lead to one check at about 90 ms.
    if (QFileInfo::exists(m_path) && !m_watcher->files().contains(m_path)) m_watcher->addPath(m_path);
    m_settle->start();  // restarts: the last event of a burst counts
}

void JsonFileDefaultsStore::checkForEdits() {
    if (QFileInfo::exists(m_path) && !m_watcher->files().contains(m_path)) m_watcher->addPath(m_path);
    // The result is ignored because a read may already have loaded the edit; comparing with
    // m_reported still finds it.
    reload(true);
    const QStringList keys = changedKeys(m_reported, m_data);
    // Set before the listener runs, so a setValue() call made from it updates the new record and
    // is not overwritten afterwards.
    m_reported = m_data;
    if (!keys.isEmpty() && m_onChange) m_onChange(keys);
}
