// One program per user and display, with the real program on real X servers: a second start on
// the display, under any of the display's names, says so in one line on standard error and exits
// non-zero without answering on a port of its own; --probe runs beside it; a program on another
// display runs; and after the first one is killed (a crash leaves no lock behind) a new one starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QProcess>
#include <QTemporaryDir>
#include <cstddef>
#include <cstring>

#include "InstanceLock.h"
#include "program_status.h"
#include "support/Ports.h"
#include "support/PulseServer.h"
#include "support/XServer.h"

void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

struct Program {
    QTemporaryDir config, data;
    QString pulse;

    QStringList environment(const QString& display, quint16 port) const {
        return {"DISPLAY=" + display,
                "QT_QPA_PLATFORM=xcb",
                "PULSE_SERVER=" + pulse,
                "XDG_CONFIG_HOME=" + config.path(),
                "XDG_DATA_HOME=" + data.path(),
                "XDG_DATA_DIRS=" + data.path() + "/none",
                "DBUS_SESSION_BUS_ADDRESS=disabled:",
                QStringLiteral("UL_LINK_PORT=%1").arg(port)};
    }
    bool writeSettings() const {
        QDir().mkpath(config.path() + "/umbraline");
        QFile settings(config.path() + "/umbraline/defaults.json");
        if (!settings.open(QIODevice::WriteOnly)) return false;
        settings.write(R"({"didFirstLaunch": true, "mode": "off"})");
        return true;
    }
};

struct Finished {
    bool finished = false;
    int exitCode = -1;
    QString out, err;
};

// Runs the program to its end (a refused start ends at once; 20 s is the limit of a hung one).
Finished runToEnd(const QStringList& args, const QStringList& environment) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& entry : environment) env.insert(entry.section('=', 0, 0), entry.section('=', 1));
    p.setProcessEnvironment(env);
    p.start(qEnvironmentVariable("UL_BINARY"), args);
    Finished f;
    f.finished = p.waitForFinished(20000);
    if (!f.finished) {
        p.kill();
        p.waitForFinished();
    }
    f.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    f.out = QString::fromUtf8(p.readAllStandardOutput());
    f.err = QString::fromUtf8(p.readAllStandardError());
    return f;
}

TEST(SingleInstance, ASecondStartOnTheDisplaySaysSoAndLeaves) {
    XServer x;
    ASSERT_TRUE(x.ok()) << x.error().toStdString();
    PulseServer pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    Program first, second;
    first.pulse = second.pulse = pulse.server();
    ASSERT_TRUE(first.writeSettings());
    ASSERT_TRUE(second.writeSettings());

    const quint16 firstPort = freeLoopbackPort();
    ChildProcess running;
    ASSERT_TRUE(running.start(qEnvironmentVariable("UL_BINARY"), {}, first.environment(x.display(), firstPort)));
    ASSERT_FALSE(waitForStatus(firstPort).isEmpty()) << "the first program answers";

    // Its own settings and port, so neither the settings nor the port keeps it out: only the
    // program already running on the display does.
    const QString number = x.display().mid(1);
    for (const QString& display : {x.display(), x.display() + ".0", "unix:" + number, ":0" + number}) {
        SCOPED_TRACE(display.toStdString());
        const quint16 port = freeLoopbackPort();
        const Finished refused = runToEnd({}, second.environment(display, port));
        ASSERT_TRUE(refused.finished) << "a second program kept running";
        EXPECT_NE(refused.exitCode, 0);
        EXPECT_TRUE(refused.err.startsWith("Umbraline: ")) << refused.err.toStdString();
        EXPECT_TRUE(refused.err.contains("already running on display " + display)) << refused.err.toStdString();
        EXPECT_EQ(refused.err.count('\n'), 1) << "one line: " << refused.err.toStdString();
        EXPECT_TRUE(refused.err.endsWith('\n'));
        EXPECT_TRUE(status(port).isEmpty()) << "the second program served its port";
    }
    EXPECT_TRUE(running.running());
    EXPECT_EQ(status(firstPort).value("app").toString(), "Umbraline");

    // The probe is a command, not the program: it runs beside it.
    const Finished probe = runToEnd({"--probe"}, second.environment(x.display(), freeLoopbackPort()));
    ASSERT_TRUE(probe.finished);
    EXPECT_EQ(probe.exitCode, 0) << probe.err.toStdString();
    EXPECT_TRUE(probe.out.startsWith("microphone in use by: ")) << probe.out.toStdString();

    // Another display is another desktop: its program runs.
    XServer::Options options;
    options.setEnvironment = false;
    XServer other(options);
    ASSERT_TRUE(other.ok()) << other.error().toStdString();
    {
        const quint16 port = freeLoopbackPort();
        ChildProcess elsewhere;
        ASSERT_TRUE(elsewhere.start(qEnvironmentVariable("UL_BINARY"), {}, second.environment(other.display(), port)));
        EXPECT_FALSE(waitForStatus(port).isEmpty()) << "the program on the other display answers";
        elsewhere.stop();
    }

    // A crash: killed outright, the first program leaves nothing that keeps the next one out.
    ASSERT_EQ(::kill(running.pid(), SIGKILL), 0);
    for (int i = 0; i < 100 && running.running(); ++i) QThread::msleep(50);
    ASSERT_FALSE(running.running());
    const quint16 nextPort = freeLoopbackPort();
    ChildProcess next;
    ASSERT_TRUE(next.start(qEnvironmentVariable("UL_BINARY"), {}, second.environment(x.display(), nextPort)));
    EXPECT_FALSE(waitForStatus(nextPort).isEmpty()) << "the program after the crash answers";
    next.stop();
}

