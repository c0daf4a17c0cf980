// AppIdentityResolver against fixture trees: a fake /proc root and temporary XDG data dirs.
#include "AppIdentityResolver.h"
#include "CommandProgram.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <ostream>

// Readable values in failure messages.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// The array length N is taken from the literal's type, so NUL bytes inside it survive, where a
// plain conversion from const char* would stop at the first one. N - 1 drops just the terminator
// the compiler adds: bytes("cat\0") has N = 5 and gives four bytes, the last a NUL, as in a real
// cmdline or environ file.
template <size_t N>
QByteArray bytes(const char (&s)[N]) {
    return QByteArray(s, N - 1);
}

// Makes missing parent folders and truncates, so writing a path a second time replaces its
// content; tests use this to change a process in place. The file is closed when f goes out of
// scope, so the data is on disk on return. A failed ASSERT leaves just this function: the test is
// marked failed but its next lines still run.
void writeFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(data);
}

// GoogleTest builds a new fixture object for each test, so each gets its own temporary tree,
// deleted with tmp. PIDs and entry names can therefore be used again from one test to the next.
class IdentityFixture : public ::testing::Test {
protected:
    QTemporaryDir tmp;
    // These three give paths and create nothing. A folder comes into being with the first file
    // written below it, so a test that adds no process has no proc folder at all.
    QString proc() const { return tmp.path() + "/proc"; }
    QString home() const { return tmp.path() + "/home"; }
    QString sys() const { return tmp.path() + "/sys"; }

    // A process with the given start time (field 22 of stat), cgroup path and environment.
    // parent: field 4 of stat; exe: where its "exe" link points (none when empty).
    void addProcess(int pid, uint64_t start, const QByteArray& cgroupPath, const QByteArray& environ = {},
                    const QByteArray& comm = "worker", int parent = 4, const QString& exe = {}) {
        // The name field gets an extra " (x)", giving for instance "100 (worker (x)) S 4 5 6". A
        // reader that splits at blanks from the start, or ends the name at the first closing
        // parenthesis, miscounts the fields; the name ends at the last one.
        QByteArray stat = QByteArray::number(pid) + " (" + comm + " (x)) S";
        // The state letter S is field 3, so the loop begins at 4. A field without a set value
        // holds its own number, so a reader that is off by one gets 21 or 23 as the start time and
        // the comparison of start times goes wrong visibly.
        for (int field = 4; field <= 52; ++field)
            stat += ' ' + (field == 22  ? QByteArray::number(start)
                           : field == 4 ? QByteArray::number(parent)
                                        : QByteArray::number(field));
        QString dir = proc() + '/' + QString::number(pid);
        writeFile(dir + "/stat", stat + '\n');
        // "0::" is the form of a line for the unified cgroup hierarchy: hierarchy 0, no controller
        // names, then the path.
        writeFile(dir + "/cgroup", "0::" + cgroupPath + '\n');
        writeFile(dir + "/environ", environ);
        writeFile(dir + "/comm", comm + '\n');
        // The link may point to a file that does not exist, as the tests need just its target.
        // Linking fails without a message when the name is already taken, so a second call for the
        // same PID keeps the old exe link unless the process folder was removed first.
        if (!exe.isEmpty()) QFile::link(exe, dir + "/exe");
    }
    // relPath may hold subfolders. They matter, since they become part of the entry's ID:
    // "kde/org.kde.viewer.desktop" is expected as "kde-org.kde.viewer".
    void addEntry(const QString& dataDir, const QString& relPath, const QByteArray& body) {
        writeFile(dataDir + "/applications/" + relPath, body);
    }
    // Home is listed ahead of the system folder, and the order of the list is the order of
    // precedence between entries of one ID. Each call returns a new resolver that remembers
    // nothing, so tests of cached answers must keep one in a variable.
    AppIdentityResolver resolver(const QString& locale = "C") {
        return AppIdentityResolver(proc(), {home(), sys()}, locale);
    }
};

// A unit name and the application ID expected from it; an empty id means that the unit names no
// application.
struct UnitCase {
    const char* unit;
    const char* id;
};

// Launcher prefix and trailing instance part are cut off: "app-gnome-org.gnome.Maps-1234.scope"
// leaves "org.gnome.Maps". A dash belonging to the ID is normally written \x2d, so
// "google\x2dchrome" becomes "google-chrome"; in "app-kde-unescaped-name-99.scope" the unescaped
// dash is kept as well, since just the first and last parts are taken off. Slices, session scopes
// and names with an empty ID part give nothing.
TEST(IdentityUnitName, ParsesSystemdAppUnits) {
    const UnitCase cases[] = {
        {"app-gnome-org.gnome.Maps-1234.scope", "org.gnome.Maps"},
        {"app-flatpak-com.example.App-98765.scope", "com.example.App"},
        {"app-gnome-google\\x2dchrome-4321.scope", "google-chrome"},
        {"app-org.kde.konsole-1a2b.scope", "org.kde.konsole"},
        {"app-gnome-org.gnome.Terminal@abc.service", "org.gnome.Terminal"},
        {"app-org.example.Daemon.service", "org.example.Daemon"},
        {"app-kde-unescaped-name-99.scope", "unescaped-name"},
        {"snap.firefox.firefox-5a1b-22.scope", "firefox"},
        {"snap.spotify.spotify.service", "spotify"},
        {"session-2.scope", ""},
        {"app.slice", ""},
        {"app-gnome-session-manager.slice", ""},
        {"app-.scope", ""},
        {"app--1.scope", ""},
        {"snap..scope", ""},
        {"user@1000.service", ""},
        {"init.scope", ""},
    };
    for (const UnitCase& c : cases) EXPECT_EQ(AppIdentityResolver::idFromUnitName(c.unit), QString(c.id)) << c.unit;
}

// Field codes vanish, but text joined to them stays: "--x=%u" gives "--x=". "%%" gives one percent
// sign, and so does a lone "%" at the end. An argument left empty is dropped, whether it was a
// code or a pair of quotes. Inside quotes a backslash frees the quote, dollar, backtick and
// backslash, and an unclosed quote runs to the end of the value.
TEST(IdentityCommands, ExecValuesSplitByTheDesktopEntryQuotingRules) {
    const struct {
        const char* exec;  // string escapes already resolved
        QStringList args;
    } cases[] = {
        {"mousepad %F", {"mousepad"}},
        {"  /usr/bin/app  --x=%u  %%d ", {"/usr/bin/app", "--x=", "%d"}},
        {R"("/opt/My App/run" "a \"quoted\" \$word \\ \`x\`" plain)",
         {"/opt/My App/run", "a \"quoted\" $word \\ `x`", "plain"}},
        {R"(sh -c "echo one; exec two")", {"sh", "-c", "echo one; exec two"}},
        {R"(app "" %i %c %k)", {"app"}},
        {"", {}},
        {"\"unterminated arg", {"unterminated arg"}},
        {"trailing %", {"trailing", "%"}},
    };
    for (const auto& c : cases) EXPECT_EQ(desktopExecArgs(c.exec), c.args) << c.exec;
}

