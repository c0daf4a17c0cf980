#include "XServer.h"

#include <xcb/xcb.h>
#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace {

// argv and envp built before fork(), so the child only calls async-signal-safe functions.
struct ExecArgs {
    std::vector<QByteArray> store;
    std::vector<char*> argv;
    std::vector<QByteArray> envStore;
    std::vector<char*> envp;
    // Index in envp of "GIO_LAUNCHED_DESKTOP_FILE_PID=" to be completed with the child's own PID
    // after fork (as GIO does when it launches a desktop entry), or -1.
    int launchPidEntry = -1;
    char launchPid[64] = "GIO_LAUNCHED_DESKTOP_FILE_PID=";

    ExecArgs(const QString& program, const QStringList& args, const QStringList& extraEnv) {
        store.push_back(program.toLocal8Bit());
        for (const QString& a : args) store.push_back(a.toLocal8Bit());
        for (auto& s : store) argv.push_back(s.data());
        argv.push_back(nullptr);

        QList<QByteArray> names;
        for (const QString& e : extraEnv) names.push_back(e.section(QLatin1Char('='), 0, 0).toLocal8Bit());
        for (char** e = environ; *e; ++e) {
            QByteArray entry(*e);
            const QByteArray name = entry.left(entry.indexOf('='));
            if (!names.contains(name)) envStore.push_back(entry);
        }
        for (const QString& e : extraEnv) {
            if (e.contains(QLatin1Char('='))) envStore.push_back(e.toLocal8Bit());  // "NAME" alone unsets
        }
        for (auto& s : envStore) envp.push_back(s.data());
        // A desktop file given without its PID variable is taken as launched by GIO: the PID
        // variable names the child itself. Pass "GIO_LAUNCHED_DESKTOP_FILE_PID=..." to override.
        bool desktopFile = false, pidGiven = false;
        for (const QString& e : extraEnv) {
            if (e.startsWith(QLatin1String("GIO_LAUNCHED_DESKTOP_FILE="))) desktopFile = true;
            if (e.startsWith(QLatin1String("GIO_LAUNCHED_DESKTOP_FILE_PID"))) pidGiven = true;
        }
        if (desktopFile && !pidGiven) {
            launchPidEntry = int(envp.size());
            envp.push_back(launchPid);
        }
        envp.push_back(nullptr);
    }

    // Async-signal-safe: writes the decimal PID after the variable's name.
    void completeLaunchPid(pid_t pid) {
        if (launchPidEntry < 0) return;
        char digits[24];
        int n = 0;
        do {
            digits[n++] = char('0' + pid % 10);
            pid /= 10;
        } while (pid > 0 && n < 23);
        char* out = launchPid + sizeof("GIO_LAUNCHED_DESKTOP_FILE_PID=") - 1;
        while (n > 0) *out++ = digits[--n];
        *out = 0;
    }
};

// Starts program; stdinFd/stdoutFd (or -1) become the child's 0 and 1; keepFd stays open.
pid_t spawn(const QString& program, const QStringList& args, const QStringList& extraEnv, int stdinFd, int stdoutFd,
            int keepFd = -1) {
    ExecArgs ea(program, args, extraEnv);
    const pid_t pid = fork();
    if (pid != 0) return pid < 0 ? 0 : pid;
    // Child.
    const int devnull = open("/dev/null", O_RDWR);
    dup2(stdinFd >= 0 ? stdinFd : devnull, 0);
    dup2(stdoutFd >= 0 ? stdoutFd : devnull, 1);
    if (getenv("UL_TEST_CHILD_STDERR") == nullptr) dup2(devnull, 2);
    const long maxFd = sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < maxFd && fd < 4096; ++fd) {
        if (fd != keepFd) close(fd);
    }
    setpgid(0, 0);  // own group: a terminal's signals do not reach it, we stop it by PID
    // Ends with the test process too when that one is killed (a timeout, a broken pipe) and
    // cannot stop it itself.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1) _exit(127);
    ea.completeLaunchPid(getpid());
    execvpe(ea.argv[0], ea.argv.data(), ea.envp.data());
    _exit(127);
}

