#include "AppIdentityResolver.h"

#include "CommandProgram.h"
#include "DesktopEntryFile.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <tuple>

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
        // The last read is cut to what is left of maxBytes. A longer file comes back shortened,
        // with no sign of it.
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

QString baseName(const QString& path) { return path.mid(path.lastIndexOf(u'/') + 1); }

int64_t mtimeNs(const QString& path) {
    struct stat st {};
    // A missing folder and one that is no folder both give -1, a value that refreshIndex can
    // compare like a time stamp.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
    return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// systemd unit-name escaping: "\x2d" stands for "-", any byte may be escaped so.
QString unescapeUnit(const QString& s) {
    QByteArray in = s.toUtf8();
    QByteArray out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        // Works on bytes because a character may be spread over several escapes: \xc3\xa9 has to
        // become two bytes before they are read as UTF-8.
        if (in[i] == '\\' && i + 3 < in.size() && in[i + 1] == 'x') {
            bool ok = false;
            int v = QByteArray(in.constData() + i + 2, 2).toInt(&ok, 16);
            // Invalid hex digits and \x00 are not decoded; the backslash is then copied like an
            // ordinary character.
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
      m_localeKeys(desktopLocaleKeys(std::move(locale))) {
    for (const QString& d : qEnvironmentVariable("PATH").split(u':', Qt::SkipEmptyParts)) m_programDirs << d;
    for (const char* d : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/games",
                          "/usr/local/games"})
        m_programDirs << QString::fromLatin1(d);
    m_programDirs.removeDuplicates();
}

void AppIdentityResolver::setProgramDirs(QStringList dirs) {
    m_programDirs = std::move(dirs);
    m_indexBuilt = false;  // the entries' programs are looked up again
}

QStringList AppIdentityResolver::defaultDataDirs() {
    // The order is the order of precedence: the user's folder comes first, and scanDir keeps the
    // first entry it meets for an ID.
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
    // Paths are cleaned before duplicates are removed, so that /usr/share/ and /usr/share count as
    // one and are scanned once.
    for (QString& d : dirs) d = QDir::cleanPath(d);
    dirs.removeDuplicates();
    return dirs;
}

QString AppIdentityResolver::idFromUnitName(const QString& unit) {
    if (unit.startsWith(u"snap.") && (unit.endsWith(u".scope") || unit.endsWith(u".service"))) {
        // The ID is the part between the first two dots: snap.firefox.firefox-1.scope gives
        // firefox. A dot at position 5 would mean an empty name.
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
        // The instance part goes before splitting, as it may hold a "-" of its own.
        if (qsizetype at = body.indexOf(u'@'); at >= 0) body.truncate(at);
        parts = body.split(u'-');
    } else {
        return {};
    }
    // With a single part left there is no launcher: app-org.example.App-1234.scope keeps
    // org.example.App. A "-" that belongs to the ID is escaped in the unit name, which is why
    // unescaping waits until after the split.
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
    // The list starts at field 3 of the stat line, so field n is at index n - 3.
    return stat->mid(close + 1).simplified().split(' ');
}

std::optional<uint64_t> AppIdentityResolver::startTime(pid_t pid) const {
    const QList<QByteArray> fields = statFields(pid);
    // After ")" come field 3 (state) onwards; start time is field 22.
    if (fields.size() < 20) return std::nullopt;
    bool ok = false;
    // Index 19 is field 22, counted in clock ticks since boot.
    uint64_t t = fields[19].toULongLong(&ok);
    return ok ? std::optional<uint64_t>(t) : std::nullopt;
}

bool AppIdentityResolver::isYoung(uint64_t startTicks) const {
    auto uptime = readFile(m_procRoot + QStringLiteral("/uptime"), 256);
    // When the uptime cannot be read the process counts as old, so its facts are cached instead of
    // being read again on each call.
    if (!uptime) return false;
    bool ok = false;
    const double now = uptime->split(' ').value(0).toDouble(&ok);
    if (!ok) return false;
    static const long ticks = ::sysconf(_SC_CLK_TCK);
    // With 100 ticks a second, a start at 12000 is 120 s after boot; at an uptime of 123 s the
    // process is 3 s old and young.
    return ticks > 0 && now - double(startTicks) / double(ticks) < kSettleSeconds;
}

QString AppIdentityResolver::cgroupPath(pid_t pid) const {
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
    return unified.isEmpty() ? systemd : unified;
}

QString AppIdentityResolver::idFromCgroupPath(const QString& path) const {
    const QStringList comps = path.split(u'/', Qt::SkipEmptyParts);
    for (auto it = comps.rbegin(); it != comps.rend(); ++it) {
        QString id = idFromUnitName(*it);
        if (!id.isEmpty()) return id;
    }
    return {};
}

QString AppIdentityResolver::sandboxId(pid_t pid, const QString& cgroup) const {
    // The sandbox's own description in the process's root names the application.
    if (auto info =
            readFile(m_procRoot + u'/' + QString::number(pid) + QStringLiteral("/root/.flatpak-info"), kMaxSmallFile)) {
        if (const auto app = keyFileGroup(QString::fromUtf8(*info), u"Application")) {
            const QString name = app->value(QStringLiteral("name")).trimmed();
            if (!name.isEmpty()) return name;
        }
    }
    for (const QString& unit : cgroup.split(u'/', Qt::SkipEmptyParts))
        if (unit.startsWith(u"app-flatpak-") || unit.startsWith(u"snap.")) {
            QString id = idFromUnitName(unit);
            if (!id.isEmpty()) return id;
        }
    return {};
}

QString AppIdentityResolver::idFromOwnScope(pid_t pid, const QString& path) const {
    const QString id = idFromCgroupPath(path);
    if (id.isEmpty()) return {};
    // The scope is the application's for the process launched into it (its parent is outside)
    // and for copies of it; a process started in it by another program (a terminal's shell, and
    // what that runs) has a program of its own.
    const QString exe = exeOf(pid);
    pid_t cur = pid;
    for (int depth = 0; depth < 16; ++depth) {
        const std::optional<pid_t> parent = parentOf(cur);
        if (!parent || *parent <= 1 || cgroupPath(*parent) != path) return id;
        if (exe.isEmpty() || exeOf(*parent) != exe) return {};
        cur = *parent;
    }
    return id;
}

QString AppIdentityResolver::desktopIdForPath(const QString& path) const {
    QString clean = QDir::cleanPath(path);
    for (const QString& dir : m_dataDirs) {
        QString root = dir + QStringLiteral("/applications/");
        if (clean.startsWith(root) && clean.endsWith(u".desktop")) {
            QString rel = clean.mid(root.size());
            // Drops ".desktop". Folders below applications become part of the ID, as in scanDir:
            // kde/foo.desktop gives kde-foo. The two must agree, or the ID would not be found in
            // the index.
            rel.chop(8);
            return rel.replace(u'/', u'-');
        }
    }
    // A file outside the data folders is known by its file name alone.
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
        rememberLaunched(pid, exeOf(pid));
    else if (!isForkOf(pid, pid_t(named)))
        return {};
    return desktopIdForPath(QString::fromUtf8(*file));
}

void AppIdentityResolver::rememberLaunched(pid_t pid, const QString& exe) const {
    const std::optional<uint64_t> st = startTime(pid);
    if (!st || exe.isEmpty()) return;
    // Bounds the table by starting over. What is lost is the proof for orphaned copies, until
    // their launched process is seen again.
    if (m_launched.size() >= 1024) m_launched.clear();
    m_launched.insert(pid, Launched{*st, exe});
}

std::optional<pid_t> AppIdentityResolver::parentOf(pid_t pid) const {
    // After ")" come field 3 (state) and field 4 (the parent's PID).
    const QList<QByteArray> fields = statFields(pid);
    bool ok = false;
    // Index 1 is field 4. A parent of 0 means there is none, and gives no value.
    const long parent = fields.size() > 1 ? fields[1].toLong(&ok) : 0;
    return ok && parent > 0 ? std::optional<pid_t>(pid_t(parent)) : std::nullopt;
}

bool AppIdentityResolver::isForkOf(pid_t pid, pid_t ancestor) const {
    // A copy of the launched application (forked without running another program) is the
    // application: its parents up to the launched one run the same executable. A program a
    // terminal or launcher started runs its own.
    const QString exe = exeOf(pid);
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
        if (exeOf(*parent) != exe) return orphanOfLaunched();
        if (*parent == ancestor) {
            rememberLaunched(ancestor, exe);
            return true;
        }
        cur = *parent;
    }
    return false;
}

QString AppIdentityResolver::exeOf(pid_t pid) const {
    QString exe = QFileInfo(m_procRoot + u'/' + QString::number(pid) + QStringLiteral("/exe")).symLinkTarget();
    if (exe.endsWith(u" (deleted)")) exe.chop(10);  // replaced on disk while it runs (an upgrade)
    return exe;
}

AppIdentityResolver::Program AppIdentityResolver::programOf(pid_t pid) const {
    Program p;
    auto add = [&p](const QString& program) {
        if (program.isEmpty()) return;
        if (program.startsWith(u'/')) {
            const QString clean = QDir::cleanPath(program);
            p.paths << clean;
            const QString canonical = QFileInfo(clean).canonicalFilePath();
            if (!canonical.isEmpty()) p.paths << canonical;
        }
        p.names << baseName(program);
    };
    // The executable, unless it is an interpreter: then the script it runs tells the program.
    const QString exe = exeOf(pid);
    if (!exe.isEmpty() && !isGenericInterpreter(exe)) add(exe);
    if (auto cmdline = readFile(m_procRoot + u'/' + QString::number(pid) + QStringLiteral("/cmdline"), kMaxSmallFile)) {
        if (cmdline->endsWith('\0')) cmdline->chop(1);
        QStringList argv;
        if (!cmdline->isEmpty())
            for (const QByteArray& a : cmdline->split('\0')) argv << QString::fromUtf8(a);
        const CommandProgram c = commandProgram(argv);
        if (!c.program.isEmpty()) {
            add(c.program);
            p.viaInterpreter = c.viaInterpreter;
        }
    }
    p.paths.removeDuplicates();
    p.names.removeDuplicates();
    return p;
}

AppIdentityResolver::ProcFacts AppIdentityResolver::procFacts(pid_t pid, uint64_t) const {
    ProcFacts f;
    const QString cgroup = cgroupPath(pid);
    f.sandboxId = sandboxId(pid, cgroup);
    if (f.sandboxId.isEmpty()) {
        f.launchId = idFromOwnScope(pid, cgroup);
        if (f.launchId.isEmpty()) f.launchId = idFromEnviron(pid);
    }
    if (auto comm = readFile(m_procRoot + u'/' + QString::number(pid) + QStringLiteral("/comm"), 256))
        f.comm = QString::fromUtf8(comm->trimmed());
    f.program = programOf(pid);
    return f;
}

void AppIdentityResolver::addProgram(Entry& e, const QString& program) const {
    if (program.isEmpty() || isGenericInterpreter(program)) return;
    QString path;
    if (program.startsWith(u'/')) {
        path = QDir::cleanPath(program);
    } else if (!program.contains(u'/')) {
        for (const QString& dir : m_programDirs) {
            const QString candidate = dir + u'/' + program;
            if (QFileInfo(candidate).isFile()) {
                path = QDir::cleanPath(candidate);
                break;
            }
        }
    }
    e.programNames << baseName(program);
    if (!path.isEmpty()) {
        e.programPaths << path;
        // Through symbolic links (/usr/bin/x-terminal-emulator -> /etc/alternatives/... -> the
        // terminal chosen there) to the file a process of it runs.
        const QString canonical = QFileInfo(path).canonicalFilePath();
        if (!canonical.isEmpty() && canonical != path && !isGenericInterpreter(canonical)) {
            e.programPaths << canonical;
            e.programNames << baseName(canonical);
        }
    }
    e.programPaths.removeDuplicates();
    e.programNames.removeDuplicates();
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
    e.noDisplay = keys->value(QStringLiteral("NoDisplay")) == u"true";
    for (auto it = keys->constBegin(); it != keys->constEnd(); ++it) {
        const QString& key = it.key();
        if (key.startsWith(u"Name[") && key.endsWith(u']')) e.names.insert(key.mid(5, key.size() - 6), it.value());
    }
    const CommandProgram exec = commandProgram(desktopExecArgs(keys->value(QStringLiteral("Exec"))));
    addProgram(e, exec.program);
    e.viaInterpreter = exec.viaInterpreter && !e.programNames.isEmpty();
    addProgram(e, keys->value(QStringLiteral("TryExec")));
    return e;
}

void AppIdentityResolver::scanDir(const QString& root, const QString& dir, int depth, QHash<QString, int>& seen,
                                  std::vector<Entry>& found, std::vector<DirStamp>& stamps) {
    stamps.push_back({dir, mtimeNs(dir)});
    if (stamps.back().mtimeNs < 0 || depth > kMaxDirDepth) return;
    QDir d(dir);
    const QFileInfoList items = d.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& fi : items) {
        if (fi.isDir()) {
            if (!fi.isSymLink()) scanDir(root, fi.filePath(), depth + 1, seen, found, stamps);
            continue;
        }
        if (!fi.fileName().endsWith(u".desktop")) continue;
        QString rel = fi.filePath().mid(root.size() + 1);
        rel.chop(8);
        QString id = rel.replace(u'/', u'-');
        if (seen.contains(id)) continue;  // an earlier data dir wins
        seen.insert(id, 0);
        if (auto e = parseEntry(fi.filePath(), id)) found.push_back(std::move(*e));
    }
}