// Wrappers are peeled off one after another: from bash -lc "env A=1 python3 -u ./tool.py" the
// shell string is taken, then env and its assignment, then python3 and its option, leaving
// "./tool.py". viaInterpreter is true where the result is a script, module, class or jar handed to
// an interpreter. A shell's -c string does not set it by itself, so "sh -c" around a binary gives
// false.
TEST(IdentityCommands, ProgramBehindWrappersAndInterpreters) {
    // Many rows hold an option whose value is a separate argument, such as -u DISPLAY, -W ignore,
    // --require x or -cp with its path. The value must be skipped with its option, or it would be
    // taken for the program. Inline code and a bare interpreter give an empty program, because the
    // interpreter's own name says nothing about the application.
    const struct {
        QStringList argv;
        const char* program;
        bool viaInterpreter;
    } cases[] = {
        {{"/usr/bin/mousepad", "a.txt"}, "/usr/bin/mousepad", false},
        {{"env", "-i", "-u", "DISPLAY", "A=1", "B=2", "xterm", "-e", "top"}, "xterm", false},
        {{"env", "-S", "LANG=C app --x", "y"}, "app", false},
        {{"sh", "-c", "FOO='a b' exec \"/opt/x/run\" --y; true"}, "/opt/x/run", false},
        {{"bash", "-lc", "env A=1 python3 -u ./tool.py"}, "./tool.py", true},
        {{"bash", "./setup.sh", "--x"}, "./setup.sh", true},
        {{"python3.11", "-W", "ignore", "-X", "dev", "/usr/bin/tool", "--opt"}, "/usr/bin/tool", true},
        {{"python3", "-m", "http.server"}, "http.server", true},
        {{"python3", "-mvenv"}, "venv", true},
        {{"python3", "-c", "print(1)"}, "", false},
        {{"python3"}, "", false},
        {{"perl", "-w", "/usr/bin/exiftool"}, "/usr/bin/exiftool", true},
        {{"ruby", "-e", "p 1"}, "", false},
        {{"node", "--require", "x", "/opt/app/index.js"}, "/opt/app/index.js", true},
        {{"java", "-Xmx2g", "-cp", "/opt/a.jar:/opt/b.jar", "org.example.Main", "arg"}, "org.example.Main", true},
        {{"/usr/lib/jvm/bin/java", "-Dx=y", "-jar", "/opt/app.jar"}, "/opt/app.jar", true},
        {{"flatpak", "run", "org.example.App"}, "", false},
        {{"sh"}, "", false},
        {{"sh", "-c"}, "", false},
        {{"env"}, "", false},
        {{}, "", false},
    };
    for (const auto& c : cases) {
        const CommandProgram p = commandProgram(c.argv);
        EXPECT_EQ(p.program, QString(c.program)) << c.argv.join(' ').toStdString();
        EXPECT_EQ(p.viaInterpreter, c.viaInterpreter) << c.argv.join(' ').toStdString();
    }
}

// Covers the choice of the Name key by locale. Encoding and modifier are ignored, so
// "de_AT.UTF-8@euro" looks for de_AT. "de_DE.UTF-8" finds no key for its country and falls back to
// de, and "fr_FR.UTF-8" to the plain Name.
TEST_F(IdentityFixture, CgroupScopeGivesIdAndLocalizedName) {
    addProcess(100, 5000,
               "/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-org.example.Editor-555.scope");
    // The action group after the main one has a Name too; a reader that ignored group headers
    // would let it overwrite the right one.
    addEntry(sys(), "org.example.Editor.desktop",
             "[Desktop Entry]\nType=Application\nName=Editor\nName[de]=Bearbeiter\nName[de_AT]=Editor AT\n"
             "[Desktop Action new]\nName=Should not win\n");
    const struct {
        const char* locale;
        const char* name;
    } locales[] = {
        {"C", "Editor"}, {"de_DE.UTF-8", "Bearbeiter"}, {"de_AT.UTF-8@euro", "Editor AT"}, {"fr_FR.UTF-8", "Editor"}};
    // The locale is fixed when a resolver is built, hence a new one for each row.
    for (const auto& l : locales) {
        AppInfo info = resolver(l.locale).resolve(100);
        EXPECT_EQ(info.id, "org.example.Editor") << l.locale;
        EXPECT_EQ(info.name, QString(l.name)) << l.locale;
    }
}

// A snap's desktop file carries the snap's name twice, here "mixer_mixer.desktop", while the ID
// taken from the scope is just "mixer". The entry must still be found for the name, and the ID
// must stay the short one.
TEST_F(IdentityFixture, FlatpakAndSnapScopes) {
    addProcess(101, 1, "/user.slice/app.slice/app-flatpak-com.example.Chat-777.scope");
    addProcess(102, 1, "/user.slice/snap.mixer.mixer-9f8e.scope");
    addEntry(home() + "/flatpak/exports/share", "com.example.Chat.desktop", "[Desktop Entry]\nName=Chat\n");
    addEntry(sys(), "mixer_mixer.desktop", "[Desktop Entry]\nName=Mixer\n");
    // Built by hand because the fixture's helper knows just two data folders, and Flatpak's
    // exported entries lie in a third one of their own.
    AppIdentityResolver r(proc(), {home(), home() + "/flatpak/exports/share", sys()}, "C");
    AppInfo chat = r.resolve(101);
    EXPECT_EQ(chat.id, "com.example.Chat");
    EXPECT_EQ(chat.name, "Chat");
    AppInfo mixer = r.resolve(102);
    EXPECT_EQ(mixer.id, "mixer");
    EXPECT_EQ(mixer.name, "Mixer");
}

// A desktop file below a data folder gets its ID from its path relative to "applications", with
// slashes turned to dashes. One that lies elsewhere gives its bare file name, so
// "/opt/elsewhere/tool.desktop" becomes "tool". The session scope names no application, which
// leaves the environment to decide.
TEST_F(IdentityFixture, LaunchedDesktopFileWhenNoScope) {
    QByteArray sub = (sys() + "/applications/kde/org.kde.viewer.desktop").toUtf8();
    // The first piece must end right after the equals sign, without a NUL, because the path added
    // next is the variable's value; the NUL that ends the value opens the third piece.
    addProcess(110, 1, "/user.slice/user-1000.slice/session-2.scope",
               bytes("HOME=/root\0GIO_LAUNCHED_DESKTOP_FILE=") + sub +
                   bytes("\0GIO_LAUNCHED_DESKTOP_FILE_PID=110\0PATH=/bin\0"));
    addProcess(111, 1, "/user.slice/session-2.scope",
               bytes("GIO_LAUNCHED_DESKTOP_FILE=/opt/elsewhere/tool.desktop\0GIO_LAUNCHED_DESKTOP_FILE_PID=111\0"));
    addEntry(sys(), "kde/org.kde.viewer.desktop", "[Desktop Entry]\nName=Viewer\n");
    AppIdentityResolver r = resolver();
    AppInfo viewer = r.resolve(110);
    EXPECT_EQ(viewer.id, "kde-org.kde.viewer");
    EXPECT_EQ(viewer.name, "Viewer");
    AppInfo tool = r.resolve(111);
    EXPECT_EQ(tool.id, "tool");
    EXPECT_EQ(tool.name, "worker");  // no entry: falls back to comm
}

