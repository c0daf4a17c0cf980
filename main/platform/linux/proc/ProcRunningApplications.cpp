#include "ProcRunningApplications.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QFile>
#include <algorithm>
#include <cstdlib>

ProcRunningApplications::ProcRunningApplications(AppIdentity& identity, QString procRoot)
    : m_identity(identity), m_procRoot(std::move(procRoot)) {}

std::vector<RunningApplication> ProcRunningApplications::find(const QString& bundleID) const {
    std::vector<RunningApplication> out;
    if (bundleID.isEmpty()) return out;
    const uid_t me = ::getuid();
    // This user's processes, by process number.
    std::vector<pid_t> pids;
    DIR* proc = ::opendir(QFile::encodeName(m_procRoot).constData());
    if (!proc) return out;
    const int procFd = ::dirfd(proc);
    while (const dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        struct stat st {};
        if (::fstatat(procFd, e->d_name, &st, 0) != 0 || st.st_uid != me) continue;
        pids.push_back(static_cast<pid_t>(pid));
    }
    std::sort(pids.begin(), pids.end());
    // Every process is asked of: the resolver may name one by its sandbox, scope, launch variable
    // or program, and keeps what it found per process, so that only new processes are read.
    for (pid_t pid : pids) {
        const AppInfo info = m_identity.resolve(pid);
        if (info.id != bundleID) continue;
        RunningApplication app;
        app.processID = pid;
        app.bundleIdentifier = info.id;
        if (!info.name.isEmpty()) app.localizedName = info.name;
        out.push_back(std::move(app));
    }
    ::closedir(proc);
    return out;
}