bool waitExit(pid_t pid, int timeoutMs, int* status = nullptr) {
    QElapsedTimer t;
    t.start();
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            if (status) *status = st;
            return true;
        }
        if (r < 0 && errno == ECHILD) return true;
        if (t.elapsed() > timeoutMs) return false;
        QThread::msleep(5);
    }
}

void terminate(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (!waitExit(pid, 2000)) {
        kill(pid, SIGKILL);
        waitExit(pid, 2000);
    }
    pid = 0;
}

bool alive(pid_t pid) {
    if (pid <= 0) return false;
    int st = 0;
    return waitpid(pid, &st, WNOHANG) == 0;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(r);
    return a;
}

xcb_window_t windowProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop) {
    auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, XCB_ATOM_WINDOW, 0, 1), nullptr);
    xcb_window_t v = XCB_WINDOW_NONE;
    if (r && r->type == XCB_ATOM_WINDOW && r->format == 32 && xcb_get_property_value_length(r) >= 4)
        v = *static_cast<xcb_window_t*>(xcb_get_property_value(r));
    free(r);
    return v;
}

}  // namespace

XServer::XServer() : XServer(Options{}) {}

XServer::XServer(Options options) {
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/ul-xserver-XXXXXX"));
    dir.setAutoRemove(false);
    tempDir_ = dir.path();
    wm_ = options.windowManager;
    if (wm_ == WindowManager::xfwm4 || wm_ == WindowManager::awesome || wm_ == WindowManager::mutter ||
        wm_ == WindowManager::muffin)
        options.sessionBus = true;
    if (!startServer(options)) {
        stop();
        return;
    }
    if (options.sessionBus && !startSessionBus(options)) {
        stop();
        return;
    }
    if (options.setEnvironment) {
        qputenv("DISPLAY", display_.toLocal8Bit());
        qputenv("XDG_SESSION_TYPE", "x11");
        qunsetenv("WAYLAND_DISPLAY");
        if (!busAddress_.isEmpty()) qputenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.toLocal8Bit());
    }
    if (wm_ != WindowManager::none && !startWindowManager(options)) stop();
}

XServer::~XServer() {
    stop();
    if (!tempDir_.isEmpty()) QDir(tempDir_).removeRecursively();
}

QString XServer::name(WindowManager wm) {
    switch (wm) {
    case WindowManager::none: return QStringLiteral("none");
    case WindowManager::openbox: return QStringLiteral("openbox");
    case WindowManager::fluxbox: return QStringLiteral("fluxbox");
    case WindowManager::icewm: return QStringLiteral("icewm");
    case WindowManager::xfwm4: return QStringLiteral("xfwm4");
    case WindowManager::i3: return QStringLiteral("i3");
    case WindowManager::awesome: return QStringLiteral("awesome");
    case WindowManager::mutter: return QStringLiteral("mutter");
    case WindowManager::muffin: return QStringLiteral("muffin");
    case WindowManager::picom: return QStringLiteral("picom");
    }
    return QStringLiteral("unknown");
}
bool XServer::startServer(const Options& o) {
    // A display number of its own, chosen at random: with the lowest free one (as Xvfb picks
    // it), a server started just after another one stopped gets that one's number, and a test
    // checking that its stopped server is gone would find the new one there.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int number = 200 + int(QRandomGenerator::global()->bounded(30000));
        if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(number))) continue;
        if (startServerOn(o, number)) return true;
        if (error_ != QStringLiteral("display in use")) return false;
    }
    error_ = QStringLiteral("no free display number");
    return false;
}

