#pragma once
// Running applications by application ID: the processes of this user, in the order of their
// process numbers, that the identity resolver names with the ID by what it knows of a process
// without a window (sandbox, systemd app scope, GIO launch, its program). Name: the resolver's
// (the localized desktop-entry Name, else the executable's).
#include <QString>
#include <vector>

#include "platform/AppIdentity.h"
#include "platform/Applications.h"

class ProcRunningApplications {
public:
    explicit ProcRunningApplications(AppIdentity& identity, QString procRoot = QStringLiteral("/proc"));

    std::vector<RunningApplication> find(const QString& bundleID) const;

private:
    AppIdentity& m_identity;
    QString m_procRoot;
};
