#pragma once
// This process's top-level windows on the X server, read from the window tree: the root's
// children and, for framed clients, the clients inside the frames, whose _NET_WM_PID is ours.
// Title from _NET_WM_NAME (else WM_NAME); visible when viewable.
#include <sys/types.h>

#include "X11Connection.h"
#include "platform/OwnWindows.h"

class X11OwnWindows : public OwnWindows {
public:
    // conn must outlive this object; pid: the process whose windows count as ours.
    X11OwnWindows(X11Connection& conn, pid_t pid) : m_conn(conn), m_pid(pid) {}
    std::vector<OwnWindow> windows() override;

private:
    X11Connection& m_conn;
    pid_t m_pid;
};
