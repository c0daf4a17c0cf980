// The notification server's owner followed on a private session bus: servers that claim the name
// later, replace each other, fall back to one waiting in line, and give it up.
#include <gtest/gtest.h>
#include <signal.h>
#include <QCoreApplication>
#include <QDBusConnection>

#include "DBusNotificationServer.h"
#include "notifications_support.h"

namespace {

struct Service {
    ChildProcess process;
    bool start(const PrivateBus& bus) {
        return process.start(notifydPath(), {}, {bus.environment()}) && process.waitFor(QStringLiteral("ready"));
    }
};

class NotificationOwner : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
        connection = QDBusConnection::connectToBus(bus.address(), QStringLiteral("ul-test-%1").arg(++s_count));
        ASSERT_TRUE(connection.isConnected());
    }
    void TearDown() override { QDBusConnection::disconnectFromBus(connection.name()); }

    PrivateBus bus;
    QDBusConnection connection{QString()};
    static inline int s_count = 0;
};

}  // namespace

TEST_F(NotificationOwner, FollowsServersThatComeReplaceAndGo) {
    DBusNotificationServer server(connection);
    int changes = 0;
    server.setOnOwnerChange([&] { ++changes; });
    pumpFor(300);
    EXPECT_FALSE(server.ownerPID()) << "nobody owns the name yet";
    EXPECT_EQ(changes, 0);

    Service first;
    ASSERT_TRUE(first.start(bus));
    ASSERT_TRUE(first.process.command(QStringLiteral("claim queue")));
    ASSERT_EQ(first.process.lastLine(), QStringLiteral("ok owner"));
    EXPECT_TRUE(pumpUntil([&] { return server.ownerPID() == first.process.pid(); }, 5000));
    EXPECT_EQ(changes, 1);

    Service second;
    ASSERT_TRUE(second.start(bus));
    ASSERT_TRUE(second.process.command(QStringLiteral("claim replace")));
    EXPECT_TRUE(pumpUntil([&] { return server.ownerPID() == second.process.pid(); }, 5000));
    EXPECT_EQ(changes, 2);

    // The answer is what was learned: it does not ask the bus, which cannot answer while stopped.
    ASSERT_EQ(kill(bus.pid(), SIGSTOP), 0);
    const std::optional<int32_t> whileStopped = server.ownerPID();
    kill(bus.pid(), SIGCONT);
    EXPECT_EQ(whileStopped, second.process.pid());

    // The replaced server waited in line and gets the name back when the new one exits.
    second.process.stop();
    EXPECT_TRUE(pumpUntil([&] { return server.ownerPID() == first.process.pid(); }, 5000));
    EXPECT_EQ(changes, 3);

    ASSERT_TRUE(first.process.command(QStringLiteral("release")));
    EXPECT_TRUE(pumpUntil([&] { return !server.ownerPID(); }, 5000));
    EXPECT_EQ(changes, 4);
}

TEST_F(NotificationOwner, OwnerPresentAtTheStartIsLearned) {
    Service running;
    ASSERT_TRUE(running.start(bus));
    ASSERT_TRUE(running.process.command(QStringLiteral("claim")));
    DBusNotificationServer server(connection);
    int changes = 0;
    server.setOnOwnerChange([&] { ++changes; });
    EXPECT_FALSE(server.ownerPID()) << "learned later, without waiting here";
    EXPECT_TRUE(pumpUntil([&] { return server.ownerPID() == running.process.pid(); }, 5000));
    EXPECT_EQ(changes, 1);
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
