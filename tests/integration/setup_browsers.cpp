// The real browser lookup of the extension's set-up over a temporary XDG tree and PATH: fake
// desktop entries, and fake browsers that are scripts recording the arguments they were started
// with, so that "run that browser with the address" is seen as the started program saw it.
#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <ostream>

#include "XdgBrowsers.h"
#include "support/Files.h"

// GoogleTest finds PrintTo by argument-dependent lookup, so it must stand in QString's own
// namespace, the global one. Inside the unnamed namespace below, failure messages would not show
// the text in this form.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

const QUrl kPage(QStringLiteral("chrome://extensions"));

// Points the four variables a lookup depends on at a temporary tree, so browsers installed on the
// machine play no part. Programs are found only in bin or by a full path, and each fake browser
// leaves a record that runs() reads back.
class BrowserLookup : public ::testing::Test {
protected:
    QTemporaryDir root;
    QString home, data, system, bin, records;
    // saved[i] holds the former value of kVars[i]; the two arrays must keep the same length and
    // order.
    QByteArray saved[4];
    static constexpr const char* kVars[] = {"HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS", "PATH"};

    void SetUp() override {
        ASSERT_TRUE(root.isValid());
        home = root.path() + "/home";
        data = home + "/.local/share";
        system = root.path() + "/usr/share";
        bin = root.path() + "/bin";
        records = root.path() + "/records";
        for (const QString& d : {data + "/applications", system + "/applications", bin, records})
            ASSERT_TRUE(QDir().mkpath(d));
        for (int i = 0; i < 4; ++i) saved[i] = qgetenv(kVars[i]);
        qputenv("HOME", home.toUtf8());
        qputenv("XDG_DATA_HOME", data.toUtf8());
        // The first folder of this list, and of PATH below, is never created, so the lookup must
        // step over missing folders to reach the real ones.
        qputenv("XDG_DATA_DIRS", (root.path() + "/nothing:" + system).toUtf8());
        qputenv("PATH", (root.path() + "/empty:" + bin).toUtf8());
    }
    void TearDown() override {
        for (int i = 0; i < 4; ++i) qputenv(kVars[i], saved[i]);
    }

    // A fake browser: writes its $0 and arguments, one a line, into a record file of its own run.
    QString fakeProgram(const QString& path) {
        // The shell's process ID names the record, so two runs don't share one. The record is
        // written as .part and renamed when complete, which keeps runs() from reading half of it.
        // mv needs its full path because PATH holds nothing but fakes; printf is built into the
        // shell.
        writeTestFile(path,
                      "#!/bin/sh\n"
                      "f=\"" +
                          records.toUtf8() +
                          "/$$\"\n"
                          "for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > \"$f.part\"\n"
                          "/bin/mv \"$f.part\" \"$f\"\n",
                      true);
        return path;
    }
    void entry(const QString& dir, const QString& id, const QString& body) {
        writeTestFile(dir + "/applications/" + id + ".desktop",
                      ("[Desktop Entry]\nType=Application\nName=" + id + "\n" + body).toUtf8());
    }
    // The arguments of each finished run, waiting up to 10 s for count of them.
    std::vector<QStringList> runs(size_t count) {
        std::vector<QStringList> out;
        for (int waited = 0; waited < 10000; waited += 20) {
            // Each round reads the folder afresh; without clearing, a record seen earlier would be
            // counted again.
            out.clear();
            for (const QString& name : QDir(records).entryList(QDir::Files)) {
                if (name.endsWith(".part")) continue;
                QFile f(records + "/" + name);
                if (f.open(QIODevice::ReadOnly)) {
                    out.push_back(QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts));
                }
            }
            if (out.size() >= count) break;
            QThread::msleep(20);
        }
        return out;
    }
};

}  // namespace