void AppIdentityResolver::rebuildIndex() {
    m_entries.clear();
    m_byId.clear();
    m_byFoldedId.clear();
    m_byStartupClass.clear();
    m_byLastIdPart.clear();
    m_byProgramName.clear();
    std::vector<DirStamp> stamps;
    QHash<QString, int> seen;
    for (const QString& dir : m_dataDirs) {
        QString root = dir + QStringLiteral("/applications");
        std::vector<Entry> found;
        scanDir(root, root, 0, seen, found, stamps);
        std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
        for (Entry& e : found) m_entries.push_back(std::move(e));
    }
    for (int i = 0; i < int(m_entries.size()); ++i) {
        const Entry& e = m_entries[size_t(i)];
        m_byId.insert(e.id, i);
        m_byFoldedId[e.id.toCaseFolded()].append(i);
        if (!e.startupWMClass.isEmpty()) m_byStartupClass[e.startupWMClass.toCaseFolded()].append(i);
        // The last part of a reverse-DNS ID (org.xfce.mousepad: "mousepad").
        if (e.id.count(u'.') >= 2) {
            const QString last = e.id.mid(e.id.lastIndexOf(u'.') + 1);
            bool digits = false;
            last.toLongLong(&digits);
            if (!last.isEmpty() && !digits) m_byLastIdPart[last.toCaseFolded()].append(i);
        }
        for (const QString& name : e.programNames) m_byProgramName[name].append(i);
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
        // A folder's time stamp changes when names in it are added, removed or renamed. One
        // difference is enough to rebuild the whole index.
        if (mtimeNs(s.path) != s.mtimeNs) {
            rebuildIndex();
            return;
        }
    }
}

