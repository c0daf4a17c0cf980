/*
 * Finds an installed browser and starts programs with an address. chromeLocation gives a location,
 * either a desktop entry or an executable, which the caller passes back to openURL; command then
 * turns it into a program and arguments, reading the entry again. Both paths share commandLine for
 * splitting Exec values and findProgram for resolving names, so a browser is offered by the same
 * lookup that later runs it. No state is kept beyond the two folder lists given at construction.
 */
#include "XdgBrowsers.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include "AppIdentityResolver.h"
#include "DesktopEntryApplications.h"
#include "DesktopEntryFile.h"

namespace {

constexpr qint64 kMaxEntrySize = 1 << 20;

struct Candidate {
    QStringList entries;      // desktop-file IDs
    QStringList executables;  // names on PATH
};

// In the order they are preferred.
const Candidate kBrowsers[] = {
    {{QStringLiteral("google-chrome")}, {QStringLiteral("google-chrome"), QStringLiteral("google-chrome-stable")}},
    {{QStringLiteral("chromium"), QStringLiteral("chromium-browser")},
     {QStringLiteral("chromium"), QStringLiteral("chromium-browser")}},
};

// None means the file could not be opened or is larger than 1 MiB, which keeps a huge file from
// being read into memory.
std::optional<QHash<QString, QString>> readEntry(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxEntrySize) return std::nullopt;
    return desktopEntryKeys(QString::fromUtf8(file.readAll()));
}

bool isDesktopEntryPath(const QString& location) { return location.endsWith(QStringLiteral(".desktop")); }

// Only absolute addresses are handed to a program: a relative one could read as an option.
std::optional<QString> safeAddress(const QUrl& url) {
    if (!url.isValid() || url.isRelative()) return std::nullopt;
    const QString address = url.toString(QUrl::FullyEncoded);
    if (address.isEmpty() || address.startsWith(u'-')) return std::nullopt;
    return address;
}

// The arguments go to the program directly, without a shell, so blanks and quotes in them need no
// escaping. True means the process was started, not that the page opened.
bool start(const QStringList& command) {
    if (command.isEmpty()) return false;
    return QProcess::startDetached(command.front(), command.mid(1));
}

}  // namespace

XdgBrowsers::XdgBrowsers(QStringList dataDirs, QStringList searchPath)
    : m_dataDirs(std::move(dataDirs)), m_searchPath(std::move(searchPath)) {}

QStringList XdgBrowsers::defaultDataDirs() { return AppIdentityResolver::defaultDataDirs(); }

QStringList XdgBrowsers::defaultSearchPath() { return qEnvironmentVariable("PATH").split(u':', Qt::SkipEmptyParts); }

// With address A, the value run --new "a b" %U gives run, --new, a b and A; run --new without a
// field code gives run, --new and A.
std::optional<QStringList> XdgBrowsers::commandLine(const QString& exec, const QString& address) {
    // The Exec quoting: arguments apart by blanks, double quotes around an argument, and in
    // quotes a backslash before " ` $ or \. Outside quotes, %u %U %f %F become the address (once),
    // %% a percent sign, and the other field codes nothing.
    QStringList args;
    QString current;
    // inArgument is kept apart from current being empty, so that "" still yields an empty
    // argument. placed records that the address has been put in.
    bool inArgument = false, quoted = false, placed = false;
    const qsizetype n = exec.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = exec[i];
        if (quoted) {
            // A backslash before any other character is kept as it is. Field codes are not
            // expanded in quotes, so "%u" stays literal.
            if (c == u'\\' && i + 1 < n && QStringView(u"\"`$\\").contains(exec[i + 1])) {
                current += exec[++i];
            } else if (c == u'"') {
                quoted = false;
            } else {
                current += c;
            }
            continue;
        }
        if (c == u' ' || c == u'\t' || c == u'\n') {
            if (inArgument) args.append(std::exchange(current, QString()));
            inArgument = false;
            continue;
        }
        if (c == u'"') {
            // A quote may open in the middle of an argument: a"b c"d becomes the single argument
            // ab cd.
            quoted = inArgument = true;
            continue;
        }
        // A lone % at the very end has no code after it and is kept as a character.
        if (c == u'%' && i + 1 < n) {
            const QChar code = exec[++i];
            if (code == u'%') {
                current += u'%';
                inArgument = true;
            } else if (QStringView(u"uUfF").contains(code)) {
                // A second address code expands to nothing, and if it stands alone it leaves no
                // empty argument.
                if (!placed) {
                    current += address;
                    inArgument = true;
                    placed = true;
                }
            }
            continue;  // any other field code expands to nothing
        }
        current += c;
        inArgument = true;
    }
    // A quote that never closes makes the whole value malformed.
    if (quoted) return std::nullopt;
    if (inArgument) args.append(current);
    if (args.isEmpty() || args.front().isEmpty()) return std::nullopt;
    if (!placed) args.append(address);
    return args;
}

