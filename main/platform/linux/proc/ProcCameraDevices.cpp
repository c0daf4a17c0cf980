#include "ProcCameraDevices.h"

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kNodeEvents = IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;
constexpr uint32_t kDirEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// Looks caused by events start at most this often; a program that opens and closes a node in a
// loop costs one look per interval, not one per open. Settle requests do not wait for it.
constexpr int64_t kMinLookGapMs = 1000;

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool isVideoName(const char* name) { return std::strncmp(name, "video", 5) == 0; }

bool isNumber(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// The open flags of a descriptor from /proc/PID/fdinfo/N ("flags:\t<octal>"); none if unreadable.
std::optional<long> fdFlags(int procFd, const char* pid, const char* fd) {
    char path[96];
    std::snprintf(path, sizeof path, "%s/fdinfo/%s", pid, fd);
    int f = ::openat(procFd, path, O_RDONLY | O_CLOEXEC);
    if (f < 0) return std::nullopt;
    char buf[512];
    ssize_t n = ::read(f, buf, sizeof buf - 1);
    ::close(f);
    if (n <= 0) return std::nullopt;
    buf[n] = '\0';
    const char* p = std::strstr(buf, "flags:");
    if (!p) return std::nullopt;
    char* end = nullptr;
    long flags = std::strtol(p + 6, &end, 8);
    return end == p + 6 ? std::nullopt : std::optional<long>(flags);
}

// The wanted node that descriptor `fd` of process `pid` holds open, or 0. linkDirFd/linkName
// name the descriptor's link (/proc/PID/fd/N).
dev_t heldNode(int procFd, int linkDirFd, const char* linkName, const char* pid, const char* fd,
               const std::set<dev_t>& wanted) {
    // The link text costs no access to the file itself (a stat could block on a hung network or
    // FUSE mount); only video nodes are looked at further.
    char link[PATH_MAX];
    ssize_t len = ::readlinkat(linkDirFd, linkName, link, sizeof link - 1);
    if (len <= 0 || link[0] != '/') return 0;
    link[len] = '\0';
    const char* base = std::strrchr(link, '/') + 1;
    if (!isVideoName(base)) return 0;
    struct stat st {};
    if (::fstatat(linkDirFd, linkName, &st, 0) != 0 || !S_ISCHR(st.st_mode) || !wanted.count(st.st_rdev)) return 0;
    auto flags = fdFlags(procFd, pid, fd);
    if (flags && (*flags & O_PATH)) return 0;
    return st.st_rdev;
}

// The processes listed in /proc, in its order.
std::vector<int> listPids(int procFd) {
    std::vector<int> pids;
    DIR* d = ::fdopendir(::dup(procFd));
    if (!d) return pids;
    while (dirent* e = ::readdir(d))
        if (isNumber(e->d_name)) pids.push_back(std::atoi(e->d_name));
    ::closedir(d);
    return pids;
}

// Visits the descriptors of `pids` in order, recording which of them hold a node in `wanted`.
// With stopWhenAllFound, stops once every wanted node has a holder. Returns whether every
// process was visited.
bool walk(int procFd, const std::vector<int>& pids, const std::set<dev_t>& wanted, bool stopWhenAllFound,
          std::map<dev_t, std::vector<std::pair<int, int>>>& found, std::vector<int>* visited,
          ProcCameraDevices::ScanStats& stats) {
    int processes = 0, fds = 0;
    bool ended = true;
    char pidName[16], path[40];
    for (int pid : pids) {
        if (stopWhenAllFound && found.size() == wanted.size()) {
            ended = false;
            break;
        }
        std::snprintf(pidName, sizeof pidName, "%d", pid);
        std::snprintf(path, sizeof path, "%d/fd", pid);
        int fdDirFd = ::openat(procFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fdDirFd < 0) continue;  // gone, or another user's process
        DIR* fdDir = ::fdopendir(fdDirFd);
        if (!fdDir) {
            ::close(fdDirFd);
            continue;
        }
        ++processes;
        if (visited) visited->push_back(pid);
        while (dirent* fe = ::readdir(fdDir)) {
            if (fe->d_name[0] == '.') continue;
            ++fds;
            if (dev_t node = heldNode(procFd, fdDirFd, fe->d_name, pidName, fe->d_name, wanted))
                found[node].push_back({pid, std::atoi(fe->d_name)});
        }
        ::closedir(fdDir);
    }
    stats.walks++;
    stats.processes = processes;
    stats.fds = fds;
    stats.walkEnded = ended;
    return ended;
}

}  // namespace

