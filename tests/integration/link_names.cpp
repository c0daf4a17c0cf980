// Display names over real desktop entries (written into temporary XDG data folders) and a real
// running process that was launched from one of them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <ostream>

#include "AppIdentityResolver.h"
#include "DesktopEntryApplications.h"
#include "ProcRunningApplications.h"
#include "menu/AppNames.h"
#include "support/Pump.h"

// GoogleTest finds this by argument-dependent lookup, which for QString searches the global
// namespace. Inside the unnamed namespace below it would not be found.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// Passes the two questions appName asks on to the real lookups, one over processes and one over
// desktop entries. It keeps references, so both lookups must outlive it; the tests declare them
// before it.
class Lookups : public Applications {
public:
    Lookups(ProcRunningApplications& r, DesktopEntryApplications& i) : running(r), installed(i) {}
    std::vector<RunningApplication> runningApplications(const QString& id) override { return running.find(id); }
    std::optional<InstalledApplication> installedApplication(const QString& id) override { return installed.find(id); }
    ProcRunningApplications& running;
    DesktopEntryApplications& installed;
};

class Names : public ::testing::Test {
protected:
    QTemporaryDir home, system;

    void write(const QTemporaryDir& dir, const QString& relative, const QByteArray& text) {
        const QString path = dir.path() + "/applications/" + relative;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    void SetUp() override {
        ASSERT_TRUE(home.isValid() && system.isValid());
        // Exec names a program nothing here runs: the running viewer is known by its launch
        // variables alone, not as every process of the program its Exec names.
        write(home, "org.example.Viewer.desktop",
              "[Desktop Entry]\nType=Application\nName=Viewer.app\nName[de]=Betrachter.app\nExec=ul_example_viewer\n");
        write(home, "org.example.Gone.desktop", "[Desktop Entry]\nType=Application\nName=Gone\nHidden=true\n");
        write(system, "org.example.Gone.desktop", "[Desktop Entry]\nType=Application\nName=Still here\n");
        write(system, "vendor/sub/tool.desktop", "[Desktop Entry]\nType=Application\nName=Vendor\\sTool\u200e\n");
        write(system, "org.example.Link.desktop", "[Desktop Entry]\nType=Link\nName=A link\nURL=https://example.com\n");
        write(system, "mysnap_mysnap.desktop",
              "[Other]\nName=Not this\n[Desktop Entry]\nType=Application\nName=My Snap\n");
        write(system, "org.example.Later.desktop", "[Desktop Entry]\nType=Application\nName=System one\n");
        write(home, "org.example.Later.desktop", "[Desktop Entry]\nType=Application\nName=Home one\n");
        qputenv("XDG_DATA_HOME", home.path().toUtf8());
        qputenv("XDG_DATA_DIRS", system.path().toUtf8());
    }
};

}  // namespace

TEST_F(Names, InstalledApplicationsFromDesktopEntries) {
    AppIdentityResolver identity(QStringLiteral("/proc"), AppIdentityResolver::defaultDataDirs(),
                                 QStringLiteral("de_DE.UTF-8"));
    ProcRunningApplications running(identity);
    DesktopEntryApplications installed(AppIdentityResolver::defaultDataDirs(), QStringLiteral("de_DE.UTF-8"));
    Lookups lookups(running, installed);
    struct {
        QString id, name;
    } cases[] = {
        {"org.example.Viewer", "Betrachter"},      // localized Name, ".app" removed
        {"org.example.Gone", "org.example.Gone"},  // hidden in the first folder that has it
        {"vendor-sub-tool", "Vendor Tool"},        // subfolders make the ID; escapes and Cf undone
        {"org.example.Link", "org.example.Link"},  // not an application
        {"mysnap", "My Snap"},                     // a Snap's entry
        {"org.example.Later", "Home one"},         // the data home comes first
        {"org.example.Missing", "org.example.Missing"},
        {"../applications/org.example.Viewer", "../applications/org.example.Viewer"},
    };
    // An ID without a usable entry comes back unchanged. The one that starts with "../" would
    // reach the real Viewer file if it were simply joined to the folder, so getting it back
    // unchanged shows that it is not used as a path.
    for (const auto& c : cases) EXPECT_EQ(appName(c.id, lookups), c.name) << c.id.toStdString();
    const auto viewer = installed.find("org.example.Viewer");
    ASSERT_TRUE(viewer);
    EXPECT_EQ(viewer->path, home.path() + "/applications/org.example.Viewer.desktop");
    // In the "C" locale the plain Name is taken instead of Name[de]. The ".app" is still there, so
    // its removal in the table above is the work of appName and not of the lookup.
    EXPECT_EQ(
        DesktopEntryApplications(AppIdentityResolver::defaultDataDirs(), "C").find("org.example.Viewer")->displayName,
        "Viewer.app");
}

