/*
 * Runs throwaway sound servers for tests as child processes: one class drives pulseaudio, the
 * other a D-Bus daemon, PipeWire, its pulse server and WirePlumber. Sockets, settings and logs
 * live in the object's own temporary folder. The constructor blocks until pactl lists the expected
 * sources or startup fails, and leaves the outcome in running_ and error_. Tools and recorders are
 * then started as further children, pointed at the private server. Children are ended by PID, and
 * the kernel kills them if the test dies first.
 */
#include "PulseServer.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <sys/prctl.h>
#include <csignal>

namespace {

// Starts from the inherited environment so that PATH still works, then moves the home and XDG
// folders under dir. The removed variables could tie the server to the desktop session's own sound
// server, display or bus.
QProcessEnvironment serverEnvironment(const QString& dir) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", dir);
    env.insert("XDG_RUNTIME_DIR", dir + "/runtime");
    env.insert("XDG_CONFIG_HOME", dir + "/config");
    env.insert("XDG_STATE_HOME", dir + "/state");
    env.remove("PULSE_SERVER");
    env.remove("DISPLAY");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    return env;
}

// Child processes die with the test, even when it crashes.
void dieWithParent() { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }

}  // namespace

// The result of start() is dropped here, so a test has to look at ok() before using the server.
PulseServer::PulseServer() : dir_(QDir::tempPath() + "/ul-pulse-XXXXXX") { start(); }

// Runs before the members are destroyed, so the server has been stopped by the time dir_ removes
// its folder.
PulseServer::~PulseServer() { stop(); }

QString PulseServer::server() const { return "unix:" + dir_.path() + "/native"; }

qint64 PulseServer::pid() const { return process_ ? process_->processId() : 0; }

// An earlier run is stopped first, so that two servers don't compete for one socket path. dir_
// stays the same across restarts, which keeps server() valid for clients that reconnect.
bool PulseServer::start() {
    stop();
    running_ = false;
    if (!dir_.isValid()) {
        error_ = "no temporary folder";
        return false;
    }
    QDir(dir_.path()).mkpath("runtime");
    // mkpath leaves the mode to the umask, while an XDG runtime folder has to be open to its owner
    // only.
    QFile::setPermissions(dir_.path() + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString script = dir_.path() + "/server.pa";
    {
        // f lives only in this block: its end flushes and closes the script before pulseaudio
        // reads it.
        QFile f(script);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            error_ = "cannot write " + script;
            return false;
        }
        // A master has to be loaded before the source that names it, so the order of these lines
        // matters. %3 is used twice: the fifth line becomes "source_name=ul_remap_remap
        // master=ul_remap_monitor", fed by the source of the fourth.
        f.write(QString("load-module module-native-protocol-unix auth-anonymous=1 socket=%1/native\n"
                        "load-module module-null-sink sink_name=ul_sink\n"
                        "load-module module-null-source source_name=%2\n"
                        "load-module module-remap-source source_name=%3 master=%4\n"
                        "load-module module-remap-source source_name=%5 master=%3\n"
                        "load-module module-remap-source source_name=%6 master=%2\n")
                    .arg(dir_.path(), kMicSource, kRemapSource, kMonitorSource, kRemapOfRemap, kRemapMic)
                    .toUtf8());
    }
    process_ = std::make_unique<QProcess>();
    process_->setProcessEnvironment(serverEnvironment(dir_.path()));
    process_->setChildProcessModifier(dieWithParent);
    process_->setStandardOutputFile(QProcess::nullDevice());
    process_->setStandardErrorFile(dir_.path() + "/server.log", QIODevice::Append);
    // -n: no default script; the root user needs --system=false to run a per-user server.
    process_->start("pulseaudio",
                    {"-n", "-F", script, "--daemonize=no", "--system=false", "--exit-idle-time=-1", "--disable-shm=yes",
                     "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--log-target=stderr"});
    // This only tells that the program could be launched, for example that it is installed.
    // Whether it serves clients is found out by the polling below.
    if (!process_->waitForStarted(5000)) {
        error_ = "pulseaudio did not start: " + process_->errorString();
        process_.reset();
        return false;
    }
    // ul_remap_mic comes from the script's last line, so once it is listed the earlier lines have
    // been run too. The deadline is checked between rounds, and one pactl call may take 5 seconds
    // itself, so the wait can exceed 10 seconds.
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        if (process_->state() != QProcess::Running) break;
        bool ok = false;
        QString sources = run("pactl", {"list", "short", "sources"}, &ok);
        if (ok && sources.contains(kMicSource) && sources.contains(kRemapMic)) {
            running_ = true;
            return true;
        }
        QThread::msleep(20);
    }
    QFile log(dir_.path() + "/server.log");
    log.open(QIODevice::ReadOnly);
    error_ = "pulseaudio did not answer; log:\n" + QString::fromUtf8(log.readAll().right(2000));
    stop();
    return false;
}

