#pragma once
// PID -> application ID and display name. Rules in order: the systemd app scope of the process
// (inherited by its children, which belong to the same application); the GIO launch variable, only
// when its _PID names the process itself (children inherit it from a terminal or launcher started
// by GIO); a desktop entry whose StartupWMClass or ID matches the window's WM_CLASS (per window, so
// a process with windows of two classes can be two applications). Desktop entries come from the
// XDG data dirs. Answers are cached per process and its start time, so a reused PID is resolved
// afresh, and per WM_CLASS class.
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
    }

    static QStringList defaultDataDirs();

    // Exposed for tests: the application ID named by one cgroup path component (a systemd
    // unit name such as "app-gnome-org.gnome.Maps-1234.scope"), or empty.
    static QString idFromUnitName(const QString& unit);

private:
    struct Entry {
        QString id;
        QString name;                   // untranslated Name
        QHash<QString, QString> names;  // Name[locale] by locale key
        QString startupWMClass;
    };
    struct ProcFacts {
        QString id;    // from the cgroup scope, else from the process's own launch variable
        QString comm;  // executable name
    };
    struct ResultKey {
        pid_t pid = 0;
        uint64_t startTime = 0;
        QString wmClass;
        bool operator==(const ResultKey&) const = default;
    };
    friend size_t qHash(const ResultKey& k, size_t seed) { return qHashMulti(seed, k.pid, k.startTime, k.wmClass); }
    struct CachedProc {
        uint64_t startTime = 0;
        ProcFacts facts;
    };
    struct DirStamp {
        QString path;
        int64_t mtimeNs = -1;  // -1: missing
    };

    void refreshIndex();
    void rebuildIndex();
    void scanDir(const QString& root, const QString& dir, int depth, QHash<QString, int>& seen,
                 std::vector<DirStamp>& stamps);
    std::optional<Entry> parseEntry(const QString& path, const QString& id) const;
    const Entry* entryFor(const QString& id) const;
    QString localizedName(const Entry& e) const;
    ProcFacts procFacts(pid_t pid, uint64_t startTime) const;
    QString idFromCgroup(pid_t pid) const;
    QString idFromEnviron(pid_t pid) const;
    QList<QByteArray> statFields(pid_t pid) const;  // of /proc/PID/stat, from field 3 on
    std::optional<pid_t> parentOf(pid_t pid) const;
    bool isForkOf(pid_t pid, pid_t ancestor) const;
    QString desktopIdForPath(const QString& path) const;
    std::optional<uint64_t> startTime(pid_t pid) const;
    bool isYoung(uint64_t startTicks) const;  // started less than a few seconds ago
    AppInfo resolveUncached(const ProcFacts& facts, const QString& wmClass) const;
    AppInfo resolveProcess(pid_t pid, const QString& wmClass);

    pid_t m_ownPid = 0;
    AppInfo m_own;
    QString m_procRoot;
    QStringList m_dataDirs;
    QStringList m_localeKeys;  // most specific first
    std::vector<Entry> m_entries;
    QHash<QString, int> m_byId;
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
