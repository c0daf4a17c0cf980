// The main thread's time per probe tick (microphone list + camera test): the ordinary tick, and
// the tick right after a video node was opened and closed (a rescan), at about 250 and about 600
// processes with many descriptors (the bench starts processes to get there). Next to it, in the
// same run, the baseline the rescan tick replaces: the microphone list plus a synchronous walk of
// all of /proc on the calling thread. Each figure: min / median / max over the runs of the
// per-run median, with the 99th percentile and the slowest of all samples. The goal (<= 5 ms on
// the main thread) is judged on the slowest run's median of both ticks and on the slowest camera
// test made on the main thread while a look ran.
//
// bench_probe [--runs N] (default 3; at least 3)
#include "AppIdentityResolver.h"
#include "ProcCameraDevices.h"
#include "PulseAudioProcesses.h"
#include "core/DeviceUsage.h"
#include "support/PulseServer.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

constexpr int kFdsPerProcess = 40;  // about 18,000 descriptors at 600 processes, as on a busy desktop
constexpr double kGoalMs = 5.0;

double msSince(std::chrono::steady_clock::time_point a) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Per-run medians, the 99th percentile of all samples and the slowest single one, of one kind.
struct Figure {
    std::vector<double> runMedians, all;
    void addRun(const std::vector<double>& samples) {
        runMedians.push_back(median(samples));
        all.insert(all.end(), samples.begin(), samples.end());
    }
    double slowestRun() const { return *std::max_element(runMedians.begin(), runMedians.end()); }
    double p99() const {
        std::vector<double> v = all;
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
    }
    void print(const char* label) const {
        std::vector<double> m = runMedians;
        std::sort(m.begin(), m.end());
        std::printf("  %-50s %8.3f / %8.3f / %8.3f   p99 %8.3f   slowest %8.3f   (%zu)\n", label, m.front(),
                    m[m.size() / 2], m.back(), p99(), *std::max_element(all.begin(), all.end()), all.size());
    }
};

int visibleProcesses() {
    int n = 0;
    DIR* d = ::opendir("/proc");
    if (!d) return 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        char path[300];
        std::snprintf(path, sizeof path, "/proc/%s/fd", e->d_name);
        if (::access(path, R_OK | X_OK) == 0) ++n;
    }
    ::closedir(d);
    return n;
}

// Idle processes, each holding kFdsPerProcess descriptors, ended and reaped by PID.
class Crowd {
public:
    ~Crowd() {
        for (pid_t p : pids_) ::kill(p, SIGKILL);
        for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
    }
    void growTo(int processes) {
        int missing = processes - visibleProcesses();
        for (; missing > 0; --missing) {
            int go[2];
            if (::pipe(go) != 0) return;
            pid_t p = ::fork();
            if (p == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                // Only its own descriptors: none of the bench's, nor the earlier processes' pipes.
                const int keep = go[0];
                ::close_range(3, unsigned(keep) - 1, 0);
                ::close_range(unsigned(keep) + 1, ~0U, 0);
                int null = ::open("/dev/null", O_RDONLY);
                for (int i = 0; null >= 0 && i < kFdsPerProcess; ++i) ::dup(null);
                char c;
                (void)!::read(go[0], &c, 1);
                _exit(0);
            }
            ::close(go[0]);
            if (p > 0) {
                pids_.push_back(p);
                holds_.push_back(go[1]);
            } else {
                ::close(go[1]);
            }
        }
    }

private:
    std::vector<pid_t> pids_;
    std::vector<int> holds_;
};

