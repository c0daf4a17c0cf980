// Cost and latency of the private mirror on a 1920x1080 Xvfb with openbox at 30 frames per second:
// the capture with every frame shown in the mirror window as the program shows it (the capture
// drawing straight into the window where its frame alone shows, the main thread's Render
// presentation of the layer tree elsewhere), against an MIT-SHM grab of the whole root window at
// 30 per second in the same run, for three workloads (static screen; a 640x360 window repainted
// every frame; a full-screen window repainted every frame), each first on a bare desktop and then
// with a real compositing manager (picom) running.
//
// Per workload and case: CPU seconds per second of this program plus the X server, mirror and
// grab, each measured REPS times for SECONDS seconds, and their ratio as min / median / max; the
// program's wake-ups per frame (voluntary context switches of all its threads) and the requests
// per frame it sends (both connections: the capture's and the mirror window's). Then the latency
// from a change on a busy screen (the 640x360 window repainting) to the mirror window showing it,
// read as a share dialog reads it: the window's Composite pixmap, polled from a connection of its
// own; p50 and p95 per repetition. Before it, what the frames' grab of the server costs another client:
// the time of its round trips during a full-screen change, with the mirror running and without.
//
//   bench_mirror [--seconds N] [--reps N] [--no-picom]     (defaults: 20 s, 3 repetitions)
#include <xcb/composite.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>

#include "Layer.h"
#include "MirrorBench.h"
#include "X11CaptureService.h"
#include "X11CaptureStream.h"
#include "X11Display.h"
#include "X11MirrorWindow.h"
#include "X11Screens.h"
#include "support/XServer.h"

