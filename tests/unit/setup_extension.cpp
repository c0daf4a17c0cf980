// The extension's set-up flow over a temporary XDG tree: the browser and the clipboard are fakes,
// the files are the real ones (the desktop's file adapter), so that what lands in the data folder
// is what a user would find there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <map>
#include <ostream>

#include "XdgUserFiles.h"
#include "app_fixture.h"
#include "link/ExtensionSetup.h"
#include "support/Files.h"

// Lives in the global namespace beside QString, where googletest finds it by argument-dependent
// lookup. It makes failed comparisons show readable text.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

const QString kStore = QStringLiteral("https://store.example/detail/umbraline");
const QString kChrome = QStringLiteral("/usr/share/applications/google-chrome.desktop");

// Every file and folder under root: relative path -> content, or "<folder>", "<link>", "<special>".
std::map<QString, QByteArray> tree(const QString& root) {
    std::map<QString, QByteArray> out;
    // Hidden and System bring in dot files, dangling links and pipes, so that leftovers cannot
    // escape a comparison. Linked folders are listed but not entered.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        // Relative paths let two folders in different places compare as equal.
        const QString rel = QDir(root).relativeFilePath(info.filePath());
        // Links are tested first, because isDir and isFile follow a link and would describe its
        // target.
        if (info.isSymLink())
            out[rel] = "<link>";
        else if (info.isDir())
            out[rel] = "<folder>";
        else if (!info.isFile())
            out[rel] = "<special>";  // a pipe, say: never opened
        else {
            QFile f(info.filePath());
            out[rel] = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
        }
    }
    return out;
}

class Setup : public AppFixture {
protected:
    QTemporaryDir root;
    QString data, resources, destination;
    FakeBrowsers browsers;
    FakeClipboard clipboard;
    XdgUserFiles files;
    // Refers to the three members above, so it must stay declared after them.
    ExtensionSetupServices services{browsers, clipboard, files};
    QByteArray savedDataHome, savedHome;

    void SetUp() override {
        AppFixture::SetUp();
        ASSERT_TRUE(root.isValid());
        // The environment belongs to the whole process. Both values are kept so that TearDown can
        // put them back for later tests.
        savedDataHome = qgetenv("XDG_DATA_HOME");
        savedHome = qgetenv("HOME");
        // Only named here, not created: several tests take the existence of this folder as the
        // sign that something was written.
        data = root.path() + "/data";
        qputenv("XDG_DATA_HOME", data.toUtf8());
        destination = data + "/umbraline/ChromeExtension";
        // The bundle's extension folder: nested folders, a hidden file, bytes that are not text.
        resources = root.path() + "/share/ChromeExtension";
        writeTestFile(resources + "/manifest.json", R"({"manifest_version": 3, "name": "Umbraline"})");
        writeTestFile(resources + "/content.js", "// wraps getDisplayMedia\n");
        // The length is given because the bytes contain zeros; without it the array would end at
        // the first one.
        writeTestFile(resources + "/icons/128.png", QByteArray("\x89PNG\r\n\x1a\n\0\0\xff", 11));
        writeTestFile(resources + "/.hidden", "kept");
        bundle.resources["ChromeExtension"] = resources;
        browsers.location = kChrome;
        // Set before the application is launched, as launch() comes only after SetUp.
        extensionSetup = &services;
    }
    void TearDown() override {
        qputenv("XDG_DATA_HOME", savedDataHome);
        qputenv("HOME", savedHome);
        AppFixture::TearDown();
    }
    AppDelegate& launch() {
        launchWith(std::nullopt, 0, {});
        drainEvents();
        return *app;
    }
    // One run, as the menu entry starts it.
    void run() {
        // Launches on the first call only, so repeated runs in one test go through the same
        // application.
        if (!app) launch();
        app->setUpChromeExtension();
        // Lets queued work finish before the test looks at files, clipboard and alerts.
        drainEvents();
    }
    using Opened = FakeBrowsers::Opened;
    // The store listing, or the unpacked install's steps, were not followed at all.
    void expectNothingElseDone() {
        EXPECT_EQ(clipboard.writes, 0);
        EXPECT_TRUE(browsers.opened.empty());
    }
};

}  // namespace