ProcCameraDevices::ProcCameraDevices(QString devDir, QString procRoot, unsigned videoMajor)
    : devDir_(QFile::encodeName(devDir).toStdString()),
      procRoot_(QFile::encodeName(procRoot).toStdString()),
      videoMajor_(videoMajor) {
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ >= 0) dirWatch_ = ::inotify_add_watch(inotify_, devDir_.c_str(), kDirEvents);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    worker_ = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "ul-cameras");
        run();
    });
}

ProcCameraDevices::~ProcCameraDevices() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wakeWorker();
    worker_.join();
    if (inotify_ >= 0) ::close(inotify_);
    if (wake_ >= 0) ::close(wake_);
}

void ProcCameraDevices::wakeWorker() {
    const uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

std::optional<std::vector<CameraDevice>> ProcCameraDevices::devices() {
    const std::shared_ptr<const Answer> answer = answer_.load();
    if (!ticked_.exchange(true)) wakeWorker();
    return answer ? *answer : std::nullopt;
}

void ProcCameraDevices::settle() {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t asked = ++settleAsked_;
    lock.unlock();
    wakeWorker();
    lock.lock();
    settled_.wait(lock, [&] { return settleDone_ >= asked || stop_; });
}

ProcCameraDevices::ScanStats ProcCameraDevices::stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

void ProcCameraDevices::setScanGate(std::function<void()> gate) {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_ = std::move(gate);
}

void ProcCameraDevices::run() {
    Events pending;
    pending.relist = true;  // the first look lists and watches the nodes
    bool failed = false;
    for (;;) {
        uint64_t asked;
        bool ticked;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
            asked = settleAsked_;
        }
        ticked = ticked_.exchange(false);
        drainEvents(pending);
        // Without complete watches, or after /proc could not be read, every tick looks again.
        if (ticked && (failed || inotify_ < 0 || dirWatch_ < 0 || !watchesComplete_)) pending.relist = true;
        int timeout = -1;
        if (pending.relist || !pending.touched.empty()) {
            const int64_t wait = lastLookMs_ + kMinLookGapMs - nowMs();
            if (asked > settleDoneLocal_ || lastLookMs_ == 0 || wait <= 0) {
                lastLookMs_ = nowMs();
                failed = !look(pending);
                pending = Events{};
                publish(!failed);
            } else {
                timeout = int(wait);
            }
        }
        if (!pending.relist && pending.touched.empty()) {
            settleDoneLocal_ = asked;
            std::lock_guard<std::mutex> lock(mutex_);
            settleDone_ = asked;
            settled_.notify_all();
        }
        if (wake_ < 0 && (timeout < 0 || timeout > 50))
            timeout = 50;  // without an eventfd, requests are picked up by polling
        pollfd fds[2] = {{wake_, POLLIN, 0}, {inotify_, POLLIN, 0}};
        int n = ::poll(fds, inotify_ >= 0 ? 2 : 1, timeout);
        if (n > 0 && (fds[0].revents & POLLIN)) {
            uint64_t count;
            (void)!::read(wake_, &count, sizeof count);
        }
    }
}

void ProcCameraDevices::drainEvents(Events& events) {
    if (inotify_ < 0) return;
    alignas(struct inotify_event) char buf[16384];
    for (;;) {
        ssize_t n = ::read(inotify_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<struct inotify_event*>(p);
            p += sizeof(struct inotify_event) + ev->len;
            if (ev->mask & IN_Q_OVERFLOW) {
                events.relist = true;  // events were lost: every node is looked at again
            } else if (ev->wd == dirWatch_) {
                if (ev->mask & IN_IGNORED) dirWatch_ = -1;
                if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED) || (ev->len > 0 && isVideoName(ev->name)))
                    events.relist = true;  // the folder went, or a video node came or went
            } else if (ev->mask & IN_IGNORED) {
                nodeWatches_.erase(ev->wd);
                events.relist = true;
            } else if (ev->mask & kNodeEvents) {
                auto it = nodeWatches_.find(ev->wd);
                if (it != nodeWatches_.end())
                    events.touched.insert(it->second);
                else
                    events.relist = true;
            }
        }
    }
}