// Any local user can bind an abstract socket name. A process of another user that holds the
// program's name (to keep it out, or by accident) does not stop the program from starting.
TEST(SingleInstance, ANameHeldByAnotherUserDoesNotKeepTheProgramOut) {
    if (::getuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
    XServer x;
    ASSERT_TRUE(x.ok()) << x.error().toStdString();
    PulseServer pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    Program program;
    program.pulse = pulse.server();
    ASSERT_TRUE(program.writeSettings());

    const std::optional<QString> key = InstanceLock::key(::getuid(), x.display());
    ASSERT_TRUE(key);
    const QByteArray name = key->toUtf8();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(size_t(name.size()) + 1, sizeof(address.sun_path));
    std::memcpy(address.sun_path + 1, name.constData(), size_t(name.size()));
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(name.size()));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t squatter = ::fork();
    if (squatter == 0) {
        // The user "nobody": binds the name, listens, and waits to be killed.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0)
            ::_exit(3);
        if (::write(ready[1], "r", 1) != 1) ::_exit(4);
        for (;;) ::pause();
    }
    ASSERT_GT(squatter, 0);
    ::close(ready[1]);
    char byte = 0;
    const bool bound = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    EXPECT_TRUE(bound) << "the other user's process did not take the name";

    const quint16 port = freeLoopbackPort();
    ChildProcess running;
    EXPECT_TRUE(running.start(qEnvironmentVariable("UL_BINARY"), {}, program.environment(x.display(), port)));
    EXPECT_FALSE(waitForStatus(port).isEmpty()) << "the program did not start beside another user's name";
    running.stop();
    ::kill(squatter, SIGKILL);
    ::waitpid(squatter, nullptr, 0);
}

TEST(SingleInstance, TheFormsOfOneDisplayShareOneKey) {
    struct {
        const char* display;
        std::optional<QString> key;
    } cases[] = {
        {":0", QString("umbraline/1000/:0")},
        {":0.1", QString("umbraline/1000/:0")},
        {"unix:0", QString("umbraline/1000/:0")},
        {":00", QString("umbraline/1000/:0")},
        {":12", QString("umbraline/1000/:12")},
        {"host:3.0", QString("umbraline/1000/host:3")},
        {"[::1]:2", QString("umbraline/1000/[::1]:2")},
        {"", QString("umbraline/1000/:")},
        {"nocolon", std::nullopt},
        {":x", std::nullopt},
        {":-1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(InstanceLock::key(1000, c.display), c.key) << c.display;
    EXPECT_NE(InstanceLock::key(1000, ":0"), InstanceLock::key(1001, ":0")) << "each user has their own";
}

}  // namespace
