// The application chooser on a private Xvfb with openbox, on Qt's real xcb platform, driven by
// real key and mouse events (xdotool, through XTest): it lists the installed entries of the test's
// own data folder, filters them as the keys are typed, moves with Up and Down, chooses with Return
// and cancels with Escape. Then the whole program in a real tray: "Choose Another App…" reached
// with the keyboard opens the chooser, and the application typed and chosen is stored in the
// settings file.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <ostream>

#include "ApplicationChooser.h"
#include "DesktopEntryApplications.h"
#include "QtPanels.h"
#include "support/Files.h"
#include "support/Ports.h"
#include "support/Pump.h"
#include "support/XProbe.h"
#include "support/XServer.h"

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

XServer* server = nullptr;  // the display of this test program's own Qt application

const QString kMessage = QStringLiteral("Choose an app to hide from screen sharing");

// Installed applications in a data folder of the test's own: two of them editors, one found by a
// keyword only, one in a subfolder, one that is not shown, and a localized name.
void writeEntries(const QString& data) {
    const QString apps = data + "/applications/";
    writeTestFile(
        apps + "org.example.Painter.desktop",
        "[Desktop Entry]\nType=Application\nName=Painter\nGenericName=Image Editor\nIcon=org.example.Painter\n");
    writeTestFile(apps + "org.example.TextPad.desktop",
                  "[Desktop Entry]\nType=Application\nName=TextPad\nName[de]=Textblock\nGenericName=Text Editor\n");
    writeTestFile(apps + "vendor/notes.desktop", "[Desktop Entry]\nType=Application\nName=Notes\nKeywords=memo;jot;\n");
    writeTestFile(apps + "org.example.Abacus.desktop", "[Desktop Entry]\nType=Application\nName=Abacus\n");
    writeTestFile(apps + "org.example.Helper.desktop",
                  "[Desktop Entry]\nType=Application\nName=Aardvark Helper\nNoDisplay=true\n");
    writeTestFile(data + "/icons/hicolor/index.theme",
                  "[Icon Theme]\nName=Hicolor\nDirectories=16x16/apps\n\n[16x16/apps]\nSize=16\nType=Fixed\n");
    QImage icon(16, 16, QImage::Format_ARGB32);
    icon.fill(Qt::red);
    QDir().mkpath(data + "/icons/hicolor/16x16/apps");
    ASSERT_TRUE(icon.save(data + "/icons/hicolor/16x16/apps/org.example.Painter.png"));
}

// Sends real key events (XTest) to the focused window; false when xdotool failed.
bool keys(const QStringList& args) { return server->run("xdotool", args, 10000) == 0; }

// The open chooser, once it is shown with the keyboard focus in its search field.
ApplicationChooser* focusedChooser() {
    auto* chooser = dynamic_cast<ApplicationChooser*>(QApplication::activeModalWidget());
    if (!chooser || !chooser->isVisible() || !chooser->isActiveWindow()) return nullptr;
    auto* search = chooser->findChild<QLineEdit*>();
    return search && search->hasFocus() ? chooser : nullptr;
}

// The program's tray icon: a window of its own embedded (XEmbed) in another program's window.
xcb_window_t trayIcon(XProbe& x, uint32_t pid) { return x.embeddedWindowOf(pid); }

// How many of the program's pop-up menus are open: its viewable override-redirect windows that
// are no tool tips.
int openMenus(XProbe& x, uint32_t pid) { return int(x.openMenusOf(pid).size()); }

// The number of Down presses that reach the entry titled title from a menu (or submenu) just
// opened with no entry highlighted, in the program's dump of its rendered menu (one line per
// entry, "- title", "x title" or "> title", "(disabled) " before the disabled ones' titles,
// submenus indented by two spaces); -1 when the entry is not there.
int downsTo(const QStringList& lines, const QString& indent, const QString& title) {
    int downs = 0;
    for (const QString& line : lines) {
        if (!line.startsWith(indent) || line.mid(indent.size()).startsWith(u' ')) continue;
        const QString entry = line.mid(indent.size());
        if (entry == u"---" || entry.mid(2).startsWith(u"(disabled) ")) continue;
        ++downs;
        if (entry.mid(2) == title) return downs;
    }
    return -1;
}

