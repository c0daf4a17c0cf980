#pragma once
// A launched program over fakes, for the tray menu's tests: the menu as it would open now, and
// its entries by title.
#include <gtest/gtest.h>
#include <ostream>

#include "AppDelegate.h"
#include "core/DeviceUsage.h"
#include "core/Settings.h"
#include "fakes/Fakes.h"

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

class MenuTest : public ::testing::Test {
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
    std::unique_ptr<AppDelegate> app;

    void SetUp() override {
        screens.list = {FakeScreens::make(1, QRectF(0, 0, 1920, 1080))};
        screens.list.front().name = "Built-in";
        screens.mainID = 1;
        capture.content.displays = {{1, 1920, 1080}, {2, 1280, 1024}};
        capture.content.applications = {{100, "org.umbraline.Umbraline", "Umbraline"}};
        store.data.insert("didFirstLaunch", true);
        bundle.info = QJsonObject{{"CFBundleIdentifier", "org.umbraline.Umbraline"},
                                  {"CFBundleName", "Umbraline"},
                                  {"CFBundleShortVersionString", "1.2.3"}};
    }
    AppDelegate& launch(quint16 port = 0) {
        app = std::make_unique<AppDelegate>(
            std::nullopt,
            AppServices{settings, devices, clock, alerts, login, permission, events, statusBar, bundle, &apps, &pick,
                        port, &panels},
            MirrorServices{settings, capture, screens, permission, windows, clock, log, nullptr, 100});
        app->applicationDidFinishLaunching();
        settle();
        return *app;
    }
    // Queued tasks run and time goes on for a second, in 50 ms steps.
    void settle() {
        drainEvents();
        for (int i = 0; i < 20; ++i) clock.advance(0.05);
    }
    bool running() { return app->mirror().isRunning(); }
    FakeStatusItem& item() { return *statusBar.items.front(); }
    // The menu as the tray would show it now.
    std::vector<MenuEntry> menu() { return item().provider(); }
    static QStringList titles(const std::vector<MenuEntry>& entries) {
        QStringList out;
        for (const MenuEntry& e : entries) out << (e.separator ? QStringLiteral("---") : e.title);
        return out;
    }
    static const MenuEntry* find(const std::vector<MenuEntry>& entries, const QString& title) {
        for (const MenuEntry& e : entries)
            if (!e.separator && e.title == title) return &e;
        return nullptr;
    }
    // Chooses the entry with this title, as a click would.
    void choose(const std::vector<MenuEntry>& entries, const QString& title) {
        const MenuEntry* e = find(entries, title);
        ASSERT_TRUE(e) << title.toStdString();
        ASSERT_TRUE(e->action) << title.toStdString();
        e->action(*e);
        settle();
    }
};
