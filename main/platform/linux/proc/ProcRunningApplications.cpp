#include "ProcRunningApplications.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QFile>
#include <QList>
#include <algorithm>
#include <cstdlib>

namespace {

// Whether a /proc file holds needle, read in small pieces with plain system calls (this runs
// over every process on each lookup).
bool fileContains(int dirFd, const char* name, const QList<QByteArray>& needles) {
    const int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    qsizetype longest = 0;
    for (const QByteArray& n : needles) longest = std::max(longest, n.size());
    char chunk[4096];
    QByteArray window;  // the last bytes of the previous piece, then this piece
    bool found = false;
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        window.append(chunk, n);
        for (const QByteArray& needle : needles)
            if (window.contains(needle)) found = true;
        if (found) break;
        window = window.right(longest - 1);
    }
    ::close(fd);
    return found;
}

}  // namespace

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
    // Only a process whose systemd scope names the ID (systemd writes "-" in a unit name as
    // "\x2d"), or that carries GIO's launch variables, can be named with it by the resolver: the
    // others are passed over without asking it, which keeps a lookup cheap on a busy system.
    const QByteArray raw = bundleID.toUtf8();
    const QByteArray escaped = QByteArray(raw).replace("-", "\\x2d");
    for (pid_t pid : pids) {
        const int dir = ::openat(procFd, QByteArray::number(pid).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) continue;
        const bool candidate = fileContains(dir, "cgroup", {raw, escaped}) ||
                               fileContains(dir, "environ", {QByteArrayLiteral("GIO_LAUNCHED_DESKTOP_FILE=")});
        ::close(dir);
        if (!candidate) continue;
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