// The class is compared without regard to case, and the ID returned has the entry's spelling:
// window class "sketch" gives "Sketch". One process is asked about with five different classes by
// one resolver, so an answer remembered for the PID alone would be wrong from the second row on.
TEST_F(IdentityFixture, WmClassMatchesStartupWMClassThenId) {
    addProcess(120, 1, "/user.slice/session-2.scope", {}, "prog");
    addEntry(sys(), "org.example.Paint.desktop", "[Desktop Entry]\nName=Paint\nStartupWMClass=PaintMain\n");
    addEntry(sys(), "Sketch.desktop", "[Desktop Entry]\nName=Sketcher\n");
    AppIdentityResolver r = resolver();
    const struct {
        const char* wmClass;
        const char* id;
        const char* name;
    } cases[] = {
        {"PaintMain", "org.example.Paint", "Paint"},
        {"paintmain", "org.example.Paint", "Paint"},
        {"sketch", "Sketch", "Sketcher"},
        {"Unknown", "Unknown", "Unknown"},  // no entry: the class is the ID
        {"", "", "prog"},
    };
    for (const auto& c : cases) {
        AppInfo info = r.resolve(120, c.wmClass);
        EXPECT_EQ(info.id, QString(c.id)) << c.wmClass;
        EXPECT_EQ(info.name, QString(c.name)) << c.wmClass;
    }
}

// The launch variable carries the process's own PID and the class matches an entry, so either
// would be accepted by itself. Both lead to "other", so a wrong order of the rules shows in the ID
// as well as in the name.
TEST_F(IdentityFixture, ScopeWinsOverEnvironAndWmClass) {
    addProcess(125, 1, "/app.slice/app-gnome-org.example.Real-1.scope",
               bytes("GIO_LAUNCHED_DESKTOP_FILE=/x/other.desktop\0GIO_LAUNCHED_DESKTOP_FILE_PID=125\0"));
    addEntry(sys(), "org.example.Real.desktop", "[Desktop Entry]\nName=Real\n");
    addEntry(sys(), "other.desktop", "[Desktop Entry]\nName=Other\nStartupWMClass=Cls\n");
    AppInfo info = resolver().resolve(125, "Cls");
    EXPECT_EQ(info.id, "org.example.Real");
    EXPECT_EQ(info.name, "Real");
}

// The environment GIO gives a launched program: the desktop file, and the PID of the process it
// launched (which children of that process inherit unchanged).
QByteArray launchedEnv(const QByteArray& desktopFile, const QByteArray& launchedPid) {
    // Adding '\0' as a character appends a real NUL byte, which ends the variable; the same text
    // in a plain string literal would lose it.
    QByteArray env = bytes("HOME=/root\0GIO_LAUNCHED_DESKTOP_FILE=") + desktopFile + '\0';
    // A null array, from QByteArray(), leaves the variable out altogether. An empty array that is
    // not null would write it with no value, which is another case, so the test is for null and
    // not for empty.
    if (!launchedPid.isNull()) env += "GIO_LAUNCHED_DESKTOP_FILE_PID=" + launchedPid + '\0';
    return env + bytes("PATH=/bin\0");
}

// The PID in the variable is compared with that of the process asked about. Process 200 carries
// 200 and takes the terminal's entry whatever its window class; process 201 carries 200 too, so it
// has merely inherited the variable and its class decides. The value must be a number as a whole:
// "203x" in process 203 counts for nothing.
TEST_F(IdentityFixture, LaunchVariableCountsOnlyForItsOwnProcess) {
    addEntry(sys(), "org.example.Terminal.desktop", "[Desktop Entry]\nName=Terminal\nStartupWMClass=Term\n");
    addEntry(sys(), "org.example.Paint.desktop", "[Desktop Entry]\nName=Paint\nStartupWMClass=PaintMain\n");
    addEntry(sys(), "org.example.Scoped.desktop", "[Desktop Entry]\nName=Scoped\n");
    const QByteArray terminal = (sys() + "/applications/org.example.Terminal.desktop").toUtf8();
    const QByteArray session = "/user.slice/user-1000.slice/session-2.scope";
    const QByteArray scope =
        "/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-org.example.Scoped-9.scope";
    const struct {
        const char* what;
        int pid;
        QByteArray cgroup;
        QByteArray environ;
        const char* wmClass;
        const char* id;
        const char* name;
    } cases[] = {
        {"own _PID is honoured over the class", 200, session, launchedEnv(terminal, "200"), "PaintMain",
         "org.example.Terminal", "Terminal"},
        {"own _PID with no window class", 200, session, launchedEnv(terminal, "200"), "", "org.example.Terminal",
         "Terminal"},
        {"inherited _PID: the class decides", 201, session, launchedEnv(terminal, "200"), "PaintMain",
         "org.example.Paint", "Paint"},
        {"inherited _PID, another window of the same process", 201, session, launchedEnv(terminal, "200"), "Term",
         "org.example.Terminal", "Terminal"},
        {"inherited _PID, unknown class", 201, session, launchedEnv(terminal, "200"), "Unknown", "Unknown", "Unknown"},
        {"no _PID at all", 202, session, launchedEnv(terminal, QByteArray()), "PaintMain", "org.example.Paint",
         "Paint"},
        {"_PID that is no number", 203, session, launchedEnv(terminal, "203x"), "", "", "worker"},
        {"_PID ahead of the file", 204, session,
         bytes("GIO_LAUNCHED_DESKTOP_FILE_PID=204\0GIO_LAUNCHED_DESKTOP_FILE=") + terminal + '\0', "PaintMain",
         "org.example.Terminal", "Terminal"},
        {"scope beats own _PID and class", 205, scope, launchedEnv(terminal, "205"), "PaintMain", "org.example.Scoped",
         "Scoped"},
        {"scope inherited by a child beats an inherited _PID", 206, scope, launchedEnv(terminal, "205"), "Term",
         "org.example.Scoped", "Scoped"},
    };
    // Several rows share a PID. They give it the same cgroup and environment, so writing the
    // process again changes nothing, and a PID must not be given differing values in two rows.
    for (const auto& c : cases) addProcess(c.pid, 1, c.cgroup, c.environ);
    AppIdentityResolver r = resolver();
    for (const auto& c : cases) {
        const AppInfo info = r.resolve(c.pid, c.wmClass);
        EXPECT_EQ(info.id, QString(c.id)) << c.what;
        EXPECT_EQ(info.name, QString(c.name)) << c.what;
    }
}

// A copy of the launched application (forked, the same program) keeps its identity; a program
// it started does not.
TEST_F(IdentityFixture, ForkOfTheLaunchedApplicationKeepsTheLaunchVariable) {
    // A process keeps the launch variable of an ancestor if each step up to the launched process
    // has the same executable. 302 reaches 300 through 301, all three running chat. 304 runs chat
    // as well, but its parent 303 is a shell, so the chain is broken and 304 counts as a separate
    // start whose window class decides.
    addEntry(sys(), "org.example.Chat.desktop", "[Desktop Entry]\nName=Chat\n");
    addEntry(sys(), "org.example.Paint.desktop", "[Desktop Entry]\nName=Paint\nStartupWMClass=PaintMain\n");
    const QByteArray chat = (sys() + "/applications/org.example.Chat.desktop").toUtf8();
    const QByteArray session = "/user.slice/user-1000.slice/session-2.scope";
    // Neither file is created. The exe links dangle, and the link targets alone tell which
    // processes run the same program.
    const QString chatExe = tmp.path() + "/bin/chat", shellExe = tmp.path() + "/bin/sh";
    addProcess(300, 1, session, launchedEnv(chat, "300"), "chat", 1, chatExe);
    addProcess(301, 1, session, launchedEnv(chat, "300"), "chat", 300, chatExe);   // forked
    addProcess(302, 1, session, launchedEnv(chat, "300"), "chat", 301, chatExe);   // forked again
    addProcess(303, 1, session, launchedEnv(chat, "300"), "sh", 300, shellExe);    // another program
    addProcess(304, 1, session, launchedEnv(chat, "300"), "paint", 303, chatExe);  // through it
    const struct {
        const char* what;
        int pid;
        const char* wmClass;
        const char* id;
    } cases[] = {
        {"the launched process", 300, "", "org.example.Chat"},
        {"its fork", 301, "", "org.example.Chat"},
        {"a fork of its fork", 302, "", "org.example.Chat"},
        {"a program it started", 303, "", ""},
        {"the same program started through another", 304, "PaintMain", "org.example.Paint"},
    };
    AppIdentityResolver r = resolver();
    for (const auto& c : cases) EXPECT_EQ(r.resolve(c.pid, c.wmClass).id, QString(c.id)) << c.what;
}