TEST_F(Setup, StoreListingOpensTheListingAndTouchesNoFile) {
    // A store address in the bundle's information is what selects the listing instead of the
    // unpacked copy.
    bundle.info = QJsonObject{{"ULExtensionStoreURL", kStore}};
    struct {
        std::optional<QString> browser;
        Opened expected;
    } cases[] = {
        {kChrome, {QUrl(kStore), kChrome}}, {std::nullopt, {QUrl(kStore), std::nullopt}},  // the default handler
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.browser.value_or("no browser").toStdString());
        browsers.location = c.browser;
        // The fakes live through both cases, so the opened pages are cleared to compare one run at
        // a time.
        browsers.opened.clear();
        run();
        EXPECT_EQ(browsers.opened, std::vector<Opened>{c.expected});
        EXPECT_FALSE(QFileInfo::exists(data)) << "nothing is created in the data folder";
        EXPECT_EQ(clipboard.writes, 0);
        EXPECT_TRUE(alerts.shown.empty());
    }
}

TEST_F(Setup, TwoUnpackedRunsLeaveOneFreshCopyOfTheResourceFolder) {
    run();
    // Equal maps mean the same names, kinds and bytes, including the hidden file and the icon that
    // is not text.
    EXPECT_EQ(tree(destination), tree(resources));
    // The resources change between runs: the second copy holds what they hold then, no more.
    ASSERT_TRUE(QFile::remove(resources + "/content.js"));
    writeTestFile(resources + "/icons/48.png", "new icon");
    writeTestFile(resources + "/manifest.json", R"({"manifest_version": 3, "version": "2"})");
    run();
    EXPECT_EQ(tree(destination), tree(resources));
    // Hidden entries are listed too, so a temporary folder with a leading dot would be noticed.
    EXPECT_EQ(QDir(data + "/umbraline").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"ChromeExtension"})
        << "no second copy and no temporary folder is left beside it";
    EXPECT_EQ(clipboard.text, destination);
    EXPECT_EQ(browsers.opened,
              (std::vector<Opened>{{QUrl("chrome://extensions"), kChrome}, {QUrl("chrome://extensions"), kChrome}}));
    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(alerts.shown[1].message, "Add the extension to Chrome");
    EXPECT_EQ(alerts.activations, 2);
}

