// A screen share in a real Chromium with the companion extension, against the real program, on
// Xvfb with openbox: the page's getDisplayMedia reaches the program through the extension, the
// browser shares "Full screen (private)", and the frames the page receives show the visible test
// application and never the hidden one. The same page sharing the whole screen does see the hidden
// application, so the frame check can fail.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <deque>
#include <functional>
#include <memory>
#include <set>

#include "settings_harness.h"
#include "support/Ports.h"
#include "support/Pump.h"
#include "support/XProbe.h"

namespace {

const QString kHiddenID = QStringLiteral("org.umbraline.test.Secret");
const QString kChromium = QStringLiteral("/usr/lib/chromium/chromium");
// The screen's size in the test's X server and the mirror's corner frame on it: all but its bottom
// right pixel above and left of the screen.
const QRect kCorner(-1919, -1079, 1920, 1080);
// Pick mode's tile window, 16 pixels from the top right of the work area.
const QRect kTile(1920 - 340 - 16, 16, 340, 220);
const QRect kVisibleWindow(1100, 100, 400, 300);  // green
const QRect kHiddenWindow(1050, 550, 300, 300);   // red, wandering left and right

// The test's web server: serves the page, hands out commands one at a time and keeps the reports
// the page posts back. Runs in the test's event loop (the waits below pump it).
class PageServer : public QObject {
public:
    bool start(const QString& pagePath) {
        QFile f(pagePath);
        if (!f.open(QIODevice::ReadOnly)) return false;
        m_page = f.readAll();
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = m_server.nextPendingConnection()) serve(s);
        });
        return m_server.listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return m_server.serverPort(); }
    void command(QJsonObject c) { m_commands.push_back(std::move(c)); }
    const std::vector<QJsonObject>& reports() const { return m_reports; }
    // The first report for which pred holds, waited for up to seconds.
    std::optional<QJsonObject> waitForReport(const std::function<bool(const QJsonObject&)>& pred, double seconds) {
        std::optional<QJsonObject> found;
        pumpUntil(
            [&] {
                for (const QJsonObject& r : m_reports)
                    if (pred(r)) {
                        found = r;
                        return true;
                    }
                return false;
            },
            int(seconds * 1000), 10);
        return found;
    }

private:
    void serve(QTcpSocket* s) {
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buffer] {
            buffer->append(s->readAll());
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0) return;
            const QByteArray head = buffer->left(end);
            qsizetype length = 0;
            for (const QByteArray& line : head.split('\n'))
                if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
            if (buffer->size() < end + 4 + length) return;
            const QByteArray body = buffer->mid(end + 4, length);
            const QList<QByteArray> request = head.left(head.indexOf('\r')).split(' ');
            const QByteArray path = request.value(1);
            QByteArray type = "application/json", answer = "{}";
            if (path == "/") {
                type = "text/html; charset=utf-8";
                answer = m_page;
            } else if (path == "/command") {
                QJsonObject next{{"do", "wait"}};
                if (!m_commands.empty()) {
                    next = m_commands.front();
                    m_commands.pop_front();
                }
                answer = QJsonDocument(next).toJson(QJsonDocument::Compact);
            } else if (path == "/report") {
                m_reports.push_back(QJsonDocument::fromJson(body).object());
            }
            buffer->clear();
            s->write("HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                     QByteArray::number(answer.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" +
                     answer);
            s->disconnectFromHost();
        });
    }

    QTcpServer m_server;
    QByteArray m_page;
    std::deque<QJsonObject> m_commands;
    std::vector<QJsonObject> m_reports;
};

// What the page saw of one share in one phase, summed over its reports.
struct Seen {
    int frames = 0;
    int hiddenFrames = 0;
    int maxHidden = 0;
    int minVisible = -1;  // in frames of the screen's size; -1 when there was none
    std::map<QString, int> sizes;
};

Seen seen(const std::vector<QJsonObject>& reports, const QString& share, const QString& phase) {
    Seen s;
    for (const QJsonObject& r : reports) {
        if (r.value("share").toString() != share || r.value("phase").toString() != phase || !r.contains("frames"))
            continue;
        s.frames += r.value("frames").toInt();
        s.hiddenFrames += r.value("hiddenFrames").toInt();
        s.maxHidden = std::max(s.maxHidden, r.value("maxHidden").toInt());
        const int v = r.value("minVisible").toInt(-1);
        if (v >= 0) s.minVisible = s.minVisible < 0 ? v : std::min(s.minVisible, v);
        const QJsonObject sizes = r.value("sizes").toObject();
        for (auto it = sizes.begin(); it != sizes.end(); ++it) s.sizes[it.key()] += it.value().toInt();
    }
    return s;
}