// A fork outlives the launched application (killed, or quit first): reparented to init or to a
// subreaper, it is still the application, provided the launched process was seen alive.
TEST_F(IdentityFixture, OrphanedForkKeepsTheIdentityOfTheLaunchedApplication) {
    // With the launched process gone, the way up through the parents ends at init or a subreaper,
    // so the answer has to come from what the resolver remembers. That is why one resolver serves
    // the whole test and why the order of its steps matters.
    addEntry(sys(), "org.example.Chat.desktop", "[Desktop Entry]\nName=Chat\n");
    const QByteArray chat = (sys() + "/applications/org.example.Chat.desktop").toUtf8();
    const QByteArray session = "/user.slice/user-1000.slice/session-2.scope";
    const QString chatExe = tmp.path() + "/bin/chat", shellExe = tmp.path() + "/bin/sh";
    // The subreaper has an executable of its own. The fork below it therefore cannot be matched
    // with its parent and depends on the remembered launch.
    addProcess(50, 1, session, {}, "systemd", 1, tmp.path() + "/bin/systemd");  // a subreaper
    addProcess(300, 10, session, launchedEnv(chat, "300"), "chat", 1, chatExe);
    AppIdentityResolver r = resolver();
    // This question is what makes the resolver see process 300 alive; it must come before the
    // folder is removed. It is an ASSERT because the later rows mean nothing if it fails.
    ASSERT_EQ(r.resolve(300, "").id, QString("org.example.Chat"));
    ASSERT_TRUE(QDir(proc() + "/300").removeRecursively());  // the launched process exits
    // Its start time of 11 lies after the launched process's 10 and before the 20 of the process
    // that later takes PID 300. The start times are what ties this copy to the first holder of the
    // PID.
    addProcess(301, 11, session, launchedEnv(chat, "300"), "chat", 1, chatExe);
    addProcess(302, 12, session, launchedEnv(chat, "300"), "chat", 50, chatExe);
    addProcess(303, 13, session, launchedEnv(chat, "300"), "sh", 1, shellExe);
    // A launched process never seen alive proves nothing about what claims to be its copy.
    addProcess(311, 14, session, launchedEnv(chat, "310"), "chat", 1, chatExe);
    // The PID taken again by another process: the claim of a copy started before it still holds.
    addProcess(300, 20, session, {}, "other", 1, shellExe);
    const struct {
        const char* what;
        int pid;
        const char* id;
    } cases[] = {
        {"a fork now a child of init", 301, "org.example.Chat"},
        {"a fork now a child of a subreaper", 302, "org.example.Chat"},
        {"another program it started", 303, ""},
        {"a fork of a launched process never seen", 311, ""},
    };
    // All rows are asked after PID 300 has gone to a process with another executable, started at
    // 20. An answer based on the present holder of 300 would fail the first two rows.
    for (const auto& c : cases) EXPECT_EQ(r.resolve(c.pid, "").id, QString(c.id)) << c.what;
}