const AppIdentityResolver::Entry* AppIdentityResolver::entryFor(const QString& id) const {
    auto it = m_byId.constFind(id);
    return it == m_byId.constEnd() ? nullptr : &m_entries[size_t(*it)];
}

const AppIdentityResolver::Entry* AppIdentityResolver::entryForHint(QString value) const {
    value = value.trimmed();
    if (value.isEmpty()) return nullptr;
    if (value.contains(u'/')) value = desktopIdForPath(value);
    QStringList forms{value};
    if (value.endsWith(u".desktop")) forms << value.chopped(8);
    for (const QString& f : forms)
        if (const Entry* e = entryFor(f)) return e;
    for (const QString& f : forms)
        if (auto it = m_byFoldedId.constFind(f.toCaseFolded()); it != m_byFoldedId.constEnd())
            return &m_entries[size_t(it->front())];
    return nullptr;
}

QString AppIdentityResolver::localizedName(const Entry& e) const {
    // The keys are tried in the order of m_localeKeys. An empty translation is passed over, and
    // the plain Name is the last resort.
    for (const QString& key : m_localeKeys) {
        auto it = e.names.constFind(key);
        if (it != e.names.constEnd() && !it->isEmpty()) return *it;
    }
    return e.name;
}

int AppIdentityResolver::programMatch(const Entry& e, const Program& p) {
    for (const QString& path : p.paths)
        if (e.programPaths.contains(path)) return 2;
    // Two scripts known by their full paths are the same only by path (many are main.py).
    if (p.viaInterpreter && e.viaInterpreter && !p.paths.isEmpty() && !e.programPaths.isEmpty()) return 0;
    for (const QString& name : p.names)
        if (e.programNames.contains(name)) return 1;
    return 0;
}