std::string describe(const Seen& s) {
    QString sizes;
    for (const auto& [size, n] : s.sizes) sizes += QStringLiteral(" %1:%2").arg(size).arg(n);
    return QStringLiteral("%1 frames, %2 with hidden pixels (at most %3), fewest visible %4, sizes%5")
        .arg(s.frames)
        .arg(s.hiddenFrames)
        .arg(s.maxHidden)
        .arg(s.minVisible)
        .arg(sizes)
        .toStdString();
}

// The extension ID a browser gives an extension whose manifest carries this base64 public key:
// the first 32 hex digits of its SHA-256, each written as a letter from a to p.
QString extensionID(const QByteArray& base64Key) {
    const QByteArray hex = QCryptographicHash::hash(QByteArray::fromBase64(base64Key), QCryptographicHash::Sha256)
                               .toHex()
                               .left(32);
    QString id;
    for (const char c : hex) id += QChar('a' + (c <= '9' ? c - '0' : c - 'a' + 10));
    return id;
}

QJsonObject readJson(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

// One GET to the program's loopback server without an Origin (as a local tool asks); the status
// code, 0 when nobody answers.
int programStatusCode(quint16 port) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    if (!s.waitForConnected(1000)) return 0;
    s.write("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray reply;
    while (s.waitForReadyRead(2000)) reply += s.readAll();
    return reply.startsWith("HTTP/1.1 ") ? reply.mid(9, 3).toInt() : 0;
}

class ExtensionShare : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QFileInfo(kChromium).isExecutable()) << "Chromium is not installed (Debian package chromium)";
        program = std::make_unique<RunningProgram>(
            QJsonObject{{"mode", "auto"}, {"hideNotifications", false}, {"hiddenBundleIDs", QJsonArray{kHiddenID}}});
        ASSERT_TRUE(program->ok()) << program->error().toStdString();
        linkPort = freeLoopbackPort();
        ASSERT_NE(linkPort, 0);
        program->setEnvironment(QStringLiteral("UL_LINK_PORT=%1").arg(linkPort));
        const QString entry = program->addApp(kHiddenID, "Secret");
        const QString display = "DISPLAY=" + program->x().display();
        auto geometry = [](const QRect& r) {
            return QStringLiteral("%1x%2+%3+%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
        };
        ASSERT_TRUE(visible.start(colorwinPath(), {"--color", "00ff00", "--geometry", geometry(kVisibleWindow)},
                                  {display}));
        ASSERT_TRUE(visible.waitFor("ready"));
        ASSERT_TRUE(hidden.start(colorwinPath(),
                                 {"--color", "ff0000", "--geometry", geometry(kHiddenWindow), "--wander", "6,0,40,40"},
                                 {display, "GIO_LAUNCHED_DESKTOP_FILE=" + entry}));
        ASSERT_TRUE(hidden.waitFor("ready"));
        ASSERT_TRUE(program->start());
        ASSERT_TRUE(pumpUntil([&] { return programStatusCode(linkPort) == 200; }, 15000, 100))
            << "the program answers on its port";
        probe = std::make_unique<XProbe>(program->x().display());
        ASSERT_TRUE(probe->ok());

        ASSERT_TRUE(page.start(QStringLiteral(UL_E2E_PAGE)));
    }

    // A copy of the installed extension whose service worker asks the given port instead of the
    // fixed one (the program of this test listens on a port of its own, as other copies of the
    // program may run on this machine).
    void copyExtension(quint16 port) {
        const QString installed = qEnvironmentVariable("UL_SHARE_DIR") + "/ChromeExtension";
        ASSERT_TRUE(QFileInfo(installed + "/manifest.json").exists()) << installed.toStdString();
        extensionDir = work.path() + "/ChromeExtension";
        ASSERT_TRUE(QDir().mkpath(extensionDir));
        for (const QFileInfo& f : QDir(installed).entryInfoList(QDir::Files))
            ASSERT_TRUE(QFile::copy(f.filePath(), extensionDir + "/" + f.fileName()));
        QFile worker(extensionDir + "/background.js");
        ASSERT_TRUE(worker.open(QIODevice::ReadWrite));
        QByteArray code = worker.readAll();
        const QByteArray portLine = "const LinkPort = 47823;";
        ASSERT_EQ(code.count(portLine), 1) << "the service worker names the program's port once";
        code.replace(portLine, "const LinkPort = " + QByteArray::number(port) + ";");
        worker.resize(0);
        worker.seek(0);
        worker.write(code);
        worker.close();
    }

    void TearDown() override {
        stopBrowser();
        hidden.stop();
        visible.stop();
        program.reset();
    }

    // Chromium with a fresh profile, the extension loaded unpacked, and the picker answered by
    // itself with the first source of this title.
    void startBrowser(const QString& source, quint16 extensionPort = 0) {
        ASSERT_NO_FATAL_FAILURE(copyExtension(extensionPort ? extensionPort : linkPort));
        profile = work.path() + "/profile-" + QString::number(++browsers);
        browser = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", program->x().display());
        env.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
        browser->setProcessEnvironment(env);
        browser->setStandardOutputFile(work.path() + "/chromium.log", QIODevice::Append);
        browser->setStandardErrorFile(work.path() + "/chromium.log", QIODevice::Append);
        browser->start(kChromium,
                       {"--no-sandbox",  // the tests run as root
                        "--user-data-dir=" + profile, "--no-first-run", "--no-default-browser-check",
                        "--disable-gpu", "--password-store=basic", "--use-mock-keychain", "--disable-sync",
                        "--disable-background-networking", "--disable-component-update", "--disable-breakpad",
                        "--disable-features=DisableLoadExtensionCommandLineSwitch,Translate,MediaRouter",
                        "--load-extension=" + extensionDir, "--auto-select-desktop-capture-source=" + source,
                        "--window-position=0,0", "--window-size=800,600",
                        QStringLiteral("http://127.0.0.1:%1/").arg(page.port())});
        ASSERT_TRUE(browser->waitForStarted(10000));
        const auto ready = page.waitForReport([](const QJsonObject& r) { return r.value("ready").toBool(); }, 30);
        ASSERT_TRUE(ready) << "the page loads; Chromium's log: " << (work.path() + "/chromium.log").toStdString();
        EXPECT_TRUE(ready->value("wrapped").toBool()) << "the extension's page script wraps getDisplayMedia";
        ASSERT_TRUE(ready->value("processor").toBool()) << "the page can read frames";
    }

    void stopBrowser() {
        if (!browser) return;
        if (browser->state() != QProcess::NotRunning) {
            browser->terminate();  // SIGTERM to its PID: Chromium saves its profile and quits
            if (!browser->waitForFinished(10000)) {
                browser->kill();
                browser->waitForFinished(3000);
            }
        }
        browser.reset();
    }

    std::optional<QJsonObject> started(const QString& share) {
        return page.waitForReport(
            [&](const QJsonObject& r) {
                return r.value("share").toString() == share && (r.contains("started") || r.contains("failed"));
            },
            20);
    }

    // The mirror window's rectangle on the screen; null while it is not mapped.
    QRect mirrorRect() {
        auto w = program->mirrorWindow();
        if (!w || !probe->isViewable(*w)) return {};
        return probe->rootGeometry(*w);
    }

    void phase(const QString& name) { page.command({{"do", "phase"}, {"name", name}}); }

    std::unique_ptr<RunningProgram> program;
    std::unique_ptr<XProbe> probe;
    ChildProcess visible, hidden;
    quint16 linkPort = 0;
    QTemporaryDir work;
    QString extensionDir;
    QString profile;
    int browsers = 0;
    PageServer page;
    std::unique_ptr<QProcess> browser;
};

}  // namespace

