// The menu's desktop lookups over real files: the ID of a chosen desktop entry, the icons of
// installed applications from an icon theme and from absolute paths (else the generic one), and the desktop's privacy
// settings opened through a real (stand-in) settings program on PATH.
#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <ostream>

#include "DesktopCapturePermission.h"
#include "DesktopEntryApplications.h"
#include "fakes/Fakes.h"
#include "support/Files.h"
#include "support/Pump.h"

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

class DesktopFiles : public ::testing::Test {
protected:
    QTemporaryDir home, system, elsewhere;

    static void writeImage(const QString& path, QColor color, int size) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QImage image(size, size, QImage::Format_ARGB32);
        image.fill(color);
        ASSERT_TRUE(image.save(path, "PNG"));
    }
    void SetUp() override {
        ASSERT_TRUE(home.isValid() && system.isValid() && elsewhere.isValid());
        writeTestFile(home.filePath("applications/org.example.Painter.desktop"),
                      "[Desktop Entry]\nType=Application\nName=Painter\nIcon=org.example.Painter\n");
        writeTestFile(
            system.filePath("applications/vendor/sub/tool.desktop"),
            "[Desktop Entry]\nType=Application\nName=Tool\nIcon=" + elsewhere.filePath("tool.png").toUtf8() + "\n");
        writeTestFile(system.filePath("applications/org.example.Plain.desktop"),
                      "[Desktop Entry]\nType=Application\nName=Plain\n");
        writeTestFile(system.filePath("applications/org.example.Link.desktop"),
                      "[Desktop Entry]\nType=Link\nName=L\nURL=x\n");
        writeTestFile(elsewhere.filePath("My.Tool.desktop"), "[Desktop Entry]\nType=Application\nName=Mine\n");
        writeTestFile(elsewhere.filePath("broken.desktop"), "not an entry at all\n");
        writeTestFile(elsewhere.filePath("notes.txt"), "[Desktop Entry]\nType=Application\nName=Text\n");
        // A theme icon in the hicolor theme of the data home, and an icon file named by its path.
        writeTestFile(home.filePath("icons/hicolor/index.theme"),
                      "[Icon Theme]\nName=Hicolor\nDirectories=16x16/apps\n\n[16x16/apps]\nSize=16\nType=Fixed\n");
        writeImage(home.filePath("icons/hicolor/16x16/apps/org.example.Painter.png"), Qt::red, 16);
        writeImage(elsewhere.filePath("tool.png"), Qt::blue, 48);
        // An icon outside any theme, in a data folder's "pixmaps".
        writeTestFile(system.filePath("applications/org.example.Old.desktop"),
                      "[Desktop Entry]\nType=Application\nName=Old\nIcon=oldicon\n");
        writeImage(system.filePath("pixmaps/oldicon.png"), Qt::green, 32);
    }
    DesktopEntryApplications entries() const {
        return DesktopEntryApplications({home.path(), system.path()}, QStringLiteral("C"));
    }
};

}  // namespace

TEST_F(DesktopFiles, IdOfAChosenEntry) {
    const DesktopEntryApplications apps = entries();
    struct {
        QString path;
        std::optional<QString> id;
    } cases[] = {
        {home.filePath("applications/org.example.Painter.desktop"), "org.example.Painter"},
        {system.filePath("applications/vendor/sub/tool.desktop"), "vendor-sub-tool"},  // folders become "-"
        {home.filePath("applications/sub/../org.example.Painter.desktop"), "org.example.Painter"},
        {elsewhere.filePath("My.Tool.desktop"), "My.Tool"},  // outside the data folders: the file's name
        {system.filePath("applications/org.example.Link.desktop"), std::nullopt},  // not an application
        {elsewhere.filePath("broken.desktop"), std::nullopt},
        {elsewhere.filePath("notes.txt"), std::nullopt},
        {elsewhere.filePath("missing.desktop"), std::nullopt},
        {system.filePath("applications"), std::nullopt},  // a folder
    };
    for (const auto& c : cases) EXPECT_EQ(apps.idAtPath(c.path), c.id) << c.path.toStdString();
}

