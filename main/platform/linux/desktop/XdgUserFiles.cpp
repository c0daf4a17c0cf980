/*
 * Finds the user's data folder and replaces one folder with a copy of another. replaceFolder
 * checks that source and destination do not overlap, builds a synced copy in a hidden folder
 * beside the destination with copyContents, and hands it to swapIn, which renames it into place.
 * swapIn reports where the old folder ended up, so that replaceFolder can remove it with
 * removeTree. The copy must sit in the destination's parent, because rename does not work across
 * file systems. Helpers leave a partial copy behind on failure, and replaceFolder cleans it up.
 */
#include "XdgUserFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

namespace {

// what holds a %1 for the path. The text after the colon is reason, or the system's message for
// code when reason is empty.
Error fileError(const QString& what, const QString& path, int code, const QString& reason = {}) {
    return Error{QStringLiteral("umbraline.files"), code,
                 what.arg(QDir::toNativeSeparators(path)) + QStringLiteral(": ") +
                     (reason.isEmpty() ? QString::fromLocal8Bit(std::strerror(code)) : reason)};
}

QByteArray native(const QString& path) { return QFile::encodeName(path); }

// One descriptor, closed when it goes.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Gives the descriptor away and leaves -1, so the destructor does not close it a second time.
    int release() { return std::exchange(fd, -1); }
};