// The rules in order over one tree of entries and processes, each row a window (or a process
// without one) and the application it must be given.
TEST_F(IdentityFixture, RulesNameTheApplicationOfEachWindowAndProcess) {
    // Exe links, command lines and Exec values all refer to this folder or to system paths that
    // need not exist on the machine running the test; just the programs reached through links are
    // created as files.
    const QString bin = tmp.path() + "/bin";
    // Debian's alternatives: x-terminal-emulator -> /etc/alternatives/x-terminal-emulator -> xterm.
    writeFile(bin + "/xterm",
              "\x7f"
              "ELF");
    // The literal is split because a hex escape takes as many hex digits as follow: in one piece,
    // the E of ELF would be read as part of the escape.
    writeFile(bin + "/mousepad",
              "\x7f"
              "ELF");
    // Creating a link does not create its folder, so this has to come first.
    QDir().mkpath(tmp.path() + "/etc/alternatives");
    ASSERT_TRUE(QFile::link(bin + "/xterm", tmp.path() + "/etc/alternatives/x-terminal-emulator"));
    // With this second link the chain is complete: x-terminal-emulator leads to the alternatives
    // folder and from there to xterm. Following it to the end is what connects the entry
    // "Exec=x-terminal-emulator" with process 404, whose exe is xterm.
    ASSERT_TRUE(QFile::link(tmp.path() + "/etc/alternatives/x-terminal-emulator", bin + "/x-terminal-emulator"));

    // Many entries are chosen to compete. Two scripts share the file name tool.py, two viewers
    // share a class, three entries run the same browser, and "editor" is the StartupWMClass of one
    // entry and the last ID part of another. The python3 and sh entries are there to show that an
    // interpreter running something else, or nothing, is not taken for them.
    const QByteArray entries[][2] = {
        {"org.xfce.mousepad.desktop", "Name=Mousepad\nExec=mousepad %F\n"},
        {"org.gnome.Calculator.desktop", "Name=Calculator\nExec=gnome-calculator\n"},
        {"org.kde.keditbookmarks.desktop", "Name=KEditBookmarks\nExec=keditbookmarks %u\n"},
        {"org.example.Tool.desktop", "Name=Tool\nExec=python3 /opt/tool/tool.py %f\n"},
        {"org.example.Other.desktop", "Name=Other tool\nExec=/usr/bin/python3 -u /opt/other/tool.py\n"},
        {"org.example.Jar.desktop", "Name=Jar app\nExec=java -Xmx1g -jar /opt/jar/app.jar\n"},
        {"org.example.Envy.desktop", "Name=Envy\nExec=env GDK_BACKEND=x11 LANG=C envy --flag %U\n"},
        {"org.example.Shelly.desktop", "Name=Shelly\nExec=sh -c \"FOO=1 exec shelly --opt\"\n"},
        {"org.example.Vi.desktop", "Name=Vi\nTryExec=vi\nExec=vi-launcher %F\n"},
        {"org.example.Term.desktop", "Name=Term\nExec=x-terminal-emulator\nStartupWMClass=XTerm\n"},
        {"chromium.desktop", "Name=Chromium\nExec=/usr/bin/chromium %U\nStartupWMClass=chromium\n"},
        {"chrome-abcdefghijklmnop-Default.desktop",
         "Name=Web Chat\nExec=/usr/bin/chromium --app-id=abcdefghijklmnop\nStartupWMClass=crx_abcdefghijklmnop\n"},
        {"chromium-qrstuvwxyzabcdef-Default.desktop", "Name=Web Notes\nExec=/usr/bin/chromium --app-id=q\n"},
        {"org.example.Boxed.desktop", "Name=Boxed\nExec=flatpak run org.example.Boxed\n"},
        {"org.example.ViewerA.desktop", "Name=Viewer A\nExec=viewer-a\nStartupWMClass=Viewer\n"},
        {"org.example.ViewerB.desktop", "Name=Viewer B\nExec=viewer-b\nStartupWMClass=Viewer\n"},
        {"org.other.editor.desktop", "Name=Other editor\nExec=editor\n"},
        {"Scribe.desktop", "Name=Scribe\nExec=scribe\nStartupWMClass=editor\n"},
        {"python3.desktop", "Name=Python\nExec=python3\nNoDisplay=true\n"},
        {"shell.desktop", "Name=Shell\nExec=sh\n"},
    };
    for (const auto& e : entries) addEntry(sys(), e[0], "[Desktop Entry]\nType=Application\n" + e[1]);

    const QByteArray session = "/user.slice/user-1000.slice/session-2.scope";
    // No entry is called org.example.Console. The ID comes from the scope alone, so the name has
    // to come from the window class ("XTerm" for process 400) or from comm ("xterm" for 405).
    const QByteArray termScope =
        "/user.slice/user-1000.slice/user@1000.service/app.slice/"
        "app-gnome-org.example.Console-77.scope";
    // A process running exe with the command line argv.
    auto run = [&](int pid, const QString& exe, const QStringList& argv, const QByteArray& cgroup = {},
                   int parent = 4) {
        // comm is made from the executable's file name and not from argv. That is why a process
        // started as "sh" with the exe /usr/bin/dash is expected to be named "dash" when no entry
        // fits.
        addProcess(pid, 1, cgroup.isEmpty() ? session : cgroup, {}, QFileInfo(exe).fileName().toUtf8(), parent, exe);
        QByteArray cmdline;
        // Each argument ends with a NUL, the last one included, as the kernel writes it.
        for (const QString& a : argv) cmdline += a.toUtf8() + '\0';
        writeFile(proc() + '/' + QString::number(pid) + "/cmdline", cmdline);
    };
    // Its parent lies outside the scope, which marks it as the process the scope was made for.
    // Child processes inherit the cgroup, so membership alone does not prove identity: 401 is in
    // the same scope under 400 but runs another program and gets no ID, while 405 runs the same
    // program and keeps it.
    run(400, bin + "/xterm", {"xterm"}, termScope, 1);          // launched into its scope
    run(401, "/bin/bash", {"bash"}, termScope, 400);            // the terminal's shell
    run(402, bin + "/mousepad", {"mousepad"}, termScope, 401);  // started from that shell
    run(403, "/usr/bin/python3.11", {"python3", "/home/u/s.py"}, termScope, 401);
    run(404, bin + "/xterm", {"xterm"});                  // no scope: by its program
    run(405, bin + "/xterm", {"xterm"}, termScope, 400);  // a fork of the terminal
    run(410, bin + "/mousepad", {"mousepad", "a.txt"});
    run(411, bin + "/other", {"other"});
    run(420, "/usr/bin/gnome-calculator", {"gnome-calculator"});
    run(430, "/usr/bin/keditbookmarks", {"keditbookmarks"});
    // The executable is python3.11 here as in the next two processes, so the script has to tell
    // them apart. The full path is needed: /opt/tool/tool.py and /opt/other/tool.py belong to
    // different entries. Options may differ, as the entry for this one has no -u.
    run(440, "/usr/bin/python3.11", {"/usr/bin/python3", "-u", "/opt/tool/tool.py", "--x"});
    run(441, "/usr/bin/python3.11", {"python3", "/opt/other/tool.py"});
    run(442, "/usr/bin/python3.11", {"python3"});
    run(443, "/usr/bin/dash", {"sh"});
    // The class path comes before -jar and must be skipped with its option; the jar's path then
    // matches the one in the entry's Exec, although the options there are different.
    run(450, "/usr/lib/jvm/java-17/bin/java", {"java", "-cp", "/opt/jar/lib", "-jar", "/opt/jar/app.jar"});
    run(460, "/usr/bin/envy", {"envy", "--flag"});
    // Both sides are reduced to the program behind the shell: this command line and the entry's
    // "FOO=1 exec shelly --opt" each give "shelly".
    run(461, "/usr/bin/dash", {"sh", "-c", "shelly --opt && true"});
    run(462, "/usr/bin/vi", {"vi", "x"});
    // The real executable lies in another folder than the Exec path /usr/bin/chromium, so the two
    // agree in their file name alone. The web app entries start the same program with an --app-id,
    // and yet a plain browser process must get the browser's own entry.
    run(470, "/usr/lib/chromium/chromium", {"/usr/lib/chromium/chromium", "--enable-x"});
    run(480, "/usr/bin/bwrap", {"bwrap", "--args", "40", "boxed"});
    // A sandboxed process sees this file at the top of its own root folder, which /proc shows
    // under "root". The executable is just the sandbox helper bwrap, so the name in here is the
    // evidence of which application it is.
    writeFile(proc() + "/480/root/.flatpak-info", "[Application]\nname=org.example.Boxed\nruntime=x\n");
    run(490, "/usr/bin/viewer-b", {"viewer-b"});
    run(491, "/usr/bin/editor", {"editor"});
    run(500, "/usr/bin/strange", {"strange"});

    // The window's texts are given by position, and a list may be shorter than four. A null name
    // means that the row checks the ID alone.
    const struct {
        const char* what;
        int pid;
        QStringList hints;  // WM_CLASS instance, class, _GTK_APPLICATION_ID, _KDE_NET_WM_DESKTOP_FILE
        const char* id;
        const char* name;
    } cases[] = {
        {"class equal to the last part of a reverse-DNS ID",
         411,
         {"mousepad", "Mousepad"},
         "org.xfce.mousepad",
         "Mousepad"},
        {"_GTK_APPLICATION_ID names the entry", 411, {"x", "X", "org.xfce.mousepad"}, "org.xfce.mousepad", "Mousepad"},
        {"_GTK_APPLICATION_ID naming no entry counts for nothing",
         410,
         {"", "", "org.xfce.Nothing"},
         "org.xfce.mousepad",
         "Mousepad"},
        {"class unlike the ID: the program decides",
         420,
         {"gnome-calculator", "gnome-calculator"},
         "org.gnome.Calculator",
         "Calculator"},
        {"_GTK_APPLICATION_ID beats the program", 420, {"a", "A", "org.xfce.mousepad"}, "org.xfce.mousepad", nullptr},
        {"_KDE_NET_WM_DESKTOP_FILE", 411, {"", "", "", "org.kde.keditbookmarks"}, "org.kde.keditbookmarks", nullptr},
        {"_KDE_NET_WM_DESKTOP_FILE with .desktop, other case",
         411,
         {"", "", "", "org.kde.KEditBookmarks.desktop"},
         "org.kde.keditbookmarks",
         nullptr},
        {"keditbookmarks by its class",
         430,
         {"keditbookmarks", "keditbookmarks"},
         "org.kde.keditbookmarks",
         "KEditBookmarks"},
        {"python3 script by its full path", 440, {}, "org.example.Tool", "Tool"},
        {"another script of the same file name", 441, {}, "org.example.Other", "Other tool"},
        {"python3 alone names no entry", 442, {}, "", "python3.11"},
        {"a shell alone names no entry", 443, {}, "", "dash"},
        {"a Java window by its jar", 450, {"sun-awt-X11-XFramePeer", "org-example-Main"}, "org.example.Jar", "Jar app"},
        {"Exec behind env", 460, {}, "org.example.Envy", "Envy"},
        {"sh -c on both sides", 461, {}, "org.example.Shelly", "Shelly"},
        {"TryExec", 462, {}, "org.example.Vi", "Vi"},
        {"the terminal in its scope, over its class", 400, {"xterm", "XTerm"}, "org.example.Console", "XTerm"},
        {"the terminal's shell does not take its ID", 401, {}, "", "bash"},
        {"a program started in the terminal has its own",
         402,
         {"mousepad", "Mousepad", "org.xfce.mousepad"},
         "org.xfce.mousepad",
         "Mousepad"},
        {"a script started in the terminal, no window", 403, {}, "", "python3.11"},
        {"a fork of the terminal keeps its scope", 405, {}, "org.example.Console", "xterm"},
        {"x-terminal-emulator through /etc/alternatives", 404, {}, "org.example.Term", "Term"},
        {"web app window by StartupWMClass crx_<id>",
         470,
         {"crx_abcdefghijklmnop", "Chromium"},
         "chrome-abcdefghijklmnop-Default",
         "Web Chat"},
        {"web app window by its entry's ID",
         470,
         {"crx_qrstuvwxyzabcdef", "Chromium"},
         "chromium-qrstuvwxyzabcdef-Default",
         "Web Notes"},
        {"web app without an entry is the browser's",
         470,
         {"crx_zzzzzzzzzzzzzzzz", "Chromium"},
         "chromium",
         "Chromium"},
        {"the browser window", 470, {"chromium", "Chromium"}, "chromium", "Chromium"},
        {"the browser process, no window", 470, {}, "chromium", "Chromium"},
        {"the Flatpak sandbox beats the window",
         480,
         {"mousepad", "Mousepad", "org.xfce.mousepad"},
         "org.example.Boxed",
         "Boxed"},
        {"two entries of one class: the program decides", 490, {"viewer", "Viewer"}, "org.example.ViewerB", "Viewer B"},
        {"two entries of one class, neither the program: the first ID",
         411,
         {"viewer", "Viewer"},
         "org.example.ViewerA",
         "Viewer A"},
        {"StartupWMClass beats a last-ID-part match with the program", 491, {"editor", "Editor"}, "Scribe", "Scribe"},
        {"no rule: the class is the ID", 500, {"strange", "Strange"}, "Strange", "Strange"},
        {"no rule and no class: the instance", 500, {"lonely", ""}, "lonely", "lonely"},
        {"no rule, no window", 500, {}, "", "strange"},
    };
    AppIdentityResolver r = resolver();
    // Must come before the first question: bare program names in Exec, such as
    // x-terminal-emulator, are looked up here, and the links made above lie in this temporary
    // folder.
    r.setProgramDirs({bin});
    for (const auto& c : cases) {
        WindowHints hints;
        // value() gives an empty string past the end of the list, so a row without hints stands
        // for a process with no window.
        hints.wmInstance = c.hints.value(0);
        hints.wmClass = c.hints.value(1);
        hints.gtkApplicationId = c.hints.value(2);
        hints.kdeDesktopFile = c.hints.value(3);
        const AppInfo info = r.resolveWindow(c.pid, hints);
        EXPECT_EQ(info.id, QString(c.id)) << c.what;
        // A null pointer would turn into an empty QString and be compared as an expected empty
        // name, so such rows must skip the check.
        if (c.name) {
            EXPECT_EQ(info.name, QString(c.name)) << c.what;
        }
    }
}

