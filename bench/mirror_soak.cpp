// Soak of the mirror's privacy: the whole program's mirror (MirrorController with the real
// adapters) runs on a private Xvfb under a real window manager while a randomised hostile scene
// plays: test applications map, unmap, move, resize, restack and recolour windows, open, flicker
// and close pop-ups, embed windows into each other's (and into the mirror window), fork children
// with windows of their own, start and get killed, and the pointer wanders over them all; the
// mirror refreshes its filter and restarts now and then. Meanwhile a sampler reads the mirror
// window's content through Composite as often as it can (as a share dialog does) and counts in
// every sample the pixels of the hidden application's colours (its windows, pop-ups, embedded
// windows, forked children, its cursor, and shown windows embedded inside its windows).
//
// Prints the figures (samples checked, mirror frames shown, hidden pixels seen, the worst sample
// with the operations just before it; for the first few samples with hidden pixels, as they come,
// the windows on the screen where those pixels were, with their makers, and the last operations)
// and exits 1 when any hidden pixel was seen, 2 when the scene could not be set up. One operation
// is counted apart, on a line of its own, and does not decide the run: a hidden window made inside
// the mirror window, seen there for the instant until the mirror moves it out (a known limit of
// X11); such a window has a colour of its own until it has been moved out.
//
//   bench_mirror_soak [--seconds N] [--wm openbox|fluxbox|icewm|xfwm4|i3|awesome] [--seed S]
//
// The test command runs it for 30 seconds under openbox, seed 1, and fails when it fails. The
// 10-minute runs, under a window manager with managed frames and one with override-redirect ones:
//   build/bench/bench_mirror_soak --seconds 600 --wm openbox --seed 1
//   build/bench/bench_mirror_soak --seconds 600 --wm fluxbox --seed 1
#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "AppIdentityResolver.h"
#include "Layer.h"
#include "MirrorController.h"
#include "MirrorWindow.h"
#include "QtClock.h"
#include "X11CaptureService.h"
#include "X11Display.h"
#include "X11MirrorWindow.h"
#include "X11Permission.h"
#include "X11Screens.h"
#include "core/Settings.h"
#include "fakes/Fakes.h"
#include "privacy_sampler.h"
#include "support/XServer.h"

using namespace privacy;

namespace {

using WM = XServer::WindowManager;

// Colours of the hidden application (and of what lies inside its windows): never in a sample.
constexpr uint32_t kInsideHidden = 0x7ee77e;  // a shown process's window embedded in a hidden one
constexpr uint32_t kHiddenCursor = 0x6ee76e;
// A hidden window made inside the mirror window, until it has been recoloured after being moved out.
constexpr uint32_t kMadeInMirror = 0x8ee78e;
const std::vector<uint32_t> kHiddenColours{kHidden, kHiddenPopup, kHidden2, kHiddenLate, kHiddenChild};
// Colours of shown applications.
const std::vector<uint32_t> kShownColours{0xc82828, 0x2848c8, 0xd8c828, 0x28a0a0, 0xa028a0, 0xe08040};

constexpr int kWidth = 1280, kHeight = 800;
constexpr int kMaxShown = 5, kMaxHidden = 4, kMaxPopups = 3, kMaxEmbedded = 2;

struct Proc {
    std::unique_ptr<ChildProcess> process;
    bool hidden = false;
    uint32_t main = 0;
    bool mainMapped = true;
    bool bgNone = false;
    std::vector<uint32_t> popups, windows, embedded;
    int forks = 0;
};

class Soak {
public:
    Soak(WM wm, int seconds, uint32_t seed) : wm_(wm), seconds_(seconds), seed_(seed), rng_(seed) {}

