/*
 * Keeps settings as one JSON object in a file that other programs may change too. Reads go through
 * refresh(), which looks at the file again when it is marked dirty or its folder is unwatched, and
 * prefer m_pending to m_data. Writes wait in m_pending until flush() has merged them, under a lock
 * file, into the file as it is then. After setOnExternalChange(), inotify events or a polling
 * timer lead to checkForEdits(), which compares the settings with m_reported and calls the
 * listener.
 */
#include "JsonFileDefaultsStore.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLockFile>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Log.h"

namespace {

// The folder is watched because a save by rename puts a new file at the path, which a watch on the
// old file does not follow. IN_ONLYDIR makes the watch fail when the path is no folder.
constexpr uint32_t kDirEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The file itself is watched as well, so that edits of a file the path links to are seen.
constexpr uint32_t kFileEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

qint64 mtimeMs(const struct stat& st) { return qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000; }

}  // namespace

JsonFileDefaultsStore::JsonFileDefaultsStore(QString path, Log& log)
    : m_path(std::move(path)), m_fileName(QFileInfo(m_path).fileName()), m_log(log) {
    // Non-blocking, so that drainEvents() can read until the queue is empty. On failure this is
    // -1: every read then looks at the file, and the listener is served by polling.
    m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

JsonFileDefaultsStore::~JsonFileDefaultsStore() {
    if (!m_pending.empty()) {
        // What the program wrote reaches the file before it ends: a save in progress elsewhere is
        // waited out (until it is whole, or stays broken past freshMs and is kept aside).
        QElapsedTimer waited;
        // Only Flush::later is waited for; done and failed both end the loop at once.
        waited.start();
        while (flush() == Flush::later && waited.elapsed() < freshMs + 8 * lockWaitMs) QThread::msleep(20);
        if (!m_pending.empty())
            m_log.write(QStringLiteral("Umbraline: settings file %1 stayed unwritable; the last changes are not saved")
                            .arg(m_path));
    }
    // The notifier goes before the descriptor it listens on is closed.
    m_notifier.reset();
    m_settle.reset();
    m_retry.reset();
    if (m_inotify >= 0) ::close(m_inotify);
}

QString JsonFileDefaultsStore::defaultPath() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative value counts as unset; the file's place would otherwise depend on the working
    // directory.
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/umbraline/defaults.json");
}

// Empties the inotify queue and tells whether an event may concern the settings file. Without
// inotify the answer is true, so that refresh() marks the file dirty each time.
bool JsonFileDefaultsStore::drainEvents() const {
    if (m_inotify < 0) return true;
    const QByteArray name = QFile::encodeName(m_fileName);
    bool relevant = false;
    alignas(inotify_event) char buf[8192];
    for (;;) {
        const ssize_t n = ::read(m_inotify, buf, sizeof buf);
        if (n <= 0) break;  // EAGAIN: the queue is empty
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
            // Records vary in length: a header, then len bytes of name, which is 0 for events on
            // the watched object itself.
            at += ssize_t(sizeof(inotify_event) + ev->len);
            // Events were lost, and one about the file may be among them.
            if (ev->mask & IN_Q_OVERFLOW) {
                relevant = true;
            } else if (ev->wd == m_dirWatch && m_dirWatch >= 0) {
                // The kernel pads the name with zero bytes; the comparison stops at the first.
                // Other files in the folder, such as the lock file, do not count.
                if (ev->len > 0 && name == ev->name) relevant = true;
                if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                    // The folder went or moved: watch the path afresh when it is there again.
                    if (!(ev->mask & IN_IGNORED)) ::inotify_rm_watch(m_inotify, m_dirWatch);
                    m_dirWatch = -1;
                    relevant = true;
                }
            } else if (ev->wd == m_fileWatch && m_fileWatch >= 0) {
                relevant = true;
                // The kernel has already dropped this watch, so watchFile() must not remove it
                // again.
                if (ev->mask & IN_IGNORED) m_fileWatch = -1;
            }
        }
    }
    return relevant;
}