// Each case fills an emptied tree, then checks both the place reported as the browser and the
// command line the started program really received.
TEST_F(BrowserLookup, FindsTheFirstInstalledBrowserAndRunsItWithTheAddress) {
    struct Case {
        const char* what;
        std::function<void()> make;
        QString location;       // expected; empty: none installed
        QStringList arguments;  // expected arguments of the started program, after its path
        QString program;        // the started program's path (its $0)
    };
    // This folder is not on PATH, so the program can start only if the full path in the Exec line
    // is used.
    const QString outside = root.path() + "/opt/chromium/chrome-wrapper";
    const Case cases[] = {
        {"a Chromium entry naming its program by path",
         [&] { entry(system, "chromium", "Exec=" + fakeProgram(outside) + " %U\n"); },
         system + "/applications/chromium.desktop",
         {kPage.toString()},
         outside},
        {"Google Chrome's entry before Chromium's, its program found on PATH",
         [&] {
             // Both browsers are complete and could be started, so only the order of preference
             // decides the result.
             fakeProgram(bin + "/google-chrome-stable");
             entry(system, "google-chrome", "Exec=google-chrome-stable %U\n");
             entry(system, "chromium", "Exec=" + fakeProgram(outside) + " %U\n");
         },
         system + "/applications/google-chrome.desktop",
         {kPage.toString()},
         bin + "/google-chrome-stable"},
        {"Google Chrome on PATH before a Chromium entry",
         [&] {
             // The location here is the program file itself, as no desktop entry led to it;
             // openURL() has to accept both kinds.
             fakeProgram(bin + "/google-chrome");
             entry(system, "chromium", "Exec=" + fakeProgram(outside) + " %U\n");
         },
         bin + "/google-chrome",
         {kPage.toString()},
         bin + "/google-chrome"},
        {"only chromium-browser on PATH",
         [&] { fakeProgram(bin + "/chromium-browser"); },
         bin + "/chromium-browser",
         {kPage.toString()},
         bin + "/chromium-browser"},
        {"an entry whose program is missing is passed over for the next",
         [&] {
             entry(system, "chromium", "Exec=/nonexistent/chromium %U\n");
             entry(system, "chromium-browser", "Exec=" + fakeProgram(outside) + " %U\n");
         },
         system + "/applications/chromium-browser.desktop",
         {kPage.toString()},
         outside},
        {"the Exec line's quoting, options and other field codes",
         [&] {
             fakeProgram(bin + "/my chrome");
             // Two layers of escaping meet here. The file holds --class="a \\"b\\"", the desktop
             // file's string rule turns each double backslash into one, and the quoting rule then
             // turns \" into a plain quote, giving --class=a "b". %U becomes the address, and %i
             // disappears because the entry has no icon.
             entry(system, "chromium",
                   "Exec=\"" + bin + "/my chrome\" --new-window %U %i --class=\"a \\\\\"b\\\\\"\"\n");
         },
         system + "/applications/chromium.desktop",
         {"--new-window", kPage.toString(), "--class=a \"b\""},
         bin + "/my chrome"},
        {"the user's hidden entry hides the system's",
         [&] {
             // Both entries have the same ID, and the user's folder comes before the system's. The
             // hidden one has a working Exec line, so only the Hidden key can explain that nothing
             // is found.
             entry(data, "chromium", "Hidden=true\nExec=" + fakeProgram(outside) + "\n");
             entry(system, "chromium", "Exec=" + fakeProgram(outside) + " %U\n");
         },
         QString(),
         {},
         QString()},
        {"an entry whose TryExec is missing",
         [&] { entry(system, "chromium", "TryExec=/nonexistent/x\nExec=" + fakeProgram(outside) + " %U\n"); },
         QString(),
         {},
         QString()},
        {"an entry of another type, and a program that is not executable",
         [&] {
             // Neither file may count as a browser: the entry is a link, and the script on PATH is
             // written without the executable flag that fakeProgram() passes.
             writeTestFile(system + "/applications/chromium.desktop", "[Desktop Entry]\nType=Link\nURL=x\n");
             writeTestFile(bin + "/chromium", "#!/bin/sh\n");
         },
         QString(),
         {},
         QString()},
        {"nothing installed", [] {}, QString(), {}, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Leftovers would spoil the next case: an old program could be found on PATH, and an old
        // record would satisfy runs(1) at once.
        for (const QString& d :
             {data + "/applications", system + "/applications", bin, records, root.path() + "/opt"}) {
            QDir(d).removeRecursively();
            QDir().mkpath(d);
        }
        c.make();
        XdgBrowsers browsers;  // reads the environment as the program does
        const std::optional<QString> location = browsers.chromeLocation();
        // An empty expected location stands for no browser, so there is nothing to open and the
        // case ends here.
        if (c.location.isEmpty()) {
            EXPECT_EQ(location, std::nullopt);
            continue;
        }
        ASSERT_EQ(location, c.location);
        ASSERT_TRUE(browsers.openURL(kPage, *location));
        const std::vector<QStringList> started = runs(1);
        ASSERT_EQ(started.size(), 1u);
        // For a script started through its #! line, $0 is the path it was run by, so the first
        // element shows which program was chosen.
        EXPECT_EQ(started[0], QStringList{c.program} + c.arguments);
    }
}

TEST_F(BrowserLookup, DefaultHandlerIsXdgOpenAndOnlyAbsoluteAddressesAreHandedOn) {
    const QUrl store(QStringLiteral("https://store.example/detail/umbraline?hl=en"));
    // Asked before any fake exists in bin, so the default handler has no program to start and must
    // report failure.
    XdgBrowsers none;
    EXPECT_FALSE(none.openURLWithDefaultHandler(store)) << "no xdg-open on PATH";

    fakeProgram(bin + "/xdg-open");
    const QString chromium = fakeProgram(bin + "/chromium");
    XdgBrowsers browsers;
    // The location is a bare program here, with no entry in between, so the refusals below concern
    // the address and not a missing browser.
    ASSERT_EQ(browsers.chromeLocation(), chromium);
    // An address that would read as an option, or one without a scheme, is not handed to a program.
    for (const char* refused : {"--user-data-dir=/tmp/elsewhere", "-x", "relative/page", ""}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(browsers.openURL(QUrl(QString::fromUtf8(refused)), chromium));
        EXPECT_FALSE(browsers.openURLWithDefaultHandler(QUrl(QString::fromUtf8(refused))));
    }
    ASSERT_TRUE(browsers.openURLWithDefaultHandler(store));
    // Records of all runs share one folder, so a program started for a refused address would leave
    // its record here as well.
    const std::vector<QStringList> started = runs(1);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], (QStringList{bin + "/xdg-open", store.toString(QUrl::FullyEncoded)}));
}

