#include "AppIdentityResolver.h"

#include "DesktopEntryFile.h"

#include <QDir>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

namespace {

constexpr qsizetype kMaxDesktopFile = 512 * 1024;
constexpr qsizetype kMaxEnviron = 1024 * 1024;
constexpr qsizetype kMaxSmallFile = 64 * 1024;
constexpr int kMaxDirDepth = 8;
constexpr qsizetype kMaxCachedProcs = 4096;
// A desktop may move a process it launched into the application's scope just after starting it:
// a young process without an application ID is looked at again until it is this old.
constexpr double kSettleSeconds = 5.0;

// Reads at most maxBytes of a file; none when it cannot be opened. Works for /proc files, whose
// size is reported as 0.
std::optional<QByteArray> readFile(const QString& path, qsizetype maxBytes) {
    int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    QByteArray data;
    char buf[8192];
    while (data.size() < maxBytes) {
        ssize_t n = ::read(fd, buf, std::min<qsizetype>(sizeof buf, maxBytes - data.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        data.append(buf, n);
    }
    ::close(fd);
    return data;
}

int64_t mtimeNs(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
    return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// systemd unit-name escaping: "\x2d" stands for "-", any byte may be escaped so.
QString unescapeUnit(const QString& s) {
    QByteArray in = s.toUtf8();
    QByteArray out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in[i] == '\\' && i + 3 < in.size() && in[i + 1] == 'x') {
            bool ok = false;
            int v = QByteArray(in.constData() + i + 2, 2).toInt(&ok, 16);
            if (ok && v > 0) {
                out.append(char(v));
                i += 3;
                continue;
            }
        }
        out.append(in[i]);
    }
    return QString::fromUtf8(out);
}

}  // namespace

AppIdentityResolver::AppIdentityResolver(QString procRoot, QStringList dataDirs, QString locale)
    : m_procRoot(std::move(procRoot)),
      m_dataDirs(dataDirs.isEmpty() ? defaultDataDirs() : std::move(dataDirs)),
      m_localeKeys(desktopLocaleKeys(std::move(locale))) {}

QStringList AppIdentityResolver::defaultDataDirs() {
    QStringList dirs;
    QString home = qEnvironmentVariable("XDG_DATA_HOME");
    if (home.isEmpty()) home = QDir::homePath() + QStringLiteral("/.local/share");
    dirs << home;
    QString system = qEnvironmentVariable("XDG_DATA_DIRS");
    if (system.isEmpty()) system = QStringLiteral("/usr/local/share:/usr/share");
    for (const QString& d : system.split(u':', Qt::SkipEmptyParts)) dirs << d;
    // Flatpak exports, for sessions whose XDG_DATA_DIRS was set without them.
    for (const QString& d : {QDir::homePath() + QStringLiteral("/.local/share/flatpak/exports/share"),
                             QStringLiteral("/var/lib/flatpak/exports/share")})
        dirs << d;
    for (QString& d : dirs) d = QDir::cleanPath(d);
    dirs.removeDuplicates();
    return dirs;
}

QString AppIdentityResolver::idFromUnitName(const QString& unit) {
    if (unit.startsWith(u"snap.") && (unit.endsWith(u".scope") || unit.endsWith(u".service"))) {
        qsizetype dot = unit.indexOf(u'.', 5);
        return dot > 5 ? unescapeUnit(unit.mid(5, dot - 5)) : QString();
    }
    if (!unit.startsWith(u"app-")) return {};
    QStringList parts;
    if (unit.endsWith(u".scope")) {
        // app[-<launcher>]-<ID>-<random>.scope
        parts = unit.mid(4, unit.size() - 4 - 6).split(u'-');
        if (parts.size() < 2) return {};
        parts.removeLast();
    } else if (unit.endsWith(u".service")) {
        // app[-<launcher>]-<ID>[@<random>].service
        QString body = unit.mid(4, unit.size() - 4 - 8);
        if (qsizetype at = body.indexOf(u'@'); at >= 0) body.truncate(at);
        parts = body.split(u'-');
    } else {
        return {};
    }
    if (parts.size() >= 2) parts.removeFirst();  // the launcher
    QString id = unescapeUnit(parts.join(u'-'));
    return id.trimmed().isEmpty() ? QString() : id;
}

QList<QByteArray> AppIdentityResolver::statFields(pid_t pid) const {
    auto stat = readFile(m_procRoot + u'/' + QString::number(pid) + QStringLiteral("/stat"), kMaxSmallFile);
    if (!stat) return {};
    // The command name in parentheses may hold spaces and parentheses: fields follow the last ')'.
    qsizetype close = stat->lastIndexOf(')');
    if (close < 0) return {};
    return stat->mid(close + 1).simplified().split(' ');
}

std::optional<uint64_t> AppIdentityResolver::startTime(pid_t pid) const {
    const QList<QByteArray> fields = statFields(pid);
    // After ")" come field 3 (state) onwards; start time is field 22.
    if (fields.size() < 20) return std::nullopt;
    bool ok = false;
    uint64_t t = fields[19].toULongLong(&ok);
    return ok ? std::optional<uint64_t>(t) : std::nullopt;
}

bool AppIdentityResolver::isYoung(uint64_t startTicks) const {
    auto uptime = readFile(m_procRoot + QStringLiteral("/uptime"), 256);
    if (!uptime) return false;
    bool ok = false;
    const double now = uptime->split(' ').value(0).toDouble(&ok);
    if (!ok) return false;
    static const long ticks = ::sysconf(_SC_CLK_TCK);
    return ticks > 0 && now - double(startTicks) / double(ticks) < kSettleSeconds;
}

QString AppIdentityResolver::idFromCgroup(pid_t pid) const {
    auto data = readFile(m_procRoot + u'/' + QString::number(pid) + QStringLiteral("/cgroup"), kMaxSmallFile);
    if (!data) return {};
    QString unified, systemd;
    for (const QByteArray& line : data->split('\n')) {
        QList<QByteArray> f = line.split(':');
        if (f.size() < 3) continue;
        QString path = QString::fromUtf8(line.mid(f[0].size() + f[1].size() + 2));
        if (f[0] == "0" && f[1].isEmpty())
            unified = path;
        else if (f[1] == "name=systemd")
            systemd = path;
    }
    const QString& path = unified.isEmpty() ? systemd : unified;
    const QStringList comps = path.split(u'/', Qt::SkipEmptyParts);
    for (auto it = comps.rbegin(); it != comps.rend(); ++it) {
        QString id = idFromUnitName(*it);
        if (!id.isEmpty()) return id;
    }
    return {};
}

QString AppIdentityResolver::desktopIdForPath(const QString& path) const {
    QString clean = QDir::cleanPath(path);
    for (const QString& dir : m_dataDirs) {
        QString root = dir + QStringLiteral("/applications/");
        if (clean.startsWith(root) && clean.endsWith(u".desktop")) {
            QString rel = clean.mid(root.size());
            rel.chop(8);
            return rel.replace(u'/', u'-');
        }
    }
    QString base = QFileInfo(clean).fileName();
    if (base.endsWith(u".desktop")) base.chop(8);
    return base;
}

QString AppIdentityResolver::idFromEnviron(pid_t pid) const {
    auto data = readFile(m_procRoot + u'/' + QString::number(pid) + QStringLiteral("/environ"), kMaxEnviron);
    if (!data) return {};
    static const QByteArray fileKey = "GIO_LAUNCHED_DESKTOP_FILE=";
    static const QByteArray pidKey = "GIO_LAUNCHED_DESKTOP_FILE_PID=";
    std::optional<QByteArray> file, launchedPid;
    for (const QByteArray& var : data->split('\0')) {
        if (!file && var.startsWith(fileKey))
            file = var.mid(fileKey.size());
        else if (!launchedPid && var.startsWith(pidKey))
            launchedPid = var.mid(pidKey.size());
    }
    // GIO names the launched process in _PID; any other process holding the variable inherited it
    // (a program started from a terminal or launcher that GIO started), so it says nothing here.
    if (!file || file->isEmpty() || !launchedPid) return {};
    bool ok = false;
    const long named = launchedPid->toLong(&ok);
    if (!ok || named <= 0) return {};
    if (named == long(pid))
        rememberLaunched(pid,
                         QFileInfo(m_procRoot + u'/' + QString::number(pid) + QStringLiteral("/exe")).symLinkTarget());
    else if (!isForkOf(pid, pid_t(named)))
        return {};
    return desktopIdForPath(QString::fromUtf8(*file));
}

void AppIdentityResolver::rememberLaunched(pid_t pid, const QString& exe) const {
    const std::optional<uint64_t> st = startTime(pid);
    if (!st || exe.isEmpty()) return;
    if (m_launched.size() >= 1024) m_launched.clear();
    m_launched.insert(pid, Launched{*st, exe});
}

std::optional<pid_t> AppIdentityResolver::parentOf(pid_t pid) const {
    // After ")" come field 3 (state) and field 4 (the parent's PID).
    const QList<QByteArray> fields = statFields(pid);
    bool ok = false;
    const long parent = fields.size() > 1 ? fields[1].toLong(&ok) : 0;
    return ok && parent > 0 ? std::optional<pid_t>(pid_t(parent)) : std::nullopt;
}

bool AppIdentityResolver::isForkOf(pid_t pid, pid_t ancestor) const {
    // A copy of the launched application (forked without running another program) is the
    // application: its parents up to the launched one run the same executable. A program a
    // terminal or launcher started runs its own.
    const QString exe = QFileInfo(m_procRoot + u'/' + QString::number(pid) + QStringLiteral("/exe")).symLinkTarget();
    if (exe.isEmpty()) return false;
    // Orphaned (the launched process, or a copy between, has exited and the chain now ends at
    // init or a subreaper): still a copy when the launched process was seen alive running the
    // same executable, and this one started after it.
    auto orphanOfLaunched = [&] {
        auto seen = m_launched.constFind(ancestor);
        if (seen == m_launched.constEnd() || seen->exe != exe) return false;
        const std::optional<uint64_t> ownStart = startTime(pid);
        const std::optional<uint64_t> nowThere = startTime(ancestor);
        return ownStart && *ownStart >= seen->startTime && (!nowThere || *nowThere != seen->startTime);
    };
    pid_t cur = pid;
    for (int depth = 0; depth < 8; ++depth) {
        const std::optional<pid_t> parent = parentOf(cur);
        if (!parent || *parent <= 1) return orphanOfLaunched();
        if (QFileInfo(m_procRoot + u'/' + QString::number(*parent) + QStringLiteral("/exe")).symLinkTarget() != exe)
            return orphanOfLaunched();
        if (*parent == ancestor) {
            rememberLaunched(ancestor, exe);
            return true;
        }
        cur = *parent;
    }
    return false;
}

AppIdentityResolver::ProcFacts AppIdentityResolver::procFacts(pid_t pid, uint64_t) const {
    ProcFacts f;
    f.id = idFromCgroup(pid);
    if (f.id.isEmpty()) f.id = idFromEnviron(pid);
    if (auto comm = readFile(m_procRoot + u'/' + QString::number(pid) + QStringLiteral("/comm"), 256))
        f.comm = QString::fromUtf8(comm->trimmed());
    return f;
}

std::optional<AppIdentityResolver::Entry> AppIdentityResolver::parseEntry(const QString& path,
                                                                          const QString& id) const {
    auto data = readFile(path, kMaxDesktopFile);
    if (!data) return std::nullopt;
    const auto keys = desktopEntryKeys(QString::fromUtf8(*data));
    if (!keys || keys->value(QStringLiteral("Hidden")) == u"true") return std::nullopt;
    Entry e;
    e.id = id;
    e.name = keys->value(QStringLiteral("Name"));
    e.startupWMClass = keys->value(QStringLiteral("StartupWMClass"));
    for (auto it = keys->constBegin(); it != keys->constEnd(); ++it) {
        const QString& key = it.key();
        if (key.startsWith(u"Name[") && key.endsWith(u']')) e.names.insert(key.mid(5, key.size() - 6), it.value());
    }
    return e;
}

void AppIdentityResolver::scanDir(const QString& root, const QString& dir, int depth, QHash<QString, int>& seen,
                                  std::vector<DirStamp>& stamps) {
    stamps.push_back({dir, mtimeNs(dir)});
    if (stamps.back().mtimeNs < 0 || depth > kMaxDirDepth) return;
    QDir d(dir);
    const QFileInfoList items = d.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& fi : items) {
        if (fi.isDir()) {
            if (!fi.isSymLink()) scanDir(root, fi.filePath(), depth + 1, seen, stamps);
            continue;
        }
        if (!fi.fileName().endsWith(u".desktop")) continue;
        QString rel = fi.filePath().mid(root.size() + 1);
        rel.chop(8);
        QString id = rel.replace(u'/', u'-');
        if (seen.contains(id)) continue;  // an earlier data dir wins
        seen.insert(id, 0);
        if (auto e = parseEntry(fi.filePath(), id)) {
            m_byId.insert(id, int(m_entries.size()));
            m_entries.push_back(std::move(*e));
        }
    }
}

