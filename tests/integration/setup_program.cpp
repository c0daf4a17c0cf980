// The whole program's extension set-up on Xvfb with openbox: at the first launch the welcome
// alert's first button (pressed with the keyboard) installs the bundle's extension folder into
// the data folder, puts its path on the clipboard, runs the browser (a fake one that records its
// arguments) with the extensions page, and shows the steps. Only temporary data, share and
// program folders are visible to it, so no real browser can start.
#include <gtest/gtest.h>
#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>

#include "support/ClipboardPrinter.h"
#include "support/Files.h"
#include "support/Ports.h"
#include "support/XServer.h"

void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

std::map<QString, QByteArray> tree(const QString& root) {
    std::map<QString, QByteArray> out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        QFile f(info.filePath());
        out[QDir(root).relativeFilePath(info.filePath())] =
            info.isDir() ? QByteArray("<folder>") : (f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("?"));
    }
    return out;
}

bool eventually(int ms, const std::function<bool()>& pred) {
    for (int waited = 0; waited < ms; waited += 50) {
        if (pred()) return true;
        QThread::msleep(50);
    }
    return pred();
}

}  // namespace

TEST(SetupProgram, WelcomeButtonInstallsCopiesThePathAndOpensTheExtensionsPage) {
    XServer x;
    ASSERT_TRUE(x.ok()) << x.error().toStdString();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString share = root.path() + "/share", bin = root.path() + "/bin", record = root.path() + "/browser-run";
    const QString data = root.path() + "/data", config = root.path() + "/config";
    // The bundle: the build's Info.json, and an extension folder of our own.
    QFile info(qEnvironmentVariable("UL_SHARE_DIR") + "/Info.json");
    ASSERT_TRUE(info.open(QIODevice::ReadOnly));
    writeTestFile(share + "/Info.json", info.readAll());
    writeTestFile(share + "/ChromeExtension/manifest.json", R"({"manifest_version": 3})");
    writeTestFile(share + "/ChromeExtension/js/content.js", "// content\n");
    writeTestFile(config + "/umbraline/defaults.json", R"({"mode": "off"})");  // the first launch
    writeTestFile(bin + "/chromium",
                  "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + record.toUtf8() +
                      ".part\"\n/bin/mv \"" + record.toUtf8() + ".part\" \"" + record.toUtf8() + "\"\n",
                  true);

    ChildProcess program;
    ASSERT_TRUE(program.start(
        qEnvironmentVariable("UL_BINARY"), {},
        {"DISPLAY=" + x.display(), "QT_QPA_PLATFORM=xcb", "HOME=" + root.path(), "XDG_CONFIG_HOME=" + config,
         "XDG_DATA_HOME=" + data, "XDG_DATA_DIRS=" + root.path() + "/nothing", "PATH=" + bin, "UL_SHARE_DIR=" + share,
         "UL_LINK_PORT=" + QString::number(freeLoopbackPort()), "DBUS_SESSION_BUS_ADDRESS=disabled:"}));
    // An alert of the program is on the screen, and has the keyboard focus (the window manager
    // gives it). Return is pressed once per alert: a second press would answer the next one.
    const auto alertShown = [&] {
        return x.run("xdotool", {"search", "--onlyvisible", "--name", "^Umbraline$"}, 5000) == 0;
    };
    const auto alertFocused = [&] {
        QProcess focus;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", x.display());
        focus.setProcessEnvironment(env);
        focus.start("xdotool", {"getwindowfocus", "getwindowname"});
        return focus.waitForFinished(5000) && focus.readAllStandardOutput().trimmed() == "Umbraline";
    };
    const auto pressReturn = [&] {
        return eventually(15000, [&] { return alertShown() && alertFocused(); }) &&
               x.run("xdotool", {"key", "Return"}, 5000) == 0;
    };
    // The welcome alert: its default button is "Get Chrome Extension…".
    ASSERT_TRUE(pressReturn()) << "no welcome alert";

    const QString destination = data + "/umbraline/ChromeExtension";
    ASSERT_TRUE(eventually(10000, [&] { return QFile::exists(record); })) << "the browser was not started";
    QFile run(record);
    ASSERT_TRUE(run.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(run.readAll()), bin + "/chromium\nchrome://extensions\n");
    EXPECT_EQ(tree(destination), tree(share + "/ChromeExtension"));

    // The clipboard, as another program pastes it, while the steps are open.
    QProcess reader;
    reader.setProcessEnvironment([&] {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", x.display());
        env.insert("QT_QPA_PLATFORM", "xcb");
        return env;
    }());
    reader.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kPrintClipboardArgument)});
    ASSERT_TRUE(reader.waitForFinished(15000));
    EXPECT_EQ(QString::fromUtf8(reader.readAllStandardOutput()), destination);

    // The steps' alert is shown, and closes with its OK button; the program goes on.
    ASSERT_TRUE(alertShown()) << "no steps shown";
    ASSERT_TRUE(pressReturn()) << "the steps' alert has no focus";
    EXPECT_TRUE(eventually(10000, [&] { return !alertShown(); }));
    EXPECT_TRUE(program.running());
    program.stop();
}

int main(int argc, char** argv) {
    if (const std::optional<int> printed = printClipboardIfAsked(argc, argv)) return *printed;
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
