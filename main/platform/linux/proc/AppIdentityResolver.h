#pragma once
// PID and window -> application ID and display name, as a desktop's task manager decides it. The
// rules, in order; the first that names an application wins, and each counts only where it is
// about this process or window:
//   1. the sandbox: a Flatpak's .flatpak-info in the process's root or its app-flatpak-ID scope,
//      a Snap's snap.NAME unit (every process in the sandbox is the application);
//   2. a Chromium/Chrome web app window (WM_CLASS crx_<id>) with an entry of its own;
//   3. the systemd app scope or service (app-[launcher-]ID-N.scope, app-[launcher-]ID@N.service),
//      for the program launched into it and copies of it (forks running the same executable),
//      not for other programs started inside it (a terminal's shell and what it runs);
//   4. GIO_LAUNCHED_DESKTOP_FILE, only when its _PID names the process itself or one it is a
//      copy of;
//   5. the window's _GTK_APPLICATION_ID or _KDE_NET_WM_DESKTOP_FILE naming an installed entry;
//   6. the window's WM_CLASS (class and instance) against the entries' StartupWMClass, IDs and the
//      last part of reverse-DNS IDs;
//   7. the process's program (its executable, else its command line through env, sh -c, script
//      interpreters and java) against the entries' Exec and TryExec programs.
// Rules 2, 5 and 6 need a window: a process without one is resolved by 1, 3, 4 and 7. With no
// rule matching, a window is named by its WM_CLASS class (else instance), which then is its ID.
// Desktop entries come from the XDG data dirs. Answers are cached per process and its start
// time (a reused PID is resolved afresh) and per window hints.
#include "platform/AppIdentity.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

class AppIdentityResolver : public AppIdentity {
public:
    // procRoot: where /proc is mounted. dataDirs: XDG data directories in precedence order (each
    // holds an "applications" folder); empty = $XDG_DATA_HOME then $XDG_DATA_DIRS, with the
    // Flatpak export folders. locale: a POSIX locale name such as "de_DE.UTF-8"; empty = from
    // LC_ALL, LC_MESSAGES, LANG.
    explicit AppIdentityResolver(QString procRoot = QStringLiteral("/proc"), QStringList dataDirs = {},
                                 QString locale = {});

    using AppIdentity::resolve;
    AppInfo resolveWindow(pid_t pid, const WindowHints& hints) override;
    // The program's own process: the ID and name it has by its bundle, given to that process when
    // nothing on the system names it (run from a build tree, or not started through its entry).
    void setOwnApplication(pid_t pid, AppInfo own) {
        m_ownPid = pid;
        m_own = std::move(own);
        m_resultCache.clear();
    }

    static QStringList defaultDataDirs();

    // Exposed for tests: the application ID named by one cgroup path component (a systemd
    // unit name such as "app-gnome-org.gnome.Maps-1234.scope"), or empty.
    static QString idFromUnitName(const QString& unit);
    // Where bare program names of Exec and TryExec are looked for; by default $PATH, then the
    // usual system folders.
    void setProgramDirs(QStringList dirs);

private:
    struct Entry {
        QString id;
        QString name;                   // untranslated Name
        QHash<QString, QString> names;  // Name[locale] by locale key
        QString startupWMClass;
        bool noDisplay = false;
        // The program of Exec and TryExec: full paths (as written and with symbolic links
        // resolved) and file names; viaInterpreter when it is a script or jar run by one.
        QStringList programPaths, programNames;
        bool viaInterpreter = false;
    };
    // What a process runs, in the same terms.
    struct Program {
        QStringList paths, names;
        bool viaInterpreter = false;
        bool empty() const { return paths.isEmpty() && names.isEmpty(); }
    };
    struct ProcFacts {
        QString sandboxId;  // Flatpak or Snap
        QString launchId;   // from its own systemd app scope, else from its own launch variable
        QString comm;       // executable name
        Program program;
    };
    struct ResultKey {
        pid_t pid = 0;
        uint64_t startTime = 0;
        WindowHints hints;
        bool operator==(const ResultKey&) const = default;
    };
    friend size_t qHash(const ResultKey& k, size_t seed) {
        return qHashMulti(seed, k.pid, k.startTime, k.hints.wmInstance, k.hints.wmClass, k.hints.gtkApplicationId,
                          k.hints.kdeDesktopFile);
    }
    struct CachedProc {
        uint64_t startTime = 0;
        ProcFacts facts;
    };
    struct DirStamp {
        QString path;
        int64_t mtimeNs = -1;  // -1: missing
    };
    // How an entry matched, strongest first: a lower number wins.
    struct Match {
        const Entry* entry = nullptr;
        int strength = 0;
    };