QString XdgBrowsers::findProgram(const QString& program) const {
    if (program.contains(u'/')) {
        const QFileInfo info(program);
        // A path with a slash must be absolute, so the result does not depend on the working
        // directory.
        return info.isAbsolute() && info.isFile() && info.isExecutable() ? program : QString();
    }
    // Given an empty folder list, findExecutable would search the process's own PATH, so that case
    // ends here.
    if (program.isEmpty() || m_searchPath.isEmpty()) return {};
    return QStandardPaths::findExecutable(program, m_searchPath);
}

// The entry is checked with an empty address, since only the program at the front matters. A
// missing Exec reads as an empty value, for which commandLine gives none.
bool XdgBrowsers::entryRuns(const QString& path) const {
    const auto keys = readEntry(path);
    if (!keys) return false;
    const QString tryExec = keys->value(QStringLiteral("TryExec"));
    if (!tryExec.isEmpty() && findProgram(tryExec).isEmpty()) return false;
    const auto args = commandLine(keys->value(QStringLiteral("Exec")), QString());
    return args && !findProgram(args->front()).isEmpty();
}

std::optional<QString> XdgBrowsers::chromeLocation() const {
    const DesktopEntryApplications installed(m_dataDirs);
    // Entries and executables are both tried for one browser before the next, so an executable of
    // the first wins over a desktop entry of the second.
    for (const Candidate& browser : kBrowsers) {
        for (const QString& id : browser.entries) {
            if (const auto app = installed.find(id); app && entryRuns(app->path)) return app->path;
        }
        for (const QString& name : browser.executables) {
            if (const QString path = findProgram(name); !path.isEmpty()) return path;
        }
    }
    return std::nullopt;
}

std::optional<QStringList> XdgBrowsers::command(const QString& location, const QString& address) const {
    if (!isDesktopEntryPath(location)) {
        const QString program = findProgram(location);
        if (program.isEmpty()) return std::nullopt;
        return QStringList{program, address};
    }
    const auto keys = readEntry(location);
    if (!keys) return std::nullopt;
    auto args = commandLine(keys->value(QStringLiteral("Exec")), address);
    if (!args) return std::nullopt;
    const QString program = findProgram(args->front());
    if (program.isEmpty()) return std::nullopt;
    // The resolved path replaces the name, so what runs is the file found in m_searchPath.
    args->front() = program;
    return args;
}

bool XdgBrowsers::openURL(const QUrl& url, const QString& location) {
    const std::optional<QString> address = safeAddress(url);
    if (!address) return false;
    // The location may have gone since it was found; command then gives none and the call returns
    // false.
    const std::optional<QStringList> run = command(location, *address);
    return run && start(*run);
}

bool XdgBrowsers::openURLWithDefaultHandler(const QUrl& url) {
    const std::optional<QString> address = safeAddress(url);
    if (!address) return false;
    const QString opener = findProgram(QStringLiteral("xdg-open"));
    return !opener.isEmpty() && start({opener, *address});
}