// Like mkdir -p: each missing folder of path, made with the umask's rights.
MaybeError makePath(const QString& path) {
    struct stat st {};
    // stat follows links, so a link to a folder is accepted as an existing folder.
    if (::stat(native(path).constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return std::nullopt;
        return fileError(QStringLiteral("Could not create the folder “%1”"), path, ENOTDIR);
    }
    const QString parent = QFileInfo(path).absolutePath();
    if (parent != path)
        if (MaybeError error = makePath(parent)) return error;
    // EEXIST is let through because another process may have made the folder since the first stat.
    // The stat below then checks that it really is a folder.
    if (::mkdir(native(path).constData(), 0777) != 0 && errno != EEXIST)
        return fileError(QStringLiteral("Could not create the folder “%1”"), path, errno);
    if (::stat(native(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fileError(QStringLiteral("Could not create the folder “%1”"), path, ENOTDIR);
    return std::nullopt;
}

// For a folder, fsync secures the names in it; the contents of its files need their own fsync,
// which copyFile does.
MaybeError syncPath(const QString& path, bool directory) {
    Fd fd(::open(native(path).constData(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0)));
    if (fd.fd < 0 || ::fsync(fd.fd) != 0) return fileError(QStringLiteral("Could not write “%1” to disk"), path, errno);
    return std::nullopt;
}

// The names in a folder, without "." and "..".
std::optional<QStringList> entryNames(const QString& dir, int& code) {
    DIR* d = ::opendir(native(dir).constData());
    if (!d) {
        code = errno;
        return std::nullopt;
    }
    QStringList names;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It
    // has to be 0 before each call, hence the second reset in the loop.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.append(QFile::decodeName(e->d_name));
        errno = 0;
    }
    // Saved before closedir, which may change errno.
    code = errno;
    ::closedir(d);
    if (code != 0) return std::nullopt;
    return names;
}

// Removes path and, for a folder (never followed through a link), everything in it.
bool removeTree(const QString& path) {
    struct stat st {};
    // A path that is already gone counts as removed. lstat keeps a link from being followed: the
    // link itself is unlinked below.
    if (::lstat(native(path).constData(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlink(native(path).constData()) == 0;
    // A folder without the owner's write right (an older copy) can be emptied all the same.
    if ((st.st_mode & S_IRWXU) != S_IRWXU) ::chmod(native(path).constData(), (st.st_mode & 07777) | S_IRWXU);
    int code = 0;
    bool ok = true;
    // removeTree stands before ok in the condition, so the remaining names are still tried after
    // one has failed.
    if (const auto names = entryNames(path, code))
        for (const QString& name : *names) ok = removeTree(path + u'/' + name) && ok;
    // When the folder could not be listed, rmdir decides: it succeeds only on an empty folder.
    return ::rmdir(native(path).constData()) == 0 && ok;
}

MaybeError copyFile(const QString& from, const QString& to, mode_t mode) {
    Fd in(::open(native(from).constData(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return fileError(QStringLiteral("Could not read “%1”"), from, errno);
    // O_EXCL refuses a name that already exists, and 0600 keeps the file private until its
    // contents are complete.
    Fd out(::open(native(to).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.fd < 0) return fileError(QStringLiteral("Could not write “%1”"), to, errno);
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(in.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fileError(QStringLiteral("Could not read “%1”"), from, errno);
        if (got == 0) break;
        for (ssize_t done = 0; done < got;) {
            // write may take fewer bytes than it was given, so the loop goes on from done until
            // the whole block is out.
            const ssize_t put = ::write(out.fd, buffer + done, size_t(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) return fileError(QStringLiteral("Could not write “%1”"), to, errno);
            done += put;
        }
    }
    // Rights are set on the descriptor, where the umask has no effect: 0444 becomes 0644, and
    // set-ID bits are dropped. close is called by hand because it can report a late write error
    // that the destructor would lose.
    if (::fchmod(out.fd, (mode & 0777) | S_IRUSR | S_IWUSR) != 0 || ::fsync(out.fd) != 0 || ::close(out.release()) != 0)
        return fileError(QStringLiteral("Could not write “%1”"), to, errno);
    return std::nullopt;
}

// Copies the contents of the folder from into the existing, empty folder to.
MaybeError copyContents(const QString& from, const QString& to) {
    int code = 0;
    const auto names = entryNames(from, code);
    if (!names) return fileError(QStringLiteral("Could not read the folder “%1”"), from, code);
    for (const QString& name : *names) {
        const QString src = from + u'/' + name, dst = to + u'/' + name;
        struct stat link {
        }, st{};
        // lstat tells whether the name is a link, stat what it leads to. Both are needed to copy a
        // linked file but refuse a linked folder. A link to nothing fails at stat.
        if (::lstat(native(src).constData(), &link) != 0 || ::stat(native(src).constData(), &st) != 0)
            return fileError(QStringLiteral("Could not read “%1”"), src, errno);
        if (S_ISREG(st.st_mode)) {
            if (MaybeError error = copyFile(src, dst, st.st_mode)) return error;
        } else if (S_ISDIR(st.st_mode) && !S_ISLNK(link.st_mode)) {
            // The folder starts as 0700 so that it can be filled even when the source is
            // read-only; its final rights follow once its contents are in.
            if (::mkdir(native(dst).constData(), 0700) != 0)
                return fileError(QStringLiteral("Could not create the folder “%1”"), dst, errno);
            if (MaybeError error = copyContents(src, dst)) return error;
            if (::chmod(native(dst).constData(), (st.st_mode & 0777) | S_IRWXU) != 0)
                return fileError(QStringLiteral("Could not write “%1”"), dst, errno);
        } else {
            return S_ISDIR(st.st_mode) ? fileError(QStringLiteral("Could not copy “%1”"), src, ELOOP,
                                                   QStringLiteral("a link to a folder is not copied"))
                                       : fileError(QStringLiteral("Could not copy “%1”"), src, EINVAL,
                                                   QStringLiteral("it is neither a file nor a folder"));
        }
    }
    // Comes last, so that the names of the copied files are all there when the folder is synced.
    return syncPath(to, true);
}

// A name in dir that nothing has yet: a fresh folder made there (mode 0700).
std::optional<QString> makeUniqueFolder(const QString& dir, const QString& prefix, int& code) {
    // mkdtemp replaces the X characters in this buffer, which afterwards holds the real name. For
    // App in /home/u with the prefix .App.new that is something like /home/u/.App.new-a1B2c3.
    QByteArray pattern = native(dir + u'/' + prefix + QStringLiteral("-XXXXXX"));
    if (!::mkdtemp(pattern.data())) {
        code = errno;
        return std::nullopt;
    }
    return QFile::decodeName(pattern);
}

// Puts the finished copy at destination in one step; the old one ends at the copy's name.
MaybeError swapIn(const QString& copy, const QString& destination, const QString& parent, const QString& name,
                  bool& oldAtCopy, std::optional<QString>& oldElsewhere) {
    oldAtCopy = false;
    struct stat st {};
    // lstat, so a link standing at the destination is itself replaced and what it points to stays
    // untouched.
    if (::lstat(native(destination).constData(), &st) != 0) {
        if (errno != ENOENT) return fileError(QStringLiteral("Could not replace “%1”"), destination, errno);
        if (::rename(native(copy).constData(), native(destination).constData()) != 0)
            return fileError(QStringLiteral("Could not replace “%1”"), destination, errno);
        return std::nullopt;
    }
    if (::renameat2(AT_FDCWD, native(copy).constData(), AT_FDCWD, native(destination).constData(), RENAME_EXCHANGE) ==
        0) {
        oldAtCopy = true;
        return std::nullopt;
    }
    // These codes mean that the exchange is not supported here. Others, such as a missing right,
    // are real failures that the fallback would not get round.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return fileError(QStringLiteral("Could not replace “%1”"), destination, errno);
    // No exchange on this file system: the old one moves aside, the copy takes its place, and the
    // old one comes back if that fails.
    int code = 0;
    const std::optional<QString> aside =
        makeUniqueFolder(parent, QLatin1Char('.') + name + QStringLiteral(".old"), code);
    if (!aside) return fileError(QStringLiteral("Could not write into the folder “%1”"), parent, code);
    ::rmdir(native(*aside).constData());
    // The reserved folder was removed just before, because rename cannot put a file or a link in
    // the place of a folder.
    if (::rename(native(destination).constData(), native(*aside).constData()) != 0)
        return fileError(QStringLiteral("Could not replace “%1”"), destination, errno);
    if (::rename(native(copy).constData(), native(destination).constData()) != 0) {
        // Kept because the rename that puts the old one back may overwrite errno.
        const int failed = errno;
        ::rename(native(*aside).constData(), native(destination).constData());
        return fileError(QStringLiteral("Could not replace “%1”"), destination, failed);
    }
    oldElsewhere = aside;
    return std::nullopt;
}

bool isWithin(const QString& path, const QString& folder) {
    // The added slash makes the test stop at whole names: /a/b/c is within /a/b, /a/bc is not.
    return path == folder || path.startsWith(folder.endsWith(u'/') ? folder : folder + u'/');
}

// path with its links resolved as far as it exists, the rest as written.
QString resolvedParent(const QString& path) {
    // Walks up to the nearest existing folder and collects the missing names in rest. If /home/u
    // links to /data/u and new is missing, /home/u/new gives /data/u/new.
    QString existing = path, rest;
    while (!QFileInfo::exists(existing)) {
        const QFileInfo info(existing);
        if (info.absolutePath() == existing) break;
        rest = u'/' + info.fileName() + rest;
        existing = info.absolutePath();
    }
    const QString real = QFileInfo(existing).canonicalFilePath();
    return QDir::cleanPath((real.isEmpty() ? existing : real) + rest);
}

}  // namespace

std::optional<QString> XdgUserFiles::userDataFolder() const {
    const QString data = qEnvironmentVariable("XDG_DATA_HOME");
    // An empty or relative value is not absolute, so both lead on to HOME.
    if (QDir::isAbsolutePath(data)) return QDir::cleanPath(data);
    const QString home = qEnvironmentVariable("HOME");
    if (!QDir::isAbsolutePath(home)) return std::nullopt;
    return QDir::cleanPath(home + QStringLiteral("/.local/share"));
}

MaybeError XdgUserFiles::replaceFolder(const QString& source, const QString& destination) {
    const QFileInfo sourceInfo(source);
    if (!sourceInfo.isDir()) return fileError(QStringLiteral("Could not copy “%1”"), source, ENOTDIR);
    const QString target = QDir::cleanPath(QFileInfo(destination).absoluteFilePath());
    const QString parent = QFileInfo(target).absolutePath();
    const QString name = QFileInfo(target).fileName();
    // The root folder has no name and no parent to hold the copy, so it is refused.
    if (name.isEmpty() || parent == target) return fileError(QStringLiteral("Could not replace “%1”"), target, EINVAL);

    // A destination inside the source would be copied into itself, and a source inside the
    // destination removed with it.
    const QString sourceReal = sourceInfo.canonicalFilePath();
    // The parent's links are resolved but the last name is kept as written, since a link at that
    // place is replaced, not followed.
    const QString targetReal = resolvedParent(parent) + u'/' + name;
    if (isWithin(targetReal, sourceReal) || isWithin(sourceReal, targetReal))
        return fileError(QStringLiteral("Could not copy “%1”"), source, EINVAL,
                         QStringLiteral("it overlaps the folder it would be copied to, “%1”").arg(target));
    if (MaybeError error = makePath(parent)) return error;

    int code = 0;
    const std::optional<QString> copy =
        makeUniqueFolder(parent, QLatin1Char('.') + name + QStringLiteral(".new"), code);
    if (!copy) return fileError(QStringLiteral("Could not write into the folder “%1”"), parent, code);
    MaybeError error = copyContents(source, *copy);
    // The folder gets the source's rights (the made folder has 0700).
    struct stat st {};
    // Done before the swap, so the folder has its final rights when it appears. A source with 0555
    // gives 0755, which lets a later removeTree empty it.
    if (!error && (::stat(native(source).constData(), &st) != 0 ||
                   ::chmod(native(*copy).constData(), (st.st_mode & 0777) | S_IRWXU) != 0))
        error = fileError(QStringLiteral("Could not write “%1”"), *copy, errno);
    bool oldAtCopy = false;
    std::optional<QString> oldElsewhere;
    if (!error) error = swapIn(*copy, target, parent, name, oldAtCopy, oldElsewhere);
    if (error) {
        // Up to a successful swap the copy still has its own name, and the destination is not
        // touched by this.
        removeTree(*copy);
        return error;
    }
    // The new folder is in place; what stood there before goes.
    if (oldAtCopy) removeTree(*copy);
    // The results of both removals are ignored: the new folder is already in place, and a leftover
    // does not undo that.
    if (oldElsewhere) removeTree(*oldElsewhere);
    (void)syncPath(parent, true);
    return std::nullopt;
}