// The PID is read before waiting, because QProcess reports 0 once the process has ended. The
// checks for a positive PID matter: kill with 0 would signal the test's whole process group.
void PulseServer::stopProcess(QProcess& p) {
    if (p.state() == QProcess::NotRunning) return;
    const qint64 pid = p.processId();
    // The leading :: picks the system call; a plain kill would name the member function.
    if (pid > 0) ::kill(pid_t(pid), SIGTERM);
    if (!p.waitForFinished(3000) && pid > 0) {
        ::kill(pid_t(pid), SIGKILL);
        p.waitForFinished(3000);
    }
}

// Works in any state: without a process it just clears the flag. The process is ended before
// reset(), because the QProcess destructor kills a running child outright, without the grace
// period.
void PulseServer::stop() {
    if (process_) stopProcess(*process_);
    process_.reset();
    running_ = false;
}

void PulseServer::kill() {
    if (process_ && process_->state() != QProcess::NotRunning) {
        ::kill(pid_t(process_->processId()), SIGKILL);
        process_->waitForFinished(3000);
    }
    process_.reset();
    running_ = false;
}

// Blocks for up to 5 seconds, then stops the tool. The text printed so far is returned even on
// failure, so callers who care must pass ok: it is true only for a normal exit with code 0, and
// false when the tool could not be started.
QString PulseServer::run(const QString& tool, const QStringList& args, bool* ok) const {
    QProcess p;
    p.setChildProcessModifier(dieWithParent);
    p.start(tool, QStringList{"--server=" + server()} + args);
    bool done = p.waitForFinished(5000);
    if (!done) stopProcess(p);
    if (ok) *ok = done && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Returns once parec is launched, which is earlier than its stream appears on the server. A failed
// launch still returns an object, in the NotRunning state.
std::unique_ptr<QProcess> PulseServer::startRecorder(const QString& source) const {
    auto p = std::make_unique<QProcess>();
    p->setChildProcessModifier(dieWithParent);
    p->setStandardOutputFile(QProcess::nullDevice());
    p->start("parec", {"--server=" + server(), "--device=" + source, "--raw"});
    p->waitForStarted(5000);
    return p;
}

bool PipeWirePulseServer::available() {
    for (const char* tool : {"pipewire", "pipewire-pulse", "wireplumber", "dbus-daemon", "pw-record", "parec", "pactl"})
        if (QStandardPaths::findExecutable(tool).isEmpty()) return false;
    return true;
}

// pipewire-pulse puts its socket at pulse/native under XDG_RUNTIME_DIR, so this path has to match
// the runtime folder set in launch().
QString PipeWirePulseServer::server() const { return "unix:" + dir_.path() + "/runtime/pulse/native"; }

// Servers and clients share this environment, which is how they find each other's sockets. The
// outcome of the start is not reported; callers look at the process state. With captureOutput,
// stdout stays a pipe for the caller to read.
std::unique_ptr<QProcess> PipeWirePulseServer::launch(const QString& program, const QStringList& args,
                                                      const QString& log, bool captureOutput) const {
    const QString d = dir_.path();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", d);
    env.insert("XDG_RUNTIME_DIR", d + "/runtime");
    env.insert("XDG_CONFIG_HOME", d + "/config");
    env.insert("XDG_STATE_HOME", d + "/state");
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + d + "/bus");
    env.insert("PULSE_SERVER", server());
    for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR"}) env.remove(var);
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(env);
    p->setChildProcessModifier(dieWithParent);
    if (!captureOutput)
        p->setStandardOutputFile(log.isEmpty() ? QProcess::nullDevice() : d + "/" + log, QIODevice::Append);
    p->setStandardErrorFile(log.isEmpty() ? QProcess::nullDevice() : d + "/" + log, QIODevice::Append);
    p->start(program, args);
    p->waitForStarted(5000);
    return p;
}