const AppIdentityResolver::Entry* AppIdentityResolver::choose(const std::vector<Match>& candidates,
                                                              const Program& program) const {
    const Match* best = nullptr;
    auto rank = [&](const Match& m) {
        // Lower is better in each place; the entry's place in the index last.
        return std::make_tuple(m.strength, programMatch(*m.entry, program) > 0 ? 0 : 1, m.entry->noDisplay ? 1 : 0,
                               m.entry - m_entries.data());
    };
    for (const Match& m : candidates)
        if (!best || rank(m) < rank(*best)) best = &m;
    return best ? best->entry : nullptr;
}

const AppIdentityResolver::Entry* AppIdentityResolver::byWebApp(const WindowHints& hints) const {
    for (const QString& value : {hints.wmInstance, hints.wmClass}) {
        if (!value.startsWith(u"crx_") || value.size() <= 4) continue;
        const QString appId = value.mid(4);
        // The browser writes an entry per installed web app: StartupWMClass=crx_<id>, named
        // chrome-<id>-<profile>.desktop or chromium-<id>-<profile>.desktop.
        for (int i : m_byStartupClass.value(value.toCaseFolded()))
            if (m_entries[size_t(i)].startupWMClass.compare(value, Qt::CaseInsensitive) == 0)
                return &m_entries[size_t(i)];
        const QString chrome = QStringLiteral("chrome-") + appId + u'-';
        const QString chromium = QStringLiteral("chromium-") + appId + u'-';
        const Entry* any = nullptr;
        for (const Entry& e : m_entries) {
            if (!e.id.startsWith(chrome) && !e.id.startsWith(chromium)) continue;
            if (e.id.endsWith(u"-Default")) return &e;
            if (!any) any = &e;
        }
        if (any) return any;
    }
    return nullptr;
}