TEST_F(DesktopFiles, IconsOfInstalledApplications) {
    const DesktopEntryApplications apps = entries();
    // From the icon theme, by the entry's icon name.
    const QImage painter = apps.iconImage("org.example.Painter", 16);
    ASSERT_FALSE(painter.isNull());
    EXPECT_EQ(painter.size(), QSize(16, 16));
    EXPECT_EQ(painter.pixelColor(8, 8), QColor(Qt::red));
    // From an absolute path, scaled down to the size asked for.
    const QImage tool = apps.iconImage("vendor-sub-tool", 16);
    ASSERT_FALSE(tool.isNull());
    EXPECT_EQ(tool.size(), QSize(16, 16));
    EXPECT_EQ(tool.pixelColor(8, 8), QColor(Qt::blue));
    // From a data folder's pixmaps, when no theme has it.
    const QImage old = apps.iconImage("org.example.Old", 16);
    ASSERT_FALSE(old.isNull());
    EXPECT_EQ(old.pixelColor(8, 8), QColor(Qt::green));
    // No icon, not an application, not installed, no size: nothing.
    EXPECT_TRUE(apps.iconImage("org.example.Plain", 16).isNull());
    EXPECT_TRUE(apps.iconImage("org.example.Link", 16).isNull());
    EXPECT_TRUE(apps.iconImage("org.example.Missing", 16).isNull());
    EXPECT_TRUE(apps.iconImage("org.example.Painter", 0).isNull());

    // What the menu shows: the application's own icon, else the generic application icon.
    EXPECT_EQ(apps.iconImageOrGeneric("org.example.Painter", 16).pixelColor(8, 8), QColor(Qt::red));
    const QImage generic = DesktopEntryApplications::genericIcon().pixmap(16, 16).toImage();
    ASSERT_FALSE(generic.isNull());
    for (const QString id : {"org.example.Plain", "org.example.Missing", "XTerm"}) {
        const QImage image = apps.iconImageOrGeneric(id, 16);
        EXPECT_EQ(image.size(), QSize(16, 16)) << id.toStdString();
        EXPECT_EQ(image.convertToFormat(QImage::Format_ARGB32), generic.convertToFormat(QImage::Format_ARGB32))
            << id.toStdString();
    }
    // The chooser's icons, by an entry's Icon value.
    EXPECT_EQ(apps.entryIcon("org.example.Painter").pixmap(16, 16).toImage().pixelColor(8, 8), QColor(Qt::red));
    EXPECT_EQ(apps.entryIcon(elsewhere.filePath("tool.png")).pixmap(16, 16).toImage().pixelColor(8, 8),
              QColor(Qt::blue));
    for (const QString& value : {QString(), QString("no-such-icon"), elsewhere.filePath("notes.txt")})
        EXPECT_EQ(apps.entryIcon(value).pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32),
                  generic.convertToFormat(QImage::Format_ARGB32))
            << value.toStdString();
}

TEST(CaptureSettings, CommandByDesktop) {
    const auto onPath = [](const QString& name) {
        return name == u"gnome-control-center" ? QStringLiteral("/usr/bin/gnome-control-center") : QString();
    };
    const SettingsCommand gnome{"/usr/bin/gnome-control-center", {"privacy"}};
    struct {
        QString desktop;
        std::optional<SettingsCommand> command;
    } cases[] = {
        {"GNOME", gnome},
        {"ubuntu:GNOME", gnome},  // the first known name decides
        {"gnome", gnome},
        {"Unity", gnome},
        {"Budgie:GNOME", std::nullopt},  // Budgie's own settings program is not installed
        {"KDE", std::nullopt},
        {"", std::nullopt},
        {"GNOME-Flashback", std::nullopt},  // names are compared whole
    };
    for (const auto& c : cases)
        EXPECT_EQ(captureSettingsCommand(c.desktop, onPath), c.command) << c.desktop.toStdString();
}

TEST(CaptureSettings, OpensTheSettingsProgramWithAnArgumentList) {
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    // A stand-in settings program that records its arguments.
    const QString record = bin.filePath("argv.txt");
    const QString program = bin.filePath("gnome-control-center");
    {
        QFile f(program);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.toUtf8() + ".tmp' && mv '" + record.toUtf8() +
                ".tmp' '" + record.toUtf8() + "'\n");
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    const QByteArray oldPath = qgetenv("PATH"), oldDesktop = qgetenv("XDG_CURRENT_DESKTOP");
    qputenv("PATH", bin.path().toUtf8() + ":" + oldPath);
    FakePermission session;
    session.granted = false;
    DesktopCapturePermission permission(session);
    EXPECT_FALSE(permission.preflight()) << "the session's answer is passed on";

    qputenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
    EXPECT_TRUE(permission.openSettings());
    EXPECT_TRUE(pumpUntil([&] { return QFile::exists(record); }, 5000));
    QFile recorded(record);
    ASSERT_TRUE(recorded.open(QIODevice::ReadOnly));
    EXPECT_EQ(recorded.readAll(), "privacy\n");

    qputenv("XDG_CURRENT_DESKTOP", "XFCE");
    EXPECT_FALSE(permission.openSettings());
    qputenv("PATH", oldPath);
    qputenv("XDG_CURRENT_DESKTOP", oldDesktop);
}
