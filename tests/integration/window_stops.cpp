// Stops and the server grab: the capture draws each frame with the X server grabbed, and a process
// stopped while it holds the grab would leave every other client, the window manager included,
// waiting until it goes on. A grab's guard releases it on every way out (an exception included);
// a stop signal that comes while a grab is held stops the process only once it is released; and
// the real program, stopped with SIGTSTP again and again while it draws frames, never keeps
// another client's round trip waiting, and goes on drawing after each SIGCONT.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <QElapsedTimer>
#include <QFile>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "X11ServerGrab.h"
#include "policy_program.h"
#include "support/Pump.h"
#include "support/XServer.h"

namespace {

// Milliseconds one round trip on c took; -1 when its reply did not come within timeoutMs.
int roundTripMs(xcb_connection_t* c, int timeoutMs) {
    const xcb_get_input_focus_cookie_t cookie = xcb_get_input_focus(c);
    xcb_flush(c);
    QElapsedTimer t;
    t.start();
    for (;;) {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (xcb_poll_for_reply(c, cookie.sequence, &reply, &error)) {
            free(reply);
            free(error);
            return int(t.elapsed());
        }
        if (xcb_connection_has_error(c) || t.elapsed() > timeoutMs) return -1;
        pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
        poll(&p, 1, 5);
    }
}

// The process's state letter in /proc (T: stopped).
char processState(pid_t pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return '?';
    const QByteArray stat = f.readAll();
    const qsizetype end = stat.lastIndexOf(')');  // the name may hold spaces and parentheses
    return end >= 0 && end + 2 < stat.size() ? stat.at(end + 2) : '?';
}

bool waitState(pid_t pid, bool stopped, int timeoutMs) {
    return pumpUntil([&] { return (processState(pid) == 'T') == stopped; }, timeoutMs, 1);
}

// One line from the child's pipe, or an empty one after timeoutMs.
std::string readWord(int fd, int timeoutMs) {
    std::string out;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char ch = 0;
        if (read(fd, &ch, 1) != 1) break;
        if (ch == '\n') return out;
        out += ch;
    }
    return {};
}

}  // namespace

TEST(ServerGrab, IsReleasedOnEveryWayOutAndAStopWaitsForTheRelease) {
    XServer::Options o;
    o.windowManager = XServer::WindowManager::none;
    XServer x(o);
    ASSERT_TRUE(x.ok()) << x.error().toStdString();
    xcb_connection_t* other = xcb_connect(x.display().toLocal8Bit().constData(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(other));

    int pipeFds[2], goFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    ASSERT_EQ(pipe(goFds), 0);
    const QByteArray display = x.display().toLocal8Bit();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Its own process group (as a program started from a shell has), whose stops the kernel
        // carries out.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // also when stopped, should the test end early
        close(pipeFds[0]);
        close(goFds[1]);
        auto say = [&](const char* word) { [[maybe_unused]] ssize_t n = write(pipeFds[1], word, strlen(word)); };
        xcb_connection_t* c = xcb_connect(display.constData(), nullptr);
        if (xcb_connection_has_error(c)) _exit(2);
        try {
            X11ServerGrab grab(c);
            free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // the grab holds
            throw std::runtime_error("a fault inside the grab");
        } catch (const std::runtime_error&) {}
        say(X11ServerGrab::heldOn(c) ? "still\n" : "thrown\n");
        usleep(300 * 1000);
        {
            X11ServerGrab grab(c);
            free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            say("grabbed\n");
            usleep(400 * 1000);  // a stop signal comes meanwhile
        }
        // Stopped by now or soon (by its own thread); goes on once the test says so, after SIGCONT.
        char go = 0;
        [[maybe_unused]] ssize_t n = read(goFds[0], &go, 1);
        say("resumed\n");
        xcb_disconnect(c);
        _exit(0);
    }
    close(pipeFds[1]);
    close(goFds[0]);

    EXPECT_EQ(readWord(pipeFds[0], 5000), "thrown");
    EXPECT_GE(roundTripMs(other, 3000), 0) << "the grab left by an exception is released";

    ASSERT_EQ(readWord(pipeFds[0], 5000), "grabbed");
    kill(child, SIGTSTP);
    const int waited = roundTripMs(other, 5000);
    EXPECT_GE(waited, 0) << "another client's round trip ends once the grab is released";
    EXPECT_TRUE(waitState(child, true, 5000)) << "the process stops once the grab is released";
    // Stopped, it holds nothing: the server answers everyone.
    EXPECT_GE(roundTripMs(other, 3000), 0) << "the server is free while the process is stopped";
    pumpFor(200);
    EXPECT_EQ(processState(child), 'T') << "it stays stopped until SIGCONT";
    kill(child, SIGCONT);
    EXPECT_TRUE(waitState(child, false, 5000)) << "it goes on after SIGCONT";
    ASSERT_EQ(write(goFds[1], "g", 1), 1);
    EXPECT_EQ(readWord(pipeFds[0], 5000), "resumed");
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(pipeFds[0]);
    close(goFds[1]);
    xcb_disconnect(other);
}

