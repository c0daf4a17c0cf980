// The autostart entry as a session starts it: written by the real login item for programs at
// awkward paths and launched by GLib's desktop-entry launcher (gio launch), which must start
// exactly that program; the program's own path when its file was replaced while it runs; and which
// program an entry left by another location names after this one starts.
#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include "XdgLoginItem.h"

// Tests the autostart item on real files and processes, with its autostart folder placed inside a
// temporary directory. Generated shell scripts and readWhenThere form a handshake: a script
// records the path it was started as in a marker file, and the test polls for that file instead of
// relying on the launcher's exit. Trees builds the program locations for the relocation test,
// which reads its entries back through programInExec. That parser is therefore checked first, as
// the inverse of execValue. The tests share helpers but no state, so they can run in any order.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// The file is closed before it becomes executable: this flushes the script, and Linux refuses to
// execute a file that is still open for writing.
bool writeExecutable(const QString& path, const QByteArray& content) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    f.write(content);
    f.close();
    return f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Polls every 20 ms, so 5000 ms allows 250 tries. A file that exists but lacks the end mark is
// still being written and is read again. Only the last 4 bytes, a newline and "end", are cut off,
// so a path that itself holds a newline comes back whole. A timeout gives an empty array, which
// equals no program path and fails the caller's comparison.
QByteArray readWhenThere(const QString& path, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        QFile f(path);
        if (f.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = f.readAll();
            if (bytes.endsWith("\nend")) return bytes.chopped(4);
        }
        QThread::msleep(20);
    }
    return {};
}

}  // namespace

TEST(LoginItem, EntryStartsTheProgramWhateverItsPathHolds) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString marker = dir.path() + "/started";
    // The names mix characters that mean something to different layers: percent signs to the Exec
    // field codes, quotes, dollars, backticks and backslashes to its quoting, tabs and newlines to
    // the line-based file, and the rest to a shell.
    const char* folders[] = {
        "plain",
        "100% sure %f %u %%",
        "quote \" dollar $HOME tick `id`",
        "back\\slash \\\\ and \\n",
        "semi;colon 'single' & amp | pipe > gt < lt * ? # ( ) ~",
        "tab\there",
        "new\nline",
        "ünïcødé",
    };
    // This pass touches no files, so a failure here lies in the pair execValue and programInExec.
    // The two could still agree on a wrong form, which is why the next loop asks an independent
    // launcher.
    for (const char* folder : folders) {
        SCOPED_TRACE(folder);
        const QString path = dir.path() + "/" + QString::fromUtf8(folder) + "/umbraline";
        const std::optional<QString> exec = XdgLoginItem::execValue(path);
        ASSERT_TRUE(exec);
        EXPECT_EQ(XdgLoginItem::programInExec(*exec), path) << "read back from " << exec->toStdString();
    }
    for (const char* folder : folders) {
        SCOPED_TRACE(folder);
        const QString programDir = dir.path() + "/" + QString::fromUtf8(folder);
        ASSERT_TRUE(QDir().mkpath(programDir));
        const QString program = programDir + "/umbraline";
        // Records the path it was started by, then the end of the record.
        ASSERT_TRUE(writeExecutable(program, "#!/bin/sh\nprintf '%s\\nend' \"$0\" > \"$UL_MARKER\"\n"));
        // The marker is shared by all rounds. A record left from the previous folder is already
        // complete and would be returned at once, before the new script had written its own.
        QFile::remove(marker);

        XdgLoginItem item(program, dir.path() + "/autostart");
        // The result is an optional error, so false means success.
        ASSERT_FALSE(item.registerItem());
        ASSERT_TRUE(item.isRegistered());
        QProcess launcher;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The marker's path travels through the launcher's environment to the script, which keeps
        // it out of the script text and free of shell quoting.
        env.insert("UL_MARKER", marker);
        launcher.setProcessEnvironment(env);
        launcher.setProcessChannelMode(QProcess::MergedChannels);
        launcher.start("gio", {"launch", item.entryPath()});
        ASSERT_TRUE(launcher.waitForFinished(10000));
        EXPECT_EQ(launcher.exitCode(), 0) << launcher.readAll().toStdString();
        // The exit code only tells that the launcher was content. The recorded $0 shows which file
        // was really run, compared to the last character.
        EXPECT_EQ(QString::fromUtf8(readWhenThere(marker, 5000)), program) << "the entry started another program";
        EXPECT_FALSE(item.unregisterItem());
        EXPECT_FALSE(item.isRegistered());
    }
}