QStringList storedHiddenIDs(const QString& settingsFile) {
    QFile f(settingsFile);
    if (!f.open(QIODevice::ReadOnly)) return {"<unreadable>"};
    QStringList ids;
    for (const QJsonValue& v : QJsonDocument::fromJson(f.readAll()).object().value("hiddenBundleIDs").toArray())
        ids << v.toString();
    return ids;
}

class ChooserOnX : public ::testing::Test {
protected:
    QTemporaryDir data;
    std::unique_ptr<DesktopEntryApplications> installed;
    void SetUp() override {
        ASSERT_TRUE(server && server->ok());
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        ASSERT_TRUE(data.isValid());
        writeEntries(data.path());
        installed = std::make_unique<DesktopEntryApplications>(QStringList{data.path()}, "de_DE.UTF-8");
    }
    // Runs the real chooser (modal, as the program runs it) while script drives it with real
    // input from inside its event loop; the chooser's answer.
    std::optional<QString> run(const std::function<void(ApplicationChooser&)>& script) {
        QtPanels panels(*installed);
        bool scripted = false;
        QTimer::singleShot(0, [&] {
            ApplicationChooser* chooser = nullptr;
            const bool shown = pumpUntil([&] { return (chooser = focusedChooser()) != nullptr; }, 15000, 20);
            EXPECT_TRUE(shown) << "the chooser is shown and its search field has the keyboard focus";
            if (shown) script(*chooser);
            scripted = true;
            // The script ends with a key that closes the chooser; one that stopped half-way leaves
            // it open, and it is closed here so that the test ends.
            if (!pumpUntil([] { return QApplication::activeModalWidget() == nullptr; }, 10000)) {
                ADD_FAILURE() << "the chooser is still open";
                if (auto* open = qobject_cast<QDialog*>(QApplication::activeModalWidget())) open->reject();
            }
        });
        const std::optional<QString> answer = panels.chooseApplication(ApplicationChooserSpec{kMessage});
        EXPECT_TRUE(scripted);
        return answer;
    }
};

}  // namespace

TEST_F(ChooserOnX, ListsTypesMovesAndChoosesByKeyboard) {
    const std::optional<QString> chosen = run([](ApplicationChooser& chooser) {
        EXPECT_EQ(chooser.windowTitle(), kMessage);
        EXPECT_EQ(chooser.shownIDs(),
                  (QStringList{"org.example.Abacus", "vendor-notes", "org.example.Painter", "org.example.TextPad"}))
            << "every shown entry, by localized name (Textblock), the NoDisplay one left out";
        const auto* list = chooser.findChild<QListWidget*>();
        ASSERT_TRUE(list);
        ASSERT_EQ(list->count(), 4);
        EXPECT_EQ(list->item(3)->text(), "Textblock");
        const QImage painter = list->item(2)->icon().pixmap(16, 16).toImage();
        ASSERT_FALSE(painter.isNull());
        EXPECT_EQ(painter.pixelColor(8, 8), QColor(Qt::red)) << "the entry's own icon from the theme";
        EXPECT_FALSE(list->item(0)->icon().pixmap(16, 16).isNull()) << "an entry without an icon gets the generic one";
        EXPECT_EQ(chooser.currentID(), "org.example.Abacus");
        // A picture of it, for a look by eye.
        pumpFor(200);
        const QString out = qEnvironmentVariable("UL_TEST_OUTPUT_DIR", QDir::tempPath());
        QDir().mkpath(out);
        XProbe probe(server->display());
        EXPECT_TRUE(probe.ok() && probe.screenImage().copy(chooser.frameGeometry()).save(out + "/menu_chooser.png"));

        // Typed keys filter at once, by generic name here; the first match is highlighted.
        ASSERT_TRUE(keys({"type", "--delay", "30", "edit"}));
        ASSERT_TRUE(pumpUntil([&] { return chooser.findChild<QLineEdit*>()->text() == "edit"; }, 10000));
        EXPECT_EQ(chooser.shownIDs(), (QStringList{"org.example.Painter", "org.example.TextPad"}));
        EXPECT_EQ(chooser.currentID(), "org.example.Painter");
        // Down moves to the next shown entry, Up back, and Down again.
        ASSERT_TRUE(keys({"key", "Down"}));
        ASSERT_TRUE(pumpUntil([&] { return chooser.currentID() == "org.example.TextPad"; }, 10000));
        ASSERT_TRUE(keys({"key", "Up"}));
        ASSERT_TRUE(pumpUntil([&] { return chooser.currentID() == "org.example.Painter"; }, 10000));
        ASSERT_TRUE(keys({"key", "Down", "Return"}));
    });
    EXPECT_EQ(chosen, "org.example.TextPad");
}

