/*
 * Turns the PID and program name an audio client states into a process on this host, by reading
 * the files under procRoot_. candidates() takes the credentials' PID when that process exists;
 * otherwise it walks the numeric directories and keeps those that pass innermostPid() and then
 * fits(). hostPid() answers only when that list holds exactly one process. Processes may exit
 * during the walk, so one whose status or command line cannot be opened is passed over.
 */
#include "ClientPids.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <algorithm>
#include <cerrno>

namespace {

constexpr qsizetype kMaxStatus = 16384;

// Reads to the end and does not ask for the size first, as files under /proc report a size of
// zero. An open failure gives none and an empty file an empty array; fits() rejects both for the
// command line.
std::optional<QByteArray> readSmallFile(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    QByteArray data;
    char buf[4096];
    while (data.size() < kMaxStatus) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buf, n);
    }
    ::close(fd);
    return data;
}

std::optional<pid_t> parsePid(const QByteArray& text) {
    bool ok = false;
    const long n = text.trimmed().toLong(&ok);
    // The upper limit is the largest signed 32-bit value, so the cast to pid_t cannot change the
    // number.
    if (!ok || n <= 0 || n > 0x7fffffff) return std::nullopt;
    return pid_t(n);
}

}  // namespace

ClientPids::ClientPids(QString procRoot, std::optional<uid_t> uid) : procRoot_(std::move(procRoot)), uid_(uid) {}

std::optional<pid_t> ClientPids::innermostPid(pid_t pid) const {
    const QString dir = procRoot_ + u'/' + QString::number(pid);
    if (uid_) {
        struct stat st {};
        if (::stat(QFile::encodeName(dir).constData(), &st) != 0 || st.st_uid != *uid_) return std::nullopt;
    }
    const std::optional<QByteArray> status = readSmallFile(dir + QStringLiteral("/status"));
    if (!status) return std::nullopt;
    for (const QByteArray& line : status->split('\n')) {
        if (!line.startsWith("NSpid:")) continue;
        // For "NSpid:", tab, "4242", tab, "7", simplified() turns the tabs into single spaces and
        // the last part is 7. An empty rest still splits into one empty part, so back() is valid
        // and parsePid() gives none.
        const QList<QByteArray> pids = line.mid(6).simplified().split(' ');
        return parsePid(pids.back());
    }
    return pid;  // a kernel without PID namespaces: one PID for everyone
}

bool ClientPids::fits(pid_t pid, const QString& binary) const {
    const QString dir = procRoot_ + u'/' + QString::number(pid);
    // Kernel threads (and processes already gone) have no command line, and are no clients.
    const std::optional<QByteArray> cmdline = readSmallFile(dir + QStringLiteral("/cmdline"));
    if (!cmdline || cmdline->isEmpty()) return false;
    if (binary.isEmpty()) return true;
    const QString exe = QFileInfo(QFile::symLinkTarget(dir + QStringLiteral("/exe"))).fileName();
    if (!exe.isEmpty()) return exe == binary || exe == binary + QStringLiteral(" (deleted)");
    // The executable cannot be read: its name as the kernel keeps it (cut to 15 bytes).
    const std::optional<QByteArray> comm = readSmallFile(dir + QStringLiteral("/comm"));
    if (!comm) return false;
    // The wanted name is cut in bytes, as the kernel does: "gnome-sound-recorder" is compared as
    // "gnome-sound-rec".
    return QString::fromUtf8(comm->trimmed()) == QString::fromUtf8(binary.toUtf8().left(15));
}

std::vector<pid_t> ClientPids::candidates(const ClientClaims& claims) const {
    // The server's socket credentials name the process in the server's namespace, which is ours.
    if (claims.credentialsPid && QFileInfo::exists(procRoot_ + u'/' + QString::number(*claims.credentialsPid)))
        return {*claims.credentialsPid};
    if (!claims.pid || *claims.pid <= 0) return {};
    std::vector<pid_t> found;
    const QStringList entries = QDir(procRoot_).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        const int pid = entry.toInt(&numeric);
        if (!numeric || pid <= 0) continue;
        // claims.pid is known to be set here, so a process for which innermostPid() gives none
        // never matches.
        if (innermostPid(pid) != claims.pid) continue;
        if (!fits(pid, claims.binary)) continue;
        found.push_back(pid);
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::optional<pid_t> ClientPids::hostPid(const ClientClaims& claims) const {
    const std::vector<pid_t> fit = candidates(claims);
    if (fit.size() != 1) return std::nullopt;
    return fit.front();
}