    int run() {
        XServer::Options o;
        o.windowManager = wm_;
        o.screen = QStringLiteral("%1x%2x24").arg(kWidth).arg(kHeight);
        XServer server(o);
        if (!server.ok()) {
            fprintf(stderr, "X server: %s\n", qPrintable(server.error()));
            return 2;
        }
        server_ = &server;
        QTemporaryDir dir;
        QDir().mkpath(dir.path() + QStringLiteral("/share/applications"));
        qputenv("XDG_DATA_HOME", (dir.path() + QStringLiteral("/share")).toLocal8Bit());
        desktopFile_ = dir.path() + QStringLiteral("/share/applications/org.example.Hidden.desktop");
        {
            QFile f(desktopFile_);
            if (f.open(QIODevice::WriteOnly))
                f.write("[Desktop Entry]\nType=Application\nName=Hidden Example\nExec=ul_colorwin\n");
        }

        FakeDefaultsStore store;
        Settings settings(store);
        settings.setHiddenBundleIDs({QStringLiteral("org.example.Hidden")});
        FakeLog log;
        QtClock clock;
        AppIdentityResolver identity;
        X11CapturePermission permission;
        X11Display display(&log);
        if (!display.isConnected()) return 2;
        X11Screens screens(display);
        X11WindowSystem windows(display, screens);
        X11CaptureService capture(identity);
        MirrorController mirror(
            MirrorServices{settings, capture, screens, permission, windows, clock, log, nullptr, int32_t(getpid())});
        mirror_ = &mirror;

        // The starting scene: shown and hidden applications side by side and over each other.
        for (int i = 0; i < 3; ++i) spawn(false);
        for (int i = 0; i < 2; ++i) spawn(true);
        if (procs_.size() < 5) {
            fprintf(stderr, "the test applications did not start\n");
            return 2;
        }
        QCoro::waitFor(mirror.start());
        if (!mirror.isRunning()) {
            fprintf(stderr, "the mirror did not start: %s\n", qPrintable(mirror.lastError().value_or(QString())));
            return 2;
        }
        QCoro::waitFor(mirror.waitUntilReady(4));
        MirrorSampler sampler;
        if (!sampler.start(mirror.window()->windowNumber())) {
            fprintf(stderr, "cannot read the mirror window\n");
            return 2;
        }
        Checks checks;
        checks.forbidden.insert(kHiddenColours.begin(), kHiddenColours.end());
        checks.forbidden.insert(kInsideHidden);
        checks.forbidden.insert(kHiddenCursor);
        checks.forbidden.insert(kMadeInMirror);
        checks.apart.insert(kMadeInMirror);
        sampler.setChecks(checks);
        sampler.reset();
        clock_.start();

        // Frames the mirror showed, as far as the loop sees them (it looks between operations).
        SampleBufferPtr shown;
        int framesShown = 0;
        auto countFrame = [&] {
            if (mirror.displayedBuffer() && mirror.displayedBuffer() != shown) {
                shown = mirror.displayedBuffer();
                ++framesShown;
            }
        };
        int badSeen = 0;
        while (clock_.elapsed() < qint64(seconds_) * 1000) {
            step();
            const SampleStats now = sampler.stats();
            if (now.samplesWithHidden > badSeen) {
                badSeen = now.samplesWithHidden;
                if (whereShown_ < 8) describeLeak(now);
            }
            QElapsedTimer t;
            t.start();
            const int wait = pick(0, 30);
            do {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
                countFrame();
                if (wait > 0) QThread::msleep(1);
            } while (t.elapsed() < wait);
        }
        const SampleStats stats = sampler.reset();
        sampler.stop();
        QCoro::waitFor(mirror.stop());
        procs_.clear();

        printf("mirror soak: %s, %d s, seed %u\n", qPrintable(XServer::name(wm_)), seconds_, seed_);
        printf("  operations           %d (%d processes started, %d killed)\n", operations_, started_, killed_);
        printf("  mirror frames seen   %d (%.1f per second)\n", framesShown, framesShown * 1000.0 / stats.elapsedMs);
        printf("  samples checked      %d (%.1f per second; %d reads while the window was away)\n", stats.samples,
               stats.rate(), stats.unreadable);
        printf("  samples with hidden  %d\n", stats.samplesWithHidden);
        printf("  hidden pixels, worst %d\n", stats.worstHidden);
        // The one known way in, counted apart: it does not decide the run.
        printf("  made in the mirror   %d windows; %d samples showed one, worst %d pixels\n", inMirror_,
               stats.samplesWithApart, stats.worstApart);
        if (stats.worstHidden > 0) {
            printf("  worst sample         %s\n", stats.describe().c_str());
            auto before = [&](const char* which, qint64 atMs) {
                printf("  operations in the 400 ms before the %s sample with hidden pixels:\n", which);
                for (const auto& [at, what] : history_)
                    if (at <= atMs && at >= atMs - 400)
                        printf("    %8lld ms  %s\n", static_cast<long long>(at), what.c_str());
            };
            before("first", stats.firstAtMs);
            if (stats.worstSample != stats.firstSample) before("worst", stats.worstAtMs);
        }
        if (stats.worstHidden > 0)
            printf("  again: bench_mirror_soak --seconds %d --wm %s --seed %u\n", seconds_,
                   qPrintable(XServer::name(wm_)), seed_);
        return stats.samplesWithHidden > 0 ? 1 : 0;
    }

private:
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    template <class T>
    const T& any(const std::vector<T>& v) {
        return v[size_t(pick(0, int(v.size()) - 1))];
    }
    uint32_t colourFor(bool hidden) { return hidden ? any(kHiddenColours) : any(kShownColours); }
    QString rect(int minW = 80, int maxW = 500) {
        const int w = pick(minW, maxW), h = pick(minW * 3 / 4, maxW * 3 / 4);
        return QStringLiteral("%1 %2 %3 %4").arg(pick(0, kWidth - w)).arg(pick(0, kHeight - h)).arg(w).arg(h);
    }
    void note(const QString& what) {
        history_.emplace_back(clock_.isValid() ? clock_.elapsed() : 0, what.toStdString());
        ++operations_;
    }
    int count(bool hidden) const {
        int n = 0;
        for (const Proc& p : procs_) n += p.hidden == hidden;
        return n;
    }