namespace {

using bench::percentile;
using bench::roundTrips;
using bench::spin;

int gSeconds = 20;
int gReps = 3;

// Run time of all threads of a process in seconds (schedstat, nanoseconds), else utime + stime.
double processCpu(pid_t pid) {
    QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    double ns = 0;
    bool any = false;
    for (const QString& t : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(tasks.filePath(t) + QStringLiteral("/schedstat"));
        if (!f.open(QIODevice::ReadOnly)) continue;
        ns += f.readAll().split(' ').value(0).toDouble();
        any = true;
    }
    if (any) return ns / 1e9;
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QByteArray s = f.readAll();
    const QList<QByteArray> fields = s.mid(s.lastIndexOf(')') + 2).split(' ');
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}
double selfCpu() { return processCpu(getpid()); }

// Voluntary context switches of all threads of this process: each is a sleep that ended in a wake-up.
double selfWakeups() {
    QDir tasks(QStringLiteral("/proc/self/task"));
    double n = 0;
    for (const QString& t : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(tasks.filePath(t) + QStringLiteral("/status"));
        if (!f.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& line : f.readAll().split('\n'))
            if (line.startsWith("voluntary_ctxt_switches:")) n += line.mid(24).trimmed().toDouble();
    }
    return n;
}

// The sequence number of a request sent now on c (the requests sent so far, one more).
uint32_t sequenceNow(xcb_connection_t* c) {
    const auto cookie = xcb_get_input_focus(c);
    free(xcb_get_input_focus_reply(c, cookie, nullptr));
    return cookie.sequence;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
QString triple(std::vector<double> v, const char* format = "%.2f") {
    std::sort(v.begin(), v.end());
    if (v.empty()) return QStringLiteral("-");
    return QString::asprintf(format, v.front()) + QStringLiteral(" / ") + QString::asprintf(format, median(v)) +
           QStringLiteral(" / ") + QString::asprintf(format, v.back());
}

// Shows each complete frame in the mirror window's content layer, on the main thread, as the
// program's mirror does.
class Presenter : public QObject, public StreamOutput, public StreamDelegate {
public:
    explicit Presenter(std::shared_ptr<Layer> content) : content_(std::move(content)) {}
    void streamDidOutput(CaptureStream*, SampleBufferPtr buffer, StreamOutputType) override {
        if (!buffer->status || *buffer->status != FrameStatus::complete || !buffer->surface) return;
        QPointer<Presenter> self(this);
        QMetaObject::invokeMethod(
            this,
            [self, buffer] {
                if (!self) return;
                LayerTransaction tx;
                self->content_->setContents(buffer->surface);
                self->shown_ = buffer;
                ++self->frames;
            },
            Qt::QueuedConnection);
    }
    void streamDidStop(CaptureStream*, const Error& e) override {
        fprintf(stderr, "stream stopped: %s\n", qPrintable(e.message));
    }
    void drop() {
        LayerTransaction tx;
        content_->setContents(LayerContents());
        shown_.reset();
    }
    std::atomic<int> frames{0};

private:
    std::shared_ptr<Layer> content_;
    SampleBufferPtr shown_;
};

struct Cost {
    double cpu = 0;      // program + X server, CPU seconds per second
    double program = 0;  // of it, the program's (or the grabbing client's)
    double fps = 0;
    double wakeupsPerFrame = 0, requestsPerFrame = 0;
};

struct Mirror {
    X11CaptureService& service;
    X11Display& display;
    const CaptureDisplay& screen;
    const ContentFilter& filter;
    std::shared_ptr<Layer> content;
    pid_t server;
};

// Runs the mirror for `seconds` after a second of warm-up; during the run, `during` (if any) runs
// on a thread of its own.
Cost runMirror(const Mirror& m, int seconds, const std::function<void(std::atomic<bool>&)>& during = {}) {
    Presenter presenter(m.content);
    StreamConfiguration config;
    config.width = m.screen.width;
    config.height = m.screen.height;
    auto stream = m.service.makeStream(m.filter, config, &presenter);
    auto* xs = dynamic_cast<X11CaptureStream*>(stream.get());
    stream->addStreamOutput(&presenter, StreamOutputType::screen);
    std::optional<MaybeError> started;
    auto run = [&]() -> QCoro::Task<> { started = co_await stream->startCapture(); };
    auto task = run();
    while (!started) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (*started) {
        fprintf(stderr, "start failed: %s\n", qPrintable((*started)->message));
        return {};
    }
    spin(1000);
    std::atomic<bool> stop{false};
    std::thread side;
    if (during) side = std::thread([&] { during(stop); });
    const int f0 = presenter.frames;
    const uint64_t r0 = xs ? xs->requestsSent() : 0;
    const uint32_t d0 = sequenceNow(m.display.xcb());
    const double w0 = selfWakeups();
    const double s0 = selfCpu(), x0 = processCpu(m.server);
    spin(seconds * 1000);
    const double program = (selfCpu() - s0) / seconds;
    const double cpu = program + (processCpu(m.server) - x0) / seconds;
    const double wakeups = selfWakeups() - w0;
    const uint32_t d1 = sequenceNow(m.display.xcb());
    const uint64_t r1 = xs ? xs->requestsSent() : 0;
    const double frames = presenter.frames - f0;
    stop = true;
    if (side.joinable()) side.join();
    bool stopped = false;
    auto stopIt = [&]() -> QCoro::Task<> {
        co_await stream->stopCapture();
        stopped = true;
    };
    auto stopTask = stopIt();
    while (!stopped) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    presenter.drop();
    spin(200);
    Cost c;
    c.cpu = cpu;
    c.program = program;
    c.fps = frames / seconds;
    if (frames > 0) {
        c.wakeupsPerFrame = wakeups / frames;
        // Less the two requests of the figure's own reading of the sequence numbers.
        c.requestsPerFrame = (double(r1 - r0) + double(uint32_t(d1 - d0) - 1)) / frames;
    }
    return c;
}

Cost shmGrab(const QString& displayName, pid_t server, int seconds) {
    xcb_connection_t* c = xcb_connect(displayName.toLocal8Bit().constData(), nullptr);
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const size_t bytes = size_t(s->width_in_pixels) * s->height_in_pixels * 4;
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    void* mem = shmat(id, nullptr, 0);
    const xcb_shm_seg_t seg = xcb_generate_id(c);
    xcb_shm_attach(c, seg, uint32_t(id), 0);
    auto grab = [&] {
        free(xcb_shm_get_image_reply(c,
                                     xcb_shm_get_image(c, s->root, 0, 0, s->width_in_pixels, s->height_in_pixels, ~0u,
                                                       XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
                                     nullptr));
    };
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::microseconds(33333);
    auto runFor = [&](int secs) {
        auto next = Clock::now();
        const auto end = next + std::chrono::seconds(secs);
        int n = 0;
        while (Clock::now() < end) {
            grab();
            ++n;
            next += period;
            std::this_thread::sleep_until(next);
        }
        return n;
    };
    runFor(1);
    const double s0 = selfCpu(), x0 = processCpu(server);
    const int n = runFor(seconds);
    Cost cost;
    cost.program = (selfCpu() - s0) / seconds;
    cost.cpu = cost.program + (processCpu(server) - x0) / seconds;
    cost.fps = double(n) / seconds;
    xcb_shm_detach(c, seg);
    xcb_disconnect(c);
    shmdt(mem);
    shmctl(id, IPC_RMID, nullptr);
    return cost;
}

// Recolours `marker` (a ul_colorwin) at random moments and reads the mirror window's Composite
// pixmap at `at` until it shows the new colour; the latencies in milliseconds.
std::vector<double> readLatencies(const QString& displayName, xcb_window_t mirror, QPoint at, ChildProcess& marker,
                                  std::atomic<bool>& stop) {
    std::vector<double> out;
    xcb_connection_t* c = xcb_connect(displayName.toLocal8Bit().constData(), nullptr);
    free(xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
    xcb_composite_redirect_window(c, mirror, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    xcb_composite_name_window_pixmap(c, mirror, pixmap);
    auto read = [&]() -> uint32_t {
        xcb_get_image_reply_t* r = xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, int16_t(at.x()), int16_t(at.y()), 1, 1, ~0u),
            nullptr);
        uint32_t v = 0xffffffff;
        if (r && xcb_get_image_data_length(r) >= 4) memcpy(&v, xcb_get_image_data(r), 4);
        free(r);
        return v & 0xffffff;
    };
    std::mt19937 rng(7);
    using Clock = std::chrono::steady_clock;
    int k = 0;
    while (!stop) {
        const uint32_t color = (k++ % 2) ? 0x20c040 : 0xc04020;
        const auto t0 = Clock::now();
        if (!marker.command(QStringLiteral("color %1").arg(color, 6, 16, QLatin1Char('0')), 2000)) break;
        bool seen = false;
        while (!stop && Clock::now() - t0 < std::chrono::milliseconds(500)) {
            if (read() == color) {
                seen = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        if (seen) out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + int(rng() % 60)));
    }
    xcb_free_pixmap(c, pixmap);
    xcb_disconnect(c);
    return out;
}

// picom on the server, with no configuration of the user's; true once it owns the compositing
// manager selection.
bool startPicom(ChildProcess& p, const QString& displayName) {
    if (!p.start(QStringLiteral("picom"), {QStringLiteral("--backend"), QStringLiteral("xrender"),
                                           QStringLiteral("--config"), QStringLiteral("/dev/null")}))
        return false;
    xcb_connection_t* c = xcb_connect(displayName.toLocal8Bit().constData(), nullptr);
    bool owned = false;
    for (int i = 0; i < 50 && !owned; ++i) {
        const char name[] = "_NET_WM_CM_S0";
        xcb_intern_atom_reply_t* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
        if (a) {
            xcb_get_selection_owner_reply_t* o =
                xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, a->atom), nullptr);
            owned = o && o->owner != XCB_NONE;
            free(o);
            free(a);
        }
        if (!owned) spin(100);
    }
    xcb_disconnect(c);
    return owned;
}

}  // namespace

