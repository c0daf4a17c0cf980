// Load on the extension's loopback server while the private mirror runs: the whole program on a
// private Xvfb (openbox) and PulseAudio server, in mode "always". Prints
//   1. requests per second and latency percentiles of GET /status under wrk (keep-alive clients
//      that reconnect after each answer, as the server closes every connection);
//   2. the same with 1,000 idle connections held open (connected, nothing sent), and how many of
//      them the server closed to make room;
//   3. 200 requests one after another on fresh connections, each timed, with the idle
//      connections held: answered or not, p50 / p99 / max;
//   4. the figures of 1 again with nothing hidden (the settings file edited while the program
//      runs): the cost of the server and the status alone, without looking up a display name.
// Options: --seconds N (wrk's run time per figure, default 10), --idle N (default 1000).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "support/Ports.h"
#include "support/PulseServer.h"
#include "support/XServer.h"

namespace {

int connectTo(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One GET /status on a fresh connection: the whole answer, or empty on failure or after 5 s.
QByteArray status(quint16 port) {
    const int fd = connectTo(port);
    if (fd < 0) return {};
    const QByteArray head = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    QByteArray all;
    if (::send(fd, head.constData(), static_cast<size_t>(head.size()), MSG_NOSIGNAL) == head.size()) {
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 5000) > 0) {
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            all.append(buf, n);
        }
    }
    ::close(fd);
    return all;
}

struct WrkFigures {
    bool ran = false;
    double requestsPerSecond = 0;
    QString p50, p90, p99, errors;
};

WrkFigures runWrk(quint16 port, int seconds) {
    WrkFigures f;
    QProcess wrk;
    wrk.start(QStringLiteral("wrk"),
              {QStringLiteral("-t2"), QStringLiteral("-c16"), QStringLiteral("-d%1s").arg(seconds),
               QStringLiteral("--latency"), QStringLiteral("http://127.0.0.1:%1/status").arg(port)});
    if (!wrk.waitForFinished((seconds + 30) * 1000)) return f;
    const QString out = QString::fromUtf8(wrk.readAllStandardOutput());
    const auto grab = [&out](const QString& pattern) {
        const QRegularExpressionMatch m = QRegularExpression(pattern, QRegularExpression::MultilineOption).match(out);
        return m.hasMatch() ? m.captured(1) : QString();
    };
    f.ran = true;
    f.requestsPerSecond = grab(QStringLiteral("^Requests/sec:\\s+([0-9.]+)")).toDouble();
    f.p50 = grab(QStringLiteral("^\\s+50%\\s+(\\S+)"));
    f.p99 = grab(QStringLiteral("^\\s+99%\\s+(\\S+)"));
    f.p90 = grab(QStringLiteral("^\\s+90%\\s+(\\S+)"));
    f.errors = grab(QStringLiteral("^\\s+(Socket errors:.*)$"));
    const QString non2xx = grab(QStringLiteral("^\\s+(Non-2xx or 3xx responses: \\d+)"));
    if (!non2xx.isEmpty()) f.errors += (f.errors.isEmpty() ? QString() : QStringLiteral("; ")) + non2xx;
    return f;
}