void AppIdentityResolver::rebuildIndex() {
    m_entries.clear();
    m_byId.clear();
    std::vector<DirStamp> stamps;
    QHash<QString, int> seen;
    for (const QString& dir : m_dataDirs) {
        QString root = dir + QStringLiteral("/applications");
        scanDir(root, root, 0, seen, stamps);
    }
    m_stamps = std::move(stamps);
    m_indexBuilt = true;
    ++m_indexGeneration;
}

void AppIdentityResolver::refreshIndex() {
    if (!m_indexBuilt) {
        rebuildIndex();
        return;
    }
    for (const DirStamp& s : m_stamps) {
        if (mtimeNs(s.path) != s.mtimeNs) {
            rebuildIndex();
            return;
        }
    }
}

const AppIdentityResolver::Entry* AppIdentityResolver::entryFor(const QString& id) const {
    auto it = m_byId.constFind(id);
    return it == m_byId.constEnd() ? nullptr : &m_entries[*it];
}

QString AppIdentityResolver::localizedName(const Entry& e) const {
    for (const QString& key : m_localeKeys) {
        auto it = e.names.constFind(key);
        if (it != e.names.constEnd() && !it->isEmpty()) return *it;
    }
    return e.name;
}

AppInfo AppIdentityResolver::resolveWindow(pid_t pid, const WindowHints& hints) {
    AppInfo info = resolveProcess(pid, hints.wmClass);
    if (pid > 0 && pid == m_ownPid && info.id.isEmpty()) return m_own;
    return info;
}