TEST(LoginItem, PathsThatCannotBeWrittenAreRefused) {
    QTemporaryDir dir;
    // The \a is a control character, unlike the tab and newline that the test above expects to be
    // written. The message check ties the error to the path, not to some other failure such as an
    // unwritable folder.
    XdgLoginItem item(dir.path() + "/bell\a/umbraline", dir.path() + "/autostart");
    const MaybeError error = item.registerItem();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->message.contains("cannot be written in an autostart entry")) << error->message.toStdString();
    EXPECT_FALSE(item.isRegistered());
}

TEST(LoginItem, ProgramReplacedWhileRunningIsNamedByItsPath) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString program = dir.path() + "/umbraline";
    // Linux appends " (deleted)" to the exe link of a process whose file was unlinked. This file
    // carries the same ending as its true name, so cutting the ending off without looking at the
    // disk would give a wrong path.
    const QString named = dir.path() + "/really (deleted)";
    // A real binary is needed: for a script, the exe link would name the interpreter.
    ASSERT_TRUE(QFile::copy("/bin/sleep", program));
    ASSERT_TRUE(QFile::copy("/bin/sleep", named));

    QProcess running, other;
    running.start(program, {"30"});
    other.start(named, {"30"});
    // The process ID is valid only once the program has started; before that the link path would
    // be built from 0.
    ASSERT_TRUE(running.waitForStarted());
    ASSERT_TRUE(other.waitForStarted());
    const QString link = QString("/proc/%1/exe").arg(running.processId());
    const QString otherLink = QString("/proc/%1/exe").arg(other.processId());
    EXPECT_EQ(XdgLoginItem::programPath(link), program);
    EXPECT_EQ(XdgLoginItem::programPath(otherLink), named) << "a file that is really named so";

    // An update: the new program renamed over the one running.
    ASSERT_TRUE(QFile::copy("/bin/sleep", program + ".new"));
    // The C function is used because QFile::rename does not overwrite an existing file. The
    // running process keeps the old file, now without a name, while the path leads to the new one.
    ASSERT_EQ(::rename(QFile::encodeName(program + ".new").constData(), QFile::encodeName(program).constData()), 0);
    ASSERT_EQ(QFile::symLinkTarget(link), program + " (deleted)") << "the kernel's name for a replaced file";
    EXPECT_EQ(XdgLoginItem::programPath(link), program);

    ASSERT_TRUE(QFile::remove(program));  // removed, with nothing in its place
    // Without a file at the shortened path there is no program to name, so the result is empty
    // instead of a dead path.
    EXPECT_EQ(XdgLoginItem::programPath(link), std::nullopt);
    running.kill();
    other.kill();
    running.waitForFinished();
    other.waitForFinished();
}

// A value with anything beyond one program is refused whole: "/usr/bin/umbraline --probe" must not
// be read as /usr/bin/umbraline with the rest dropped.
TEST(LoginItem, ExecValuesNotWrittenByTheItemNameNoProgram) {
    // Written by hand or by something else: not one program without arguments.
    const char* values[] = {"\"/opt/unterminated",
                            "/usr/bin/umbraline --probe",
                            "/usr/bin/umbraline %u",
                            "",
                            "   ",
                            "\"/bin/sh\" \"-c\" \"rm -rf /\" \"/x\""};
    for (const char* value : values) {
        EXPECT_EQ(XdgLoginItem::programInExec(QString::fromUtf8(value)), std::nullopt) << value;
    }
    // A single bare word is accepted, so the refusals above are not due to missing quotes.
    EXPECT_EQ(XdgLoginItem::programInExec("/usr/bin/umbraline"), QString("/usr/bin/umbraline"));
    EXPECT_EQ(XdgLoginItem::programInExec("umbra\"line\" x"), std::nullopt);
}

namespace {

// Program trees as they lie on disk: an install tree (bin/ and share/umbraline of one prefix), a
// second one, and a build tree (the program with share/umbraline beside it).
struct Trees {
    QTemporaryDir dir;
    // The path in gone is set but nothing is created there; it stands for a program that was
    // deleted after its entry was written.
    QString installed, otherInstalled, build, gone, autostart;

