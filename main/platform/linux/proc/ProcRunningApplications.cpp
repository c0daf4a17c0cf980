#include "ProcRunningApplications.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

ProcRunningApplications::ProcRunningApplications(AppIdentity& identity, QString procRoot)
    : m_identity(identity), m_procRoot(std::move(procRoot)) {}

std::vector<RunningApplication> ProcRunningApplications::find(const QString& bundleID) const {
    std::vector<RunningApplication> out;
    if (bundleID.isEmpty()) return out;
    const uid_t me = ::getuid();
    std::vector<pid_t> pids;
    const QStringList names = QDir(m_procRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        bool number = false;
        const int pid = name.toInt(&number);
        if (!number || pid <= 0) continue;
        struct stat st {};
        if (::stat(QFile::encodeName(m_procRoot + u'/' + name).constData(), &st) != 0 || st.st_uid != me) continue;
        pids.push_back(pid);
    }
    std::sort(pids.begin(), pids.end());
    for (pid_t pid : pids) {
        const AppInfo info = m_identity.resolve(pid);
        if (info.id != bundleID) continue;
        RunningApplication app;
        app.processID = pid;
        app.bundleIdentifier = info.id;
        if (!info.name.isEmpty()) app.localizedName = info.name;
        out.push_back(std::move(app));
    }
    return out;
}
