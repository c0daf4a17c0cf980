#include "InstanceLock.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

InstanceLock::InstanceLock(const QString& display) : m_display(display) {}

InstanceLock::~InstanceLock() {
    if (m_fd >= 0) ::close(m_fd);
}

std::optional<QString> InstanceLock::key(uint user, const QString& display) {
    QString host, number;
    if (!display.isEmpty()) {
        const qsizetype colon = display.lastIndexOf(u':');
        if (colon < 0) return std::nullopt;
        host = display.left(colon);
        number = display.mid(colon + 1);
        const qsizetype dot = number.indexOf(u'.');
        if (dot >= 0) number.truncate(dot);
        bool ok = false;
        const uint n = number.toUInt(&ok);
        if (!ok) return std::nullopt;
        number = QString::number(n);  // ":00" is ":0"
        if (host == QStringLiteral("unix")) host.clear();
    }
    return QStringLiteral("umbraline/%1/%2:%3").arg(user).arg(host, number);
}

bool InstanceLock::acquire() {
    if (m_fd >= 0) return true;
    const std::optional<QString> name = key(::getuid(), m_display);
    if (!name) {
        m_error = QStringLiteral("the display name \"%1\" cannot be read").arg(m_display);
        return false;
    }
    const QByteArray bytes = name->toUtf8();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name: a leading zero byte, then the name (not zero-terminated).
    if (size_t(bytes.size()) + 1 > sizeof(address.sun_path)) {
        m_error = QStringLiteral("the display name \"%1\" is too long").arg(m_display);
        return false;
    }
    std::memcpy(address.sun_path + 1, bytes.constData(), size_t(bytes.size()));
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(bytes.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        const int error = errno;
        ::close(fd);
        if (error != EADDRINUSE) {
            m_error = QString::fromLocal8Bit(std::strerror(error));
            return false;
        }
        // Any local user can bind an abstract name: the name is ours only when its holder runs as
        // this user. A holder of another user must not keep the program from starting.
        const std::optional<uid_t> holder = holderUser(address, length);
        m_alreadyRunning = !holder || *holder == ::getuid();
        m_error = m_alreadyRunning ? QStringLiteral("another copy is already running on display %1")
                                         .arg(m_display.isEmpty() ? QStringLiteral("(none set)") : m_display)
                                   : QStringLiteral("the lock's name is held by a process of user %1").arg(*holder);
        return false;
    }
    // Listening, so that a later start can ask the kernel who holds the name; nothing is accepted.
    if (::listen(fd, 16) != 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

std::optional<uid_t> InstanceLock::holderUser(const sockaddr_un& address, socklen_t length) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::nullopt;
    std::optional<uid_t> user;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer) user = peer.uid;
    } else if (errno == ECONNREFUSED) {
        user = uid_t(-1);  // bound but not listening: not a program of ours
    }
    // Otherwise (its queue full, say) the holder cannot be asked: taken to be ours.
    ::close(fd);
    return user;
}