TEST_F(IdentityFixture, YoungProcessWithoutIdIsLookedAtAgain) {
    // A desktop launches a program and moves it into the application's scope a moment later.
    const long ticks = sysconf(_SC_CLK_TCK);
    // The uptime is fixed at 100 seconds and start times count clock ticks since boot, so ages do
    // not depend on how long the test takes. 99 * ticks makes process 170 one second old and 10 *
    // ticks makes 171 ninety seconds old, whatever the tick rate of the system.
    writeFile(proc() + "/uptime", "100.00 50.00\n");
    addProcess(170, uint64_t(99 * ticks), "/user.slice/user-1000.slice/session-2.scope");
    addProcess(171, uint64_t(10 * ticks), "/user.slice/user-1000.slice/session-2.scope");
    AppIdentityResolver r = resolver();
    // These first questions are needed: they make the resolver remember an empty answer for both
    // processes, which the second pair either replaces or keeps.
    EXPECT_TRUE(r.resolve(170).id.isEmpty());
    EXPECT_TRUE(r.resolve(171).id.isEmpty());
    // The start times are the same as before, so these are still the same processes; the cgroup is
    // the one thing that has changed.
    addProcess(170, uint64_t(99 * ticks), "/app.slice/app-gnome-org.example.Moved-3.scope");
    addProcess(171, uint64_t(10 * ticks), "/app.slice/app-gnome-org.example.Moved-3.scope");
    EXPECT_EQ(r.resolve(170).id, "org.example.Moved") << "a second-old process is read again";
    EXPECT_TRUE(r.resolve(171).id.isEmpty()) << "a 90-second-old process keeps its answer";
}

// A process is told by its PID together with its start time. An answer stands as long as both
// agree, even if the cgroup file has changed since, and a new start time under the same PID makes
// it void.
TEST_F(IdentityFixture, ReusedPidIsResolvedAgain) {
    addProcess(130, 1000, "/app.slice/app-gnome-org.example.First-1.scope");
    AppIdentityResolver r = resolver();
    EXPECT_EQ(r.resolve(130).id, "org.example.First");
    // Same process (same start time): the cached answer stands even though the file changed.
    addProcess(130, 1000, "/app.slice/app-gnome-org.example.Second-2.scope");
    EXPECT_EQ(r.resolve(130).id, "org.example.First");
    // The PID now belongs to a new process.
    addProcess(130, 2000, "/app.slice/app-gnome-org.example.Second-2.scope");
    EXPECT_EQ(r.resolve(130).id, "org.example.Second");

    // The same for an answer found through a window's class.
    addEntry(sys(), "org.example.Term.desktop", "[Desktop Entry]\nName=Term\nStartupWMClass=Term\n");
    const QByteArray term = (sys() + "/applications/org.example.Term.desktop").toUtf8();
    addProcess(131, 1000, "/user.slice/session-2.scope", launchedEnv(term, "131"));
    addEntry(sys(), "org.example.Game.desktop", "[Desktop Entry]\nName=Game\nStartupWMClass=Game\n");
    // The variable names the process's own PID here, so it beats the class. The files written next
    // claim PID 99 instead and would let the class win, which makes it visible whether they were
    // read again. No entry changes between these questions, so a refresh of the index cannot blur
    // the result.
    EXPECT_EQ(r.resolve(131, "Game").id, "org.example.Term");
    addProcess(131, 1000, "/user.slice/session-2.scope", launchedEnv(term, "99"));
    EXPECT_EQ(r.resolve(131, "Game").id, "org.example.Term") << "same process, same class: cached";
    addProcess(131, 3000, "/user.slice/session-2.scope", launchedEnv(term, "99"));
    EXPECT_EQ(r.resolve(131, "Game").id, "org.example.Game") << "new process under the old PID";
}