void JsonFileDefaultsStore::watchFile() const {
    if (m_inotify < 0) return;
    // inotify returns the same number for a file it already watches. An equal number thus means
    // the path still leads to the same file; after a replacement it differs, and the old watch is
    // removed.
    const int wd = ::inotify_add_watch(m_inotify, QFile::encodeName(m_path).constData(), kFileEvents);
    if (wd == m_fileWatch) return;
    if (m_fileWatch >= 0 && m_fileWatch != m_dirWatch) ::inotify_rm_watch(m_inotify, m_fileWatch);
    m_fileWatch = wd;  // -1 while there is no file
}

bool JsonFileDefaultsStore::refresh() const {
    if (m_inotify >= 0 && m_dirWatch < 0) {
        const QString dir = QFileInfo(m_path).absolutePath();
        // Fails with -1 while the folder does not exist; each later refresh() tries again.
        m_dirWatch = ::inotify_add_watch(m_inotify, QFile::encodeName(dir).constData(), kDirEvents);
        m_dirty = true;  // whatever happened while nothing watched
    }
    if (drainEvents()) m_dirty = true;
    if (!m_dirty && m_dirWatch >= 0) return false;
    return reload();
}

// Reads the whole file and returns true when its state was taken over. Unchanged content, or a
// save that seems in progress, returns false and keeps m_data.
bool JsonFileDefaultsStore::reload() const {
    m_dirty = false;  // events from here on mark it again
    watchFile();
    bool exists = true;
    std::optional<QByteArray> bytes;
    QString openError;
    struct stat st {};
    const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // No file is a normal state: empty settings and no problem to report. Other errors make
        // the file unreadable.
        if (errno == ENOENT || errno == ENOTDIR)
            exists = false;
        else
            openError = QString::fromLocal8Bit(std::strerror(errno));
    } else {
        ::fstat(fd, &st);
        QByteArray data;
        char chunk[16384];
        ssize_t n;
        while ((n = ::read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) data.append(chunk, n);
        ::close(fd);
        bytes = data;
    }
    // The content decides, not the file's time, so a touch or a rewrite with the same bytes
    // changes nothing.
    const QByteArray signature = !exists  ? QByteArray("missing")
                                 : !bytes ? QByteArray("unopenable")
                                          : "file " + QCryptographicHash::hash(*bytes, QCryptographicHash::Sha256);
    // While m_saving is set the check is passed over: a file that returns to its former bytes must
    // still clear that flag below.
    if (m_loaded && signature == m_hash && !m_saving) return false;

    QJsonObject data;
    bool unreadable = false;
    QString problem;
    if (exists && !bytes) {
        // Unreadable (permissions): read as empty, and never overwrite what we could not read.
        unreadable = true;
        problem = QStringLiteral("settings file %1 could not be read (%2), so no setting is read from it")
                      .arg(m_path, openError);
    } else if (exists) {
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(*bytes, &err);
        if (err.error == QJsonParseError::NoError && doc.isObject()) {
            data = doc.object();
        } else {
            const qint64 age = nowMs() - mtimeMs(st);
            // A time slightly ahead of the clock counts as fresh too, but one far in the future
            // does not, or it would be waited for endlessly. For a file changed 50 ms ago the next
            // look comes after freshMs - 30 ms, and never sooner than 20 ms.
            if (std::llabs(age) < freshMs) {
                // Someone is saving it in place right now: keep what was read before, and look
                // again once the save must be over.
                m_saving = true;
                m_dirty = true;
                retryIn(int(std::max<qint64>(20, freshMs - age + 20)));
                return false;
            }
            unreadable = true;
            if (err.error != QJsonParseError::NoError)
                problem = QStringLiteral(
                              "settings file %1 is not valid JSON (%2 at character %3), so no setting is read from it")
                              .arg(m_path, err.errorString())
                              .arg(err.offset);
            else
                problem =
                    QStringLiteral("settings file %1 holds no JSON object, so no setting is read from it").arg(m_path);
        }
    }
    // From here the new state replaces the old one whole. For an unreadable file m_data becomes
    // empty, and problems noted for the former content are dropped.
    m_saving = false;
    m_loaded = true;
    m_existed = exists;
    m_hash = signature;
    m_data = data;
    m_unreadable = unreadable;
    m_reportedUnsaved = false;
    m_problems.clear();
    if (!problem.isEmpty()) report({}, problem);
    // A reload caused by a mere read must reach the listener as well. The polling timer is already
    // running, so it is left alone.
    if (m_settle && m_inotify >= 0 && !m_settle->isActive()) m_settle->start();  // tell the listener
    return true;
}

