// CPU cost of mirroring a 1920x1080 Xvfb screen at 30 frames per second, of this program and of
// the X server, for three workloads (static screen; a 640x360 window repainted every frame; a
// full-screen window repainted every frame): the capture alone, and the capture with each frame
// shown in the mirror window (Render presentation of the layer tree). Baseline, measured in the
// same run and on the same workloads: an MIT-SHM grab of the whole root window at 30 per second.
// Also printed: the workload's own cost (its drawing is X server work in every figure), and both
// again while another client keeps the windows redirected, as a compositing manager does.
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
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "Layer.h"
#include "X11CaptureService.h"
#include "X11Display.h"
#include "X11MirrorWindow.h"
#include "X11Screens.h"
#include "support/XServer.h"

namespace {

constexpr int kSeconds = 5;  // per figure

double processCpu(pid_t pid);
double selfCpu() { return processCpu(getpid()); }

// CPU time of a process in seconds: the run time of all its threads (schedstat, nanoseconds),
// else utime + stime of /proc/PID/stat (clock ticks).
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
    // Fields 14 and 15 of the line (utime, stime) are 12 and 13 after the command name.
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

struct Cost {
    double self = 0, server = 0, frames = 0;
    double total() const { return self + server; }
};

void spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

class Identity : public AppIdentity {
public:
    AppInfo resolve(pid_t pid, const QString& wmClass) override { return {QString(), wmClass + QString::number(pid)}; }
};

// Shows each complete frame in the mirror window's content layer, on the main thread.
class Presenter : public QObject, public StreamOutput, public StreamDelegate {
public:
    // content: null = do not present (the capture's own cost).
    explicit Presenter(std::shared_ptr<Layer> content) : content_(std::move(content)) {}
    void streamDidOutput(CaptureStream*, SampleBufferPtr buffer, StreamOutputType) override {
        if (!buffer->status || *buffer->status != FrameStatus::complete || !buffer->surface) return;
        if (!content_) {
            ++frames;  // atomic enough for a figure read after the stream stopped
            return;
        }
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
        if (!content_) return;
        LayerTransaction tx;
        content_->setContents(LayerContents());
        shown_.reset();
    }
    std::atomic<int> frames{0};

private:
    std::shared_ptr<Layer> content_;
    SampleBufferPtr shown_;
};

Cost measureMirror(X11CaptureService& service, const CaptureDisplay& display, const ContentFilter& filter,
                   std::shared_ptr<Layer> content, pid_t server) {
    Presenter presenter(content);
    StreamConfiguration config;
    config.width = display.width;
    config.height = display.height;
    auto stream = service.makeStream(filter, config, &presenter);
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
    const int f0 = presenter.frames;
    const double s0 = selfCpu(), x0 = processCpu(server);
    spin(kSeconds * 1000);
    Cost cost{(selfCpu() - s0) / kSeconds, (processCpu(server) - x0) / kSeconds,
              double(presenter.frames - f0) / kSeconds};
    bool stopped = false;
    auto stop = [&]() -> QCoro::Task<> {
        co_await stream->stopCapture();
        stopped = true;
    };
    auto stopTask = stop();
    while (!stopped) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    presenter.drop();
    spin(100);
    return cost;
}

Cost measureShmGrab(const QString& displayName, pid_t server) {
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
    auto runFor = [&](int seconds) {
        auto next = Clock::now();
        const auto end = next + std::chrono::seconds(seconds);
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
    const int n = runFor(kSeconds);
    Cost cost{(selfCpu() - s0) / kSeconds, (processCpu(server) - x0) / kSeconds, double(n) / kSeconds};
    xcb_shm_detach(c, seg);
    xcb_disconnect(c);
    shmdt(mem);
    shmctl(id, IPC_RMID, nullptr);
    return cost;
}

}  // namespace

int main(int argc, char** argv) {
    XServer server;
    if (!server.ok()) {
        fprintf(stderr, "X server: %s\n", qPrintable(server.error()));
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    // The desktop: a few windows, one of them of a hidden application.
    std::vector<std::unique_ptr<ChildProcess>> windows;
    auto launch = [&](QStringList args) {
        auto p = std::make_unique<ChildProcess>();
        if (!p->start(colorwinPath(), args) || !p->waitFor(QStringLiteral("ready"))) {
            fprintf(stderr, "ul_colorwin did not start\n");
            exit(1);
        }
        windows.push_back(std::move(p));
        return windows.back()->pid();
    };
    const char* colors[] = {"ff0000", "00ff00", "0000ff", "ffff00", "00ffff", "ff00ff", "808080", "ffffff"};
    for (int i = 0; i < 8; ++i)
        launch(
            {"--color", colors[i], "--geometry", QStringLiteral("500x350+%1+%2").arg(60 + i * 170).arg(40 + i * 80)});
    const pid_t hidden = launch({"--color", "00aa00", "--geometry", "400x300+1300+600", "--title", "Hidden"});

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

    Identity identity;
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

    struct Workload {
        const char* name;
        QStringList args;  // an extra window, or none
        double goal;
    };
    const Workload workloads[] = {
        {"static screen", {}, 0.1},
        {"640x360 region changing every frame",
         {"--color", "123456", "--geometry", "640x360+700+400", "--cycle", "33"},
         0.3},
        {"whole screen changing every frame",
         {"--color", "345678", "--geometry", "1920x1080+0+0", "--override-redirect", "--cycle", "33"},
         1.5},
    };
    printf("bench_mirror (Xvfb 1920x1080x24, openbox, 9 windows, one hidden; %d s per figure)\n", kSeconds);
    printf("CPU seconds per second: this program / X server / total; frames per second\n");
    for (const Workload& w : workloads) {
        std::unique_ptr<ChildProcess> extra;
        if (!w.args.isEmpty()) {
            extra = std::make_unique<ChildProcess>();
            if (!extra->start(colorwinPath(), w.args) || !extra->waitFor(QStringLiteral("ready"))) return 1;
        }
        spin(300);
        // The workload alone (its own drawing is server work in every figure below).
        Cost alone;
        {
            const double s0 = selfCpu(), x0 = processCpu(server.serverPid());
            spin(kSeconds * 1000);
            alone = Cost{(selfCpu() - s0) / kSeconds, (processCpu(server.serverPid()) - x0) / kSeconds, 0};
        }
        const Cost capture = measureMirror(service, content0->displays.front(), filter, nullptr, server.serverPid());
        const Cost mirror = measureMirror(service, content0->displays.front(), filter, content, server.serverPid());
        const Cost base = measureShmGrab(server.display(), server.serverPid());
        // On a composited desktop every window has its pixmap already (the compositing manager
        // redirected them): stand-in, a client that keeps the root's children redirected.
        Cost capturedComposited, baseComposited;
        {
            xcb_connection_t* compositor = xcb_connect(server.display().toLocal8Bit().constData(), nullptr);
            const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(compositor)).data->root;
            free(xcb_composite_query_version_reply(compositor, xcb_composite_query_version(compositor, 0, 4), nullptr));
            xcb_composite_redirect_subwindows(compositor, root, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
            free(xcb_get_input_focus_reply(compositor, xcb_get_input_focus(compositor), nullptr));
            spin(300);
            capturedComposited =
                measureMirror(service, content0->displays.front(), filter, nullptr, server.serverPid());
            baseComposited = measureShmGrab(server.display(), server.serverPid());
            xcb_disconnect(compositor);
        }
        const double ratio = base.total() > 0 ? mirror.total() / base.total() : 0;
        printf("%s\n", w.name);
        printf("  workload alone, no capture       %.4f / %.4f / %.4f\n", alone.self, alone.server, alone.total());
        printf("  capture alone                    %.4f / %.4f / %.4f   %.1f fps\n", capture.self, capture.server,
               capture.total(), capture.frames);
        printf("  mirror (capture + presentation)  %.4f / %.4f / %.4f   %.1f fps\n", mirror.self, mirror.server,
               mirror.total(), mirror.frames);
        printf("  baseline MIT-SHM grab            %.4f / %.4f / %.4f   %.1f fps\n", base.self, base.server,
               base.total(), base.frames);
        const double captureRatio = base.total() > 0 ? capture.total() / base.total() : 0;
        printf("  ratio capture alone %.2f, mirror %.2f (goal <= %.1f): %s\n", captureRatio, ratio, w.goal,
               ratio <= w.goal ? "met" : (captureRatio <= w.goal ? "met by the capture alone" : "NOT met"));
        // The same without the workload's own cost (what capturing adds to the system).
        const double baseNet = base.total() - alone.total();
        if (baseNet > 0)
            printf("  net of the workload: capture %.2f, mirror %.2f\n", (capture.total() - alone.total()) / baseNet,
                   (mirror.total() - alone.total()) / baseNet);
        if (baseComposited.total() > 0)
            printf("  redirected already (composited desktop): capture %.4f, baseline %.4f, ratio %.2f\n",
                   capturedComposited.total(), baseComposited.total(),
                   capturedComposited.total() / baseComposited.total());
        fflush(stdout);
    }
    return 0;
}
