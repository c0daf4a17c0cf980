#include "ProcCameraDevices.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr uint32_t kNodeEvents = IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;
constexpr uint32_t kDirEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

bool isVideoName(const char* name) {
    return std::strncmp(name, "video", 5) == 0;
}

bool isNumber(const char* s) {
    if (!*s)
        return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

// The open flags of a descriptor from /proc/PID/fdinfo/N ("flags:\t<octal>"); none if unreadable.
std::optional<long> fdFlags(int procFd, const char* pid, const char* fd) {
    char path[600];
    std::snprintf(path, sizeof path, "%s/fdinfo/%s", pid, fd);
    int f = ::openat(procFd, path, O_RDONLY | O_CLOEXEC);
    if (f < 0)
        return std::nullopt;
    char buf[512];
    ssize_t n = ::read(f, buf, sizeof buf - 1);
    ::close(f);
    if (n <= 0)
        return std::nullopt;
    buf[n] = '\0';
    const char* p = std::strstr(buf, "flags:");
    if (!p)
        return std::nullopt;
    char* end = nullptr;
    long flags = std::strtol(p + 6, &end, 8);
    return end == p + 6 ? std::nullopt : std::optional<long>(flags);
}

}  // namespace

ProcCameraDevices::ProcCameraDevices(QString devDir, QString procRoot, unsigned videoMajor)
    : devDir_(std::move(devDir)), procRoot_(std::move(procRoot)), videoMajor_(videoMajor) {
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ >= 0 && ::inotify_add_watch(inotify_, QFile::encodeName(devDir_).constData(), kDirEvents) < 0) {
        ::close(inotify_);
        inotify_ = -1;  // without events every call scans
    }
}

ProcCameraDevices::~ProcCameraDevices() {
    if (inotify_ >= 0)
        ::close(inotify_);
}

bool ProcCameraDevices::drainEvents() {
    if (inotify_ < 0)
        return true;
    bool relevant = false;
    alignas(struct inotify_event) char buf[16384];
    for (;;) {
        ssize_t n = ::read(inotify_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<struct inotify_event*>(p);
            p += sizeof(struct inotify_event) + ev->len;
            if (ev->mask & (IN_Q_OVERFLOW | kNodeEvents | IN_DELETE_SELF | IN_MOVE_SELF)) {
                relevant = true;
            } else if (ev->mask & IN_IGNORED) {
                nodeWatches_.erase(ev->wd);
                relevant = true;
            } else if (ev->len > 0 && isVideoName(ev->name)) {
                relevant = true;  // a video node came or went
            }
        }
    }
    return relevant;
}

std::vector<ProcCameraDevices::Node> ProcCameraDevices::listNodes() const {
    std::vector<Node> nodes;
    QByteArray dir = QFile::encodeName(devDir_);
    DIR* d = ::opendir(dir.constData());
    if (!d)
        return nodes;
    while (dirent* e = ::readdir(d)) {
        if (!isVideoName(e->d_name))
            continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISCHR(st.st_mode) &&
            major(st.st_rdev) == videoMajor_)
            nodes.push_back({e->d_name, st.st_rdev});
    }
    ::closedir(d);
    std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.name < b.name; });
    return nodes;
}

void ProcCameraDevices::watchNodes(const std::vector<Node>& nodes) {
    if (inotify_ < 0)
        return;
    std::map<int, std::string> watches;
    watchesComplete_ = true;
    for (const Node& n : nodes) {
        QByteArray path = QFile::encodeName(devDir_) + '/' + QByteArray::fromStdString(n.name);
        int wd = ::inotify_add_watch(inotify_, path.constData(), kNodeEvents);
        if (wd >= 0)
            watches[wd] = n.name;
        else
            watchesComplete_ = false;  // this node's opens would go unseen: scan every call
    }
    for (const auto& [wd, name] : nodeWatches_)
        if (!watches.count(wd))
            ::inotify_rm_watch(inotify_, wd);
    nodeWatches_ = std::move(watches);
}

std::optional<std::set<dev_t>> ProcCameraDevices::scanHolders() {
    std::set<dev_t> wanted;
    for (const Node& n : nodes_)
        wanted.insert(n.rdev);
    QByteArray root = QFile::encodeName(procRoot_);
    int procFd = ::open(root.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0)
        return std::nullopt;
    DIR* procDir = ::fdopendir(::dup(procFd));
    if (!procDir) {
        ::close(procFd);
        return std::nullopt;
    }
    std::set<dev_t> held;
    int processes = 0, fds = 0;
    char path[320], link[PATH_MAX];
    while (dirent* pe = ::readdir(procDir)) {
        if (!isNumber(pe->d_name))
            continue;
        std::snprintf(path, sizeof path, "%s/fd", pe->d_name);
        int fdDirFd = ::openat(procFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fdDirFd < 0)
            continue;  // gone, or another user's process
        DIR* fdDir = ::fdopendir(fdDirFd);
        if (!fdDir) {
            ::close(fdDirFd);
            continue;
        }
        ++processes;
        while (dirent* fe = ::readdir(fdDir)) {
            if (fe->d_name[0] == '.')
                continue;
            ++fds;
            // The link text costs no access to the file itself (a stat could block on a hung
            // network or FUSE mount); only video nodes are looked at further.
            ssize_t len = ::readlinkat(fdDirFd, fe->d_name, link, sizeof link - 1);
            if (len <= 0 || link[0] != '/')
                continue;
            link[len] = '\0';
            const char* base = std::strrchr(link, '/') + 1;
            if (!isVideoName(base))
                continue;
            struct stat st {};
            if (::fstatat(fdDirFd, fe->d_name, &st, 0) != 0 || !S_ISCHR(st.st_mode) || !wanted.count(st.st_rdev))
                continue;
            auto flags = fdFlags(procFd, pe->d_name, fe->d_name);
            if (flags && (*flags & O_PATH))
                continue;
            held.insert(st.st_rdev);
        }
        ::closedir(fdDir);
    }
    ::closedir(procDir);
    ::close(procFd);
    stats_.scans++;
    stats_.processes = processes;
    stats_.fds = fds;
    return held;
}

std::optional<std::vector<CameraDevice>> ProcCameraDevices::devices() {
    if (drainEvents())
        dirty_ = true;
    if (dirty_) {
        // Watch first, then scan: an open during the scan is either seen or reported.
        nodes_ = listNodes();
        watchNodes(nodes_);
        if (nodes_.empty()) {
            held_.clear();
        } else {
            auto held = scanHolders();
            if (!held)
                return std::nullopt;
            held_ = std::move(*held);
        }
        dirty_ = inotify_ < 0 || !watchesComplete_;
    }
    std::vector<CameraDevice> result;
    result.reserve(nodes_.size());
    for (const Node& n : nodes_)
        result.push_back(CameraDevice{held_.count(n.rdev) > 0});
    return result;
}
