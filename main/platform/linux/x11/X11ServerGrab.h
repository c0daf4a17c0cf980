#pragma once
// The X server grabbed by one connection for as long as the guard holds it: every way out of the
// scope that holds it (a return, an error, an exception) ungrabs and flushes. While a grab is
// held, no other client's request runs, the window manager's included.
//
// The process must never stop while it holds a grab, or the whole desktop waits for as long as
// it stays stopped. The terminal's stop signals (SIGTSTP from Ctrl+Z, SIGTTIN, SIGTTOU) are
// therefore handled once the first guard is made: the handler only writes the signal's number to
// a pipe; a thread of its own reads it, waits until no grab is held (every grab is taken under
// one process-wide lock, which that thread then holds, so none can begin), and stops the process
// with the signal's own default action; after SIGCONT it lets grabs go on. SIGSTOP cannot be
// caught: a debugger's stop or SIGSTOP inside a grab still freezes the desktop.
#include <xcb/xcb.h>

#include <cstdint>

class X11ServerGrab {
public:
    X11ServerGrab() = default;  // holds nothing
    // Grabs the server on c (the request is sent with the next flush or round trip). Waits while
    // the process is about to stop for a stop signal.
    explicit X11ServerGrab(xcb_connection_t* c);
    ~X11ServerGrab() { release(); }
    // Moved within the thread that took it (the lock it holds belongs to that thread).
    X11ServerGrab(X11ServerGrab&& other) noexcept;
    X11ServerGrab& operator=(X11ServerGrab&& other) noexcept;
    X11ServerGrab(const X11ServerGrab&) = delete;
    X11ServerGrab& operator=(const X11ServerGrab&) = delete;

    bool held() const { return m_c != nullptr; }
    // Ungrabs and flushes; the ungrab request's sequence number, 0 when nothing was held.
    uint32_t release();

    // Whether this thread holds a grab on c.
    static bool heldOn(xcb_connection_t* c);
    // Installs the handling of the stop signals described above (once per process; every guard
    // calls it). A signal the process ignores stays ignored.
    static void handleStopSignals();

private:
    xcb_connection_t* m_c = nullptr;
};
