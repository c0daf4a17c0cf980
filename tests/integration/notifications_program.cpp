// The real program in mode "always" with "hideNotifications" on, on Xvfb with a private session
// bus: notification pop-ups are left out of the mirror by what they are, and the windows of the
// window manager stay in it when it is the notification server itself.
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QThread>

#include "notifications_support.h"
#include "settings_harness.h"

namespace {

constexpr QRgb kBackdrop = 0x0000ff;
constexpr QRgb kPopUp = 0xff00ff;
constexpr QRgb kNormal = 0x00ff00;

QJsonObject settings(bool hideNotifications) {
    return QJsonObject{{"mode", "always"}, {"hideNotifications", hideNotifications}, {"hiddenBundleIDs", QJsonArray{}}};
}

// Asks the owner of the notification service to show a notification, without waiting for it.
QDBusPendingCall notify(QDBusConnection& bus, const QString& summary) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify");
    call << QString("umbraline-test") << uint(0) << QString() << summary << QString("A private message")
         << QStringList() << QVariantMap() << int(60000);
    return bus.asyncCall(call);
}

void closeNotification(QDBusConnection& bus, uint id) {
    QDBusMessage call =
        QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                       "org.freedesktop.Notifications", "CloseNotification");
    call << id;
    bus.call(call);
}

// What the mirror showed of one screen area while it was sampled.
struct Samples {
    int taken = 0;
    int showingPopUp = 0;            // samples with any of the pop-up in them
    int showingBehind = 0;           // samples that show what lies behind the pop-up
    int showingPopUpLastSecond = 0;  // of the samples in the last second
    int takenLastSecond = 0;
};

// Samples the mirror's area rect as fast as it can read it, until done() holds and then for
// afterMs more milliseconds, running the event loop between samples. isPopUp and isBehind judge
// one sample.
Samples sample(RunningProgram& p, const QRect& rect, const std::function<bool(const QImage&)>& isPopUp,
               const std::function<bool(const QImage&)>& isBehind, const std::function<bool()>& done, int afterMs) {
    Samples s;
    QElapsedTimer sinceDone;
    QElapsedTimer total;
    total.start();
    while (total.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!sinceDone.isValid() && done()) sinceDone.start();
        if (auto image = p.mirrorImage(rect)) {
            const bool lastSecond = sinceDone.isValid() && sinceDone.elapsed() > afterMs - 1000;
            ++s.taken;
            if (lastSecond) ++s.takenLastSecond;
            if (isPopUp(*image)) {
                ++s.showingPopUp;
                if (lastSecond) ++s.showingPopUpLastSecond;
            }
            if (isBehind(*image)) ++s.showingBehind;
        }
        if (sinceDone.isValid() && sinceDone.elapsed() > afterMs) break;
    }
    return s;
}

// Samples of a solid-colour pop-up over the blue backdrop.
Samples sampleSolid(RunningProgram& p, const QRect& rect, QRgb popUp, const std::function<bool()>& done, int afterMs) {
    return sample(
        p, rect, [popUp](const QImage& i) { return countNear(i, popUp) > 0; },
        [](const QImage& i) { return countNear(i, kBackdrop) == i.width() * i.height(); }, done, afterMs);
}

// How many pixels of two images of the same size differ.
int differs(const QImage& a, const QImage& b) {
    int n = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (!near(QColor(a.pixel(x, y)), b.pixel(x, y), 24)) ++n;
    return n;
}

class Notifications : public ::testing::Test {
protected:
    void start(XServer::WindowManager wm) {
        XServer::Options x;
        x.windowManager = wm;
        x.sessionBus = true;
        // The bus address is known once the X server (which starts the bus) is up.
        program = std::make_unique<RunningProgram>(settings(true), QStringList{}, x);
        ASSERT_TRUE(program->ok()) << program->error().toStdString();
        const QString address = program->x().sessionBusAddress();
        ASSERT_FALSE(address.isEmpty());
        program->setEnvironment("DBUS_SESSION_BUS_ADDRESS=" + address);
        bus = QDBusConnection::connectToBus(address, QStringLiteral("ul-notifications-test"));
        ASSERT_TRUE(bus.isConnected());
        const QString display = "DISPLAY=" + program->x().display();
        ASSERT_TRUE(backdrop.start(colorwinPath(), {"--color", "0000ff", "--geometry", "1320x800+600+20"}, {display}));
        ASSERT_TRUE(backdrop.waitFor("ready"));
        ASSERT_TRUE(normal.start(colorwinPath(), {"--color", "00ff00", "--geometry", "300x200+700+500"}, {display}));
        ASSERT_TRUE(normal.waitFor("ready"));
        ASSERT_TRUE(program->start());
        ASSERT_TRUE(RunningProgram::eventually(10, [&] { return showsNormal(); })) << "the mirror runs";
    }
    void TearDown() override {
        if (bus.isConnected()) QDBusConnection::disconnectFromBus(bus.name());
    }
    bool showsNormal() {
        auto c = program->mirrorPixel(850, 620);
        return c && near(*c, kNormal);
    }