TEST_F(IdentityFixture, OwnProcessIsTheBundlesApplicationWhereNothingNamesIt) {
    // Processes 300 and 302 have the same comm on purpose: the first answer for 300 is still
    // empty, so the own application is recognised by the PID passed in and not by the process
    // name.
    addProcess(300, 1, "/user.slice/session-2.scope", {}, "umbraline");
    addProcess(301, 1, "/user.slice/session-2.scope", {}, "other");
    addProcess(302, 1, "/user.slice/user-1000.slice/app-gnome-org.example.Own-9.scope", {}, "umbraline");
    AppIdentityResolver r = resolver();
    EXPECT_TRUE(r.resolve(300).id.isEmpty()) << "not yet told which process is its own";
    // Process 300 has already been asked about and had no ID. Setting the own application must
    // take effect all the same, so the earlier empty answer may not stand in its way.
    r.setOwnApplication(300, AppInfo{"org.umbraline.Umbraline", "Umbraline"});
    const AppInfo own = r.resolve(300);
    EXPECT_EQ(own.id, "org.umbraline.Umbraline");
    EXPECT_EQ(own.name, "Umbraline");
    EXPECT_TRUE(r.resolve(301).id.isEmpty()) << "another process is not given the program's ID";
    // Where the system does name the process (here its scope), that name stands.
    r.setOwnApplication(302, AppInfo{"org.umbraline.Umbraline", "Umbraline"});
    EXPECT_EQ(r.resolve(302).id, "org.example.Own");
}

// The tree has no proc folder here, so reading the process fails at the first step. A window class
// still serves as the name, and without one both fields stay empty. A negative PID is accepted and
// gives an empty ID.
TEST_F(IdentityFixture, MissingProcessGivesWmClassOrNothing) {
    AppIdentityResolver r = resolver();
    AppInfo gone = r.resolve(4242);
    EXPECT_TRUE(gone.id.isEmpty());
    EXPECT_TRUE(gone.name.isEmpty());
    EXPECT_EQ(r.resolve(4242, "Cls").name, "Cls");
    EXPECT_TRUE(r.resolve(-1).id.isEmpty());
}

// An entry with Hidden=true in an earlier data folder also hides the one of the same ID in a later
// folder. The scope still supplies the ID "masked", but the name falls back to comm and is neither
// "Masked" nor "System masked".
TEST_F(IdentityFixture, EarlierDataDirWinsAndHiddenMasks) {
    addProcess(140, 1, "/app.slice/app-gnome-dup-1.scope");
    addProcess(141, 1, "/app.slice/app-gnome-masked-1.scope", {}, "maskedbin");
    addEntry(home(), "dup.desktop", "[Desktop Entry]\nName=Home copy\n");
    addEntry(sys(), "dup.desktop", "[Desktop Entry]\nName=System copy\n");
    addEntry(home(), "masked.desktop", "[Desktop Entry]\nName=Masked\nHidden=true\n");
    addEntry(sys(), "masked.desktop", "[Desktop Entry]\nName=System masked\n");
    AppIdentityResolver r = resolver();
    EXPECT_EQ(r.resolve(140).name, "Home copy");
    AppInfo masked = r.resolve(141);
    EXPECT_EQ(masked.id, "masked");
    EXPECT_EQ(masked.name, "maskedbin");
}

TEST_F(IdentityFixture, IndexFollowsDirectoryChanges) {
    addProcess(150, 1, "/app.slice/app-gnome-org.example.Late-1.scope", {}, "late");
    // Makes the system applications folder exist from the start, so that the home one is the sole
    // folder that appears later.
    addEntry(sys(), "placeholder.desktop", "[Desktop Entry]\nName=P\n");
    QDir().mkpath(home());  // the home applications folder does not exist yet
    AppIdentityResolver r = resolver();
    EXPECT_EQ(r.resolve(150).name, "late");
    EXPECT_EQ(r.resolve(0, "org.example.Late").name, "org.example.Late") << "a window of no known process";
    addEntry(home(), "org.example.Late.desktop", "[Desktop Entry]\nName=Late app\n");
    // The ID of process 150 has been known since the first question, and neither its PID nor its
    // start time has changed. Just the name may follow the entry: it appears with the file and
    // goes back to comm once the file is removed.
    EXPECT_EQ(r.resolve(150).name, "Late app");
    EXPECT_EQ(r.resolve(0, "org.example.Late").name, "Late app") << "class answers follow the entries";
    QFile::remove(home() + "/applications/org.example.Late.desktop");
    EXPECT_EQ(r.resolve(150).name, "late");
    // The file lies two new folders deep, so noticing it takes a look at folders that did not
    // exist when the index was first read. Its ID is built from the whole relative path.
    addEntry(sys(), "sub/deeper/org.example.Late.desktop", "[Desktop Entry]\nName=Nested\n");
    // The dashes that stand for slashes are escaped in the unit name, which yields
    // "sub-deeper-org.example.Late", the same ID the index makes from the path. A new PID is
    // needed because 150 keeps its answer.
    addProcess(151, 1, "/app.slice/app-gnome-sub\\x2ddeeper\\x2dorg.example.Late-1.scope");
    EXPECT_EQ(r.resolve(151).id, "sub-deeper-org.example.Late");
    EXPECT_EQ(r.resolve(151).name, "Nested");
}

TEST_F(IdentityFixture, MalformedDesktopFilesNeverCrash) {
    addProcess(160, 1, "/app.slice/app-gnome-good-1.scope");
    // Blanks around the equals sign and the carriage return are stripped, "\s" becomes a space and
    // a double backslash a single one, giving "Good Name\x". The two lines with broken locale
    // brackets must not replace that name.
    addEntry(sys(), "good.desktop",
             "# comment\n\n[Desktop Entry]\r\nName = Good\\sName\\\\x\r\nName[]=empty locale\nName[de=broken\n");
    addEntry(sys(), "nogroup.desktop", "Name=No group\n");
    addEntry(sys(), "brokenheader.desktop", "[Desktop Entry\nName=Broken\n");
    // bytes() is needed because the content begins with a NUL, at which an ordinary literal would
    // end.
    addEntry(sys(), "binary.desktop", bytes("\0\xff\xfe[Desktop Entry]\n\xc3\x28Name=\xff\n=\n==\n"));
    // The value is two mebibytes long. The check further down looks just at its first letters, so
    // a reader may cut it short but has to keep the entry and its ID.
    addEntry(sys(), "long.desktop", "[Desktop Entry]\nName=" + QByteArray(2 * 1024 * 1024, 'a') + "\n");
    // The value is a lone backslash with no newline after it, so unescaping meets the end of the
    // data where it expects another character; the backslash is then kept as it is.
    addEntry(sys(), "trailing.desktop", "[Desktop Entry]\nName=\\");
    // The fixed seed makes the same junk on each run, so a failure can be repeated.
    QRandomGenerator rng(7);
    for (int i = 0; i < 100; ++i) {
        QByteArray junk(int(rng.bounded(1, 600)), '\0');
        // The characters are drawn from the format's own syntax and words, so the junk often looks
        // like headers, keys, locale brackets or escapes and reaches further into the parser than
        // arbitrary bytes would.
        for (char& c : junk) c = "[]=\\\n\r Name[]Desktop Entry\xff\x80"[rng.bounded(27)];
        // Files with an odd number start with a valid group header, so their junk is read as keys
        // and values; the others start with the junk itself and test the search for the group.
        addEntry(sys(), QString("junk/j%1.desktop").arg(i), (i % 2 ? "[Desktop Entry]\n" : "") + junk);
    }
    addProcess(161, 1, "/user.slice/session-2.scope", {}, "plain");
    AppIdentityResolver r = resolver();
    EXPECT_EQ(r.resolve(160).name, "Good Name\\x");
    EXPECT_EQ(r.resolve(161, "nogroup").name, "nogroup") << "no entry read from it";
    EXPECT_EQ(r.resolve(161, "brokenheader").name, "brokenheader");
    EXPECT_EQ(r.resolve(161, "trailing").name, "\\");
    AppInfo longName = r.resolve(161, "long");
    EXPECT_EQ(longName.id, "long");
    EXPECT_TRUE(longName.name.startsWith("aaaa"));
    for (int i = 0; i < 100; ++i) {
        QString id = QString("junk-j%1").arg(i);
        AppInfo info = r.resolve(161, id);  // must not crash on any of them
        // Whether a junk file yields a usable entry is left open. What is checked is that the
        // answer is empty or the ID asked for, never that of a different entry.
        EXPECT_TRUE(info.id.isEmpty() || info.id == id);
    }
}

}  // namespace

