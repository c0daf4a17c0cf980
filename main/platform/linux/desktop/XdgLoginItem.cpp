/*
 * Registers the program to start at login by writing, rewriting and deleting a desktop entry in
 * the autostart folder. registerItem takes the path from program(), encodes it with execValue and
 * writes the entry. updateLocation reads an entry back through execOfEntry and programInExec,
 * compares it with the running program and calls registerItem when the entry has to change.
 * execValue and programInExec must therefore stay inverses of each other. The object holds just
 * the program path and the folder: whether the item is registered is read from disk on each call.
 */
#include "XdgLoginItem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "FileBundle.h"

#include <sys/stat.h>
#include <unistd.h>

#ifndef UL_APP_ID
// The ID names both the entry file and its icon, so a build that defines another ID looks for its
// entry under another file name.
#define UL_APP_ID "org.umbraline.Umbraline"
#endif

namespace {
// The Exec value of the entry at path as written there; none without one.
std::optional<QString> execOfEntry(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    bool inMainGroup = false;
    for (const QByteArray& rawLine : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.startsWith(u'[')) {
            // Other groups, such as desktop actions, can hold an Exec key of their own, so keys
            // count only while the main group is the current one.
            inMainGroup = line == QStringLiteral("[Desktop Entry]");
            continue;
        }
        if (!inMainGroup || !line.startsWith(QStringLiteral("Exec"))) continue;
        const qsizetype eq = line.indexOf(u'=');
        // The prefix test above also lets through longer keys. Comparing the trimmed text before
        // "=" settles it: "Exec = /usr/bin/a" matches, "ExecFoo=/usr/bin/a" does not.
        if (eq < 0 || line.left(eq).trimmed() != QStringLiteral("Exec")) continue;
        // The first Exec of the main group wins. It is still quoted and escaped here;
        // programInExec decodes it.
        return line.mid(eq + 1).trimmed();
    }
    return std::nullopt;
}

// isFile is needed beside isExecutable because a folder normally carries the execute right too.
// Links are followed, so a link to a program counts.
bool isProgramFile(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}
}  // namespace

XdgLoginItem::XdgLoginItem(QString executable, QString autostartDir)
    : m_executable(std::move(executable)), m_dir(std::move(autostartDir)) {
    if (m_dir.isEmpty()) {
        QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
        // A relative XDG_CONFIG_HOME is ignored like an unset one, as it would make the folder
        // depend on the working directory.
        if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
        m_dir = base + QStringLiteral("/autostart");
    }
}

std::optional<QString> XdgLoginItem::programPath(const QString& exeLink) {
    const QByteArray link = QFile::encodeName(exeLink);
    QByteArray target(4096, '\0');
    const ssize_t n = ::readlink(link.constData(), target.data(), size_t(target.size()));
    // readlink cuts a long target without an error, so a result that fills the whole buffer may be
    // incomplete and is refused.
    if (n <= 0 || n >= target.size()) return std::nullopt;
    target.truncate(n);
    const QByteArray deleted = " (deleted)";
    if (!target.endsWith(deleted)) return QFile::decodeName(target);
    // A file really named so, and still the one running, keeps its name.
    struct stat running {
    }, named{};
    // stat through the /proc link reaches the running file even when its name is gone. Equal
    // device and inode numbers thus prove that the name ending in the suffix is the real one.
    if (::stat(link.constData(), &running) == 0 && ::stat(target.constData(), &named) == 0 &&
        running.st_dev == named.st_dev && running.st_ino == named.st_ino)
        return QFile::decodeName(target);
    // Replaced while running: the program there now is the one to start next time.
    const QByteArray current = target.chopped(deleted.size());
    // "/opt/ul/app (deleted)" has lost its last 10 bytes and is tried as "/opt/ul/app". A folder
    // can pass the X_OK test, hence the check for a regular file.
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
    // The path /opt/a$b becomes "/opt/a\$b" here, with the quotes as part of the text.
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
    // This pass must come second, as it also doubles the backslashes that quoting added:
    // "/opt/a\$b" is written as "/opt/a\\$b", and one backslash in a path ends up as four.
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

// Undoes the two layers of execValue in reverse order: string escapes first, then quoting and %%.
// Doing both in one pass would misread the four backslashes that stand for one.
std::optional<QString> XdgLoginItem::programInExec(const QString& written) {
    // The string escapes of a desktop entry value first.
    QString value;
    for (qsizetype i = 0; i < written.size(); ++i) {
        const QChar c = written.at(i);
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (c != u'\\' || i + 1 == written.size()) {
            value += c;
            continue;
        }
        const QChar next = written.at(++i);
        switch (next.unicode()) {
        case 's': value += u' '; break;
        case 'n': value += u'\n'; break;
        case 't': value += u'\t'; break;
        case 'r': value += u'\r'; break;
        default: value += next;
        }
    }
    // Then arguments split at blanks; a double-quoted one takes \" \` \$ \\ as escapes; %% is %.
    QStringList arguments;
    QString current;
    bool inArgument = false, quoted = false;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (quoted) {
            if (c == u'"') {
                quoted = false;
            } else if (c == u'\\' && i + 1 < value.size()) {
                current += value.at(++i);
            } else if (c == u'%') {
                // A single % starts a field code such as %U, which stands for arguments, so the
                // value is not a plain program path.
                if (i + 1 >= value.size() || value.at(i + 1) != u'%') return std::nullopt;
                current += value.at(++i);
            } else {
                current += c;
            }
        } else if (c == u' ' || c == u'\t') {
            if (inArgument) arguments.append(current);
            current.clear();
            inArgument = false;
        } else if (c == u'"') {
            // Setting inArgument here makes "" count as an empty argument. Quoted and bare text
            // that touch form one argument: /opt/"my app" gives /opt/my app.
            quoted = inArgument = true;
        } else if (c == u'%') {
            if (i + 1 >= value.size() || value.at(i + 1) != u'%') return std::nullopt;
            current += value.at(++i);
            inArgument = true;
        } else {
            current += c;
            inArgument = true;
        }
    }
    if (quoted) return std::nullopt;
    if (inArgument) arguments.append(current);
    // This is the shell form execValue writes for a path with a %. The two literals must stay the
    // same in both places, or such an entry would be taken for a command with arguments.
    if (arguments.size() == 4 && arguments.at(0) == QStringLiteral("/bin/sh") &&
        arguments.at(1) == QStringLiteral("-c") && arguments.at(2) == QStringLiteral("exec \"$0\""))
        return arguments.at(3);
    if (arguments.size() != 1 || arguments.at(0).isEmpty()) return std::nullopt;
    return arguments.at(0);
}

