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
        m_alreadyRunning = error == EADDRINUSE;
        m_error = m_alreadyRunning ? QStringLiteral("another copy is already running on display %1")
                                         .arg(m_display.isEmpty() ? QStringLiteral("(none set)") : m_display)
                                   : QString::fromLocal8Bit(std::strerror(error));
        return false;
    }
    m_fd = fd;
    return true;
}