void JsonFileDefaultsStore::report(const QString& key, const QString& problem) const {
    // An empty key stands for a problem of the whole file; flush() relies on this when it clears
    // problems.
    for (const auto& known : m_problems)
        if (known.second == problem) return;  // once per change of the file
    m_problems.emplace_back(key, problem);
    m_log.write(QStringLiteral("Umbraline: ") + problem);
}

void JsonFileDefaultsStore::wrongType(const QString& key, const QString& found, const QString& expected) const {
    report(key, QStringLiteral("settings file %1: \"%2\" holds %3 where %4 belongs, so it is not read")
                    .arg(m_path, key, found, expected));
}

std::optional<QString> JsonFileDefaultsStore::readProblem() const {
    refresh();
    if (m_problems.empty()) return std::nullopt;
    QStringList texts;
    for (const auto& p : m_problems) texts.append(p.second);
    return texts.join(QStringLiteral("; "));
}

QJsonValue JsonFileDefaultsStore::storedValue(const QString& key) const {
    refresh();
    // A pending removal is stored as undefined and returned as such, even while the file still has
    // the key.
    if (const auto it = m_pending.find(key); it != m_pending.end()) return it->second;
    return m_data.value(key);
}

void JsonFileDefaultsStore::setValue(const QString& key, const QJsonValue& value) {
    m_pending.insert_or_assign(key, value);
    // Our own write is not an edit from outside; an outside edit not yet reported still is.
    if (value.isUndefined())
        m_reported.remove(key);
    else
        m_reported.insert(key, value);
    // The result can be ignored: what was not written stays in m_pending for the next setValue(),
    // checkForEdits() or the destructor.
    flush();
}

// Makes one attempt to write m_pending. later means another writer is busy and a retry was asked
// for; failed asks for none. Both leave m_pending as it was.
JsonFileDefaultsStore::Flush JsonFileDefaultsStore::flush() {
    if (m_pending.empty()) return Flush::done;
    const QFileInfo info(m_path);
    QDir().mkpath(info.absolutePath());
    // One writer at a time, across processes: read, merge and replace under the lock.
    QLockFile lock(m_path + QStringLiteral(".lock"));
    if (!lock.tryLock(lockWaitMs)) {
        if (lock.error() == QLockFile::LockFailedError) {
            retryIn(100);  // another writer holds it; try again in a moment
            return Flush::later;
        }
        m_log.write(
            QStringLiteral("Umbraline: could not write settings file %1: its lock file cannot be made").arg(m_path));
        return Flush::failed;
    }
    // Forces a fresh read under the lock. With 1 for "a" in memory, 2 for "b" just added by
    // another process and 3 for "a" pending, the file must end with "a" 3 and "b" 2; merging into
    // the old m_data would lose "b".
    m_dirty = true;
    drainEvents();
    reload();
    if (m_saving) return Flush::later;  // someone is saving it right now; reload() looks again shortly

    if (m_unreadable && QFileInfo::exists(m_path)) {
        // Keep the file the user may want back before replacing it.
        const QString aside = m_path + QStringLiteral(".unreadable-") +
                              QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        // The rename does not overwrite, so it also fails when a file of that name exists. The
        // message is logged once until reload() takes over a new state.
        if (!QFile::rename(m_path, aside)) {
            if (!m_reportedUnsaved)
                m_log.write(
                    QStringLiteral("Umbraline: settings file %1 could not be read and could not be moved aside; "
                                   "settings are not saved")
                        .arg(m_path));
            m_reportedUnsaved = true;
            return Flush::failed;
        }
        m_log.write(QStringLiteral("Umbraline: settings file %1 could not be read; kept it as %2").arg(m_path, aside));
        m_unreadable = false;
    }
    // After an unreadable file m_data is empty, so the new file holds just the pending keys.
    QJsonObject data = m_data;
    for (const auto& [key, value] : m_pending) {
        if (value.isUndefined())
            data.remove(key);
        else
            data.insert(key, value);
    }
    // Writes to a temporary file that commit() renames into place, so readers find the old content
    // or the new, not a part. commit() also fails when an earlier write did, which is why write()
    // is not checked.
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly)) {
        m_log.write(QStringLiteral("Umbraline: could not write settings file %1: %2").arg(m_path, file.errorString()));
        return Flush::failed;
    }
    const QByteArray bytes = QJsonDocument(data).toJson(QJsonDocument::Indented);
    file.write(bytes);
    if (!file.commit()) {
        m_log.write(QStringLiteral("Umbraline: could not write settings file %1: %2").arg(m_path, file.errorString()));
        return Flush::failed;
    }
    m_data = data;
    m_loaded = true;
    m_existed = true;
    // With the hash of our own bytes, the events this write raises lead reload() to an equal
    // signature and no reload.
    m_hash = "file " + QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
    // The file is ours now: it reads, and the written keys are right; slips of other keys stay.
    std::erase_if(m_problems, [&](const auto& p) { return p.first.isEmpty() || m_pending.count(p.first); });
    // Cleared only after the problems were filtered, since that step looks keys up here.
    m_pending.clear();
    // The commit put a new file at the path, so the watch has to move to it.
    watchFile();
    return Flush::done;
}