bool XServer::startServerOn(const Options& o, int displayNumber) {
    int fds[2];
    if (pipe(fds) != 0) {
        error_ = QStringLiteral("pipe failed");
        return false;
    }
    QStringList args{QStringLiteral(":") + QString::number(displayNumber),
                     QStringLiteral("-displayfd"),
                     QString::number(fds[1]),
                     QStringLiteral("-screen"),
                     QStringLiteral("0"),
                     o.screen,
                     QStringLiteral("-nolisten"),
                     QStringLiteral("tcp"),
                     QStringLiteral("+extension"),
                     QStringLiteral("Composite"),
                     QStringLiteral("+extension"),
                     QStringLiteral("RANDR"),
                     QStringLiteral("+extension"),
                     QStringLiteral("DAMAGE"),
                     QStringLiteral("+extension"),
                     QStringLiteral("MIT-SHM"),
                     QStringLiteral("-noreset")};
    args += o.extraArgs;
    serverPid_ = spawn(QStringLiteral("Xvfb"), args, {}, -1, -1, fds[1]);
    close(fds[1]);
    if (serverPid_ <= 0) {
        close(fds[0]);
        error_ = QStringLiteral("could not start Xvfb");
        return false;
    }
    // Xvfb writes the display number once it accepts connections.
    QByteArray number;
    QElapsedTimer t;
    t.start();
    bool exited = false;
    while (!number.contains('\n') && t.elapsed() < o.timeoutMs) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[32];
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // The server closed its end without a number: it could not take the display
                // (another server's lock came first) and is on its way out.
                for (int i = 0; i < 40 && alive(serverPid_); ++i) usleep(50 * 1000);
                exited = !alive(serverPid_);
                break;
            }
            number.append(buf, n);
        }
        if (!alive(serverPid_)) {
            exited = true;
            break;
        }
    }
    close(fds[0]);
    if (!number.contains('\n')) {
        // Gone at once: another server has that display (its lock was taken meanwhile).
        if (exited || !alive(serverPid_)) {
            waitpid(serverPid_, nullptr, 0);
            serverPid_ = 0;
            error_ = QStringLiteral("display in use");
        } else {
            error_ = QStringLiteral("Xvfb did not become ready");
        }
        return false;
    }
    display_ = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
    return true;
}

bool XServer::startSessionBus(const Options& o) {
    // The daemon stays our own child (no fork into the background), so it is stopped by its PID
    // and reaped; it prints its address on the pipe once it listens.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error_ = QStringLiteral("pipe failed");
        return false;
    }
    busPid_ = spawn(QStringLiteral("dbus-daemon"),
                    {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                     QStringLiteral("--print-address=1")},
                    {}, -1, fds[1]);
    close(fds[1]);
    if (busPid_ <= 0) {
        close(fds[0]);
        error_ = QStringLiteral("could not start dbus-daemon");
        return false;
    }
    QByteArray out;
    QElapsedTimer t;
    t.start();
    while (!out.contains('\n') && t.elapsed() < o.timeoutMs && alive(busPid_)) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[256];
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, n);
        }
    }
    close(fds[0]);
    if (!out.contains('\n')) {
        error_ = QStringLiteral("dbus-daemon did not print its address");
        return false;
    }
    busAddress_ = QString::fromLocal8Bit(out.left(out.indexOf('\n')).trimmed());
    return !busAddress_.isEmpty();
}

