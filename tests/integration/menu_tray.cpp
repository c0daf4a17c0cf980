// The whole program's tray item in a real XEmbed tray (trayer) on Xvfb with openbox: the icon is
// embedded and drawn, a real click opens the menu, and the menu's window shows the entries the
// program rendered into it. A screenshot of the open menu is saved into the build tree.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <ostream>

#include "support/Ports.h"
#include "support/Pump.h"
#include "support/XProbe.h"
#include "support/XServer.h"

// Runs an X server, a tray and the program, then judges the program from outside: XProbe reads
// windows and pixels, xdotool supplies the input, and a text file written by the program lists its
// menu. The process ID on each window links what is seen on screen to the program, both for the
// embedded icon and for the pop-up. The steps build on one another: the tray must be ready before
// the program starts, the icon must be found before it can be clicked, and the menu file is
// deleted before the click so that a new one proves a rebuild.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

xcb_window_t selectionOwner(XProbe& x, const QByteArray& name) {
    const xcb_atom_t atom = x.atom(name);
    auto reply =
        own(xcb_get_selection_owner_reply(x.connection(), xcb_get_selection_owner(x.connection(), atom), nullptr));
    // X reports 0 for a selection without an owner, and a failed request is treated alike, so
    // pollers simply try again.
    return reply ? reply->owner : 0;
}

// The program's open menu: a viewable override-redirect window of its own that is no tool tip;
// 0 when none is open.
xcb_window_t openMenu(XProbe& x, uint32_t pid) {
    const std::vector<xcb_window_t> menus = x.openMenusOf(pid);
    return menus.empty() ? 0 : menus.front();
}

int distinctColours(const QImage& image) {
    // The mask drops the alpha byte, so pixels that differ only in transparency count as one
    // colour.
    QSet<QRgb> seen;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) seen.insert(image.pixel(x, y) & 0xffffff);
    return int(seen.size());
}

}  // namespace

TEST(MenuTray, IconEmbeddedAndMenuOpensWithItsEntries) {
    XServer x(XServer::Options{.screen = QStringLiteral("1280x800x24")});
    ASSERT_TRUE(x.ok()) << x.error().toStdString();
    XProbe probe(x.display());
    ASSERT_TRUE(probe.ok());

    // A dark tray panel along the top edge.
    ChildProcess tray;
    ASSERT_TRUE(tray.start("trayer",
                           {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                            "--SetDockType", "true", "--transparent", "true", "--alpha", "0", "--tint", "0x303030"},
                           {"DISPLAY=" + x.display()}));
    ASSERT_TRUE(pumpUntil([&] { return selectionOwner(probe, "_NET_SYSTEM_TRAY_S0") != 0; }, 10000, 50))
        << "the tray takes the system tray selection";

    QTemporaryDir config, data;
    QDir().mkpath(config.path() + "/umbraline");
    QFile settings(config.path() + "/umbraline/defaults.json");
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(R"({"didFirstLaunch": true, "mode": "off", "hiddenBundleIDs": ["org.example.Viewer"]})");
    settings.close();
    const QString menuFile = config.path() + "/menu.txt";

    ChildProcess program;
    ASSERT_TRUE(program.start(
        qEnvironmentVariable("UL_BINARY"), {},
        {"DISPLAY=" + x.display(), "QT_QPA_PLATFORM=xcb", "PULSE_SERVER=unix:/nonexistent",
         "XDG_CONFIG_HOME=" + config.path(), "XDG_DATA_HOME=" + data.path(), "XDG_DATA_DIRS=" + data.path() + "/none",
         "DBUS_SESSION_BUS_ADDRESS=disabled:", QStringLiteral("UL_LINK_PORT=%1").arg(freeLoopbackPort()),
         "UL_TEST_MENU_FILE=" + menuFile}));
    const uint32_t pid = uint32_t(program.pid());

    // The icon: a window of the program embedded (XEmbed) below the tray's window.
    xcb_window_t icon = 0;
    ASSERT_TRUE(pumpUntil(
        [&] {
            icon = probe.embeddedWindowOf(pid);
            return icon != 0;
        },
        15000, 50))
        << "the program's icon is embedded in the tray (a window of the program inside another's)";
    const QRect iconRect = probe.rootGeometry(icon);
    ASSERT_FALSE(iconRect.isEmpty());
    ASSERT_TRUE(
        pumpUntil([&] { return distinctColours(probe.image(icon, QRect(QPoint(), iconRect.size()))) > 1; }, 5000, 50))
        << "the icon is drawn: the symbol stands out from the panel";

    const QImage iconShot = probe.image(icon, QRect(QPoint(), iconRect.size()));

    // A real right click on the icon opens the menu, rebuilt as it opens.
    QFile::remove(menuFile);
    const QPoint centre = iconRect.center();
    ASSERT_EQ(x.run("xdotool", {"mousemove", QString::number(centre.x()), QString::number(centre.y()), "click", "3"}),
              0);
    xcb_window_t menu = 0;
    const bool opened = pumpUntil([&] { return (menu = openMenu(probe, pid)) != 0; }, 10000, 50);
    ASSERT_TRUE(opened) << "a pop-up menu window appears";
    ASSERT_TRUE(QFile::exists(menuFile)) << "the menu was rebuilt before it opened";
    QThread::msleep(300);  // the menu paints once it is mapped
    const QImage shot = probe.screenImage();
    const QString out = qEnvironmentVariable("UL_TEST_OUTPUT_DIR", QDir::tempPath());
    QDir().mkpath(out);
    EXPECT_TRUE(shot.save(out + "/menu_tray.png"));
    EXPECT_TRUE(iconShot.scaled(iconShot.size() * 8).save(out + "/menu_tray_icon.png"));

    QFile file(menuFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    QStringList top;
    for (const QString& line : lines)
        if (!line.startsWith(' ')) top << line;
    EXPECT_EQ(top, (QStringList{
                       "- (disabled) Off: nothing is hidden",
                       "---",
                       "- Automatic (meetings and screen sharing)",
                       "- Always On",
                       "x Off",
                       "---",
                       "> Apps to Hide",
                       "x Hide Notification Pop-ups from Viewers",
                       "x Hide from Task Lists",
                       "---",
                       "- Get Chrome Extension\u2026",
                       "- Open at Login",
                       "---",
                       "- About Umbraline",
                       "- Quit Umbraline",
                   }))
        << lines.join('\n').toStdString();
    const qsizetype apps = lines.indexOf("> Apps to Hide");
    ASSERT_GE(apps, 0);
    EXPECT_EQ(lines.mid(apps + 1, 3), (QStringList{"  x org.example.Viewer", "  ---", "  - Choose Another App\u2026"}))
        << "the hidden application, checked, then the dialog's entry";

    // The menu window is tall enough for its 11 entries and 4 separators, and it shows them.
    const QRect menuRect = probe.rootGeometry(menu);
    EXPECT_GT(menuRect.height(), 11 * 16);
    EXPECT_GT(distinctColours(probe.image(menu, QRect(QPoint(), menuRect.size()))), 2) << "text drawn in the menu";

    ASSERT_EQ(x.run("xdotool", {"key", "Escape"}), 0);
    EXPECT_TRUE(pumpUntil([&] { return openMenu(probe, pid) == 0; }, 5000, 50)) << "Escape closes the menu";
    EXPECT_TRUE(program.running()) << "closing the menu quits nothing";
}
