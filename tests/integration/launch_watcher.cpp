// Application launches seen from new client windows on a real X server.
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QTemporaryDir>

#include "AppIdentityResolver.h"
#include "X11Display.h"
#include "X11LaunchWatcher.h"
#include "support/Pump.h"
#include "support/XServer.h"

TEST(LaunchWatcher, ReportsEachNewProcessOnceWithItsApplicationID) {
    XServer x;
    ASSERT_TRUE(x.ok()) << x.error().toStdString();
    ChildProcess before;
    ASSERT_TRUE(before.start(colorwinPath(), {"--geometry", "50x50+0+0"}));
    ASSERT_TRUE(before.waitFor("ready"));

    // The window of the first process is up before this connection and the watcher exist, so its
    // process ID must not turn up in seen.
    X11Display connection;
    ASSERT_TRUE(connection.isConnected());
    AppIdentityResolver identity;
    std::vector<LaunchedApplication> seen;
    // The callback writes into seen by reference; seen is declared first and so is destroyed after
    // the watcher.
    X11LaunchWatcher watcher(connection, identity, [&](const LaunchedApplication& a) { seen.push_back(a); });

    QTemporaryDir dir;
    // No entry is written at this path, so the expected ID org.example.Hidden has to come from the
    // file name without ".desktop".
    const QString desktopFile = dir.path() + "/org.example.Hidden.desktop";
    ChildProcess launched;
    ASSERT_TRUE(launched.start(colorwinPath(), {"--color", "00ff00"}, {"GIO_LAUNCHED_DESKTOP_FILE=" + desktopFile}));
    ASSERT_TRUE(launched.waitFor("ready"));
    ASSERT_TRUE(pumpUntil([&] { return !seen.empty(); }, 5000));
    EXPECT_EQ(seen.front().processID, launched.pid());
    EXPECT_EQ(seen.front().bundleIdentifier, QString("org.example.Hidden"));

    // More windows of the same process, an unmanaged popup included, are no new launch.
    EXPECT_TRUE(launched.command("window 300 300 100 100 00ff00"));
    EXPECT_TRUE(launched.command("popup 10 10 40 40 00ff00"));
    // The condition never holds, so this just keeps events flowing for 500 ms, the time a wrong
    // second report has to show up.
    pumpUntil([] { return false; }, 500);
    EXPECT_EQ(seen.size(), 1u);
    for (const auto& a : seen) EXPECT_NE(a.processID, before.pid()) << "running before the watcher";

    ChildProcess plain;
    ASSERT_TRUE(plain.start(colorwinPath(), {}, {"GIO_LAUNCHED_DESKTOP_FILE"}));
    ASSERT_TRUE(plain.waitFor("ready"));
    // Two means the earlier launch and this one; one report per process, however many windows each
    // opens.
    ASSERT_TRUE(pumpUntil([&] { return seen.size() == 2; }, 5000));
    EXPECT_EQ(seen.back().processID, plain.pid());
}

int main(int argc, char** argv) {
    // The event loop that pumpUntil turns needs an application object before the tests start.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
