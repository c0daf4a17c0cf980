// What many override-redirect windows (menus, tooltips, notification pop-ups) cost the capture on
// a 1920x1080 Xvfb with openbox: another client maps 250, 1,000 and then 2,000 of them at
// pseudo-random places over a desktop with a hidden application's window, keeps them a few
// seconds and destroys them, while the capture runs at 30 frames per second; first menu-sized
// ones, which soon cover the screen, then tooltip-sized ones with many gaps between them.
//
// Per count: this program's resident memory before the windows came, at its peak while they were
// there and a few seconds after they went (the capture runs in this process); how long each
// frame held the server grabbed (p50 / p99 / max, from the grab in effect to the ungrab as the
// capture sends it); another client's round trips (one after the other) during the whole phase,
// p99 / max.
// Each phase is run once with the capture running and once with it stopped, in the same run.
//
//   bench_mirror_popups [--hold-seconds N]     (default: 3 s with the windows mapped)
#include <xcb/xcb.h>

#include <unistd.h>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "MirrorBench.h"
#include "X11CaptureService.h"
#include "X11CaptureStream.h"
#include "support/XServer.h"

namespace {

using bench::percentile;
using bench::roundTrips;
using bench::spin;

int gHoldSeconds = 3;

// This process's resident memory in MB.
double rssMB() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

class Sink : public StreamOutput, public StreamDelegate {
public:
    void streamDidOutput(CaptureStream*, SampleBufferPtr buffer, StreamOutputType) override {
        if (buffer && buffer->surface) ++frames;
    }
    void streamDidStop(CaptureStream*, const Error& e) override {
        fprintf(stderr, "stream stopped: %s\n", qPrintable(e.message));
    }
    std::atomic<int> frames{0};
};

struct Phase {
    double before = 0, peak = 0, after = 0;  // MB
    std::vector<double> holds;               // ms
    std::vector<double> trips;               // ms
    int frames = 0;
};

// Maps n windows from `popups`, keeps them gHoldSeconds, destroys them and waits for things to
// settle, measuring throughout.
Phase runPhase(int n, QSize maxSize, ChildProcess& popups, const QString& displayName, X11CaptureStream* stream,
               Sink& sink) {
    Phase ph;
    spin(500);
    if (stream) stream->takeGrabHolds();
    ph.before = rssMB();
    std::atomic<bool> stop{false};
    std::atomic<double> peak{ph.before};
    std::thread rss([&] {
        while (!stop) {
            const double now = rssMB();
            if (now > peak) peak = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::thread trips([&] { ph.trips = roundTrips(displayName, stop); });
    const int f0 = sink.frames;
    if (!popups.command(
            QStringLiteral("scatter %1 %2 %3 %4").arg(n).arg(n * 7 + 1).arg(maxSize.width()).arg(maxSize.height()),
            60000))
        fprintf(stderr, "scatter %d failed\n", n);
    spin(gHoldSeconds * 1000);
    if (!popups.command(QStringLiteral("scatter 0 0"), 60000)) fprintf(stderr, "destroying failed\n");
    spin(3000);
    stop = true;
    rss.join();
    trips.join();
    ph.peak = peak;
    ph.after = rssMB();
    ph.frames = sink.frames - f0;
    if (stream)
        for (uint32_t us : stream->takeGrabHolds()) ph.holds.push_back(us / 1000.0);
    return ph;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const QByteArray a = argv[i];
        if (a == "--hold-seconds" && i + 1 < argc) {
            gHoldSeconds = std::max(1, atoi(argv[++i]));
        } else {
            fprintf(stderr, "usage: bench_mirror_popups [--hold-seconds N]\n");
            return 2;
        }
    }
    XServer server;
    if (!server.ok()) {
        fprintf(stderr, "X server: %s\n", qPrintable(server.error()));
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    // The desktop: a few managed windows, one of them of a hidden application; the pop-ups come
    // from a client of their own.
    bench::Windows windows;
    auto launch = [&](const QStringList& args) { return windows.launch(args); };
    const char* colors[] = {"ff0000", "00ff00", "0000ff", "ffff00"};
    for (int i = 0; i < 4; ++i)
        launch(
            {"--color", colors[i], "--geometry", QStringLiteral("600x400+%1+%2").arg(80 + i * 300).arg(60 + i * 120)});
    const pid_t hidden = launch({"--color", "00aa00", "--geometry", "500x400+700+300", "--title", "Hidden"})->pid();
    ChildProcess* popups = launch({"--color", "808080", "--geometry", "10x10+0+0", "--override-redirect"});

    bench::ClassIdentity identity;
    X11CaptureService service(identity);
    auto content = service.shareableContentNow(false, false);
    if (!content.ok() || content->displays.empty()) {
        fprintf(stderr, "no shareable content\n");
        return 1;
    }
    std::vector<CaptureApplication> excluded;
    for (const CaptureApplication& a : content->applications)
        if (a.processID == hidden || a.processID == getpid()) excluded.push_back(a);
    const ContentFilter filter = ContentFilter::display(content->displays.front(), excluded);

    double load[3] = {};
    if (getloadavg(load, 3) < 0) load[0] = -1;
    printf(
        "bench_mirror_popups (Xvfb 1920x1080x24, openbox, 5 managed windows, one hidden; pop-ups at pseudo-random "
        "places, %d s mapped; 30 fps; load average at start %.1f)\n",
        gHoldSeconds, load[0]);
    bool allMet = true;
    struct Kind {
        const char* name;
        QSize maxSize;
    };
    const Kind kinds[] = {{"menus and pop-ups of 60-360 x 20-260", QSize(360, 260)},
                          {"tooltips of 8-48 x 1-24, many gaps between them", QSize(48, 24)}};
    for (const Kind& kind : kinds)
        for (const int n : {250, 1000, 2000}) {
            // The capture running.
            Sink sink;
            StreamConfiguration config;
            config.width = content->displays.front().width;
            config.height = content->displays.front().height;
            config.minimumFrameIntervalValue = 1;
            config.minimumFrameIntervalTimescale = 30;
            auto stream = service.makeStream(filter, config, &sink);
            auto* xs = dynamic_cast<X11CaptureStream*>(stream.get());
            stream->addStreamOutput(&sink, StreamOutputType::screen);
            std::optional<MaybeError> started;
            auto run = [&]() -> QCoro::Task<> { started = co_await stream->startCapture(); };
            auto task = run();
            while (!started) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (*started) {
                fprintf(stderr, "start failed: %s\n", qPrintable((*started)->message));
                return 1;
            }
            const Phase with = runPhase(n, kind.maxSize, *popups, server.display(), xs, sink);
            bool stopped = false;
            auto stopIt = [&]() -> QCoro::Task<> {
                co_await stream->stopCapture();
                stopped = true;
            };
            auto stopTask = stopIt();
            while (!stopped) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            stream.reset();
            // The same with the capture stopped.
            const Phase without = runPhase(n, kind.maxSize, *popups, server.display(), nullptr, sink);

            const double settled = with.before > 0 ? (with.after - with.before) / with.before : 0;
            const double holdMax = percentile(with.holds, 1.0);
            const bool met = n != 2000 || (holdMax < 10 && settled <= 0.2);
            allMet = allMet && met;
            printf("\n%d override-redirect windows: %s\n", n, kind.name);
            printf("  memory MB, capture running   before %.1f  peak %.1f (+%.1f)  after %.1f (%+.1f %%)\n",
                   with.before, with.peak, with.peak - with.before, with.after, settled * 100);
            printf("  memory MB, capture stopped   before %.1f  peak %.1f (+%.1f)  after %.1f\n", without.before,
                   without.peak, without.peak - without.before, without.after);
            printf("  grab held ms                 p50 %.2f  p99 %.2f  max %.2f   (%zu frames)\n",
                   percentile(with.holds, 0.5), percentile(with.holds, 0.99), holdMax, with.holds.size());
            printf("  another client's round trip  capture running p99 %.2f  max %.2f   stopped p99 %.2f  max %.2f\n",
                   percentile(with.trips, 0.99), percentile(with.trips, 1.0), percentile(without.trips, 0.99),
                   percentile(without.trips, 1.0));
            if (n == 2000)
                printf("  goal: hold < 10 ms and memory within 20 %% of where it started: %s\n",
                       met ? "met" : "NOT met");
            fflush(stdout);
        }
    printf("\n%s\n", allMet ? "every goal met" : "goals NOT all met");
    return 0;
}