void printWrk(const char* what, const WrkFigures& f) {
    if (!f.ran) {
        std::printf("%s: wrk did not run (install the wrk package)\n", what);
        return;
    }
    std::printf("%s: %.0f requests/s, latency p50 %s, p90 %s, p99 %s%s%s\n", what, f.requestsPerSecond,
                f.p50.toUtf8().constData(), f.p90.toUtf8().constData(), f.p99.toUtf8().constData(),
                f.errors.isEmpty() ? "" : ", ", f.errors.toUtf8().constData());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int seconds = 10, idleCount = 1000;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == u"--seconds") seconds = std::max(1, args[i + 1].toInt());
        if (args[i] == u"--idle") idleCount = std::max(0, args[i + 1].toInt());
    }
    // The idle connections are ours too: room for them on this side.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, std::max<rlim_t>(lim.rlim_cur, static_cast<rlim_t>(idleCount) + 256));
    ::setrlimit(RLIMIT_NOFILE, &lim);

    XServer x;
    PulseServer pulse;
    if (!x.ok() || !pulse.ok()) {
        std::fprintf(stderr, "bench_link_load: %s%s\n", x.error().toUtf8().constData(),
                     pulse.error().toUtf8().constData());
        return 1;
    }
    QTemporaryDir config;
    QDir().mkpath(config.path() + QStringLiteral("/umbraline"));
    QFile settings(config.path() + QStringLiteral("/umbraline/defaults.json"));
    if (!settings.open(QIODevice::WriteOnly)) return 1;
    settings.write(R"({"didFirstLaunch": true, "mode": "always"})");
    settings.close();
    const quint16 port = freeLoopbackPort();
    ChildProcess program;
    QString binary = qEnvironmentVariable("UL_BINARY");
    if (binary.isEmpty()) binary = QCoreApplication::applicationDirPath() + QStringLiteral("/../umbraline");
    if (!program.start(
            binary, {},
            {"DISPLAY=" + x.display(), QStringLiteral("QT_QPA_PLATFORM=xcb"), "PULSE_SERVER=" + pulse.server(),
             "XDG_CONFIG_HOME=" + config.path(), QStringLiteral("DBUS_SESSION_BUS_ADDRESS=disabled:"),
             QStringLiteral("UL_LINK_PORT=%1").arg(port)})) {
        std::fprintf(stderr, "bench_link_load: the program did not start\n");
        return 1;
    }
    // Ready once the status says the mirror runs.
    QElapsedTimer wait;
    wait.start();
    while (!status(port).contains("\"running\":true")) {
        if (wait.elapsed() > 30000) {
            std::fprintf(stderr, "bench_link_load: the mirror did not come up (last answer: %s)\n",
                         status(port).constData());
            return 1;
        }
        QThread::msleep(100);
    }
    std::printf("bench_link_load: the program on %s (openbox), mode always, mirror running; port %u\n",
                x.display().toUtf8().constData(), port);
    const QByteArray sample = status(port);
    std::printf("a /status answer: %lld bytes\n", static_cast<long long>(sample.size()));

    printWrk("GET /status under wrk (2 threads, 16 connections)", runWrk(port, seconds));

    std::vector<int> idle;
    for (int i = 0; i < idleCount; ++i) {
        const int fd = connectTo(port);
        if (fd >= 0) idle.push_back(fd);
    }
    QThread::msleep(500);  // let the server accept them all
    printWrk(
        QStringLiteral("GET /status under wrk with %1 idle connections held").arg(idle.size()).toUtf8().constData(),
        runWrk(port, seconds));

    std::vector<double> ms;
    int answered = 0;
    for (int i = 0; i < 200; ++i) {
        QElapsedTimer t;
        t.start();
        const QByteArray answer = status(port);
        ms.push_back(t.nsecsElapsed() / 1e6);
        if (answer.startsWith("HTTP/1.1 200 OK")) ++answered;
    }
    std::sort(ms.begin(), ms.end());
    int closedByServer = 0;
    for (int fd : idle) {
        pollfd p{fd, POLLIN, 0};
        char c;
        if (::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_PEEK) <= 0) ++closedByServer;
    }
    std::printf(
        "with %zu idle connections held: %d of 200 sequential requests answered, latency p50 %.2f ms, "
        "p99 %.2f ms, max %.2f ms\n",
        idle.size(), answered, ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back());
    std::printf("idle connections closed by the server to make room: %d of %zu (it keeps at most 512 open)\n",
                closedByServer, idle.size());
    for (int fd : idle) ::close(fd);

    if (!settings.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 1;
    settings.write(R"({"didFirstLaunch": true, "mode": "always", "hiddenBundleIDs": []})");
    settings.close();
    wait.restart();
    while (!status(port).contains("\"hiding\":[]") && wait.elapsed() < 10000) QThread::msleep(100);
    printWrk("GET /status under wrk with nothing hidden (no name lookup)", runWrk(port, seconds));
    program.stop();
    return answered == 200 ? 0 : 1;
}