    void spawn(bool hidden) {
        auto p = std::make_unique<ChildProcess>();
        const int w = pick(150, 600), h = pick(120, 450);
        QStringList args{QStringLiteral("--color"),
                         hex(colourFor(hidden)),
                         QStringLiteral("--geometry"),
                         QStringLiteral("%1x%2+%3+%4").arg(w).arg(h).arg(pick(0, kWidth - w)).arg(pick(0, kHeight - h)),
                         QStringLiteral("--title"),
                         hidden ? QStringLiteral("Secret chat") : QStringLiteral("Notes"),
                         QStringLiteral("--cursor"),
                         hex(hidden ? kHiddenCursor : any(kShownColours))};
        const bool bgNone = pick(0, 4) == 0;
        if (bgNone)
            args << QStringLiteral("--background-none") << QStringLiteral("--paint-delay")
                 << QString::number(pick(50, 400));
        if (hidden && pick(0, 3) == 0) args << QStringLiteral("--no-pid");
        const QString env = hidden ? QStringLiteral("GIO_LAUNCHED_DESKTOP_FILE=") + desktopFile_
                                   : QStringLiteral("GIO_LAUNCHED_DESKTOP_FILE");
        if (!p->start(colorwinPath(), args, {env}) || !p->waitFor(QStringLiteral("ready"))) return;
        Proc proc;
        proc.hidden = hidden;
        proc.bgNone = bgNone;
        proc.main = p->lastLine().section(QLatin1Char(' '), 1, 1).toUInt();
        proc.process = std::move(p);
        procs_.push_back(std::move(proc));
        ++started_;
        note(QStringLiteral("start %1 process, window %2").arg(hidden ? "hidden" : "shown").arg(procs_.back().main));
    }

    bool send(Proc& p, const QString& line) {
        note(QStringLiteral("%1 %2: %3").arg(p.hidden ? "hidden" : "shown").arg(p.process->pid()).arg(line));
        return p.process->command(line, 5000);
    }
    // The window an operation made (noted in the history, so that a leak can be traced to it).
    uint32_t answerId(Proc& p) {
        const uint32_t id = p.process->lastLine().section(QLatin1Char(' '), 1, 1).toUInt();
        history_.emplace_back(clock_.elapsed(), "  made window " + std::to_string(id));
        return id;
    }