TEST_F(ChooserOnX, TypingReachesTheSearchFromTheListAndEscapeCancels) {
    const std::optional<QString> chosen = run([](ApplicationChooser& chooser) {
        auto* search = chooser.findChild<QLineEdit*>();
        auto* list = chooser.findChild<QListWidget*>();
        ASSERT_TRUE(search && list);
        // Nothing matches: Return chooses nothing and the chooser stays.
        ASSERT_TRUE(keys({"type", "--delay", "30", "zzz"}));
        ASSERT_TRUE(pumpUntil([&] { return search->text() == "zzz"; }, 10000));
        EXPECT_TRUE(chooser.shownIDs().isEmpty());
        EXPECT_FALSE(chooser.currentID());
        ASSERT_TRUE(keys({"key", "Return", "BackSpace", "BackSpace", "BackSpace"}));
        ASSERT_TRUE(pumpUntil([&] { return search->text().isEmpty(); }, 10000));
        EXPECT_TRUE(chooser.isVisible()) << "Return with nothing shown closed the chooser";
        EXPECT_EQ(chooser.shownIDs().size(), 4);

        // A click puts the focus into the list; what is typed then still goes to the search field.
        const QRect row = list->visualItemRect(list->item(1));
        const QPoint at = list->viewport()->mapToGlobal(row.center());
        ASSERT_TRUE(keys({"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"}));
        ASSERT_TRUE(pumpUntil([&] { return list->hasFocus() && chooser.currentID() == "vendor-notes"; }, 10000));
        ASSERT_TRUE(keys({"type", "--delay", "30", "memo"}));
        ASSERT_TRUE(pumpUntil([&] { return search->text() == "memo"; }, 10000));
        EXPECT_TRUE(search->hasFocus());
        EXPECT_EQ(chooser.shownIDs(), QStringList{"vendor-notes"}) << "found by its keyword";
        ASSERT_TRUE(keys({"key", "Escape"}));
        ASSERT_TRUE(pumpUntil([&] { return !chooser.isVisible(); }, 10000));
    });
    EXPECT_FALSE(chosen) << "Escape cancels";
}

