#pragma once
// The program's delegate over fakes: every service it takes, a one-screen desktop whose first
// launch is behind it, and the delegate made and launched on demand. The optional services
// (application lookups, pick mode, panels) are handed over only where a test asks for them.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "AppDelegate.h"
#include "core/DeviceUsage.h"
#include "core/Settings.h"
#include "fakes/Fakes.h"

class AppFixture : public ::testing::Test {
protected:
    FakeDefaultsStore store;
    Settings settings{store};
    FakeAudioProcesses audio;
    FakeCameraDevices cameras;
    DeviceUsage devices{audio, cameras, 100};
    FakeClock clock;
    FakeAlerts alerts;
    FakeLoginItem login;
    FakePermission permission;
    FakeSystemEvents events;
    FakeStatusBar statusBar;
    FakeBundle bundle;
    FakeCaptureService capture;
    FakeScreens screens;
    FakeWindowSystem windows;
    FakeLog log;
    FakeApplications apps;
    FakePickMode pick;
    FakePanels panels;
    // The extension set-up's services, when a test gives them.
    ExtensionSetupServices* extensionSetup = nullptr;
    // The task-list hider, when a test gives one.
    TaskListHider* taskList = nullptr;
    std::unique_ptr<AppDelegate> app;
    Date start = clock.now();

    void SetUp() override {
        screens.list = {FakeScreens::make(1, QRectF(0, 0, 1920, 1080))};
        screens.mainID = 1;
        capture.content.displays = {{1, 1920, 1080}};
        capture.content.applications = {{100, "org.umbraline.Umbraline", "Umbraline"}};
        store.data.insert("didFirstLaunch", true);  // most tests are not about the welcome alert
    }

    struct Optional {
        bool applications = false, pickMode = false, panels = false;
    };
    // Makes the delegate (process 100) and runs its launch.
    AppDelegate& launchWith(std::optional<QString> selfTest, quint16 port, Optional with) {
        app = std::make_unique<AppDelegate>(
            std::move(selfTest),
            AppServices{settings, devices, clock, alerts, login, permission, events, statusBar, bundle,
                        with.applications ? &apps : nullptr, with.pickMode ? &pick : nullptr, port,
                        with.panels ? &panels : nullptr, extensionSetup, nullptr, taskList},
            MirrorServices{settings, capture, screens, permission, windows, clock, log, nullptr, 100});
        app->applicationDidFinishLaunching();
        return *app;
    }
};