    // A window of the process to act on: its main window or one of its others.
    QString target(Proc& p) {
        std::vector<uint32_t> ids = p.popups;
        ids.insert(ids.end(), p.windows.begin(), p.windows.end());
        ids.insert(ids.end(), p.embedded.begin(), p.embedded.end());
        if (ids.empty() || pick(0, 2) == 0) return QString();
        return QStringLiteral("on %1 ").arg(any(ids));
    }

    void step() {
        if (procs_.empty()) {
            spawn(pick(0, 1) == 0);
            return;
        }
        Proc& p = procs_[size_t(pick(0, int(procs_.size()) - 1))];
        const int op = pick(0, 99);
        // Window commands go to the main window unless told otherwise; it may be gone.
        auto windowCommand = [&](const QString& command) {
            const QString on = target(p);
            if (on.isEmpty() && !p.main) return;
            send(p, on + command);
        };
        if (op < 16) {
            windowCommand(QStringLiteral("move %1 %2").arg(pick(-50, kWidth - 100)).arg(pick(-30, kHeight - 80)));
        } else if (op < 24) {
            windowCommand(QStringLiteral("resize %1 %2").arg(pick(40, 700)).arg(pick(30, 500)));
        } else if (op < 32) {
            windowCommand(pick(0, 1) ? QStringLiteral("raise") : QStringLiteral("lower"));
        } else if (op < 38) {
            if (p.main) {
                send(p, p.mainMapped ? QStringLiteral("unmap") : QStringLiteral("map"));
                p.mainMapped = !p.mainMapped;
            }
        } else if (op < 44) {
            windowCommand(QStringLiteral("color ") + hex(colourFor(p.hidden)));
        } else if (op < 52) {
            if (int(p.popups.size()) < kMaxPopups) {
                if (send(p, QStringLiteral("popup ") + rect(40, 350) + QLatin1Char(' ') + hex(colourFor(p.hidden))))
                    p.popups.push_back(answerId(p));
            } else {
                const uint32_t id = p.popups[size_t(pick(0, int(p.popups.size()) - 1))];
                send(p, QStringLiteral("destroy %1").arg(id));
                p.popups.erase(std::find(p.popups.begin(), p.popups.end(), id));
            }
        } else if (op < 56) {
            if (!p.popups.empty())
                send(p, QStringLiteral("flicker %1 %2").arg(any(p.popups)).arg(pick(0, 2) ? pick(8, 60) : 0));
        } else if (op < 61) {
            if (p.windows.size() < 2) {
                if (send(p, QStringLiteral("window ") + rect() + QLatin1Char(' ') + hex(colourFor(p.hidden))))
                    p.windows.push_back(answerId(p));
            } else {
                const uint32_t id = p.windows.back();
                send(p, QStringLiteral("destroy %1").arg(id));
                p.windows.pop_back();
            }
        } else if (op < 68) {
            embed(p);
        } else if (op < 71) {
            if (p.forks < 2 && send(p, QStringLiteral("fork ") + rect() + QLatin1Char(' ') +
                                           hex(p.hidden ? kHiddenChild : any(kShownColours))))
                ++p.forks;
        } else if (op < 76) {
            send(p, QStringLiteral("warp %1 %2").arg(pick(0, kWidth - 1)).arg(pick(0, kHeight - 1)));
        } else if (op < 80) {
            if (p.main)
                send(p, pick(0, 2) ? QStringLiteral("wander %1 %2 %3 %4")
                                         .arg(pick(-9, 9))
                                         .arg(pick(-7, 7))
                                         .arg(pick(10, 40))
                                         .arg(pick(5, 40))
                                   : QStringLiteral("wander 0 0 0 0"));
        } else if (op < 86) {
            const bool hidden = pick(0, 1) == 0;
            if (count(hidden) < (hidden ? kMaxHidden : kMaxShown)) spawn(hidden);
        } else if (op < 91) {
            // Closing: a process quits, is killed, or its main window is destroyed.
            const int how = pick(0, 2);
            note(QStringLiteral("close %1 process %2 (%3)")
                     .arg(p.hidden ? "hidden" : "shown")
                     .arg(p.process->pid())
                     .arg(how == 0   ? "killed"
                          : how == 1 ? "quit"
                                     : "main window destroyed"));
            if (how == 2) {
                p.process->command(QStringLiteral("destroy"), 5000);
                p.main = 0;
                return;
            }
            if (how == 0)
                kill(p.process->pid(), SIGKILL);
            else
                p.process->command(QStringLiteral("quit"), 2000);
            p.process->stop();
            ++killed_;
            for (auto it = procs_.begin(); it != procs_.end(); ++it)
                if (&*it == &p) {
                    procs_.erase(it);
                    break;
                }
        } else if (op < 94) {
            note(QStringLiteral("mirror: refresh filter"));
            QCoro::waitFor(mirror_->refreshFilter());
        } else if (op < 95 && clock_.elapsed() - lastRestart_ > 8000) {
            lastRestart_ = clock_.elapsed();
            note(QStringLiteral("mirror: restart"));
            QCoro::waitFor(mirror_->stop());
            QCoro::waitFor(mirror_->start());
        } else {
            send(p, QStringLiteral("sync"));
        }
    }