TEST(ChooserInTheProgram, ChooseAnotherAppStoresTheEntryTypedAndChosen) {
    XProbe probe(server->display());
    ASSERT_TRUE(probe.ok());
    ChildProcess tray;
    ASSERT_TRUE(tray.start("trayer",
                           {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                            "--SetDockType", "true", "--transparent", "true", "--alpha", "0", "--tint", "0x303030"},
                           {"DISPLAY=" + server->display()}));
    const xcb_atom_t traySelection = probe.atom("_NET_SYSTEM_TRAY_S0");
    ASSERT_TRUE(pumpUntil(
        [&] {
            auto owner = own(xcb_get_selection_owner_reply(
                probe.connection(), xcb_get_selection_owner(probe.connection(), traySelection), nullptr));
            return owner && owner->owner != 0;
        },
        10000, 50))
        << "the tray takes the system tray selection";

    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString data = root.path() + "/data", config = root.path() + "/config";
    writeEntries(data);
    const QString settingsFile = config + "/umbraline/defaults.json";
    writeTestFile(settingsFile, R"({"didFirstLaunch": true, "mode": "off", "hiddenBundleIDs": []})");
    const QString menuFile = root.path() + "/menu.txt";
    ChildProcess program;
    ASSERT_TRUE(program.start(
        qEnvironmentVariable("UL_BINARY"), {},
        {"DISPLAY=" + server->display(), "QT_QPA_PLATFORM=xcb", "HOME=" + root.path(), "XDG_CONFIG_HOME=" + config,
         "XDG_DATA_HOME=" + data, "XDG_DATA_DIRS=" + root.path() + "/none", "PULSE_SERVER=unix:/nonexistent",
         "DBUS_SESSION_BUS_ADDRESS=disabled:", "UL_TEST_MENU_FILE=" + menuFile,
         QStringLiteral("UL_LINK_PORT=%1").arg(freeLoopbackPort())}));
    const uint32_t pid = uint32_t(program.pid());
    xcb_window_t icon = 0;
    ASSERT_TRUE(pumpUntil([&] { return (icon = trayIcon(probe, pid)) != 0; }, 15000, 50)) << "the tray icon";

    // A real right click opens the menu; the keyboard goes down to "Apps to Hide", into it, and
    // down to "Choose Another App…".
    QFile::remove(menuFile);
    const QPoint centre = probe.rootGeometry(icon).center();
    ASSERT_TRUE(keys({"mousemove", QString::number(centre.x()), QString::number(centre.y()), "click", "3"}));
    ASSERT_TRUE(pumpUntil([&] { return openMenus(probe, pid) == 1 && QFile::exists(menuFile); }, 10000, 50));
    QFile dump(menuFile);
    ASSERT_TRUE(dump.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(dump.readAll()).split(u'\n', Qt::SkipEmptyParts);
    const qsizetype apps = lines.indexOf("> Apps to Hide");
    ASSERT_GE(apps, 0) << lines.join(u'\n').toStdString();
    const int toApps = downsTo(lines, "", "Apps to Hide");
    const int toChoose = downsTo(lines.mid(apps + 1), "  ", "Choose Another App\u2026");
    ASSERT_GT(toApps, 0);
    ASSERT_GT(toChoose, 0) << lines.join(u'\n').toStdString();
    for (int i = 0; i < toApps; ++i) ASSERT_TRUE(keys({"key", "--delay", "50", "Down"}));
    ASSERT_TRUE(keys({"key", "Right"}));
    ASSERT_TRUE(pumpUntil([&] { return openMenus(probe, pid) == 2; }, 10000, 50)) << "the submenu opens";
    // The submenu opened from the keyboard highlights its first entry.
    for (int i = 1; i < toChoose; ++i) ASSERT_TRUE(keys({"key", "--delay", "50", "Down"}));
    ASSERT_TRUE(keys({"key", "Return"}));

    // The chooser, with the keyboard focus (the window manager gives it): type, then Return.
    const auto chooserFocused = [&] {
        QProcess focus;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", server->display());
        focus.setProcessEnvironment(env);
        focus.start("xdotool", {"getwindowfocus", "getwindowname"});
        return focus.waitForFinished(5000) && focus.readAllStandardOutput().trimmed() == kMessage;
    };
    ASSERT_TRUE(pumpUntil(chooserFocused, 15000, 100)) << "the chooser is open and has the focus";
    EXPECT_EQ(openMenus(probe, pid), 0) << "the menu closed";
    ASSERT_TRUE(keys({"type", "--delay", "50", "text"}));
    ASSERT_TRUE(keys({"key", "Return"}));
    ASSERT_TRUE(
        pumpUntil([&] { return storedHiddenIDs(settingsFile) == QStringList{"org.example.TextPad"}; }, 15000, 100))
        << "stored: " << storedHiddenIDs(settingsFile).join(", ").toStdString();
    EXPECT_TRUE(pumpUntil([&] { return !chooserFocused(); }, 10000, 100)) << "the chooser closed";
    EXPECT_TRUE(program.running());
    program.stop();
}

int main(int argc, char** argv) {
    // This program's own widgets run on a private X server through Qt's xcb platform.
    XServer x;
    if (!x.ok()) {
        std::fprintf(stderr, "no X server: %s\n", qPrintable(x.error()));
        return 1;
    }
    server = &x;
    qputenv("DISPLAY", x.display().toUtf8());
    qputenv("QT_QPA_PLATFORM", "xcb");
    // No session bus: the chooser needs none, and Qt's platform would otherwise connect to
    // whatever bus the environment names (an accessibility or theme service).
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
