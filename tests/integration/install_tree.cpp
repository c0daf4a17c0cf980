// The install tree: `cmake --install` into a temporary DESTDIR puts the program, its resources,
// the desktop entry, metainfo, man page and icons where a desktop looks for them; the Debian tools
// accept the entry, the metainfo and the man page; the installed program, run from that tree with
// no variable pointing at its resources, finds them; and its login item takes over an entry left
// by the build tree.
#include <gtest/gtest.h>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <memory>

#include "install_support.h"
#include "program_status.h"
#include "support/Ports.h"
#include "support/PulseServer.h"
#include "support/XServer.h"

void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

const QString kAppId = QStringLiteral(UL_APP_ID);
const QString kVersion = QStringLiteral(UL_VERSION);
const int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

QString readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// A key of a desktop entry's main group; a null string without it.
QString entryValue(const QString& entry, const QString& key) {
    for (const QString& line : entry.split('\n'))
        if (line.startsWith(key + "=")) return line.mid(key.size() + 1);
    return {};
}

class InstallTree : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // What the installed program must do without: the tests' pointer at the build's resources.
        qunsetenv("UL_SHARE_DIR");
        s_dir = new QTemporaryDir;
        s_error = s_dir->isValid() ? installBuild(s_dir->path()) : QString("no temporary folder");
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_error.isEmpty()) << s_error.toStdString(); }

    static QString root() { return s_dir->path(); }
    static QString usr() { return s_dir->path() + "/usr"; }

    static inline QTemporaryDir* s_dir = nullptr;
    static inline QString s_error;
};

