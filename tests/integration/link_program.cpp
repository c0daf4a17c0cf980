// The whole program's link: the real program on a private Xvfb, asked over the loopback with curl
// as the extension and a web page would ask it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include "support/Ports.h"
#include "support/PulseServer.h"
#include "support/XServer.h"

namespace {

// Sent as the Origin of the accepted request below. It has to match the ID the program accepts,
// since another chrome-extension origin gets 403.
const QString kExtension = QStringLiteral("chrome-extension://ndjmjlkbakpljfmihaelclmglhmjkeeh");

// A code of 0 means that no HTTP answer came, and body is empty when the answer was not a JSON
// object.
struct Reply {
    int code = 0;
    QJsonObject body;
};

// One request with curl; extra: more curl arguments (headers).
Reply curl(quint16 port, const QString& method, const QString& path, const QStringList& extra = {}) {
    QProcess p;
    // curl prints the body, a newline and then the status code, so one output stream carries both.
    // Its own 10 s limit ends it before the 20 s wait below runs out.
    p.start("curl", QStringList{"-s", "-m", "10", "-o", "-", "-w", "\n%{http_code}", "-X", method} + extra +
                        QStringList{QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)});
    p.waitForFinished(20000);
    const QByteArray out = p.readAllStandardOutput();
    // Splits at the last newline because the body may hold newlines itself: {"error":"forbidden"},
    // newline, 403 gives code 403 and the object before it. With no output at all nl is -1, and
    // the reply is code 0 with an empty body.
    const qsizetype nl = out.lastIndexOf('\n');
    return Reply{out.mid(nl + 1).toInt(), QJsonDocument::fromJson(out.left(nl)).object()};
}

}  // namespace

TEST(LinkProgram, AnswersTheExtensionAndRefusesOthers) {
    XServer x;
    ASSERT_TRUE(x.ok()) << x.error().toStdString();
    PulseServer pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    QTemporaryDir config, data;
    QDir().mkpath(config.path() + "/umbraline");
    QFile settings(config.path() + "/umbraline/defaults.json");
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    // One hidden ID has a desktop entry below and the other has none, so the status must show both
    // a looked-up name and a bare ID.
    settings.write(
        R"({"didFirstLaunch": true, "mode": "off", "hiddenBundleIDs": ["org.example.Viewer", "net.none.Missing"]})");
    // Closing flushes the text to disk, which has to happen before the program starts and reads
    // it.
    settings.close();
    QDir().mkpath(data.path() + "/applications");
    QFile entry(data.path() + "/applications/org.example.Viewer.desktop");
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
    entry.write("[Desktop Entry]\nType=Application\nName=Viewer.app\nExec=ul_example_viewer\n");  // no program run here
    entry.close();

    const quint16 port = freeLoopbackPort();
    ChildProcess program;
    ASSERT_TRUE(program.start(
        qEnvironmentVariable("UL_BINARY"), {},
        {"DISPLAY=" + x.display(), "QT_QPA_PLATFORM=xcb", "PULSE_SERVER=" + pulse.server(),
         "XDG_CONFIG_HOME=" + config.path(), "XDG_DATA_HOME=" + data.path(), "XDG_DATA_DIRS=" + data.path() + "/none",
         "DBUS_SESSION_BUS_ADDRESS=disabled:", QStringLiteral("UL_LINK_PORT=%1").arg(port)}));
    Reply status;
    // Until the program listens, curl fails and the code stays 0. Up to 150 tries with 100 ms
    // pauses allow at least 15 s for the start.
    for (int i = 0; i < 150 && status.code != 200; ++i) {
        status = curl(port, "GET", "/status");
        if (status.code != 200) QThread::msleep(100);
    }
    ASSERT_EQ(status.code, 200) << "the program answers on its port";
    // Compares the whole object, so an added or missing field fails too. "Viewer.app" is listed as
    // "Viewer".
    EXPECT_EQ(status.body, (QJsonObject{{"app", "Umbraline"},
                                        {"version", "0.1.0"},
                                        {"mode", "off"},
                                        {"running", false},
                                        {"windowTitle", "Full screen (private)"},
                                        {"hiding", QJsonArray{"Viewer", "net.none.Missing"}},
                                        {"error", QJsonValue::Null}}));

    // Being turned off is a normal answer with code 200, not an error.
    const Reply off = curl(port, "POST", "/share-starting", {"-H", "Origin: " + kExtension, "-d", "{}"});
    EXPECT_EQ(off.code, 200);
    EXPECT_EQ(off.body, (QJsonObject{{"active", false}, {"reason", "Umbraline is turned off"}}));
    // The packaged extension ID is accepted, and its sign is stored.
    QFile stored(config.path() + "/umbraline/defaults.json");
    // Read once without waiting, so the sign must be on disk by the time the reply has arrived.
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QJsonDocument::fromJson(stored.readAll()).object().value("extensionLastSeen").isString());

    // The last case sends no Origin and the right port, so the host name alone causes the refusal.
    struct {
        QStringList headers;
        int code;
    } refused[] = {
        {{"-H", "Origin: chrome-extension://someotherextensionid"}, 403},
        {{"-H", "Origin: https://example.com"}, 403},
        {{"-H", "Host: rebind.example.com:" + QString::number(port)}, 403},
    };
    for (const auto& r : refused) {
        const Reply reply = curl(port, "GET", "/status", r.headers);
        EXPECT_EQ(reply.code, r.code) << r.headers.join(' ').toStdString();
        EXPECT_EQ(reply.body, (QJsonObject{{"error", "forbidden"}})) << r.headers.join(' ').toStdString();
    }
    // Passes the origin and host checks, as the plain request did, so the 404 comes from the query
    // string.
    EXPECT_EQ(curl(port, "GET", "/status?x=1").code, 404);
    program.stop();
}
