#pragma once
// A launched program over fakes, for the tray menu's tests: the menu as it would open now, and
// its entries by title.
#include <gtest/gtest.h>
#include <ostream>

#include "app_fixture.h"

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

class MenuTest : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        screens.list.front().name = "Built-in";
        capture.content.displays = {{1, 1920, 1080}, {2, 1280, 1024}};
        bundle.info = QJsonObject{{"CFBundleIdentifier", "org.umbraline.Umbraline"},
                                  {"CFBundleName", "Umbraline"},
                                  {"CFBundleShortVersionString", "1.2.3"}};
    }
    AppDelegate& launch(quint16 port = 0) {
        launchWith(std::nullopt, port, {.applications = true, .pickMode = true, .panels = true});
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