TEST_F(InstallTree, PutsEveryFileWhereTheDesktopLooks) {
    QStringList expected{
        "usr/bin/umbraline",
        "usr/share/applications/" + kAppId + ".desktop",
        "usr/share/metainfo/" + kAppId + ".metainfo.xml",
        "usr/share/man/man1/umbraline.1",
        "usr/share/icons/hicolor/scalable/apps/" + kAppId + ".svg",
    };
    for (int size : kIconSizes) expected << QString("usr/share/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(kAppId);
    // Every resource the build tree's program reads, the browser extension's folder included once
    // the build makes it, is installed, with the same content.
    const QMap<QString, QByteArray> built = filesUnder(UL_BUILD_DIR "/share/umbraline");
    ASSERT_TRUE(built.contains("Info.json"));
    ASSERT_TRUE(built.contains("logo-on-dark.png"));
    for (const QString& file : built.keys()) expected << "usr/share/umbraline/" + file;

    const QMap<QString, QByteArray> installed = filesUnder(root());
    QStringList names = installed.keys();
    expected.sort();
    names.sort();
    EXPECT_EQ(names, expected);
    for (auto it = built.begin(); it != built.end(); ++it)
        EXPECT_EQ(installed.value("usr/share/umbraline/" + it.key()), it.value()) << it.key().toStdString();
    EXPECT_TRUE(QFileInfo(usr() + "/bin/umbraline").isExecutable());

    // The version comes from the project, in Info.json and the metainfo's release.
    const QJsonObject info = QJsonDocument::fromJson(installed.value("usr/share/umbraline/Info.json")).object();
    EXPECT_EQ(info.value("CFBundleShortVersionString").toString(), kVersion);
    EXPECT_EQ(info.value("CFBundleIdentifier").toString(), kAppId);
    EXPECT_TRUE(installed.value("usr/share/metainfo/" + kAppId + ".metainfo.xml")
                    .contains(("<release version=\"" + kVersion + "\"").toUtf8()));
}

TEST_F(InstallTree, DebianToolsAcceptTheDesktopEntryMetainfoAndManPage) {
    const QString entryPath = usr() + "/share/applications/" + kAppId + ".desktop";
    const CommandRun desktop = runCommand("desktop-file-validate", {entryPath});
    ASSERT_TRUE(desktop.finished);
    EXPECT_EQ(desktop.exitCode, 0) << desktop.out.toStdString() << desktop.err.toStdString();
    EXPECT_EQ(desktop.out + desktop.err, "") << "no warnings either";

    const CommandRun metainfo =
        runCommand("appstreamcli", {"validate", "--no-net", usr() + "/share/metainfo/" + kAppId + ".metainfo.xml"});
    ASSERT_TRUE(metainfo.finished);
    EXPECT_EQ(metainfo.exitCode, 0) << metainfo.out.toStdString() << metainfo.err.toStdString();

    // The entry starts the program where the package puts it, shows the installed icon and names
    // the window class the program's windows carry.
    const QString entry = readAll(entryPath);
    EXPECT_EQ(entryValue(entry, "Exec"), "/usr/bin/umbraline");
    EXPECT_EQ(entryValue(entry, "Icon"), kAppId);
    EXPECT_EQ(entryValue(entry, "StartupWMClass"), "Umbraline");
    EXPECT_EQ(entryValue(entry, "Name"), "Umbraline");

    // man's own formatter, with every warning on: none, and the options and the settings file told.
    const CommandRun man = runCommand("man", {"--warnings=all", "-l", "-Tutf8", usr() + "/share/man/man1/umbraline.1"},
                                      {"MANWIDTH=80", "MAN_KEEP_FORMATTING=0"});
    ASSERT_TRUE(man.finished);
    EXPECT_EQ(man.exitCode, 0) << man.err.toStdString();
    EXPECT_EQ(man.err, "") << "groff's warnings";
    const QString page = QString(man.out).remove(QRegularExpression(".\b"));
    for (const char* told : {"--probe", "--selftest DIR", "defaults.json", "hiddenBundleIDs", "Umbraline " UL_VERSION})
        EXPECT_TRUE(page.contains(told)) << told;
}

TEST_F(InstallTree, IconsShowTheBrandMarkAtEverySizeAndTheSvgDrawsTheSame) {
    const QString theme = usr() + "/share/icons/hicolor";
    const QColor cream(241, 237, 226);
    for (int size : kIconSizes) {
        SCOPED_TRACE(size);
        const QImage png(QString("%1/%2x%2/apps/%3.png").arg(theme).arg(size).arg(kAppId));
        ASSERT_EQ(png.size(), QSize(size, size));
        // Transparent corners around the rounded tile; the mark's left bar in cream, the doorway
        // under the crossbar in the tile's navy.
        EXPECT_EQ(qAlpha(png.pixel(0, 0)), 0);
        EXPECT_EQ(qAlpha(png.pixel(size - 1, size - 1)), 0);
        const QColor bar = png.pixelColor(int(size * 0.33), size / 2);
        const QColor door = png.pixelColor(size / 2, int(size * 0.74));
        EXPECT_LE(std::abs(bar.red() - cream.red()) + std::abs(bar.blue() - cream.blue()), 24)
            << bar.name().toStdString();
        EXPECT_LT(door.red(), 60) << door.name().toStdString();
        EXPECT_GT(door.blue(), 60) << door.name().toStdString();

        // Another renderer draws the SVG at this size: the same picture, edges aside.
        QTemporaryDir out;
        const QString rendered = out.path() + "/svg.png";
        const CommandRun rsvg =
            runCommand("rsvg-convert", {"-w", QString::number(size), "-h", QString::number(size),
                                        theme + "/scalable/apps/" + kAppId + ".svg", "-o", rendered});
        ASSERT_EQ(rsvg.exitCode, 0) << rsvg.err.toStdString();
        // Compared premultiplied: the colour of an all but transparent pixel means nothing.
        const QImage svg = QImage(rendered).convertToFormat(QImage::Format_ARGB32_Premultiplied);
        const QImage drawn = png.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        ASSERT_EQ(svg.size(), png.size());
        int differing = 0;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const QRgb a = drawn.pixel(x, y), b = svg.pixel(x, y);
                const int d = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                        std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
                if (d > 40) ++differing;
            }
        }
        // Anti-aliased edges may differ a little between renderers (by more than the limit in no
        // more than a pixel a row); the shapes may not.
        EXPECT_LE(differing, size) << differing << " pixels differ";
    }
}

