#include "X11ServerGrab.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>
#include <utility>

namespace {

constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// Held for the whole of every grab, and by the stopper while the process stops.
std::mutex& grabLock() {
    static std::mutex m;
    return m;
}

thread_local xcb_connection_t* t_grabbedOn = nullptr;

int g_stopPipe[2] = {-1, -1};

// Async-signal-safe: one write to a non-blocking pipe (a full pipe already holds a stop to come).
void onStopSignal(int sig) {
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t n = write(g_stopPipe[1], &b, 1);
    errno = saved;
}

void installHandler(int sig) {
    struct sigaction old = {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;  // ignored stays ignored
    struct sigaction sa = {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

// Stops the process for each signal read, never while a grab is held.
void runStopper() {
    // This thread raises the signals: they must reach it.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kStopSignals) sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    for (;;) {
        unsigned char b = 0;
        const ssize_t n = read(g_stopPipe[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return;
        const int sig = b;
        if (sig != SIGTSTP && sig != SIGTTIN && sig != SIGTTOU) continue;
        std::lock_guard<std::mutex> lock(grabLock());  // no grab is held, and none begins
        // The signal's default action: the process stops (unless its process group is orphaned,
        // where the kernel drops it, as it would have without the handler); raise() returns
        // after SIGCONT. Meanwhile another stop signal stops it at once: no grab is held.
        struct sigaction dfl = {}, ours = {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(sig, &dfl, &ours);
        raise(sig);
        sigaction(sig, &ours, nullptr);
    }
}

}  // namespace

void X11ServerGrab::handleStopSignals() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (pipe2(g_stopPipe, O_CLOEXEC) != 0) return;
        fcntl(g_stopPipe[1], F_SETFL, fcntl(g_stopPipe[1], F_GETFL) | O_NONBLOCK);
        std::thread(runStopper).detach();
        for (int sig : kStopSignals) installHandler(sig);
    });
}

X11ServerGrab::X11ServerGrab(xcb_connection_t* c) {
    if (!c) return;
    handleStopSignals();
    grabLock().lock();
    xcb_grab_server(c);
    m_c = c;
    t_grabbedOn = c;
}

X11ServerGrab::X11ServerGrab(X11ServerGrab&& other) noexcept : m_c(std::exchange(other.m_c, nullptr)) {}

X11ServerGrab& X11ServerGrab::operator=(X11ServerGrab&& other) noexcept {
    if (this != &other) {
        release();
        m_c = std::exchange(other.m_c, nullptr);
    }
    return *this;
}

uint32_t X11ServerGrab::release() {
    if (!m_c) return 0;
    const uint32_t sequence = xcb_ungrab_server(m_c).sequence;
    // Written out before the lock goes: once it is free the process may stop at any moment.
    xcb_flush(m_c);
    if (t_grabbedOn == m_c) t_grabbedOn = nullptr;
    m_c = nullptr;
    grabLock().unlock();
    return sequence;
}

bool X11ServerGrab::heldOn(xcb_connection_t* c) { return c && t_grabbedOn == c; }