// The start order follows the dependencies: the bus first, then the PipeWire core, then the two
// programs that connect to it.
PipeWirePulseServer::PipeWirePulseServer() : dir_(QDir::tempPath() + "/ul-pw-XXXXXX") {
    if (!dir_.isValid() || !available()) {
        error_ = "PipeWire tools missing";
        return;
    }
    QDir(dir_.path()).mkpath("runtime");
    QFile::setPermissions(dir_.path() + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    processes_.push_back(launch("dbus-daemon",
                                {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + dir_.path() + "/bus"},
                                "dbus.log"));
    // The socket file stands for readiness. Running out of time is no error here; startup goes on
    // and the later checks decide.
    QDeadlineTimer busUp(5000);
    while (!QFile::exists(dir_.path() + "/bus") && !busUp.hasExpired()) QThread::msleep(10);
    processes_.push_back(launch("pipewire", {}, "pipewire.log"));
    QDeadlineTimer coreUp(5000);
    while (!QFile::exists(dir_.path() + "/runtime/pipewire-0") && !coreUp.hasExpired()) QThread::msleep(10);
    processes_.push_back(launch("pipewire-pulse", {}, "pipewire-pulse.log"));
    processes_.push_back(launch("wireplumber", {}, "wireplumber.log"));
    for (const auto& p : processes_) {
        if (p->state() != QProcess::Running) {
            error_ = "could not start " + p->program();
            stop();
            return;
        }
    }
    // This one deadline covers both the wait for an answer and the wait for the sources further
    // down.
    QDeadlineTimer deadline(10000);
    bool answered = false;
    while (!deadline.hasExpired() && !answered) {
        run("pactl", {"info"}, &answered);
        if (!answered) QThread::msleep(20);
    }
    // The modules are loaded once, outside the polling loops, since repeating a load would add
    // duplicates. If either load fails, the next loop is skipped and the error below is set.
    bool sink = false, mic = false;
    if (answered) {
        run("pactl", {"load-module", "module-null-sink", "sink_name=ul_sink"}, &sink);
        run("pactl",
            {"load-module", "module-null-sink", QString("sink_name=") + kMicSource, "media.class=Audio/Source/Virtual"},
            &mic);
    }
    while (answered && sink && mic && !deadline.hasExpired()) {
        QString sources = run("pactl", {"list", "short", "sources"});
        if (sources.contains(kMicSource) && sources.contains(kMonitorSource)) {
            running_ = true;
            return;
        }
        QThread::msleep(20);
    }
    QFile log(dir_.path() + "/pipewire-pulse.log");
    log.open(QIODevice::ReadOnly);
    error_ = "PipeWire pulse server did not answer; log:\n" + QString::fromUtf8(log.readAll().right(2000));
    stop();
}

PipeWirePulseServer::~PipeWirePulseServer() { stop(); }

// Reverse start order, so that clients end before the core and the bus they are connected to.
void PipeWirePulseServer::stop() {
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) PulseServer::stopProcess(**it);
    processes_.clear();
    running_ = false;
}

QString PipeWirePulseServer::run(const QString& tool, const QStringList& args, bool* ok) const {
    auto p = launch(tool, QStringList{"--server=" + server()} + args, {}, true);
    bool done = p->waitForFinished(5000);
    if (!done) PulseServer::stopProcess(*p);
    if (ok) *ok = done && p->exitStatus() == QProcess::NormalExit && p->exitCode() == 0;
    return QString::fromUtf8(p->readAllStandardOutput());
}

std::unique_ptr<QProcess> PipeWirePulseServer::startRecorder(const QString& source) const {
    return launch("parec", {"--server=" + server(), "--device=" + source, "--raw"}, {});
}

// pw-record gets no server argument: it finds the PipeWire core through the runtime folder in
// launch()'s environment.
std::unique_ptr<QProcess> PipeWirePulseServer::startNativeRecorder(const QString& target) const {
    return launch("pw-record", {"--target", target, dir_.path() + "/recording.wav"}, {});
}
