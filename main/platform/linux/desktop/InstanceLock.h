#pragma once
// One running program per user and X display: the program holds a socket name in the abstract
// namespace (Linux), made of the user's ID and the display. The kernel frees the name when the
// process ends, crashed or not, so nothing is left behind that could keep a later start out.
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <QString>
#include <optional>

class InstanceLock {
public:
    // display: the X display as in $DISPLAY (":0", "unix:0.1", "host:3"); empty when none is set.
    explicit InstanceLock(const QString& display);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the name. False when another process holds it (errorString says so; alreadyRunning()
    // only when the holder runs as this user), or when no socket could be made (then errorString
    // names the failure).
    bool acquire();
    bool alreadyRunning() const { return m_alreadyRunning; }
    QString errorString() const { return m_error; }

    // The name's key: the user and the display, written alike for the forms of one display
    // (":0", ":0.0", "unix:0" are one display, screen numbers aside). None when display is unreadable.
    static std::optional<QString> key(uint user, const QString& display);

private:
    // The user of the process that holds the bound name at address, asked through a connection;
    // -1 when the holder does not listen; none when it cannot be asked.
    static std::optional<uid_t> holderUser(const sockaddr_un& address, socklen_t length);

    QString m_display;
    int m_fd = -1;
    bool m_alreadyRunning = false;
    QString m_error;
};