QStringList XServer::windowManagerCommand(WindowManager wm) const {
    switch (wm) {
    case WindowManager::none: return {};
    case WindowManager::openbox:
    case WindowManager::picom:  // picom itself is started once openbox manages windows
        return {QStringLiteral("openbox"), QStringLiteral("--sm-disable")};
    case WindowManager::fluxbox: return {QStringLiteral("fluxbox")};  // writes its defaults to the private HOME
    case WindowManager::icewm: return {QStringLiteral("icewm")};
    case WindowManager::xfwm4:
        // The compositor on (it then redirects every top-level and paints the screen itself);
        // without a session manager, and without waiting for vertical blanks Xvfb does not have.
        return {QStringLiteral("xfwm4"), QStringLiteral("--compositor=on"), QStringLiteral("--vblank=off"),
                QStringLiteral("--sm-client-disable")};
    case WindowManager::i3: {
        // Every window floats where it asked to be, inside i3's own frame with its title bar;
        // no bar, the IPC socket in the private folder.
        const QString path = tempDir_ + QStringLiteral("/i3.config");
        QFile f(path);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            f.write(
                "# i3 config file (v4)\n"
                "font pango:DejaVu Sans 8\n"
                "default_border normal 2\n"
                "default_floating_border normal 2\n"
                "for_window [class=\".*\"] floating enable\n"
                "focus_on_window_activation none\n"
                "ipc-socket " +
                (tempDir_ + QStringLiteral("/i3-ipc")).toLocal8Bit() + "\n");
        }
        return {QStringLiteral("i3"), QStringLiteral("-c"), path};
    }
    case WindowManager::awesome: {
        // The distribution's default configuration (wallpaper, top bar, title bars, its own
        // notification server), except its placement rule, which would move every new window
        // off the others: the tests stack windows where they put them.
        const QString path = tempDir_ + QStringLiteral("/awesome-rc.lua");
        QFile f(path);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            f.write(
                "dofile(\"/etc/xdg/awesome/rc.lua\")\n"
                "local awful = require(\"awful\")\n"
                "for _, rule in ipairs(awful.rules.rules) do\n"
                "    if rule.properties then rule.properties.placement = nil end\n"
                "end\n");
        }
        return {QStringLiteral("awesome"), QStringLiteral("-c"), path};
    }
    case WindowManager::mutter:
        // As an X11 window and compositing manager on the server (not as a Wayland compositor).
        return {QStringLiteral("mutter"), QStringLiteral("--x11"), QStringLiteral("--replace"),
                QStringLiteral("--sm-disable")};
    case WindowManager::muffin:
        return {QStringLiteral("muffin"), QStringLiteral("--replace"), QStringLiteral("--sm-disable")};
    }
    return {};
}

namespace {

xcb_window_t selectionOwner(xcb_connection_t* c, xcb_atom_t selection) {
    auto* r = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    const xcb_window_t owner = r ? r->owner : xcb_window_t(XCB_WINDOW_NONE);
    free(r);
    return owner;
}

bool hasProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop) {
    auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1), nullptr);
    const bool has = r && r->type != XCB_ATOM_NONE;
    free(r);
    return has;
}

}  // namespace