AppInfo AppIdentityResolver::resolveProcess(pid_t pid, const QString& wmClass) {
    const int64_t generation = m_indexGeneration;
    refreshIndex();
    if (m_indexGeneration != generation)
        m_resultCache.clear();  // names and class matches may have changed with the entries
    ProcFacts facts;
    std::optional<uint64_t> st;
    if (pid > 0) st = startTime(pid);
    if (st) {
        auto it = m_procCache.find(pid);
        if (it != m_procCache.end() && it->startTime == *st) {
            facts = it->facts;
        } else {
            facts = procFacts(pid, *st);
            if (!facts.id.isEmpty() || !isYoung(*st)) {
                if (m_procCache.size() >= kMaxCachedProcs) {
                    m_procCache.clear();
                    m_resultCache.clear();
                }
                m_procCache.insert(pid, CachedProc{*st, facts});
            } else {
                return resolveUncached(facts, wmClass);
            }
        }
        const ResultKey key{pid, *st, wmClass};
        auto hit = m_resultCache.constFind(key);
        if (hit != m_resultCache.constEnd()) return *hit;
        if (m_resultCache.size() >= 4 * kMaxCachedProcs) m_resultCache.clear();
        AppInfo info = resolveUncached(facts, wmClass);
        m_resultCache.insert(key, info);
        return info;
    }
    if (pid > 0) return resolveUncached(facts, wmClass);  // gone or unreadable: not cached, the PID may return
    // No process known: only the window's class can tell, the same for every window of that class.
    const ResultKey key{0, 0, wmClass};
    auto hit = m_resultCache.constFind(key);
    if (hit != m_resultCache.constEnd()) return *hit;
    AppInfo info = resolveUncached(facts, wmClass);
    m_resultCache.insert(key, info);
    return info;
}