    std::unique_ptr<RunningProgram> program;
    QDBusConnection bus{QString()};
    ChildProcess backdrop, normal;
};

}  // namespace

TEST_F(Notifications, NotificationTypeWindowsOfAnyProcessAreLeftOut) {
    ASSERT_NO_FATAL_FAILURE(start(XServer::WindowManager::openbox));
    const QString display = "DISPLAY=" + program->x().display();
    ChildProcess managed, unmanaged;
    ASSERT_TRUE(managed.start(
        colorwinPath(), {"--color", "ff00ff", "--geometry", "300x100+800+150", "--type", "notification"}, {display}));
    ASSERT_TRUE(managed.waitFor("ready"));
    ASSERT_TRUE(unmanaged.start(
        colorwinPath(),
        {"--color", "ff00ff", "--geometry", "300x100+1300+150", "--type", "notification", "--override-redirect"},
        {display}));
    ASSERT_TRUE(unmanaged.waitFor("ready"));
    const QRect area(780, 130, 900, 160);
    auto screen = program->screenImage(area);
    ASSERT_TRUE(screen);
    ASSERT_GT(countNear(*screen, kPopUp), 2 * 250 * 80) << "both pop-ups are on the screen";
    const Samples s = sampleSolid(
        *program, area, kPopUp, [] { return true; }, 1500);
    ASSERT_GT(s.taken, 0);
    EXPECT_EQ(s.showingPopUp, 0) << "of " << s.taken << " samples";
    EXPECT_GT(s.showingBehind, 0) << "what lies behind them shows";
    EXPECT_TRUE(showsNormal());
}

