// Median cost of one probe tick (microphone list + camera test) on this machine, next to the
// baselines it avoids: a full /proc descriptor scan and a new audio-server connection per query.
#include "core/DeviceUsage.h"
#include "AppIdentityResolver.h"
#include "ProcCameraDevices.h"
#include "PulseAudioProcesses.h"
#include "support/PulseServer.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <fcntl.h>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

double medianMs(int runs, const std::function<void()>& f) {
    std::vector<double> t;
    t.reserve(runs);
    for (int i = 0; i < runs; ++i) {
        auto a = std::chrono::steady_clock::now();
        f();
        auto b = std::chrono::steady_clock::now();
        t.push_back(std::chrono::duration<double, std::milli>(b - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int runs = 200;

    PulseServer server;
    if (!server.ok()) {
        std::fprintf(stderr, "pulseaudio did not start: %s\n", qPrintable(server.error()));
        return 1;
    }
    qputenv("PULSE_SERVER", server.server().toUtf8());
    auto parec = server.startRecorder(PulseServer::kMicSource);

    AppIdentityResolver resolver;
    PulseAudioProcesses audio(resolver);
    ProcCameraDevices cameras;  // the real /dev and /proc
    DeviceUsage usage(audio, cameras, getpid());

    // Wait until the recorder is listed, so every tick resolves one application.
    for (int i = 0; i < 250 && usage.microphoneUsers().isEmpty(); ++i)
        QThread::msleep(20);
    const int users = int(usage.microphoneUsers().size());
    const int cameraNodes = int(cameras.devices().value_or(std::vector<CameraDevice>{}).size());

    // A temporary device folder with one video-numbered node, so the camera path has a node to
    // watch even on a machine without a camera (needs root for mknod).
    QTemporaryDir devDir;
    bool haveNode = ::mknod((devDir.path() + "/video0").toLocal8Bit().constData(), S_IFCHR | 0600,
                            makedev(81, 0)) == 0;
    ProcCameraDevices nodeCameras(devDir.path());
    DeviceUsage usageWithNode(audio, nodeCameras, getpid());
    nodeCameras.devices();

    const double tick = medianMs(runs, [&] {
        usage.microphoneUsers();
        usage.cameraInUse();
    });
    const double tickWithNode = medianMs(runs, [&] {
        usageWithNode.microphoneUsers();
        usageWithNode.cameraInUse();
    });
    const double mic = medianMs(runs, [&] { usage.microphoneUsers(); });
    const double cameraIdle = medianMs(runs, [&] { nodeCameras.devices(); });

    // A tick right after a video node was opened and closed: the events force one full scan.
    // The node has the numbers of /dev/full (1:7), so it opens without a camera driver.
    QTemporaryDir eventDir;
    const QByteArray eventNode = (eventDir.path() + "/video0").toLocal8Bit();
    bool haveEventNode = ::mknod(eventNode.constData(), S_IFCHR | 0600, makedev(1, 7)) == 0;
    ProcCameraDevices eventCameras(eventDir.path(), "/proc", 1);
    eventCameras.devices();
    const double cameraAfterEvent = medianMs(std::max(20, runs / 10), [&] {
        int fd = ::open(eventNode.constData(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
        eventCameras.devices();
    });

    // Baselines, same run.
    ProcCameraDevices::ScanStats scanStats;
    const double fullScan = medianMs(std::max(20, runs / 10), [&] {
        nodeCameras.scanHolders();
        scanStats = nodeCameras.stats();
    });
    const double connectEach = medianMs(std::max(20, runs / 10), [&] {
        PulseAudioProcesses fresh(resolver);
        fresh.processes();
    });

    std::printf("probe tick (microphone list + camera test), median of %d:\n", runs);
    std::printf("  tick, real /dev (%d video nodes):           %8.3f ms\n", cameraNodes, tick);
    if (haveNode)
        std::printf("  tick, one watched video node, not held:     %8.3f ms\n", tickWithNode);
    std::printf("  microphone list alone (%d user listed):      %8.3f ms\n", users, mic);
    if (haveNode)
        std::printf("  camera test alone, watched node, no events: %8.3f ms\n", cameraIdle);
    if (haveEventNode)
        std::printf("  camera test after an open/close (rescan):   %8.3f ms\n", cameraAfterEvent);
    std::printf("baselines:\n");
    std::printf("  full /proc scan (%d processes, %d fds):     %8.3f ms\n", scanStats.processes, scanStats.fds,
                fullScan);
    std::printf("  microphone list, new connection per query:  %8.3f ms\n", connectEach);
    std::printf("goal: tick <= 5 ms: %s\n", std::max(tick, tickWithNode) <= 5.0 ? "met" : "NOT met");

    PulseServer::stopProcess(*parec);
    return 0;
}