    bool make() {
        installed = dir.path() + "/usr/bin/umbraline";
        otherInstalled = dir.path() + "/opt/umbraline/bin/umbraline";
        build = dir.path() + "/src/build/umbraline";
        gone = dir.path() + "/old/build/umbraline";
        autostart = dir.path() + "/config/autostart";
        return dir.isValid() && program(installed, "/../share/umbraline") &&
               program(otherInstalled, "/../share/umbraline") && program(build, "/share/umbraline") &&
               QDir().mkpath(autostart);
    }
    // The share argument is taken from the program's own folder: "/../share/umbraline" beside
    // usr/bin leads to usr/share/umbraline, while "/share/umbraline" stays inside the build
    // folder.
    static bool program(const QString& path, const QString& share) {
        const QString folder = QFileInfo(path).absolutePath();
        if (!QDir().mkpath(folder + share)) return false;
        QFile info(folder + share + "/Info.json");
        if (!info.open(QIODevice::WriteOnly)) return false;
        info.write(R"({"CFBundleIdentifier": "org.umbraline.Umbraline"})");
        return writeExecutable(path, "#!/bin/sh\n");
    }
};

// The program an entry file names, read as the launcher reads it; "" without the file.
QString namedProgram(const QString& entry) {
    QFile f(entry);
    if (!f.open(QIODevice::ReadOnly)) return {};
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (!line.startsWith("Exec=")) continue;
        const QString value = QString::fromUtf8(line.mid(5));
        // An unreadable value is returned with a prefix, so a failed comparison prints the
        // offending text.
        return XdgLoginItem::programInExec(value).value_or("unreadable: " + value);
    }
    return "no Exec";
}

}  // namespace

// The cases spell out one rule. An installed program takes over an older entry, whatever it names;
// a build tree yields to an installed program that still exists, but replaces an entry that is
// dead, unreadable or its own. Without an entry, none is created.
TEST(LoginItem, StartingFromAnotherLocationPointsTheEntryAtTheRightProgram) {
    Trees t;
    ASSERT_TRUE(t.make());
    const QString current = t.autostart + "/org.umbraline.Umbraline.desktop";
    const QString earlier = t.autostart + "/umbraline.desktop";
    struct Case {
        const char* what;
        QString running;
        QString entryFile;  // where the older entry lies; empty: no entry
        // Empty while entryFile is set means an entry with an unterminated Exec value.
        QString entryNames;
        QString expectNamed;  // the program the one entry names afterwards; empty: no entry
    } cases[] = {
        {"installed program, entry of the build tree under the earlier name", t.installed, earlier, t.build,
         t.installed},
        {"installed program, entry of another install", t.installed, current, t.otherInstalled, t.installed},
        {"installed program, entry of a program that is gone", t.installed, current, t.gone, t.installed},
        {"build tree, entry of the installed program", t.build, current, t.installed, t.installed},
        {"build tree, entry of the installed program under the earlier name", t.build, earlier, t.installed,
         t.installed},
        {"build tree, entry of a program that is gone", t.build, current, t.gone, t.build},
        {"build tree, its own entry under the earlier name", t.build, earlier, t.build, t.build},
        {"build tree, entry whose Exec cannot be read", t.build, current, "", t.build},
        {"installed program, no entry", t.installed, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one folder, so a file left by the previous case would count as a second
        // entry.
        QFile::remove(current);
        QFile::remove(earlier);
        if (!c.entryFile.isEmpty()) {
            const QString exec =
                c.entryNames.isEmpty() ? QString("\"unterminated") : XdgLoginItem::execValue(c.entryNames).value();
            QFile f(c.entryFile);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(("[Desktop Entry]\nType=Application\nName=Umbraline\nExec=" + exec + "\n").toUtf8());
        }
        XdgLoginItem item(c.running, t.autostart);
        // Leaving an entry alone and finding none both count as success, not as an error.
        EXPECT_FALSE(item.updateLocation());
        EXPECT_EQ(item.isRegistered(), !c.expectNamed.isEmpty());
        // Listing the folder also catches an old file left beside the rewritten one, which would
        // start the program twice.
        const QStringList entries = QDir(t.autostart).entryList(QDir::Files);
        if (c.expectNamed.isEmpty()) {
            EXPECT_TRUE(entries.isEmpty()) << entries.join(' ').toStdString();
            continue;
        }
        ASSERT_EQ(entries.size(), 1) << "one entry, not two: " << entries.join(' ').toStdString();
        EXPECT_EQ(namedProgram(t.autostart + "/" + entries.first()), c.expectNamed);
        // Left alone, an entry keeps its file; rewritten, it has the current name.
        if (c.expectNamed == c.running) {
            EXPECT_EQ(entries.first(), "org.umbraline.Umbraline.desktop");
        }
    }

    // Unregistering removes an entry under either name.
    for (const QString& file : {current, earlier}) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[Desktop Entry]\nType=Application\nName=Umbraline\nExec=/usr/bin/umbraline\n");
    }
    // Both files name /usr/bin/umbraline, not this item's program, so registration and removal
    // here go by the file's name and not by its Exec value.
    XdgLoginItem item(t.build, t.autostart);
    EXPECT_TRUE(item.isRegistered());
    EXPECT_FALSE(item.unregisterItem());
    EXPECT_FALSE(item.isRegistered());
    EXPECT_TRUE(QDir(t.autostart).entryList(QDir::Files).isEmpty());
}