TEST(ProgramStops, SigtstpWhileFramesAreDrawnNeverKeepsTheServerFromOtherClients) {
    ProgramUnderTest p("always");
    ASSERT_TRUE(p.ok()) << p.error().toStdString();
    // A large window repainting itself all the time: the mirror draws a frame after frame.
    ChildProcess painter;
    ASSERT_TRUE(painter.start(colorwinPath(), {"--color", "2848c8", "--geometry", "1400x800+200+150", "--cycle", "8"},
                              {"DISPLAY=" + p.x().display()}));
    ASSERT_TRUE(painter.waitFor("ready"));
    ASSERT_TRUE(p.startProgram());
    auto frameShown = [&] {
        auto c = p.mirrorPixel(900, 550);
        return c && c->rgb() != 0xff000000;
    };
    ASSERT_TRUE(ProgramUnderTest::eventually(10.0, frameShown)) << "the mirror shows the screen";
    const pid_t pid = p.programPid();
    ASSERT_GT(pid, 0);

    // Another client's round trips, all the while.
    std::atomic<bool> done{false};
    std::atomic<int> worst{0}, trips{0};
    // When the watcher's round trip now under way was sent (0: none is): one that has waited a
    // while waits for the capture's grab.
    std::atomic<int64_t> pendingSince{0};
    auto nowUs = [] {
        return int64_t(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    };
    xcb_connection_t* other = xcb_connect(p.x().display().toLocal8Bit().constData(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(other));
    std::thread watcher([&] {
        while (!done) {
            const auto t0 = std::chrono::steady_clock::now();
            pendingSince = nowUs();
            free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
            pendingSince = 0;
            const int ms = int(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
            worst = std::max(worst.load(), ms);
            ++trips;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    // Each stop is held long enough that one inside the grab would show as a round trip of at
    // least that long. Most are aimed at a grab: sent while the watcher's round trip waits (the
    // server answers within a fraction of a millisecond otherwise); the others come at random.
    constexpr int kStops = 200, kHoldMs = 150;
    std::mt19937 random(26);
    int stopped = 0, aimed = 0;
    for (int i = 0; i < kStops; ++i) {
        if (i % 4 != 3) {
            QElapsedTimer aim;
            aim.start();
            while (aim.elapsed() < 300) {
                const int64_t since = pendingSince;
                if (since && nowUs() - since >= 500) {
                    ++aimed;
                    break;
                }
            }
        }
        kill(pid, SIGTSTP);
        if (waitState(pid, true, 5000)) ++stopped;
        pumpFor(kHoldMs);
        kill(pid, SIGCONT);
        ASSERT_TRUE(waitState(pid, false, 5000)) << "the program goes on after SIGCONT";
        // A few frames between stops, at a moment that differs each time.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + int(random() % 25)));
    }
    done = true;
    watcher.join();
    xcb_disconnect(other);
    std::cout << "[ stops    ] " << stopped << " stops of " << kHoldMs << " ms while drawing (" << aimed
              << " sent while another client waited): " << trips.load()
              << " round trips of another client, the longest " << worst.load() << " ms" << std::endl;
    EXPECT_EQ(stopped, kStops) << "every SIGTSTP stops the program (once no grab is held)";
    EXPECT_LT(worst.load(), 100) << "another client's round trip waited for a stopped program";

    // Still drawing: the painter's next colours reach the mirror.
    std::set<QRgb> seen;
    EXPECT_TRUE(ProgramUnderTest::eventually(5.0, [&] {
        if (auto c = p.mirrorPixel(900, 550)) seen.insert(c->rgb());
        return seen.size() >= 2;
    })) << "the mirror follows the screen after the stops";
    EXPECT_EQ(processState(pid) == 'T', false);
}