TEST_F(Names, RunningApplicationIsPreferredWhileItRuns) {
    AppIdentityResolver identity(QStringLiteral("/proc"), AppIdentityResolver::defaultDataDirs(),
                                 QStringLiteral("de_DE.UTF-8"));
    ProcRunningApplications running(identity);
    DesktopEntryApplications installed(AppIdentityResolver::defaultDataDirs(), QStringLiteral("de_DE.UTF-8"));
    Lookups lookups(running, installed);
    // Launched the way GIO launches a desktop entry: the variables name the entry and the process.
    const QByteArray entry = (home.path() + "/applications/org.example.Viewer.desktop").toUtf8();
    // The child sets the variables itself because its process ID, which one of them must hold, is
    // known only after the fork. The exec keeps both the ID and the environment.
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("GIO_LAUNCHED_DESKTOP_FILE", entry.constData(), 1);
        ::setenv("GIO_LAUNCHED_DESKTOP_FILE_PID", QByteArray::number(::getpid()).constData(), 1);
        ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    // Found once it runs the program (its launch variables are read from the exec'd process).
    std::vector<RunningApplication> found;
    // Between fork and exec the child still shows the environment of the test program, so the
    // first lookups may find nothing. After 5 s without a match found stays empty and the size
    // check fails.
    pumpUntil(
        [&] {
            found = running.find("org.example.Viewer");
            return !found.empty();
        },
        5000);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].processID, child);
    EXPECT_EQ(found[0].localizedName, "Betrachter.app");
    EXPECT_EQ(appName("org.example.Viewer", lookups), "Betrachter.app") << "the running name is taken as it is";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The waitpid above has reaped the child, so its /proc entry is gone by now. The same lookup
    // object must notice this and not repeat its earlier answer.
    EXPECT_TRUE(running.find("org.example.Viewer").empty());
    EXPECT_EQ(appName("org.example.Viewer", lookups), "Betrachter") << "installed, not running";
}

// Started with no launch variables and no scope of its own (from a panel or a terminal on a
// desktop without app scopes): the running application is found by its program, which its
// entry's Exec names through a wrapper; a process of another program is not.
TEST_F(Names, RunningApplicationIsFoundByItsProgram) {
    const QString program = home.path() + "/bin/ul_example_sleeper";
    QDir().mkpath(home.path() + "/bin");
    ASSERT_TRUE(QFile::copy(QStandardPaths::findExecutable("sleep"), program));
    write(home, "org.example.Sleeper.desktop",
          "[Desktop Entry]\nType=Application\nName=Sleeper\nExec=env LANG=C \"" + program.toUtf8() + "\" 30 %U\n");
    AppIdentityResolver identity(QStringLiteral("/proc"), AppIdentityResolver::defaultDataDirs(), QStringLiteral("C"));
    ProcRunningApplications running(identity);
    auto start = [](const QString& exe) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::unsetenv("GIO_LAUNCHED_DESKTOP_FILE");
            ::unsetenv("GIO_LAUNCHED_DESKTOP_FILE_PID");
            const QByteArray path = exe.toLocal8Bit();
            ::execl(path.constData(), path.constData(), "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    };
    const pid_t sleeper = start(program);
    const pid_t other = start(QStandardPaths::findExecutable("sleep"));
    ASSERT_GT(sleeper, 0);
    ASSERT_GT(other, 0);
    std::vector<RunningApplication> found;
    pumpUntil(
        [&] {
            found = running.find("org.example.Sleeper");
            return !found.empty();
        },
        5000);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].processID, sleeper);
    EXPECT_EQ(found[0].localizedName, "Sleeper");
    for (const pid_t p : {sleeper, other}) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
    }
    EXPECT_TRUE(running.find("org.example.Sleeper").empty());
}
