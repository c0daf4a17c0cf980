#include "XdgLoginItem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <sys/stat.h>
#include <unistd.h>

XdgLoginItem::XdgLoginItem(QString executable, QString autostartDir)
    : m_executable(std::move(executable)), m_dir(std::move(autostartDir)) {
    if (m_dir.isEmpty()) {
        QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
        if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
        m_dir = base + QStringLiteral("/autostart");
    }
}

std::optional<QString> XdgLoginItem::programPath(const QString& exeLink) {
    const QByteArray link = QFile::encodeName(exeLink);
    QByteArray target(4096, '\0');
    const ssize_t n = ::readlink(link.constData(), target.data(), size_t(target.size()));
    if (n <= 0 || n >= target.size()) return std::nullopt;
    target.truncate(n);
    const QByteArray deleted = " (deleted)";
    if (!target.endsWith(deleted)) return QFile::decodeName(target);
    // A file really named so, and still the one running, keeps its name.
    struct stat running {
    }, named{};
    if (::stat(link.constData(), &running) == 0 && ::stat(target.constData(), &named) == 0 &&
        running.st_dev == named.st_dev && running.st_ino == named.st_ino)
        return QFile::decodeName(target);
    // Replaced while running: the program there now is the one to start next time.
    const QByteArray current = target.chopped(deleted.size());
    if (::access(current.constData(), X_OK) == 0 && ::stat(current.constData(), &named) == 0 && S_ISREG(named.st_mode))
        return QFile::decodeName(current);
    return std::nullopt;
}

std::optional<QString> XdgLoginItem::execValue(const QString& program) {
    // A path that does not survive the trip to text and back names another file.
    if (QFile::decodeName(QFile::encodeName(program)) != program) return std::nullopt;
    // GLib's launcher looks the first argument up as a program before it turns %% back into %,
    // and so refuses an entry whose program path holds a %: such a program is started by the
    // shell, which is given the path as an argument.
    const QStringList arguments = program.contains(u'%') ? QStringList{QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                                                                       QStringLiteral("exec \"$0\""), program}
                                                         : QStringList{program};
    // Quoting: each argument in double quotes, inside which ", `, $ and \ take a backslash; a
    // literal % is %%.
    QStringList quotedArguments;
    for (const QString& argument : arguments) {
        QString quoted = QStringLiteral("\"");
        for (const QChar c : argument) {
            if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
            if (c == u'%') quoted += u'%';
            quoted += c;
        }
        quotedArguments.append(quoted + u'"');
    }
    // The string escapes of every desktop entry value apply on top: \ doubled, control
    // characters written as \n, \t, \r (others cannot be written).
    QString value;
    for (const QChar c : quotedArguments.join(u' ')) {
        switch (c.unicode()) {
        case '\\': value += QStringLiteral("\\\\"); break;
        case '\n': value += QStringLiteral("\\n"); break;
        case '\t': value += QStringLiteral("\\t"); break;
        case '\r': value += QStringLiteral("\\r"); break;
        default:
            if (c.unicode() < 0x20 || c.unicode() == 0x7f) return std::nullopt;
            value += c;
        }
    }
    return value;
}

QString XdgLoginItem::entryPath() const { return m_dir + QStringLiteral("/umbraline.desktop"); }

bool XdgLoginItem::isRegistered() const { return QFileInfo::exists(entryPath()); }

MaybeError XdgLoginItem::registerItem() {
    const std::optional<QString> program =
        m_executable.isEmpty() ? programPath() : std::optional<QString>(m_executable);
    if (!program) return Error{QStringLiteral("Umbraline"), 1, QStringLiteral("The program's file could not be found")};
    const std::optional<QString> exec = execValue(*program);
    if (!exec)
        return Error{QStringLiteral("Umbraline"), 1,
                     QStringLiteral("The program's path %1 cannot be written in an autostart entry").arg(*program)};
    if (!QDir().mkpath(m_dir))
        return Error{QStringLiteral("Umbraline"), 1, QStringLiteral("Could not create %1").arg(m_dir)};
    QSaveFile file(entryPath());
    if (!file.open(QIODevice::WriteOnly)) return Error{QStringLiteral("Umbraline"), 1, file.errorString()};
    const QString entry = QStringLiteral(
                              "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Umbraline\n"
                              "Comment=Keeps chosen applications out of screen sharing\n"
                              "Exec=%1\n"
                              "Icon=umbraline\n"
                              "Terminal=false\n"
                              "X-GNOME-Autostart-enabled=true\n")
                              .arg(*exec);
    file.write(entry.toUtf8());
    if (!file.commit()) return Error{QStringLiteral("Umbraline"), 1, file.errorString()};
    return std::nullopt;
}

MaybeError XdgLoginItem::unregisterItem() {
    if (!isRegistered()) return std::nullopt;
    if (!QFile::remove(entryPath()))
        return Error{QStringLiteral("Umbraline"), 1, QStringLiteral("Could not remove %1").arg(entryPath())};
    return std::nullopt;
}