QString XdgLoginItem::entryPath() const { return m_dir + QStringLiteral("/" UL_APP_ID ".desktop"); }

QStringList XdgLoginItem::olderEntryPaths() const { return {m_dir + QStringLiteral("/umbraline.desktop")}; }

std::optional<QString> XdgLoginItem::program() const {
    return m_executable.isEmpty() ? programPath() : std::optional<QString>(m_executable);
}

bool XdgLoginItem::isRegistered() const {
    if (QFileInfo::exists(entryPath())) return true;
    for (const QString& older : olderEntryPaths())
        if (QFileInfo::exists(older)) return true;
    return false;
}

MaybeError XdgLoginItem::updateLocation() {
    const std::optional<QString> running = program();
    if (!running) return std::nullopt;
    QString existing;
    // The current name comes first, so an older entry is looked at only when there is none under
    // the current name.
    for (const QString& path : QStringList{entryPath()} + olderEntryPaths()) {
        if (QFileInfo::exists(path)) {
            existing = path;
            break;
        }
    }
    if (existing.isEmpty()) return std::nullopt;
    const std::optional<QString> exec = execOfEntry(existing);
    const std::optional<QString> named = exec ? programInExec(*exec) : std::nullopt;
    // running holds a value here, so an entry whose Exec could not be decoded compares unequal and
    // goes on to be rewritten.
    if (existing == entryPath() && named == running) return std::nullopt;
    // An entry under the older name that already names this program passes this test as well, and
    // registerItem then moves it to the current name.
    if (named && *named != *running && isProgramFile(*named) && !FileBundle::isInstalledProgram(*running))
        return std::nullopt;
    return registerItem();
}

MaybeError XdgLoginItem::registerItem() {
    const std::optional<QString> program = this->program();
    if (!program) return Error{QStringLiteral("Umbraline"), 1, QStringLiteral("The program's file could not be found")};
    const std::optional<QString> exec = execValue(*program);
    if (!exec)
        return Error{QStringLiteral("Umbraline"), 1,
                     QStringLiteral("The program's path %1 cannot be written in an autostart entry").arg(*program)};
    if (!QDir().mkpath(m_dir))
        return Error{QStringLiteral("Umbraline"), 1, QStringLiteral("Could not create %1").arg(m_dir)};
    // QSaveFile writes to a temporary file and puts it in place on commit, so a failed write
    // leaves an existing entry untouched.
    QSaveFile file(entryPath());
    if (!file.open(QIODevice::WriteOnly)) return Error{QStringLiteral("Umbraline"), 1, file.errorString()};
    // There is one arg() call, so a %% or %1 inside the Exec value is inserted as text and not
    // taken for a placeholder.
    const QString entry = QStringLiteral(
                              "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Umbraline\n"
                              "Comment=Keeps chosen applications out of screen sharing\n"
                              "Exec=%1\n"
                              "Icon=" UL_APP_ID
                              "\n"
                              "Terminal=false\n"
                              "X-GNOME-Autostart-enabled=true\n")
                              .arg(*exec);
    file.write(entry.toUtf8());
    // commit also fails when the write before it failed, which is why the result of write needs no
    // check of its own.
    if (!file.commit()) return Error{QStringLiteral("Umbraline"), 1, file.errorString()};
    // One entry only: one under the earlier name would start the program a second time.
    for (const QString& older : olderEntryPaths()) {
        // Older entries go after the new one is in place: if writing fails, the program stays
        // registered through the old entry.
        if (QFileInfo::exists(older) && !QFile::remove(older))
            return Error{QStringLiteral("Umbraline"), 1, QStringLiteral("Could not remove %1").arg(older)};
    }
    return std::nullopt;
}

MaybeError XdgLoginItem::unregisterItem() {
    // A missing file is no error, so unregistering twice succeeds. The first file that cannot be
    // removed ends the loop.
    for (const QString& path : QStringList{entryPath()} + olderEntryPaths()) {
        if (QFileInfo::exists(path) && !QFile::remove(path))
            return Error{QStringLiteral("Umbraline"), 1, QStringLiteral("Could not remove %1").arg(path)};
    }
    return std::nullopt;
}