TEST_F(ExtensionShare, SharesThePrivateMirrorAndNeverAHiddenPixel) {
    ASSERT_TRUE(mirrorRect().isNull()) << "mode auto, no meeting: the mirror is off before the share";
    ASSERT_NO_FATAL_FAILURE(startBrowser("Full screen (private)"));
    // The ID the extension's key gives is the one the program accepts.
    const QString id = extensionID(readJson(extensionDir + "/manifest.json").value("key").toString().toLatin1());
    const QJsonArray allowed = readJson(qEnvironmentVariable("UL_SHARE_DIR") + "/Info.json")
                                   .value("ULAllowedExtensionIDs")
                                   .toArray();
    EXPECT_EQ(allowed, QJsonArray{id}) << "Info.json accepts the extension of the manifest's key, " << id.toStdString();

    page.command({{"do", "share"}, {"name", "first"}});
    // "/share-starting" starts the mirror and shows the tile before the picker chooses.
    bool tileShown = false;
    pumpUntil(
        [&] {
            tileShown = tileShown || mirrorRect() == kTile;
            for (const QJsonObject& r : page.reports())
                if (r.value("share").toString() == "first" && (r.contains("started") || r.contains("failed")))
                    return true;
            return false;
        },
        20000, 5);
    const auto first = started("first");
    ASSERT_TRUE(first) << "getDisplayMedia returns";
    ASSERT_FALSE(first->contains("failed")) << first->value("failed").toString().toStdString();
    EXPECT_TRUE(tileShown) << "the mirror showed the pick tile at the top right while the picker chose";
    EXPECT_EQ(first->value("displaySurface").toString(), "window");
    // Chromium names the source it captures by its X window: the mirror's.
    const auto mirror = program->mirrorWindow();
    ASSERT_TRUE(mirror);
    EXPECT_EQ(first->value("label").toString(), QStringLiteral("window:%1:0").arg(*mirror))
        << "Chromium shares the mirror window";

    // "/share-started" ends pick mode: the mirror goes back to its corner.
    EXPECT_TRUE(pumpUntil([&] { return mirrorRect() == kCorner; }, 5000, 20))
        << "the mirror at " << mirrorRect().x() << "," << mirrorRect().y() << " " << mirrorRect().width() << "x"
        << mirrorRect().height();

    // Six seconds of frames while the hidden window moves, and the mirror stays at its corner.
    phase("watch");
    std::set<int> hiddenPlaces;
    std::set<std::pair<int, int>> mirrorPlaces;
    QElapsedTimer watching;
    watching.start();
    const xcb_window_t hiddenWindow = hidden.lastLine().section(' ', 1, 1).toUInt(nullptr, 0);
    while (watching.elapsed() < 6000) {
        pumpFor(50);
        hiddenPlaces.insert(probe->frameRect(hiddenWindow).x());
        const QRect m = mirrorRect();
        mirrorPlaces.insert({m.x(), m.y()});
    }
    phase("after-watch");
    pumpFor(600);  // the last batch of the phase arrives
    const Seen watched = seen(page.reports(), "first", "watch");
    EXPECT_GE(watched.frames, 10) << describe(watched);
    EXPECT_EQ(watched.hiddenFrames, 0) << describe(watched);
    EXPECT_GE(watched.minVisible, kVisibleWindow.width() * kVisibleWindow.height() * 9 / 10)
        << "every full frame shows the visible application: " << describe(watched);
    EXPECT_EQ(watched.sizes.size(), 1u) << describe(watched);
    EXPECT_EQ(watched.sizes.count("1920x1080"), 1u) << describe(watched);
    EXPECT_GE(hiddenPlaces.size(), 10u) << "the hidden window moved";
    EXPECT_EQ(mirrorPlaces, (std::set<std::pair<int, int>>{{kCorner.x(), kCorner.y()}}))
        << "the mirror stays at its corner during the share";

    // A second share while the first runs: its picker would show every window live, so the mirror
    // is the tile meanwhile; the first share's frames never show a hidden pixel.
    phase("second");
    page.command({{"do", "share"}, {"name", "second"}});
    const auto second = started("second");
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->contains("failed")) << second->value("failed").toString().toStdString();
    EXPECT_TRUE(pumpUntil([&] { return mirrorRect() == kCorner; }, 5000, 20));
    pumpFor(1000);
    phase("after-second");
    pumpFor(600);
    const Seen during = seen(page.reports(), "first", "second");
    EXPECT_GE(during.frames, 5) << describe(during);
    EXPECT_EQ(during.hiddenFrames, 0) << describe(during);
    EXPECT_EQ(during.sizes.count("340x220"), 1u) << "the first share showed the tile while the picker was open: "
                                                 << describe(during);

    // The second share ends: the first one still uses the mirror.
    page.command({{"do", "stop"}, {"name", "second"}});
    pumpFor(2500);
    EXPECT_EQ(mirrorRect(), kCorner) << "the mirror runs on for the first share";

    // track.stop() in the page (no "ended" event) ends the share: the mirror stops within 3 s.
    QElapsedTimer stopping;
    stopping.start();
    page.command({{"do", "stop"}, {"name", "first"}});
    const bool stopped = pumpUntil([&] { return mirrorRect().isNull(); }, 8000, 20);
    const qint64 stopMs = stopping.elapsed();
    EXPECT_TRUE(stopped);
    EXPECT_LE(stopMs, 3000) << "the mirror stopped " << stopMs << " ms after track.stop()";
    std::cout << "[ figures  ] watched: " << describe(watched) << "; during the second picker: " << describe(during)
              << "; mirror stopped " << stopMs << " ms after track.stop()" << std::endl;

    // The program took the extension's Origin: it stored when it last heard from it.
    EXPECT_TRUE(readJson(program->settingsPath()).value("extensionLastSeen").isString());
    // And Chromium gave the loaded extension the ID the program accepts.
    stopBrowser();
    const QJsonObject settings =
        readJson(profile + "/Default/Preferences").value("extensions").toObject().value("settings").toObject();
    ASSERT_TRUE(settings.contains(id)) << "Chromium knows the extension as " << id.toStdString();
    EXPECT_EQ(QDir(settings.value(id).toObject().value("path").toString()).canonicalPath(),
              QDir(extensionDir).canonicalPath());
}