int main(int argc, char** argv) {
    bool picom = true;
    for (int i = 1; i < argc; ++i) {
        const QByteArray a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            gSeconds = std::max(1, atoi(argv[++i]));
        else if (a == "--reps" && i + 1 < argc)
            gReps = std::max(1, atoi(argv[++i]));
        else if (a == "--no-picom")
            picom = false;
        else {
            fprintf(stderr, "usage: bench_mirror [--seconds N] [--reps N] [--no-picom]\n");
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

    // The desktop: a few windows, one of them of a hidden application.
    bench::Windows windows;
    auto launch = [&](const QStringList& args) { return windows.launch(args); };
    const char* colors[] = {"ff0000", "00ff00", "0000ff", "ffff00", "00ffff", "ff00ff", "808080", "ffffff"};
    for (int i = 0; i < 8; ++i)
        launch(
            {"--color", colors[i], "--geometry", QStringLiteral("500x350+%1+%2").arg(60 + i * 170).arg(40 + i * 80)});
    const pid_t hidden = launch({"--color", "00aa00", "--geometry", "400x300+1300+600", "--title", "Hidden"})->pid();

    X11Display x;
    X11Screens screens(x);
    X11WindowSystem system(x, screens);
    WindowSetup setup;
    setup.title = QStringLiteral("Full screen (private)");
    auto window = system.makeWindow(setup);
    auto content = Layer::make();
    window->setFrame(QRectF(0, 0, 1920, 1080));
    {
        LayerTransaction tx;
        content->setFrame(QRectF(0, 0, 1920, 1080));
        content->setBackgroundColor(QColor(Qt::black));
    }
    window->setContentLayer(content);
    window->setAlphaValue(1);
    window->orderBack();
    spin(300);

    bench::ClassIdentity identity;
    X11CaptureService service(identity);
    auto content0 = service.shareableContentNow(false, false);
    if (!content0.ok() || content0->displays.empty()) {
        fprintf(stderr, "no shareable content\n");
        return 1;
    }
    std::vector<CaptureApplication> excluded;
    for (const CaptureApplication& a : content0->applications)
        if (a.processID == hidden || a.processID == getpid()) excluded.push_back(a);
    const ContentFilter filter = ContentFilter::display(content0->displays.front(), excluded);
    const Mirror mirror{service, x, content0->displays.front(), filter, content, server.serverPid()};

    struct Workload {
        const char* name;
        QStringList args;  // an extra window, or none
        double goal;
    };
    const Workload workloads[] = {
        {"whole screen changing every frame",
         {"--color", "345678", "--geometry", "1920x1080+0+0", "--override-redirect", "--cycle", "33"},
         1.2},
        {"640x360 region changing every frame",
         {"--color", "123456", "--geometry", "640x360+700+400", "--cycle", "33"},
         0.3},
        {"static screen", {}, 0.1},
    };
    double load[3] = {};
    if (getloadavg(load, 3) < 0) load[0] = -1;
    printf(
        "bench_mirror (Xvfb 1920x1080x24, openbox, 9 windows, one hidden; 30 fps; %d s per figure, %d "
        "repetitions; load average at start %.1f)\n",
        gSeconds, gReps, load[0]);
    printf("ratio = (program + X server CPU) of the mirror / of an MIT-SHM grab of the root, min / median / max\n");
    bool allMet = true;
    for (int withPicom = 0; withPicom <= (picom ? 1 : 0); ++withPicom) {
        ChildProcess compositor;
        if (withPicom && !startPicom(compositor, server.display())) {
            printf("picom did not start: no figures with a compositing manager\n");
            break;
        }
        spin(500);
        printf("\n%s\n", withPicom ? "with a compositing manager (picom, xrender)" : "no compositing manager");
        for (const Workload& w : workloads) {
            std::unique_ptr<ChildProcess> extra;
            if (!w.args.isEmpty()) {
                extra = std::make_unique<ChildProcess>();
                if (!extra->start(colorwinPath(), w.args) || !extra->waitFor(QStringLiteral("ready"))) return 1;
            }
            spin(300);
            std::vector<double> ratios, mirrorCpu, mirrorProgram, grabCpu, grabProgram, fps, wakeups, requests;
            for (int r = 0; r < gReps; ++r) {
                const Cost m = runMirror(mirror, gSeconds);
                const Cost g = shmGrab(server.display(), server.serverPid(), gSeconds);
                mirrorCpu.push_back(m.cpu);
                mirrorProgram.push_back(m.program);
                grabCpu.push_back(g.cpu);
                grabProgram.push_back(g.program);
                ratios.push_back(g.cpu > 0 ? m.cpu / g.cpu : 0);
                fps.push_back(m.fps);
                wakeups.push_back(m.wakeupsPerFrame);
                requests.push_back(m.requestsPerFrame);
            }
            const bool met = median(ratios) <= w.goal;
            allMet = allMet && (withPicom || met);
            printf("%s\n", w.name);
            printf("  mirror CPU s/s         %s   (%s fps; the program alone %s)\n",
                   qPrintable(triple(mirrorCpu, "%.4f")), qPrintable(triple(fps, "%.1f")),
                   qPrintable(triple(mirrorProgram, "%.4f")));
            printf("  MIT-SHM grab CPU s/s   %s   (the grabbing client alone %s)\n",
                   qPrintable(triple(grabCpu, "%.4f")), qPrintable(triple(grabProgram, "%.4f")));
            printf("  ratio                  %s   goal <= %.1f: %s\n", qPrintable(triple(ratios)), w.goal,
                   withPicom ? "(for comparison)" : (met ? "met" : "NOT met"));
            printf("  per frame: wake-ups    %s, requests %s\n", qPrintable(triple(wakeups, "%.1f")),
                   qPrintable(triple(requests, "%.1f")));
            fflush(stdout);
        }
        // What the frames' grab of the server costs another client: its round trips while a
        // full-screen window repaints every frame, with the mirror running and without.
        {
            ChildProcess full;
            if (!full.start(colorwinPath(), {"--color", "345678", "--geometry", "1920x1080+0+0", "--override-redirect",
                                             "--cycle", "33"}) ||
                !full.waitFor(QStringLiteral("ready")))
                return 1;
            spin(300);
            std::vector<double> with, without;
            for (int r = 0; r < gReps; ++r) {
                runMirror(mirror, gSeconds, [&](std::atomic<bool>& stop) {
                    const auto v = roundTrips(server.display(), stop);
                    with.insert(with.end(), v.begin(), v.end());
                });
                std::atomic<bool> stop{false};
                std::thread side([&] { without = roundTrips(server.display(), stop); });
                spin(gSeconds * 1000);
                stop = true;
                side.join();
            }
            printf("another client's round trip, full-screen change every frame (ms)\n");
            printf("  mirror running   p50 %.2f  p99 %.2f  max %.2f   (%zu round trips)\n", percentile(with, 0.5),
                   percentile(with, 0.99), percentile(with, 1.0), with.size());
            printf("  mirror stopped   p50 %.2f  p99 %.2f  max %.2f   (the last repetition)\n",
                   percentile(without, 0.5), percentile(without, 0.99), percentile(without, 1.0));
            fflush(stdout);
        }
        // Latency on a busy screen: the region workload repaints while a marker changes colour.
        {
            ChildProcess busy;
            if (!busy.start(colorwinPath(), {"--color", "123456", "--geometry", "640x360+700+400", "--cycle", "33"}) ||
                !busy.waitFor(QStringLiteral("ready")))
                return 1;
            ChildProcess marker;
            if (!marker.start(colorwinPath(),
                              {"--color", "c04020", "--geometry", "64x64+1800+40", "--override-redirect"}) ||
                !marker.waitFor(QStringLiteral("ready")))
                return 1;
            spin(300);
            std::vector<double> p50, p95, counts;
            for (int r = 0; r < gReps; ++r) {
                std::vector<double> lat;
                runMirror(mirror, gSeconds, [&](std::atomic<bool>& stop) {
                    lat = readLatencies(server.display(), window->windowNumber(), QPoint(1832, 72), marker, stop);
                });
                p50.push_back(percentile(lat, 0.5));
                p95.push_back(percentile(lat, 0.95));
                counts.push_back(double(lat.size()));
            }
            const bool met = median(p95) <= 33;
            allMet = allMet && (withPicom || met);
            printf("change -> mirror window shows it (busy screen), read through Composite\n");
            printf("  p50 ms  %s\n", qPrintable(triple(p50, "%.1f")));
            printf("  p95 ms  %s   goal <= 33: %s   (%s changes per repetition)\n", qPrintable(triple(p95, "%.1f")),
                   withPicom ? "(for comparison)" : (met ? "met" : "NOT met"), qPrintable(triple(counts, "%.0f")));
            fflush(stdout);
        }
    }
    printf("\n%s\n", allMet ? "every goal met" : "goals NOT all met");
    return 0;
}