// The installed program from a copy of the tree at another place: the resources are found from
// the program's own location, and what it reads is the copy's Info.json.
TEST_F(InstallTree, InstalledProgramRunsFromItsTreeAndTakesOverTheLoginItem) {
    QTemporaryDir elsewhere;
    const QString prefix = elsewhere.path() + "/prefix";
    ASSERT_EQ(runCommand("cp", {"-a", usr(), prefix}).exitCode, 0);
    const QString program = prefix + "/bin/umbraline";
    QFile info(prefix + "/share/umbraline/Info.json");
    ASSERT_TRUE(info.open(QIODevice::ReadOnly));
    QJsonObject marked = QJsonDocument::fromJson(info.readAll()).object();
    info.close();
    marked.insert("CFBundleShortVersionString", kVersion + "-this-tree");
    ASSERT_TRUE(info.open(QIODevice::WriteOnly | QIODevice::Truncate));
    info.write(QJsonDocument(marked).toJson());
    info.close();

    PulseServer pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    const CommandRun probe = runCommand(program, {"--probe"}, {"PULSE_SERVER=" + pulse.server()}, 20000);
    ASSERT_TRUE(probe.finished);
    EXPECT_EQ(probe.exitCode, 0) << probe.err.toStdString();
    EXPECT_TRUE(probe.out.startsWith("microphone in use by: [")) << probe.out.toStdString();
    EXPECT_TRUE(probe.out.contains("\ncamera in use: ")) << probe.out.toStdString();

    // An autostart entry left by the build tree's program, under the name earlier builds used.
    XServer x;
    ASSERT_TRUE(x.ok()) << x.error().toStdString();
    QTemporaryDir config, data;
    QDir().mkpath(config.path() + "/umbraline");
    QDir().mkpath(config.path() + "/autostart");
    QFile settings(config.path() + "/umbraline/defaults.json");
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    // Always on, so that the mirror window shows the window class the desktop entry names.
    settings.write(R"({"didFirstLaunch": true, "mode": "always"})");
    settings.close();
    const QString buildProgram = qEnvironmentVariable("UL_BINARY");
    QFile old(config.path() + "/autostart/umbraline.desktop");
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write(("[Desktop Entry]\nType=Application\nName=Umbraline\nExec=\"" + buildProgram + "\"\n").toUtf8());
    old.close();

    const auto environment = [&](quint16 port) {
        return QStringList{"DISPLAY=" + x.display(),
                           "QT_QPA_PLATFORM=xcb",
                           "PULSE_SERVER=" + pulse.server(),
                           "XDG_CONFIG_HOME=" + config.path(),
                           "XDG_DATA_HOME=" + data.path(),
                           "XDG_DATA_DIRS=" + data.path() + "/none",
                           "DBUS_SESSION_BUS_ADDRESS=disabled:",
                           QStringLiteral("UL_LINK_PORT=%1").arg(port)};
    };
    const auto start = [&](const QString& which, quint16 port, ChildProcess& process) {
        return process.start(which, {}, environment(port));
    };
    const QString entry = config.path() + "/autostart/" + kAppId + ".desktop";
    {
        const quint16 port = freeLoopbackPort();
        ChildProcess installed;
        ASSERT_TRUE(start(program, port, installed));
        const QJsonObject answer = waitForStatus(port);
        EXPECT_EQ(answer.value("app").toString(), "Umbraline");
        EXPECT_EQ(answer.value("version").toString(), kVersion + "-this-tree") << "the tree's own Info.json";
        // One entry, under the application ID, starting the installed program.
        EXPECT_EQ(QDir(config.path() + "/autostart").entryList(QDir::Files), QStringList{kAppId + ".desktop"});
        EXPECT_EQ(entryValue(readAll(entry), "Exec"), "\"" + program + "\"");
        // The desktop entry's StartupWMClass is the class of the program's windows.
        const QString startupClass =
            entryValue(readAll(usr() + "/share/applications/" + kAppId + ".desktop"), "StartupWMClass");
        const QString classed = QString("(\"umbraline\" \"%1\")").arg(startupClass);
        bool shown = false;
        for (int i = 0; i < 100 && !shown; ++i) {
            shown = runCommand("xwininfo", {"-display", x.display(), "-root", "-tree"}).out.contains(classed);
            if (!shown) QThread::msleep(100);
        }
        EXPECT_TRUE(shown) << "no window of class " << classed.toStdString();
        // The build's program is the same program: it does not start beside the installed one.
        const CommandRun second = runCommand(buildProgram, {}, environment(freeLoopbackPort()), 20000);
        ASSERT_TRUE(second.finished);
        EXPECT_NE(second.exitCode, 0);
        EXPECT_TRUE(second.err.startsWith("Umbraline: another copy is already running")) << second.err.toStdString();
        installed.stop();
    }
    {
        // The build's program leaves the installed program's entry alone.
        const quint16 port = freeLoopbackPort();
        ChildProcess build;
        ASSERT_TRUE(start(buildProgram, port, build));
        EXPECT_EQ(waitForStatus(port).value("version").toString(), kVersion);
        EXPECT_EQ(entryValue(readAll(entry), "Exec"), "\"" + program + "\"");
        build.stop();
    }
}

}  // namespace