    void refreshIndex();
    void rebuildIndex();
    void scanDir(const QString& root, const QString& dir, int depth, QHash<QString, int>& seen,
                 std::vector<Entry>& found, std::vector<DirStamp>& stamps);
    std::optional<Entry> parseEntry(const QString& path, const QString& id) const;
    void addProgram(Entry& e, const QString& program) const;
    const Entry* entryFor(const QString& id) const;
    const Entry* entryForHint(QString value) const;
    QString localizedName(const Entry& e) const;
    ProcFacts procFacts(pid_t pid, uint64_t startTime) const;
    QString sandboxId(pid_t pid, const QString& cgroupPath) const;
    QString cgroupPath(pid_t pid) const;
    QString idFromCgroupPath(const QString& path) const;
    QString idFromOwnScope(pid_t pid, const QString& path) const;
    QString idFromEnviron(pid_t pid) const;
    Program programOf(pid_t pid) const;
    QString exeOf(pid_t pid) const;
    QList<QByteArray> statFields(pid_t pid) const;  // of /proc/PID/stat, from field 3 on
    std::optional<pid_t> parentOf(pid_t pid) const;
    bool isForkOf(pid_t pid, pid_t ancestor) const;
    QString desktopIdForPath(const QString& path) const;
    std::optional<uint64_t> startTime(pid_t pid) const;
    bool isYoung(uint64_t startTicks) const;  // started less than a few seconds ago
    // Which of the candidates is chosen: the strongest match, then one whose program is the
    // process's, then one shown in menus, then the first in the index (data-dir precedence, then
    // ID order).
    const Entry* choose(const std::vector<Match>& candidates, const Program& program) const;
    static int programMatch(const Entry& e, const Program& p);  // 0 none, 1 by file name, 2 by path
    const Entry* byWebApp(const WindowHints& hints) const;
    const Entry* byWindowClass(const WindowHints& hints, const Program& program) const;
    const Entry* byProgram(const Program& program) const;
    AppInfo resolveUncached(pid_t pid, const ProcFacts& facts, const WindowHints& hints) const;
    AppInfo resolveProcess(pid_t pid, const WindowHints& hints);

    pid_t m_ownPid = 0;
    AppInfo m_own;
    QString m_procRoot;
    QStringList m_dataDirs;
    QStringList m_localeKeys;  // most specific first
    QStringList m_programDirs;
    std::vector<Entry> m_entries;  // data-dir precedence, then ID order
    QHash<QString, int> m_byId;
    QHash<QString, QList<int>> m_byFoldedId;      // case-folded IDs
    QHash<QString, QList<int>> m_byStartupClass;  // case-folded StartupWMClass
    QHash<QString, QList<int>> m_byLastIdPart;    // case-folded part after the last '.' of dotted IDs
    QHash<QString, QList<int>> m_byProgramName;   // Exec/TryExec file names
    std::vector<DirStamp> m_stamps;
    bool m_indexBuilt = false;
    int64_t m_indexGeneration = 0;  // counts rebuilds of the index
    QHash<pid_t, CachedProc> m_procCache;
    QHash<ResultKey, AppInfo> m_resultCache;  // emptied whenever the desktop-entry index is rebuilt
    // Launched processes seen alive, by PID: their start time and executable, so that a fork
    // orphaned by their exit can still be told to be a copy of them.
    struct Launched {
        uint64_t startTime = 0;
        QString exe;
    };
    mutable QHash<pid_t, Launched> m_launched;
    void rememberLaunched(pid_t pid, const QString& exe) const;
};