const AppIdentityResolver::Entry* AppIdentityResolver::byWindowClass(const WindowHints& hints,
                                                                     const Program& program) const {
    std::vector<Match> found;
    for (const QString& value : {hints.wmClass, hints.wmInstance}) {
        if (value.isEmpty()) continue;
        const QString folded = value.toCaseFolded();
        // Strengths: StartupWMClass equal to the class (0) or the instance (1), StartupWMClass
        // equal but for case (2), the entry's ID (3), the last part of its reverse-DNS ID (4).
        for (int i : m_byStartupClass.value(folded)) {
            const Entry& e = m_entries[size_t(i)];
            found.push_back({&e, e.startupWMClass == hints.wmClass ? 0 : e.startupWMClass == hints.wmInstance ? 1 : 2});
        }
        for (int i : m_byFoldedId.value(folded)) found.push_back({&m_entries[size_t(i)], 3});
        for (int i : m_byLastIdPart.value(folded)) found.push_back({&m_entries[size_t(i)], 4});
    }
    return choose(found, program);
}

const AppIdentityResolver::Entry* AppIdentityResolver::byProgram(const Program& program) const {
    std::vector<Match> found;
    QSet<int> tried;
    for (const QString& name : program.names) {
        for (int i : m_byProgramName.value(name)) {
            if (tried.contains(i)) continue;
            tried.insert(i);
            const Entry& e = m_entries[size_t(i)];
            // A web app's entry runs the browser, but only the web app's windows are it.
            if (e.startupWMClass.startsWith(u"crx_")) continue;
            const int how = programMatch(e, program);
            if (!how) continue;
            // Of several entries running the program (a browser and its web apps, an editor and
            // its "new window" entry), one named like the program comes first.
            const QString last = e.id.mid(e.id.lastIndexOf(u'.') + 1);
            bool named = false;
            for (const QString& n : program.names)
                named = named || e.id.compare(n, Qt::CaseInsensitive) == 0 ||
                        last.compare(n, Qt::CaseInsensitive) == 0 ||
                        e.startupWMClass.compare(n, Qt::CaseInsensitive) == 0;
            // Strength: the same file by path (0, 1), by file name only (2, 3).
            found.push_back({&e, (how == 2 ? 0 : 2) + (named ? 0 : 1)});
        }
    }
    return choose(found, program);
}