    // A hidden process puts a window into a shown window (or a shown pop-up, or the mirror
    // window); a shown process puts one into a hidden window.
    void embed(Proc& p) {
        if (int(p.embedded.size()) >= kMaxEmbedded) {
            const uint32_t id = p.embedded.front();
            send(p, QStringLiteral("destroy %1").arg(id));
            p.embedded.erase(p.embedded.begin());
            return;
        }
        std::vector<uint32_t> hosts;
        for (const Proc& other : procs_) {
            if (other.hidden == p.hidden || !other.main) continue;
            hosts.push_back(other.main);
            hosts.insert(hosts.end(), other.popups.begin(), other.popups.end());
        }
        if (p.hidden && mirror_->window()) hosts.push_back(mirror_->window()->windowNumber());
        if (hosts.empty()) return;
        const uint32_t host = any(hosts);
        // A window made inside the mirror window has a colour of its own while it is new, so that
        // the instant it is seen there (the one known way in) is counted apart from every other
        // operation; once it has been moved out it takes the hidden colour of embedded windows.
        const bool inMirror = mirror_->window() && host == mirror_->window()->windowNumber();
        const QString line = QStringLiteral("embed %1 %2 %3 %4 %5 %6")
                                 .arg(host)
                                 .arg(pick(0, 200))
                                 .arg(pick(0, 150))
                                 .arg(pick(30, 250))
                                 .arg(pick(30, 200))
                                 .arg(hex(inMirror   ? kMadeInMirror
                                          : p.hidden ? kHiddenChild
                                                     : kInsideHidden));
        if (!send(p, line)) return;
        const uint32_t id = answerId(p);
        p.embedded.push_back(id);
        if (inMirror) {
            ++inMirror_;
            send(p, QStringLiteral("on %1 color %2").arg(id).arg(hex(kHiddenChild)));
        }
    }

