#pragma once
// Cameras in use: a V4L2 video node (a character device named video* in the device folder) is
// running when some process holds it open, as seen in /proc/PID/fd.
//
// A full /proc scan is costly, so its result is kept and redone only when inotify reports that
// a video node was opened or closed (the last close of an open file), or that nodes came or
// went. The kernel reports every successful open() and every final close, so a kept answer is
// still exact. Descriptors opened with O_PATH are not counted: they cannot read, stream or
// issue ioctls, so they never run a camera (and the kernel reports no event for them).
#include "platform/Devices.h"

#include <QString>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

class ProcCameraDevices : public CameraDevices {
public:
    // devDir: the folder holding the video nodes; procRoot: where /proc is mounted; videoMajor:
    // the character major number of video nodes (81 on Linux).
    explicit ProcCameraDevices(QString devDir = QStringLiteral("/dev"), QString procRoot = QStringLiteral("/proc"),
                               unsigned videoMajor = 81);
    ~ProcCameraDevices() override;
    ProcCameraDevices(const ProcCameraDevices&) = delete;
    ProcCameraDevices& operator=(const ProcCameraDevices&) = delete;

    // One device per video node, in name order; none when /proc cannot be read.
    std::optional<std::vector<CameraDevice>> devices() override;

    struct ScanStats {
        int scans = 0;      // full /proc scans so far
        int processes = 0;  // processes visited by the last scan
        int fds = 0;        // descriptors visited by the last scan
    };
    ScanStats stats() const { return stats_; }
    // Scans /proc now, ignoring the kept answer (for measurements); none when /proc is unreadable.
    std::optional<std::set<dev_t>> scanHolders();

private:
    struct Node {
        std::string name;
        dev_t rdev;
    };
    bool drainEvents();  // true when something relevant happened
    std::vector<Node> listNodes() const;
    void watchNodes(const std::vector<Node>& nodes);

    QString devDir_;
    QString procRoot_;
    unsigned videoMajor_;
    int inotify_ = -1;
    std::map<int, std::string> nodeWatches_;  // watch descriptor -> node name
    bool watchesComplete_ = false;
    bool dirty_ = true;
    std::vector<Node> nodes_;
    std::set<dev_t> held_;
    ScanStats stats_;
};