// Checks the splitting of Exec values alone, without files or environment. Of several address
// codes just the first is filled: "chromium %F --x %u" gives chromium, the address, --x. %i, %c
// and %k vanish as whole arguments, while %% inside one becomes a single percent sign. A quoted
// empty argument stays.
TEST(BrowserCommandLine, ExecValues) {
    const QString a = QStringLiteral("chrome://extensions");
    struct {
        const char* exec;
        // nullopt means that no command can be formed: an unclosed quote, an empty value, or a
        // lone %i that leaves no program name. It is distinct from an empty list.
        std::optional<QStringList> expected;
    } cases[] = {
        {"chromium %U", QStringList{"chromium", a}},
        {"chromium", QStringList{"chromium", a}},                   // no field code: the address at the end
        {"chromium %F --x %u", QStringList{"chromium", a, "--x"}},  // one address only
        {"chromium --pct=100%% %i %c %k %u", QStringList{"chromium", "--pct=100%", a}},
        {"  \"/opt/a b/c\"\t--x \"\" %u  ", QStringList{"/opt/a b/c", "--x", "", a}},
        {R"("/o/\"q\" \$ \\ \`" %u)", QStringList{R"(/o/"q" $ \ `)", a}},
        {"\"/opt/unterminated %u", std::nullopt},
        {"", std::nullopt},
        {"%i", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exec);
        // The values are passed as they stand after the desktop file's own string escapes are
        // resolved. One backslash before a quote is therefore enough here, where the entry file in
        // the lookup test needs two.
        EXPECT_EQ(XdgBrowsers::commandLine(QString::fromUtf8(c.exec), a), c.expected);
    }
}