TEST_F(Setup, WhateverStoodAtTheDestinationIsReplaced) {
    QTemporaryDir outside;  // a folder a stale link points to: it must survive untouched
    ASSERT_TRUE(outside.isValid());
    writeTestFile(outside.path() + "/precious", "keep me");
    struct {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"a stale file", [&] { writeTestFile(destination, "stale"); }},
        {"an older copy with a file the new one lacks, and a folder without write rights",
         [&] {
             writeTestFile(destination + "/old.js", "old");
             // While the folder is 0555 an ordinary user cannot delete inner from it, so removing
             // the old copy fails unless the write right is restored first.
             writeTestFile(destination + "/locked/inner", "x");
             ::chmod(QFile::encodeName(destination + "/locked").constData(), 0555);
         }},
        {"a link to a folder elsewhere",
         [&] {
             // The parent has to exist before a link can be placed in it.
             ASSERT_TRUE(QDir().mkpath(data + "/umbraline"));
             ASSERT_TRUE(QFile::link(outside.path(), destination));
         }},
        {"a dangling link",
         [&] {
             ASSERT_TRUE(QDir().mkpath(data + "/umbraline"));
             // An existence check follows the link and says that nothing is there, yet the name is
             // taken. The replacement has to look at the link itself.
             ASSERT_TRUE(QFile::link(root.path() + "/nowhere", destination));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without a data folder, so what is found at the destination comes from
        // that case alone.
        QDir(data).removeRecursively();
        c.make();
        run();
        // Checked separately, because a listing taken through a link to a correct copy would look
        // just the same.
        EXPECT_FALSE(QFileInfo(destination).isSymLink());
        EXPECT_EQ(tree(destination), tree(resources));
        EXPECT_EQ(QDir(data + "/umbraline").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{"ChromeExtension"});
        EXPECT_EQ(clipboard.text, destination);
    }
    // Replacing the link must remove the link alone. Deleting through it would have emptied this
    // folder.
    EXPECT_EQ(tree(outside.path()), (std::map<QString, QByteArray>{{"precious", "keep me"}}));
}

TEST_F(Setup, ClipboardHoldsThePathAlsoWithoutABrowser) {
    // A missing browser only skips the page; the copy, the clipboard and the instructions do not
    // depend on it.
    browsers.location = std::nullopt;
    run();
    EXPECT_EQ(clipboard.text, destination);
    EXPECT_EQ(clipboard.writes, 1);
    EXPECT_TRUE(browsers.opened.empty()) << "no page without a browser";
    EXPECT_EQ(tree(destination), tree(resources));
    ASSERT_EQ(alerts.shown.size(), 1u) << "the steps are shown all the same";
    EXPECT_EQ(alerts.shown[0].message, "Add the extension to Chrome");
}

TEST_F(Setup, InstructionsNameThePageTheKeysAndEndWithTheWindowTitle) {
    run();
    ASSERT_EQ(alerts.shown.size(), 1u);
    const AlertSpec& alert = alerts.shown[0];
    EXPECT_EQ(alert.style, AlertSpec::Style::informational);
    EXPECT_TRUE(alert.buttons.isEmpty()) << "the single OK button";
    EXPECT_EQ(alert.informativeText,
              "In Chrome, open chrome://extensions (it may already be open), then:\n\n"
              "1. Turn on “Developer mode” (top right).\n"
              "2. Click “Load unpacked”.\n"
              "3. Press Ctrl+L, press Ctrl+V (the folder path is already copied), press Return, then click Select.\n\n"
              "From then on, when you share your screen in Meet, choose the window “Full screen (private)”.");
    // Ties the fixed text above to the title the mirror really uses: if the title changes, the
    // user would be told to pick a window that does not exist.
    EXPECT_TRUE(alert.informativeText.endsWith(QStringLiteral("choose the window \u201C") +
                                               MirrorController::windowTitle() + QStringLiteral("\u201D.")));
}

TEST_F(Setup, UnwritableDestinationShowsTheErrorAndDoesNothingElse) {
    // An earlier install, which a failed run must leave as it was.
    const auto installEarlier = [&] {
        writeTestFile(destination + "/manifest.json", "earlier");
        writeTestFile(destination + "/icons/128.png", "earlier icon");
    };
    struct {
        const char* what;
        std::function<void()> make;
        QString named;  // what the message names
        bool earlierInstall;
    } cases[] = {
        {"a file where the program's data folder belongs",
         [&] {
             // With a plain file at this name, the folder for the copy cannot be created beneath
             // it.
             QDir(data).removeRecursively();
             writeTestFile(data + "/umbraline", "not a folder");
         },
         "umbraline", false},
        {"a file in the resources that cannot be copied (a pipe)",
         [&] {
             installEarlier();
             // Opening a pipe that nobody writes to would block, so it must be turned down by its
             // kind and not read like a file.
             ASSERT_EQ(::mkfifo(QFile::encodeName(resources + "/icons/pipe").constData(), 0600), 0);
         },
         "pipe", true},
        {"a link to a folder in the resources",
         [&] {
             installEarlier();
             // Links in the resources are refused rather than followed or copied, and the alert
             // names the one that was found.
             ASSERT_TRUE(QFile::link(resources + "/icons", resources + "/linked"));
         },
         "linked", true},
        {"the resources being the install folder itself",
         [&] {
             installEarlier();
             // Source and destination are now the same folder, so clearing the destination for a
             // fresh copy would delete what is to be copied.
             bundle.resources["ChromeExtension"] = destination;
         },
         "overlaps", true},
        {"the install folder being inside the resources",
         [&] {
             // A copy placed inside its own source could meet itself while copying. This case also
             // changes destination and the environment, which the loop does not reset, so it has
             // to stay last.
             qputenv("XDG_DATA_HOME", (resources + "/data").toUtf8());
             destination = resources + "/data/umbraline/ChromeExtension";
         },
         "overlaps", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(data).removeRecursively();
        // The resources are rebuilt for each case, which removes the pipe and the link left by
        // earlier ones.
        QDir(resources).removeRecursively();
        bundle.resources["ChromeExtension"] = resources;
        writeTestFile(resources + "/manifest.json", "{}");
        writeTestFile(resources + "/icons/128.png", "icon");
        c.make();
        // Taken after the case has set its obstacle and before the run, so the later comparison
        // covers only what the run did.
        const std::map<QString, QByteArray> before = tree(data), resourcesBefore = tree(resources);
        alerts.shown.clear();
        run();
        EXPECT_EQ(tree(resources), resourcesBefore) << "the resources are never changed";
        ASSERT_EQ(alerts.shown.size(), 1u) << "the error's alert, and no instructions";
        EXPECT_EQ(alerts.shown[0].style, AlertSpec::Style::warning);
        EXPECT_TRUE(alerts.shown[0].message.contains(c.named)) << alerts.shown[0].message.toStdString();
        expectNothingElseDone();
        // Compares everything under the data folder, so a half-made copy or a leftover temporary
        // folder fails the test even when the earlier install is intact.
        EXPECT_EQ(tree(data), before) << "the data folder is left exactly as it was, with no partial copy";
        if (c.earlierInstall) {
            EXPECT_EQ(tree(destination)["manifest.json"], "earlier");
        }
    }
}

TEST_F(Setup, NothingHappensWithoutTheExtensionFolderOrADataFolder) {
    struct {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"no extension folder among the resources", [&] { bundle.resources.clear(); }},
        {"no data folder named (no XDG_DATA_HOME, no absolute HOME)",
         [&] {
             // With a relative HOME there is no fixed place for the data. Using it would create
             // folders below the current directory, which the last check in the loop looks for.
             qunsetenv("XDG_DATA_HOME");
             qputenv("HOME", "relative/home");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both settings are restored before each case, so that only the one thing the case removes
        // is missing.
        bundle.resources["ChromeExtension"] = resources;
        qputenv("XDG_DATA_HOME", data.toUtf8());
        c.make();
        run();
        expectNothingElseDone();
        EXPECT_TRUE(alerts.shown.empty());
        EXPECT_FALSE(QFileInfo::exists(data));
        EXPECT_FALSE(QFileInfo::exists("relative/home"));
    }
}

TEST_F(Setup, DataFolderDefaultsToTheHomesLocalShare) {
    // With the variable gone, the path is built from HOME, which points into the temporary tree so
    // that the real home is not touched.
    qunsetenv("XDG_DATA_HOME");
    qputenv("HOME", root.path().toUtf8());
    run();
    EXPECT_EQ(clipboard.text, root.path() + "/.local/share/umbraline/ChromeExtension");
    EXPECT_EQ(tree(root.path() + "/.local/share/umbraline/ChromeExtension"), tree(resources));
}

TEST_F(Setup, WelcomeAlertsFirstButtonAndTheMenuEntryStartIt) {
    // The alert's answer 1000 is its first button and 1001 the second; only the first starts the
    // set-up.
    struct {
        int answer;
        bool runs;
    } cases[] = {{1000, true}, {1001, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // The application is dropped so that launch() builds a new one, which then meets the
        // cleared first-launch mark.
        app.reset();
        alerts.shown.clear();
        clipboard = FakeClipboard();
        // Without this the second case would count as a later launch and show no welcome.
        store.data.remove("didFirstLaunch");
        alerts.answer = AlertResult{c.answer, false};
        launch();
        ASSERT_GE(alerts.shown.size(), 1u);
        EXPECT_EQ(alerts.shown[0].buttons.value(0), "Get Chrome Extension…");
        // Two alerts are the welcome followed by the instructions; one is the welcome alone.
        EXPECT_EQ(alerts.shown.size(), c.runs ? 2u : 1u);
        EXPECT_EQ(clipboard.text, c.runs ? std::optional<QString>(destination) : std::nullopt);
    }
    // The menu entry, chosen from the menu as it opens.
    clipboard = FakeClipboard();
    // The newest item belongs to the application still running, as an earlier launch may have left
    // its own in the list. Calling the provider builds the entries as opening the menu would.
    const std::vector<MenuEntry> menu = statusBar.items.back()->provider();
    const auto entry =
        std::find_if(menu.begin(), menu.end(), [](const MenuEntry& e) { return e.title == "Get Chrome Extension…"; });
    ASSERT_NE(entry, menu.end());
    ASSERT_TRUE(entry->action);
    entry->action(*entry);
    EXPECT_EQ(clipboard.text, destination);
}

TEST_F(Setup, MirrorIsSentBackAfterTheInstructionsOnlyOnSuccess) {
    // Stored before the launch, so the mirror starts with this placement.
    store.setValue("placement", "behind");
    settings.setMode(Mode::always);
    launch();
    ASSERT_TRUE(app->mirror().isRunning());
    FakeWindow* w = windows.windows.front();
    // Read after the start, so that sending the window back while starting is not counted.
    int backs = w->orderBackCount;
    bool timerPausedWhileOpen = false;
    // Runs while the alert is open, the only moment at which the modal state can be seen; after
    // run() returns it is over.
    alerts.whileOpen = [&] { timerPausedWhileOpen = app->isModal(); };
    run();
    EXPECT_EQ(w->orderBackCount, backs + 1);
    EXPECT_TRUE(timerPausedWhileOpen) << "the policy timer is paused while the alert is open";
    QDir(data).removeRecursively();
    writeTestFile(data + "/umbraline", "not a folder");
    // Counted afresh, so that the failed run is measured by itself and must add nothing.
    backs = w->orderBackCount;
    run();
    EXPECT_EQ(w->orderBackCount, backs) << "an error ends the flow without sending the mirror back";
}