AppInfo AppIdentityResolver::resolveUncached(const ProcFacts& facts, const QString& wmClass) const {
    AppInfo info;
    info.id = facts.id;
    const Entry* entry = info.id.isEmpty() ? nullptr : entryFor(info.id);
    if (!entry && !info.id.isEmpty()) {
        // Snap desktop entries are named <snap>_<app>.desktop.
        for (const Entry& e : m_entries) {
            if (e.id.startsWith(info.id + u'_')) {
                entry = &e;
                break;
            }
        }
    }
    if (!entry && !wmClass.isEmpty()) {
        const Entry* byClass = nullptr;
        const Entry* byClassFolded = nullptr;
        const Entry* byId = nullptr;
        for (const Entry& e : m_entries) {
            if (!byClass && e.startupWMClass == wmClass) byClass = &e;
            if (!byClassFolded && !e.startupWMClass.isEmpty() &&
                e.startupWMClass.compare(wmClass, Qt::CaseInsensitive) == 0)
                byClassFolded = &e;
            if (!byId && e.id.compare(wmClass, Qt::CaseInsensitive) == 0) byId = &e;
        }
        entry = byClass ? byClass : byClassFolded ? byClassFolded : byId;
        if (entry && info.id.isEmpty()) info.id = entry->id;
    }
    if (entry) info.name = localizedName(*entry);
    if (info.name.isEmpty()) info.name = !wmClass.isEmpty() ? wmClass : facts.comm;
    return info;
}