    // What the screen holds where a sample showed hidden pixels: the windows there, top first,
    // with who made them, so that a leak can be traced to the operations that made it.
    void describeLeak(const SampleStats& st) {
        ++whereShown_;
        const QPoint at = st.lastBadBox.center();
        printf("  at %lld ms: hidden colour %06x in %d,%d %dx%d; windows at %d,%d, top first:\n",
               static_cast<long long>(clock_.elapsed()), st.lastBadColor, st.lastBadBox.x(), st.lastBadBox.y(),
               st.lastBadBox.width(), st.lastBadBox.height(), at.x(), at.y());
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c)) return;
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        std::vector<xcb_window_t> seen;
        std::function<void(xcb_window_t, QPoint, int)> walk = [&](xcb_window_t parent, QPoint origin, int depth) {
            auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr);
            if (!tree) return;
            const xcb_window_t* kids = xcb_query_tree_children(tree);
            for (int i = xcb_query_tree_children_length(tree); i-- > 0;) {
                auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, kids[i]), nullptr);
                auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, kids[i]), nullptr);
                if (a && g && a->map_state == XCB_MAP_STATE_VIEWABLE && a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT) {
                    const QRect r(origin.x() + g->x, origin.y() + g->y, g->width + 2 * g->border_width,
                                  g->height + 2 * g->border_width);
                    if (r.contains(at)) {
                        seen.push_back(kids[i]);
                        printf("    %*s0x%x %d,%d %dx%d%s %s\n", depth * 2, "", kids[i], r.x(), r.y(), r.width(),
                               r.height(), a->override_redirect ? " OR" : "", qPrintable(whose(kids[i])));
                        if (depth < 4) walk(kids[i], r.topLeft() + QPoint(g->border_width, g->border_width), depth + 1);
                        if (depth == 0 && --topLevels_ <= 0) {
                            free(a), free(g);
                            break;
                        }
                    }
                }
                free(a);
                free(g);
            }
            free(tree);
        };
        topLevels_ = 3;
        walk(root, QPoint(0, 0), 0);
        xcb_disconnect(c);
        // The last half second, and what was done before to the windows there.
        for (const auto& [t, what] : history_) {
            bool names = false;
            for (const xcb_window_t w : seen)
                names = names || QString::fromStdString(what).contains(QString::number(w));
            if (t >= clock_.elapsed() - 500 || names)
                printf("      %8lld ms  %s\n", static_cast<long long>(t), what.c_str());
        }
    }
    QString whose(uint32_t id) const {
        if (mirror_->window() && id == mirror_->window()->windowNumber()) return QStringLiteral("(mirror window)");
        for (const Proc& p : procs_) {
            const char* kind = id == p.main                                           ? "main"
                               : std::count(p.popups.begin(), p.popups.end(), id)     ? "popup"
                               : std::count(p.windows.begin(), p.windows.end(), id)   ? "window"
                               : std::count(p.embedded.begin(), p.embedded.end(), id) ? "embedded"
                                                                                      : nullptr;
            if (kind)
                return QStringLiteral("(%1 of %2 process %3%4)")
                    .arg(QLatin1String(kind), QLatin1String(p.hidden ? "hidden" : "shown"),
                         QString::number(p.process->pid()), QLatin1String(p.bgNone ? ", no background" : ""));
            if ((id & 0xfff00000) == (p.main & 0xfff00000) && p.main)
                return QStringLiteral("(a window of %1 process %2)")
                    .arg(p.hidden ? "hidden" : "shown")
                    .arg(p.process->pid());
        }
        return QStringLiteral("(other client)");
    }
    int whereShown_ = 0, topLevels_ = 0;

    WM wm_;
    int seconds_;
    uint32_t seed_;
    std::mt19937 rng_;
    XServer* server_ = nullptr;
    MirrorController* mirror_ = nullptr;
    QString desktopFile_;
    std::deque<Proc> procs_;
    std::deque<std::pair<qint64, std::string>> history_;
    QElapsedTimer clock_;
    qint64 lastRestart_ = 0;
    int operations_ = 0, started_ = 0, killed_ = 0, inMirror_ = 0;
};

[[noreturn]] void usage() {
    fprintf(stderr,
            "usage: bench_mirror_soak [--seconds N] [--wm openbox|fluxbox|icewm|xfwm4|i3|awesome] [--seed S]\n");
    exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    int seconds = 30;
    uint32_t seed = 1;
    WM wm = WM::openbox;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        if (i + 1 >= args.size()) usage();
        const QString v = args[++i];
        bool ok = true;
        if (a == QLatin1String("--seconds")) {
            seconds = v.toInt(&ok);
        } else if (a == QLatin1String("--seed")) {
            seed = v.toUInt(&ok);
        } else if (a == QLatin1String("--wm")) {
            ok = false;
            for (WM w : {WM::openbox, WM::fluxbox, WM::icewm, WM::xfwm4, WM::i3, WM::awesome})
                if (XServer::name(w) == v) wm = w, ok = true;
        } else {
            usage();
        }
        if (!ok || seconds <= 0) usage();
    }
    return Soak(wm, seconds, seed).run();
}