TEST_F(Notifications, ServerStartedAfterTheMirrorHasItsPopUpsLeftOutFromTheFirstSample) {
    ASSERT_NO_FATAL_FAILURE(start(XServer::WindowManager::openbox));
    const QString display = "DISPLAY=" + program->x().display();
    const QString busEnv = "DBUS_SESSION_BUS_ADDRESS=" + program->x().sessionBusAddress();
    // Servers that map one plain, unmanaged window per notification: only their process tells.
    struct Server {
        const char* color;
        QRgb rgb;
        QRect popUp;
        const char* claim;
    } servers[] = {
        {"ff00ff", kPopUp, QRect(1400, 100, 300, 80), "claim queue"},
        {"ffff00", 0xffff00, QRect(1000, 300, 300, 80), "claim replace"},  // takes the name over
    };
    std::vector<std::unique_ptr<ChildProcess>> running;
    for (const Server& server : servers) {
        SCOPED_TRACE(server.color);
        auto process = std::make_unique<ChildProcess>();
        const QRect& r = server.popUp;
        ASSERT_TRUE(
            process->start(notifydPath(),
                           {"--popup", QString("%1x%2+%3+%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y()),
                            "--color", server.color, "--override-redirect"},
                           {display, busEnv}));
        ASSERT_TRUE(process->waitFor("ready"));
        ASSERT_TRUE(process->command(server.claim));
        ASSERT_EQ(process->lastLine(), "ok owner");

        // The first pop-up comes right after the server appeared: it is left out once the program
        // has heard of the new server, and stays out.
        QDBusPendingCall first = notify(bus, "first");
        const Samples early = sampleSolid(
            *program, r, server.rgb, [&] { return first.isFinished(); }, 3000);
        ASSERT_FALSE(first.isError()) << first.error().message().toStdString();
        EXPECT_GT(early.takenLastSecond, 0);
        EXPECT_EQ(early.showingPopUpLastSecond, 0) << "of " << early.takenLastSecond << " samples";
        const uint firstID = QDBusMessage(first.reply()).arguments().value(0).toUInt();
        ASSERT_NE(firstID, 0u);
        closeNotification(bus, firstID);

        // Every later pop-up is a new window: out from the first sample the mirror shows of it.
        QDBusPendingCall second = notify(bus, "second");
        const Samples s = sampleSolid(
            *program, r, server.rgb, [&] { return second.isFinished(); }, 1500);
        ASSERT_FALSE(second.isError()) << second.error().message().toStdString();
        auto screen = program->screenImage(r);
        ASSERT_TRUE(screen);
        EXPECT_EQ(countNear(*screen, server.rgb), r.width() * r.height()) << "the pop-up is on the screen";
        EXPECT_EQ(s.showingPopUp, 0) << "of " << s.taken << " samples";
        EXPECT_GT(s.showingBehind, 0);
        running.push_back(std::move(process));
    }
    EXPECT_TRUE(showsNormal());

    // With notifications shown, the same pop-up appears in the mirror: the choice is what hid it.
    ASSERT_TRUE(program->writeSettings(settings(false), true));
    const QRect last = servers[1].popUp;
    EXPECT_TRUE(RunningProgram::eventually(3, [&] {
        auto image = program->mirrorImage(last);
        return image && countNear(*image, servers[1].rgb) == last.width() * last.height();
    }));
}

TEST_F(Notifications, WindowManagerThatIsItsOwnNotificationServerStaysInTheMirror) {
    ASSERT_NO_FATAL_FAILURE(start(XServer::WindowManager::awesome));
    const QString display = "DISPLAY=" + program->x().display();
    // The mirror shows what the screen shows, frames and bar of the window manager included.
    auto sameAsScreen = [&](const QRect& r) {
        auto mirror = program->mirrorImage(r);
        auto screen = program->screenImage(r);
        if (!mirror || !screen) return false;
        int same = 0;
        for (int y = 0; y < r.height(); ++y)
            for (int x = 0; x < r.width(); ++x)
                if (near(QColor(mirror->pixel(x, y)), screen->pixel(x, y), 24)) ++same;
        return same >= r.width() * r.height() * 95 / 100;
    };
    const QRect topBar(0, 0, 1920, 16);
    const QRect normalWithFrame(680, 460, 340, 260);
    EXPECT_TRUE(RunningProgram::eventually(5, [&] { return sameAsScreen(topBar) && sameAsScreen(normalWithFrame); }));

    // Its own pop-up, and a notification-type window of another process: in their place the
    // mirror shows what the screen showed there before they came.
    const QRect band(0, 0, 1920, 400);
    auto before = program->screenImage(band);
    ASSERT_TRUE(before);
    ChildProcess typed;
    ASSERT_TRUE(typed.start(
        colorwinPath(), {"--color", "ff00ff", "--geometry", "300x100+800+150", "--type", "notification"}, {display}));
    ASSERT_TRUE(typed.waitFor("ready"));
    QDBusPendingCall shown = notify(bus, "A private message");
    shown.waitForFinished();
    ASSERT_FALSE(shown.isError()) << shown.error().message().toStdString();
    std::vector<QRect> popUps;
    ASSERT_TRUE(RunningProgram::eventually(5,
                                           [&] {
                                               popUps = program->notificationWindows();
                                               return popUps.size() >= 2;
                                           }))
        << "found " << popUps.size();
    for (const QRect& r : popUps) {
        SCOPED_TRACE(QString("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString());
        ASSERT_TRUE(band.contains(r));
        const QImage behind = before->copy(r);
        auto screen = program->screenImage(r);
        ASSERT_TRUE(screen);
        ASSERT_GT(differs(*screen, behind), r.width() * r.height() / 2) << "the pop-up is on the screen";
        const int area = r.width() * r.height();
        const Samples s = sample(
            *program, r, [&](const QImage& i) { return differs(i, behind) > area / 50; },
            [&](const QImage& i) { return differs(i, behind) <= area / 50; }, [] { return true; }, 1500);
        EXPECT_EQ(s.showingPopUp, 0) << "of " << s.taken << " samples";
        EXPECT_GT(s.showingBehind, 0) << "what lies behind the pop-up shows in its place";
    }
    EXPECT_TRUE(sameAsScreen(topBar));
    EXPECT_TRUE(sameAsScreen(normalWithFrame));
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