TEST_F(ExtensionShare, SharingTheWholeScreenShowsTheHiddenApplication) {
    ASSERT_NO_FATAL_FAILURE(startBrowser("Entire screen"));
    page.command({{"do", "share"}, {"name", "screen"}});
    const auto screen = started("screen");
    ASSERT_TRUE(screen) << "getDisplayMedia returns";
    ASSERT_FALSE(screen->contains("failed")) << screen->value("failed").toString().toStdString();
    EXPECT_EQ(screen->value("displaySurface").toString(), "monitor");
    phase("watch");
    pumpFor(3000);
    phase("after-watch");
    pumpFor(600);
    const Seen watched = seen(page.reports(), "screen", "watch");
    std::cout << "[ figures  ] whole screen: " << describe(watched) << std::endl;
    EXPECT_GE(watched.frames, 5) << describe(watched);
    EXPECT_EQ(watched.hiddenFrames, watched.frames) << "every frame shows the hidden window: " << describe(watched);
    EXPECT_GE(watched.maxHidden, kHiddenWindow.width() * kHiddenWindow.height() * 9 / 10) << describe(watched);
    EXPECT_GE(watched.minVisible, kVisibleWindow.width() * kVisibleWindow.height() * 9 / 10) << describe(watched);
}

TEST_F(ExtensionShare, WithoutTheProgramThePageSharesAsUsual) {
    // Nobody listens on the port the extension asks: as when the program is not running.
    const quint16 nobody = freeLoopbackPort();
    ASSERT_NE(nobody, 0);
    ASSERT_NE(nobody, linkPort);
    ASSERT_NO_FATAL_FAILURE(startBrowser("Entire screen", nobody));
    QElapsedTimer asked;
    asked.start();
    page.command({{"do", "share"}, {"name", "alone"}});
    const auto alone = started("alone");
    ASSERT_TRUE(alone) << "getDisplayMedia returns";
    EXPECT_FALSE(alone->contains("failed")) << alone->value("failed").toString().toStdString();
    EXPECT_EQ(alone->value("displaySurface").toString(), "monitor");
    std::cout << "[ figures  ] without the program the share began " << asked.elapsed() << " ms after the call"
              << std::endl;
    phase("watch");
    pumpFor(1500);
    page.command({{"do", "stop"}, {"name", "alone"}});
    pumpFor(1000);
    EXPECT_GE(seen(page.reports(), "alone", "watch").frames, 3) << "frames reach the page";
    EXPECT_TRUE(mirrorRect().isNull()) << "the program heard nothing";
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