// ---- Audio clients' PIDs across PID namespaces ------------------------------------------------

#include "ClientPids.h"

namespace {

class ClientPidsFixture : public ::testing::Test {
protected:
    QTemporaryDir tmp;
    QString proc() const { return tmp.path() + "/proc"; }
    // A process with its PIDs from ours to its own namespace's (empty nspid: a kernel without
    // the NSpid line), its command line (empty for a kernel thread), executable (empty: the
    // link cannot be read) and the name the kernel keeps (by default the executable's).
    void add(int pid, const QByteArray& nspid, const QByteArray& cmdline, const QString& exe, QByteArray comm = {}) {
        // Both ways of identifying a program are written: the exe link with its full path and comm
        // with a bare name. An empty exe leaves the link out, so that the fallback to comm can be
        // tested.
        const QString dir = proc() + '/' + QString::number(pid);
        QByteArray status = "Name:\tx\nState:\tS (sleeping)\nTgid:\t" + QByteArray::number(pid) + "\n";
        if (!nspid.isEmpty()) status += "NSpid:\t" + nspid + "\n";
        writeFile(dir + "/status", status);
        writeFile(dir + "/cmdline", cmdline);
        if (comm.isEmpty()) comm = QFileInfo(exe).fileName().toUtf8();
        // The kernel keeps at most 15 characters of a process name, so "a-very-long-program-name"
        // is stored as "a-very-long-pro", and a comparison with the full name must cut that one as
        // well.
        writeFile(dir + "/comm", comm.left(15) + "\n");
        if (!exe.isEmpty()) QFile::link(exe, dir + "/exe");
    }
    // Runs before each test of this fixture. The NSpid line lists the outer PID first and the
    // innermost last: "8000 20 4" is process 8000 here and 4 in its own namespace. The inner PIDs
    // are chosen to collide: 2 is also a kernel thread, 40 also a host process, and 3 is used in
    // two sandboxes.
    void SetUp() override {
        add(1, "1", bytes("/sbin/init\0"), "/usr/lib/systemd/systemd");
        add(2, "2", "", "");  // kthreadd
        add(40, "40", bytes("cat\0"), "/usr/bin/cat");
        add(812, "812", bytes("parec\0"), "/usr/bin/parec");
        add(900, "", bytes("arecord\0"), "/usr/bin/arecord");  // no NSpid line
        add(5000, "5000 2", bytes("/app/bin/zoom\0"), "/app/bin/zoom");
        add(6000, "6000 40", bytes("/app/bin/meet\0"), "/app/bin/meet");
        add(7000, "7000 3", bytes("/app/bin/chat\0"), "/app/bin/chat");  // two sandboxes of one app
        add(7100, "7100 3", bytes("/app/bin/chat\0"), "/app/bin/chat");
        add(8000, "8000 20 4", bytes("/app/bin/nested\0"), "/app/bin/nested");
        add(8100, "8100 5", bytes("/app/bin/a-very-long-program-name\0"), "", "a-very-long-program-name");
    }
};

// What a client says of itself (pid, binary), the PID its socket's credentials give, and the
// process expected. An empty want means that the claims do not settle on one process.
struct ClaimCase {
    const char* name;
    std::optional<pid_t> pid;
    const char* binary;
    std::optional<pid_t> credentials;
    std::optional<pid_t> want;
};

}  // namespace

// A claimed PID may be the host's or one from inside a sandbox, so the program's name has to
// decide. PID 40 with "cat" is the host process 40, with "meet" it is 6000, and with no name both
// fit and nothing is returned. Credentials are taken ahead of the claims, but just if such a
// process exists: 812 overrides "zoom", while 4343 is ignored and the claims lead to 5000.
TEST_F(ClientPidsFixture, ClientsArePlacedOnlyWhenOneProcessFits) {
    const ClaimCase cases[] = {
        {"host client", 812, "parec", {}, 812},
        {"host client naming no program", 812, "", {}, 812},
        {"no NSpid line", 900, "arecord", {}, 900},
        {"sandboxed over a kernel thread", 2, "zoom", {}, 5000},
        {"sandboxed over a user process", 40, "meet", {}, 6000},
        {"host process of that PID", 40, "cat", {}, 40},
        {"two namespaces deep", 4, "nested", {}, 8000},
        {"executable unreadable: comm, cut to 15", 5, "a-very-long-program-name", {}, 8100},
        {"two sandboxes fit", 3, "chat", {}, std::nullopt},
        {"no program named, two fit", 40, "", {}, std::nullopt},
        {"program named fits none", 1, "zoom", {}, std::nullopt},
        {"PID nowhere", 4242, "parec", {}, std::nullopt},
        {"no PID given", std::nullopt, "parec", {}, std::nullopt},
        {"socket credentials win", 2, "zoom", 812, 812},
        {"socket credentials of no process", 2, "zoom", 4343, 5000},
    };
    // The process files belong to the user running the test, so this user ID makes all of them
    // count.
    const ClientPids pids(proc(), ::getuid());
    for (const ClaimCase& c : cases) {
        ClientClaims claims{c.pid, QString::fromUtf8(c.binary), c.credentials};
        EXPECT_EQ(pids.hostPid(claims), c.want) << c.name;
    }
    // Where two fit, both are named, so that the caller can tell whether they are one application.
    EXPECT_EQ(pids.candidates({3, "chat", {}}), (std::vector<pid_t>{7000, 7100}));
    // Without a program name, host process 40 and the sandboxed 6000, which is 40 in its own
    // namespace, both fit. The vectors are compared in order, so candidates have to come in
    // ascending PID order.
    EXPECT_EQ(pids.candidates({40, "", {}}), (std::vector<pid_t>{40, 6000}));
}

// The fixture's files belong to the current user, so the next higher user ID owns none of them.
// The same claims that lead to 812 and 5000 in the test above must find nothing here, for the host
// process as well as for the sandboxed one.
TEST_F(ClientPidsFixture, ProcessesOfOtherUsersAreNoClients) {
    const ClientPids pids(proc(), ::getuid() + 1);
    EXPECT_EQ(pids.hostPid({812, "parec", {}}), std::nullopt);
    EXPECT_EQ(pids.hostPid({2, "zoom", {}}), std::nullopt);
}