void JsonFileDefaultsStore::retryIn(int ms) const {
    if (!QCoreApplication::instance()) return;  // nothing runs timers: the next read or write looks again
    if (!m_retry) {
        m_retry = std::make_unique<QTimer>();
        m_retry->setSingleShot(true);
        QObject::connect(m_retry.get(), &QTimer::timeout,
                         [this] { const_cast<JsonFileDefaultsStore*>(this)->checkForEdits(); });
    }
    // The earlier time wins: with 80 ms left, a call for 100 changes nothing and a call for 20
    // restarts the timer.
    if (!m_retry->isActive() || m_retry->remainingTime() > ms) m_retry->start(ms);
}

void JsonFileDefaultsStore::setOnExternalChange(std::function<void(const QStringList& keys)> fn) {
    m_onChange = std::move(fn);
    // A later call only exchanges the callback; timers, notifier and baseline are set up once.
    if (m_settle) return;
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    refresh();
    // The baseline is the file with the pending writes on top, so settings present now are not
    // reported as edits.
    m_reported = m_data;
    for (const auto& [key, value] : m_pending) {
        if (value.isUndefined())
            m_reported.remove(key);
        else
            m_reported.insert(key, value);
    }
    m_settle = std::make_unique<QTimer>();
    QObject::connect(m_settle.get(), &QTimer::timeout, [this] { checkForEdits(); });
    if (m_inotify >= 0) {
        m_settle->setSingleShot(true);
        m_settle->setInterval(settleMs);
        m_notifier = std::make_unique<QSocketNotifier>(m_inotify, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { eventsArrived(); });
    } else {
        // No inotify (out of instances): look at the file every second.
        m_settle->setInterval(1000);
        m_settle->start();
    }
}

void JsonFileDefaultsStore::eventsArrived() {
    // Draining also quiets the notifier, which would fire again as long as events are unread.
    if (!drainEvents()) return;
    m_dirty = true;
    m_settle->start();  // restarts: the last event of a burst counts
}

void JsonFileDefaultsStore::checkForEdits() {
    // Set by hand because a read may have drained the events already, and polling has none.
    m_dirty = true;
    refresh();
    if (!m_pending.empty()) flush();
    if (!m_onChange) return;
    // Pending writes are laid over the file's data, so that our own unsaved changes do not look
    // like edits from outside.
    QJsonObject current = m_data;
    for (const auto& [key, value] : m_pending) {
        if (value.isUndefined())
            current.remove(key);
        else
            current.insert(key, value);
    }
    const QStringList keys = changedKeys(m_reported, current);
    // Updated before the callback runs, so that a setValue() made inside it changes the new
    // baseline and is not overwritten afterwards.
    m_reported = current;
    if (!keys.isEmpty()) m_onChange(keys);
}
