#pragma once
// Which of our processes an audio client is. A client tells the audio server its own PID, and a
// client in a sandbox (Flatpak, or any PID namespace of its own) tells the PID it has there, which
// on the host names some other process or none. A process's PIDs in every namespace it belongs to
// are listed in the NSpid line of /proc/PID/status, ours first and its own last: the client is the
// process whose last NSpid is the PID it told, of our user, running the program it named. When no
// process, or more than one (two sandboxes of one application), fits, the client has no PID here.
#include <sys/types.h>
#include <unistd.h>
#include <QString>
#include <optional>
#include <vector>

struct ClientClaims {
    std::optional<pid_t> pid;             // the PID the client gave (application.process.id)
    QString binary;                       // the program's file name it gave, empty when none
    std::optional<pid_t> credentialsPid;  // from the server's socket credentials, when it reports them
};

class ClientPids {
public:
    // procRoot: where /proc is mounted. uid: the user whose processes are clients (none: anyone's).
    explicit ClientPids(QString procRoot = QStringLiteral("/proc"), std::optional<uid_t> uid = ::getuid());

    // The processes here that fit what the client says of itself, in PID order: its socket
    // credentials' process alone when the server reports them, else every process of the user
    // whose last NSpid is the PID it gave and that runs the program it named.
    std::vector<pid_t> candidates(const ClientClaims& claims) const;
    // The client's PID in our namespace: the one candidate; none when there is none or more.
    std::optional<pid_t> hostPid(const ClientClaims& claims) const;

private:
    bool fits(pid_t pid, const QString& binary) const;
    // The PID the process has in its own namespace (the last NSpid); none for a process of
    // another user or one that cannot be read.
    std::optional<pid_t> innermostPid(pid_t pid) const;

    QString procRoot_;
    std::optional<uid_t> uid_;
};
