#pragma once
// A private X server for one test binary: Xvfb on a free display, optionally with a window manager
// of the test's choice and a private session bus, and launchers for test clients (ul_colorwin).
// Everything started here is stopped by PID.
#include <sys/types.h>
#include <QString>
#include <QStringList>

class XServer {
public:
    // The window managers the tests run under. Frames differ: openbox and xfwm4 frame clients in
    // managed top-levels, fluxbox, icewm, i3 and awesome in override-redirect ones; mutter and
    // muffin (compositing, with frames that hold invisible borders) in managed ones. picom is
    // openbox with the picom compositing manager, its rule that stops compositing under a
    // full-screen window on (unredirect-if-possible).
    enum class WindowManager { none, openbox, fluxbox, icewm, xfwm4, i3, awesome, mutter, muffin, picom };

    struct Options {
        // Started with a private configuration and waited for until it manages windows.
        WindowManager windowManager = WindowManager::openbox;
        // A private dbus-daemon for the window manager and the test's own process (always on
        // for xfwm4, mutter and muffin, whose toolkit would otherwise start a bus of its own, and
        // for awesome, which is its own notification server).
        bool sessionBus = false;
        QString screen = QStringLiteral("1920x1080x24");
        QStringList extraArgs{};     // more Xvfb arguments
        bool setEnvironment = true;  // DISPLAY, XDG_SESSION_TYPE=x11, no WAYLAND_DISPLAY,
                                     // DBUS_SESSION_BUS_ADDRESS of the private bus
        int timeoutMs = 15000;
    };

    XServer();
    explicit XServer(Options options);
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool ok() const { return error_.isEmpty(); }
    const QString& error() const { return error_; }
    QString display() const { return display_; }  // ":N"
    pid_t serverPid() const { return serverPid_; }
    pid_t windowManagerPid() const { return wmPid_; }
    // The compositing manager started beside the window manager (picom), 0 when none.
    pid_t compositorPid() const { return compositorPid_; }
    WindowManager windowManager() const { return wm_; }
    pid_t sessionBusPid() const { return busPid_; }
    QString sessionBusAddress() const { return busAddress_; }  // empty without a private bus
    QString tempDir() const { return tempDir_; }

    // "openbox", "fluxbox", ...: for test names and messages.
    static QString name(WindowManager wm);

    // Stops the X server (and the window manager); used to test a lost connection.
    void stop();

    // Runs a program with DISPLAY set to this server and waits for it to exit; returns its exit
    // status, or -1 when it could not run or did not finish within timeoutMs.
    int run(const QString& program, const QStringList& args, int timeoutMs = 10000) const;

private:
    bool startServer(const Options& o);
    bool startServerOn(const Options& o, int displayNumber);
    bool startSessionBus(const Options& o);
    bool startWindowManager(const Options& o);
    bool startCompositor(const Options& o, const QStringList& env);
    // The window manager's command line; writes its private configuration into tempDir_.
    QStringList windowManagerCommand(WindowManager wm) const;

    QString display_;
    QString error_;
    QString tempDir_;
    pid_t serverPid_ = 0;
    pid_t wmPid_ = 0;
    pid_t compositorPid_ = 0;
    WindowManager wm_ = WindowManager::none;
    pid_t busPid_ = 0;
    QString busAddress_;
};

// A child process with a pipe to its standard input and from its standard output, stopped by PID
// in the destructor. Used for ul_colorwin, which prints "ready" once its window is mapped and
// exposed and answers each command line on stdin with one line ("ok ..." or "error ...").
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // extraEnv: "NAME=value" entries added to (or replacing in) the environment.
    bool start(const QString& program, const QStringList& args, const QStringList& extraEnv = {});
    // The next line of output (without the newline), or a null string after timeoutMs or EOF.
    QString readLine(int timeoutMs = 10000);
    // Waits for a line starting with prefix; false on timeout, EOF or an "error" line.
    bool waitFor(const QString& prefix, int timeoutMs = 10000);
    // Sends one command and waits for its answer line; true when it starts with "ok".
    bool command(const QString& line, int timeoutMs = 10000);
    // The last line waitFor() or command() read (an answer such as "ok <window id>").
    const QString& lastLine() const { return last_; }
    void stop();  // SIGTERM, then SIGKILL after a second
    pid_t pid() const { return pid_; }
    bool running() const;

private:
    pid_t pid_ = 0;
    int in_ = -1;
    int out_ = -1;
    QByteArray buffer_;
    QString last_;
    bool eof_ = false;
};

// The path of the ul_colorwin test window program (next to the test binary, or UL_COLORWIN).
QString colorwinPath();