std::vector<ProcCameraDevices::Node> ProcCameraDevices::listNodes() const {
    std::vector<Node> nodes;
    DIR* d = ::opendir(devDir_.c_str());
    if (!d) return nodes;
    while (dirent* e = ::readdir(d)) {
        if (!isVideoName(e->d_name)) continue;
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
    if (inotify_ < 0) return;
    if (dirWatch_ < 0) dirWatch_ = ::inotify_add_watch(inotify_, devDir_.c_str(), kDirEvents);
    std::map<int, std::string> watches;
    watchesComplete_ = true;
    for (const Node& n : nodes) {
        const std::string path = devDir_ + '/' + n.name;
        int wd = ::inotify_add_watch(inotify_, path.c_str(), kNodeEvents);
        if (wd >= 0)
            watches[wd] = n.name;
        else
            watchesComplete_ = false;  // this node's opens would go unseen: look at every tick
    }
    for (const auto& [wd, name] : nodeWatches_)
        if (!watches.count(wd)) ::inotify_rm_watch(inotify_, wd);
    nodeWatches_ = std::move(watches);
}

bool ProcCameraDevices::look(const Events& events) {
    work_.rounds++;
    std::set<dev_t> todo;
    if (events.relist) {
        // Watch first, then read: an open during the look is either seen or reported.
        nodes_ = listNodes();
        watchNodes(nodes_);
        std::map<dev_t, std::vector<Holder>> kept;
        for (const Node& n : nodes_) {
            todo.insert(n.rdev);
            auto it = holders_.find(n.rdev);
            if (it != holders_.end()) kept.insert(*it);
        }
        holders_ = std::move(kept);
    } else {
        for (const Node& n : nodes_)
            if (events.touched.count(n.name)) todo.insert(n.rdev);
    }
    if (todo.empty()) return true;

    std::function<void()> gate;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gate = gate_;
    }
    if (gate) gate();

    int procFd = ::open(procRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0) return false;

    // The descriptors that held a node last time: one still pointing at it proves it held now.
    // Each is read afresh, so an exited process, a closed or reused descriptor, or a process
    // number taken by another process proves nothing.
    char pidName[16], fdName[16], path[48];
    for (auto it = todo.begin(); it != todo.end();) {
        std::vector<Holder> still;
        auto known = holders_.find(*it);
        if (known != holders_.end()) {
            for (const Holder& h : known->second) {
                std::snprintf(pidName, sizeof pidName, "%d", h.pid);
                std::snprintf(fdName, sizeof fdName, "%d", h.fd);
                std::snprintf(path, sizeof path, "%d/fd/%d", h.pid, h.fd);
                if (heldNode(procFd, procFd, path, pidName, fdName, {*it}) == *it) still.push_back(h);
            }
        }
        if (!still.empty()) {
            holders_[*it] = std::move(still);
            it = todo.erase(it);
        } else {
            holders_.erase(*it);
            ++it;
        }
    }

    if (!todo.empty()) {
        // Processes the last walk did not see come first: a new program is the likely opener.
        const std::vector<int> listed = listPids(procFd);
        if (listed.empty()) {
            ::close(procFd);
            return false;
        }
        std::vector<int> order;
        order.reserve(listed.size());
        for (int pid : listed)
            if (!seenPids_.count(pid)) order.push_back(pid);
        for (int pid : listed)
            if (seenPids_.count(pid)) order.push_back(pid);
        std::map<dev_t, std::vector<std::pair<int, int>>> found;
        std::vector<int> visited;
        walk(procFd, order, todo, true, found, &visited, work_);
        for (const auto& [node, list] : found)
            for (const auto& [pid, fd] : list) holders_[node].push_back({pid, fd});
        // Seen from now on: what was seen before and is still listed, and what was visited.
        std::set<int> seen(visited.begin(), visited.end());
        for (int pid : listed)
            if (seenPids_.count(pid)) seen.insert(pid);
        seenPids_ = std::move(seen);
    }
    ::close(procFd);
    return true;
}

void ProcCameraDevices::publish(bool ok) {
    Answer answer;
    if (ok) {
        std::vector<CameraDevice> list;
        list.reserve(nodes_.size());
        for (const Node& n : nodes_) list.push_back(CameraDevice{holders_.count(n.rdev) > 0});
        answer = std::move(list);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stats_ = work_;
    }
    answer_.store(std::make_shared<const Answer>(std::move(answer)));
}

std::optional<std::set<dev_t>> ProcCameraDevices::scanHolders(ScanStats* stats) const {
    std::set<dev_t> wanted;
    for (const Node& n : listNodes()) wanted.insert(n.rdev);
    int procFd = ::open(procRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0) return std::nullopt;
    const std::vector<int> pids = listPids(procFd);
    std::map<dev_t, std::vector<std::pair<int, int>>> found;
    ScanStats local;
    walk(procFd, pids, wanted, false, found, nullptr, local);
    ::close(procFd);
    if (pids.empty()) return std::nullopt;
    if (stats) *stats = local;
    std::set<dev_t> held;
    for (const auto& entry : found) held.insert(entry.first);
    return held;
}