// A new process that holds a node open until ended.
class Opener {
public:
    explicit Opener(const QByteArray& path) {
        int ready[2], go[2];
        if (::pipe(ready) != 0 || ::pipe(go) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // Like a new program: its pipes and the node, none of the bench's descriptors.
            const int readyFd = ::fcntl(ready[1], F_DUPFD, 4000), goFd = ::fcntl(go[0], F_DUPFD, 4000);
            ::close_range(3, 3999, 0);
            (void)!::open(path.constData(), O_RDONLY);
            (void)!::write(readyFd, "r", 1);
            char c;
            (void)!::read(goFd, &c, 1);
            _exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        char c;
        (void)!::read(ready[0], &c, 1);
        ::close(ready[0]);
        go_ = go[1];
    }
    ~Opener() { end(); }
    void end() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (go_ >= 0) ::close(go_);
        go_ = -1;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int runs = 3;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(3, std::atoi(argv[i + 1]));
    const int ordinaryTicks = 200, rescans = 15, baselineScans = 15;

    PulseServer server;
    if (!server.ok()) {
        std::fprintf(stderr, "pulseaudio did not start: %s\n", qPrintable(server.error()));
        return 1;
    }
    qputenv("PULSE_SERVER", server.server().toUtf8());
    auto parec = server.startRecorder(PulseServer::kMicSource);

    AppIdentityResolver resolver;
    PulseAudioProcesses audio(resolver);
    // A video-named node with the numbers of /dev/full (1:7): it opens without a camera driver,
    // and its opens and closes are real inotify events (mknod needs root).
    QTemporaryDir devDir;
    const QByteArray nodePath = (devDir.path() + "/video0").toLocal8Bit();
    if (::mknod(nodePath.constData(), S_IFCHR | 0600, makedev(1, 7)) != 0) {
        std::fprintf(stderr, "cannot make a device node (needs root): %s\n", std::strerror(errno));
        PulseServer::stopProcess(*parec);
        return 1;
    }
    ProcCameraDevices cameras(devDir.path(), "/proc", 1);
    DeviceUsage usage(audio, cameras, getpid());
    for (int i = 0; i < 250 && usage.microphoneUsers().isEmpty(); ++i) QThread::msleep(20);
    const int users = int(usage.microphoneUsers().size());
    auto tick = [&] {
        usage.microphoneUsers();
        usage.cameraInUse();
    };
    auto touchNode = [&] {
        int fd = ::open(nodePath.constData(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    };

    std::printf("probe tick on the main thread (microphone list, %d user listed, + camera test);\n", users);
    std::printf("in ms: min / median / max over %d runs of the run's median; p99 and slowest of all samples (count)\n",
                runs);
    Crowd crowd;
    bool met = true;
    for (int target : {250, 600}) {
        crowd.growTo(target);
        cameras.settle();
        ProcCameraDevices::ScanStats walkStats;
        cameras.scanHolders(&walkStats);

        Figure ordinary, rescan, rescanCamera, lookOff, lookNew, baseline;
        for (int run = 0; run < runs; ++run) {
            std::vector<double> samples;
            for (int i = 0; i < ordinaryTicks; ++i) {
                auto a = std::chrono::steady_clock::now();
                tick();
                samples.push_back(msSince(a));
            }
            ordinary.addRun(samples);

            // After an open and close the worker looks at once (settle() from a helper thread does
            // not wait for the worker's pacing); the main thread ticks on until that look is done,
            // and every one of those ticks counts.
            std::vector<double> ticks, cameraTicks, looks;
            for (int i = 0; i < rescans; ++i) {
                touchNode();
                std::atomic<bool> done{false};
                double lookMs = 0;
                std::thread helper([&] {
                    auto a = std::chrono::steady_clock::now();
                    cameras.settle();
                    lookMs = msSince(a);
                    done = true;
                });
                do {
                    auto a = std::chrono::steady_clock::now();
                    usage.microphoneUsers();
                    auto b = std::chrono::steady_clock::now();
                    usage.cameraInUse();
                    cameraTicks.push_back(msSince(b));
                    ticks.push_back(msSince(a));
                } while (!done);
                helper.join();
                looks.push_back(lookMs);
            }
            rescan.addRun(ticks);
            rescanCamera.addRun(cameraTicks);
            lookOff.addRun(looks);

            // A process that was not there at the last look opens the node: the look checks new
            // processes first and stops at it.
            looks.clear();
            for (int i = 0; i < rescans; ++i) {
                Opener opener(nodePath);
                auto a = std::chrono::steady_clock::now();
                cameras.settle();
                looks.push_back(msSince(a));
                opener.end();
                cameras.settle();
            }
            lookNew.addRun(looks);

            // Baseline: the same tick with the /proc walk done synchronously, as before.
            samples.clear();
            for (int i = 0; i < baselineScans; ++i) {
                touchNode();
                auto a = std::chrono::steady_clock::now();
                usage.microphoneUsers();
                cameras.scanHolders();
                samples.push_back(msSince(a));
            }
            baseline.addRun(samples);
        }
        std::printf("about %d processes: %d processes, %d descriptors in a full walk\n", target, walkStats.processes,
                    walkStats.fds);
        ordinary.print("ordinary tick");
        rescan.print("rescan tick (node opened and closed)");
        rescanCamera.print("  its camera test alone");
        lookOff.print("  the look, off the main thread (finds no holder)");
        lookNew.print("look after a new process opened the node");
        baseline.print("baseline: rescan tick with a synchronous full walk");
        // The whole tick includes the microphone list's round trip to the audio server, whose
        // outliers follow the machine's load; the camera test's own share is judged on its slowest.
        const double camWorst = *std::max_element(rescanCamera.all.begin(), rescanCamera.all.end());
        const bool here = ordinary.slowestRun() <= kGoalMs && rescan.slowestRun() <= kGoalMs && camWorst <= kGoalMs;
        met = met && here;
        std::printf(
            "  goal: main thread <= %.0f ms (ticks: slowest run's median; camera test during a look: slowest "
            "one): %s\n",
            kGoalMs, here ? "met" : "NOT met");
    }
    std::printf("goal: main thread <= %.0f ms per tick, ordinary and rescan, at every size: %s\n", kGoalMs,
                met ? "met" : "NOT met");

    PulseServer::stopProcess(*parec);
    return 0;
}
