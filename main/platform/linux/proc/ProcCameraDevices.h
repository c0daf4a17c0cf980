#pragma once
// Cameras in use: a V4L2 video node (a character device named video* in the device folder) is
// running when some process holds it open, as seen in /proc/PID/fd.
//
// The work is done on a thread of its own; devices() only copies the last finished answer and
// never waits for /proc. The worker listens to inotify on the nodes and their folder: the kernel
// reports every successful open() and every final close, so a node with no event since it was
// last looked at still has the answer it had then. Only nodes with events are looked at again:
// first through the descriptors that were seen holding them last time (still pointing at the
// node: held, no walk), else by walking /proc, processes not seen by the last walk first, until
// every such node has a holder or all processes were visited (none: not held). Descriptors
// opened with O_PATH are not counted: they cannot read, stream or issue ioctls, so they never
// run a camera (and the kernel reports no event for them). Processes whose descriptors cannot be
// read (another user's) are not seen.
//
// While the worker is busy, devices() answers what the last finished look found; an open or
// close that happened meanwhile shows at the first call after the look that follows it. Events
// are never dropped (an inotify overflow makes every node be looked at again), so no answer is
// kept past an event that could change it.
#include "platform/Devices.h"

#include <QString>

#include <sys/types.h>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

class ProcCameraDevices : public CameraDevices {
public:
    // devDir: the folder holding the video nodes; procRoot: where /proc is mounted; videoMajor:
    // the character major number of video nodes (81 on Linux). The first look starts at once.
    explicit ProcCameraDevices(QString devDir = QStringLiteral("/dev"), QString procRoot = QStringLiteral("/proc"),
                               unsigned videoMajor = 81);
    ~ProcCameraDevices() override;
    ProcCameraDevices(const ProcCameraDevices&) = delete;
    ProcCameraDevices& operator=(const ProcCameraDevices&) = delete;

    // One device per video node, in name order, as the last finished look found them; none when
    // /proc could not be read or before the first look has finished. Never waits for a look.
    std::optional<std::vector<CameraDevice>> devices() override;

    // Waits until every open and close that happened before this call is in the answer (for the
    // one-shot probe and for tests; the program's tick never calls it).
    void settle();

    struct ScanStats {
        int rounds = 0;         // looks after events (or at start) so far
        int walks = 0;          // looks that walked /proc
        int processes = 0;      // processes visited by the last walk
        int fds = 0;            // descriptors visited by the last walk
        bool walkEnded = true;  // the last walk visited every process (did not stop early)
    };
    ScanStats stats() const;

    // Called on the worker at the start of every look that reads /proc, before it reads (for
    // tests that hold a look while the caller goes on). Empty: none.
    void setScanGate(std::function<void()> gate);

    // Walks all of /proc for holders of the current video nodes on the calling thread, without
    // the worker's kept state (for measurements); none when /proc is unreadable.
    std::optional<std::set<dev_t>> scanHolders(ScanStats* stats = nullptr) const;

private:
    struct Node {
        std::string name;
        dev_t rdev;
    };
    struct Holder {
        int pid;
        int fd;
    };
    struct Events {
        bool relist = false;            // nodes may have come or gone, or events were lost
        std::set<std::string> touched;  // nodes opened or closed
    };

    void run();
    void wakeWorker();
    void drainEvents(Events& events);
    std::vector<Node> listNodes() const;
    void watchNodes(const std::vector<Node>& nodes);
    bool look(const Events& events);  // false when /proc cannot be read
    void publish(bool ok);

    std::string devDir_;
    std::string procRoot_;
    unsigned videoMajor_;
    int inotify_ = -1;
    int dirWatch_ = -1;  // the device folder's watch; -1: none (every tick looks again)
    int wake_ = -1;      // eventfd: ticks, settle requests and the stop request

    // Worker-owned.
    std::map<int, std::string> nodeWatches_;  // watch descriptor -> node name
    bool watchesComplete_ = false;
    std::vector<Node> nodes_;
    std::map<dev_t, std::vector<Holder>> holders_;  // per held node, descriptors seen holding it
    std::set<int> seenPids_;                        // processes the last walk visited
    int64_t lastLookMs_ = 0;
    uint64_t settleDoneLocal_ = 0;

    // Shared without a lock, so that the caller never waits for the worker: the last finished
    // answer (null before the first; holding none when /proc could not be read), and whether
    // the caller asked since the worker last looked at its requests.
    using Answer = std::optional<std::vector<CameraDevice>>;
    std::atomic<std::shared_ptr<const Answer>> answer_;
    std::atomic<bool> ticked_{false};

    // Shared, under mutex_.
    mutable std::mutex mutex_;
    std::condition_variable settled_;
    bool stop_ = false;
    uint64_t settleAsked_ = 0, settleDone_ = 0;
    ScanStats stats_;
    ScanStats work_;  // worker's copy, published with the answer
    std::function<void()> gate_;

    std::thread worker_;
};