AppInfo AppIdentityResolver::resolveWindow(pid_t pid, const WindowHints& hints) { return resolveProcess(pid, hints); }

AppInfo AppIdentityResolver::resolveProcess(pid_t pid, const WindowHints& hints) {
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
            if (!facts.sandboxId.isEmpty() || !facts.launchId.isEmpty() || !isYoung(*st)) {
                if (m_procCache.size() >= kMaxCachedProcs) {
                    m_procCache.clear();
                    m_resultCache.clear();
                }
                m_procCache.insert(pid, CachedProc{*st, facts});
            } else {
                return resolveUncached(pid, facts, hints);
            }
        }
        const ResultKey key{pid, *st, hints};
        auto hit = m_resultCache.constFind(key);
        if (hit != m_resultCache.constEnd()) return *hit;
        if (m_resultCache.size() >= 4 * kMaxCachedProcs) m_resultCache.clear();
        AppInfo info = resolveUncached(pid, facts, hints);
        m_resultCache.insert(key, info);
        return info;
    }
    if (pid > 0) return resolveUncached(pid, facts, hints);  // gone or unreadable: not cached, the PID may return
    // No process known: only the window can tell, the same for every window with these hints.
    const ResultKey key{0, 0, hints};
    auto hit = m_resultCache.constFind(key);
    if (hit != m_resultCache.constEnd()) return *hit;
    if (m_resultCache.size() >= 4 * kMaxCachedProcs) m_resultCache.clear();
    AppInfo info = resolveUncached(pid, facts, hints);
    m_resultCache.insert(key, info);
    return info;
}

AppInfo AppIdentityResolver::resolveUncached(pid_t pid, const ProcFacts& facts, const WindowHints& hints) const {
    QString id;
    const Entry* entry = nullptr;
    if (!facts.sandboxId.isEmpty()) {
        id = facts.sandboxId;
    } else if ((entry = byWebApp(hints))) {
        // Ahead of the launch rules: a web app's window belongs to the browser's process.
    } else if (!facts.launchId.isEmpty()) {
        id = facts.launchId;
    } else if ((entry = entryForHint(hints.gtkApplicationId)) || (entry = entryForHint(hints.kdeDesktopFile)) ||
               (entry = byWindowClass(hints, facts.program)) || (entry = byProgram(facts.program))) {
    }
    if (entry) {
        id = entry->id;
    } else if (!id.isEmpty()) {
        entry = entryFor(id);
        if (!entry) {
            // Snap desktop entries are named <snap>_<app>.desktop.
            for (const Entry& e : m_entries) {
                if (e.id.startsWith(id + u'_')) {
                    entry = &e;
                    break;
                }
            }
        }
    }
    if (id.isEmpty() && pid > 0 && pid == m_ownPid) return m_own;
    const QString windowClass = !hints.wmClass.isEmpty() ? hints.wmClass : hints.wmInstance;
    AppInfo info;
    // Named by no rule: a window is its class, the ID that hiding it by its class stores.
    info.id = id.isEmpty() ? windowClass : id;
    if (entry) info.name = localizedName(*entry);
    if (info.name.isEmpty()) info.name = !windowClass.isEmpty() ? windowClass : facts.comm;
    return info;
}