bool XServer::startWindowManager(const Options& o) {
    const QString wmName = name(wm_);
    // A private HOME and XDG folders so the window manager reads only the system defaults (and
    // the configuration written here) and writes nothing outside the private folder.
    const QString home = tempDir_ + QStringLiteral("/home");
    QDir().mkpath(home + QStringLiteral("/.config"));
    QDir().mkpath(home + QStringLiteral("/.cache"));
    QDir().mkpath(home + QStringLiteral("/.local/share"));
    QStringList env{QStringLiteral("DISPLAY=") + display_, QStringLiteral("HOME=") + home,
                    QStringLiteral("XDG_CONFIG_HOME=") + home + QStringLiteral("/.config"),
                    QStringLiteral("XDG_CACHE_HOME=") + home + QStringLiteral("/.cache"),
                    QStringLiteral("XDG_DATA_HOME=") + home + QStringLiteral("/.local/share"),
                    QStringLiteral("XDG_CONFIG_DIRS=/etc/xdg"), QStringLiteral("SESSION_MANAGER"),
                    // No accessibility bus: it would be started on the session bus and outlive us.
                    QStringLiteral("NO_AT_BRIDGE=1")};
    env += busAddress_.isEmpty() ? QStringLiteral("DBUS_SESSION_BUS_ADDRESS")
                                 : QStringLiteral("DBUS_SESSION_BUS_ADDRESS=") + busAddress_;
    if (wm_ == WindowManager::fluxbox) {
        // Its style's background runs a wallpaper helper, which finds no setter here and puts up
        // a message window over the tests' windows at some moment: a helper that does nothing
        // comes first in its PATH.
        const QString bin = tempDir_ + QStringLiteral("/bin");
        QDir().mkpath(bin);
        QFile helper(bin + QStringLiteral("/fbsetbg"));
        if (helper.open(QIODevice::WriteOnly | QIODevice::Truncate)) helper.write("#!/bin/sh\nexit 0\n");
        helper.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env += QStringLiteral("PATH=") + bin + u':' + qEnvironmentVariable("PATH");
    }
    // GLib's settings in memory: nothing is read from or written to a settings database.
    if (wm_ == WindowManager::mutter || wm_ == WindowManager::muffin) env += QStringLiteral("GSETTINGS_BACKEND=memory");
    const QStringList command = windowManagerCommand(wm_);
    wmPid_ = spawn(command.front(), command.mid(1), env, -1, -1);
    if (wmPid_ <= 0) {
        error_ = QStringLiteral("could not start ") + wmName;
        return false;
    }
    xcb_connection_t* c = xcb_connect(display_.toLocal8Bit().constData(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        error_ = QStringLiteral("could not connect to ") + display_;
        return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_atom_t check = atom(c, "_NET_SUPPORTING_WM_CHECK");
    // The window manager's selection, where it takes one (fluxbox and awesome do not), and the
    // compositing manager's for xfwm4.
    std::vector<xcb_atom_t> selections;
    if (wm_ != WindowManager::fluxbox && wm_ != WindowManager::awesome) selections.push_back(atom(c, "WM_S0"));
    if (wm_ == WindowManager::xfwm4 || wm_ == WindowManager::mutter || wm_ == WindowManager::muffin)
        selections.push_back(atom(c, "_NET_WM_CM_S0"));
    QElapsedTimer t;
    t.start();
    bool ready = false;
    while (t.elapsed() < o.timeoutMs && alive(wmPid_)) {
        bool owned = true;
        for (const xcb_atom_t s : selections) owned = owned && selectionOwner(c, s) != XCB_WINDOW_NONE;
        const xcb_window_t w = windowProperty(c, root, check);
        if (owned && w != XCB_WINDOW_NONE && windowProperty(c, w, check) == w) {
            ready = true;
            break;
        }
        QThread::msleep(20);
    }
    // Window managers announce themselves before they handle map requests: a probe window that
    // gets WM_STATE and is reparented into a frame shows that it manages windows now.
    if (ready) {
        ready = false;
        const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const xcb_atom_t wmState = atom(c, "WM_STATE");
        const xcb_window_t probe = xcb_generate_id(c);
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, root, 0, 0, 40, 40, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          s->root_visual, XCB_CW_EVENT_MASK, &mask);
        const char cls[] = "ul_probe\0UlProbe";
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, probe, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof cls, cls);
        xcb_map_window(c, probe);
        xcb_flush(c);
        qint64 lastMap = t.elapsed();
        while (t.elapsed() < o.timeoutMs && alive(wmPid_)) {
            auto* q = xcb_query_tree_reply(c, xcb_query_tree(c, probe), nullptr);
            const bool framed = q && q->parent != root;
            free(q);
            if (framed && hasProperty(c, probe, wmState)) {
                ready = true;
                break;
            }
            QThread::msleep(20);
            // Re-map now and then: a request that arrived while it was starting may be lost.
            if (t.elapsed() - lastMap > 500) {
                lastMap = t.elapsed();
                xcb_unmap_window(c, probe);
                xcb_map_window(c, probe);
                xcb_flush(c);
            }
        }
        xcb_destroy_window(c, probe);
        xcb_flush(c);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    xcb_disconnect(c);
    if (!ready) error_ = wmName + (alive(wmPid_) ? QStringLiteral(" did not become ready") : QStringLiteral(" exited"));
    if (ready && wm_ == WindowManager::picom) ready = startCompositor(o, env);
    return ready;
}

bool XServer::startCompositor(const Options& o, const QStringList& env) {
    // No configuration of the user's; the rule that hands the screen to a full-screen window
    // (and stops compositing) on, as users turn it on for games and videos.
    compositorPid_ = spawn(QStringLiteral("picom"),
                           {QStringLiteral("--backend"), QStringLiteral("xrender"), QStringLiteral("--config"),
                            QStringLiteral("/dev/null"), QStringLiteral("--unredir-if-possible")},
                           env, -1, -1);
    if (compositorPid_ <= 0) {
        error_ = QStringLiteral("could not start picom");
        return false;
    }
    xcb_connection_t* c = xcb_connect(display_.toLocal8Bit().constData(), nullptr);
    const xcb_atom_t cm = atom(c, "_NET_WM_CM_S0");
    QElapsedTimer t;
    t.start();
    bool owned = false;
    while (!owned && t.elapsed() < o.timeoutMs && alive(compositorPid_)) {
        owned = selectionOwner(c, cm) != XCB_WINDOW_NONE;
        if (!owned) QThread::msleep(20);
    }
    xcb_disconnect(c);
    if (!owned)
        error_ = alive(compositorPid_) ? QStringLiteral("picom did not become ready") : QStringLiteral("picom exited");
    return owned;
}

void XServer::stop() {
    terminate(compositorPid_);
    terminate(wmPid_);
    terminate(busPid_);
    terminate(serverPid_);
}

int XServer::run(const QString& program, const QStringList& args, int timeoutMs) const {
    const pid_t pid = spawn(program, args, {QStringLiteral("DISPLAY=") + display_}, -1, -1);
    if (pid <= 0) return -1;
    int status = 0;
    if (!waitExit(pid, timeoutMs, &status)) {
        pid_t p = pid;
        terminate(p);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::start(const QString& program, const QStringList& args, const QStringList& extraEnv) {
    stop();
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    pid_ = spawn(program, args, extraEnv, in[0], out[1]);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    buffer_.clear();
    eof_ = false;
    return pid_ > 0;
}

QString ChildProcess::readLine(int timeoutMs) {
    QElapsedTimer t;
    t.start();
    for (;;) {
        const qsizetype nl = buffer_.indexOf('\n');
        if (nl >= 0) {
            QString line = QString::fromUtf8(buffer_.left(nl));
            buffer_.remove(0, nl + 1);
            return line;
        }
        if (eof_ || out_ < 0) return {};
        const int left = timeoutMs - int(t.elapsed());
        if (left <= 0) return {};
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) continue;
        char buf[512];
        const ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) {
            eof_ = true;
            continue;
        }
        buffer_.append(buf, n);
    }
}

bool ChildProcess::waitFor(const QString& prefix, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    for (;;) {
        const int left = timeoutMs - int(t.elapsed());
        if (left <= 0) return false;
        const QString line = readLine(left);
        if (line.isNull()) return false;
        last_ = line;
        if (line.startsWith(prefix)) return true;
        if (line.startsWith(QStringLiteral("error"))) return false;
    }
}

bool ChildProcess::command(const QString& line, int timeoutMs) {
    if (in_ < 0) return false;
    const QByteArray data = line.toUtf8() + '\n';
    if (write(in_, data.constData(), data.size()) != data.size()) return false;
    return waitFor(QStringLiteral("ok"), timeoutMs);
}

void ChildProcess::stop() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    in_ = out_ = -1;
    terminate(pid_);
}

bool ChildProcess::running() const { return alive(pid_); }

QString colorwinPath() {
    const QByteArray env = qgetenv("UL_COLORWIN");
    if (!env.isEmpty()) return QString::fromLocal8Bit(env);
#ifdef UL_COLORWIN_PATH
    if (QFileInfo::exists(QStringLiteral(UL_COLORWIN_PATH))) return QStringLiteral(UL_COLORWIN_PATH);
#endif
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return QFileInfo(exe).absolutePath() + QStringLiteral("/ul_colorwin");
}
