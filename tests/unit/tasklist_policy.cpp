// Keeping hidden applications out of task lists: what to ask for and what to give back for one
// window (never a flag the window had of its own), and when the program hides and restores
// (mirror start and stop, the setting and its menu entry, a new hidden list, a restart).
#include <gtest/gtest.h>

#include "TaskListHider.h"
#include "menu_support.h"

namespace {

using namespace TaskListFlag;

TEST(TaskListStep, AddsOnlyWhatIsMissingAndRestoresOnlyWhatItAdded) {
    struct {
        const char* what;
        uint32_t state, recorded;
        bool hide;
        TaskListStep step;
    } cases[] = {
        {"a listed window is hidden", 0, 0, true, {all, 0, all}},
        {"its own skip-taskbar is left and not recorded", skipTaskbar, 0, true, {skipPager, 0, skipPager}},
        {"both of its own: nothing to do", all, 0, true, {0, 0, 0}},
        {"already hidden by us", all, all, true, {0, 0, all}},
        {"ours went (withdrawn and mapped again): asked for again", 0, all, true, {all, 0, all}},
        {"restore takes off what we added", all, all, false, {0, all, 0}},
        {"restore keeps its own skip-taskbar", all, skipPager, false, {0, skipPager, 0}},
        {"restore of a flag already gone drops the record", skipTaskbar, skipPager, false, {0, 0, 0}},
        {"nothing of ours: nothing to restore", skipTaskbar, 0, false, {0, 0, 0}},
        {"unknown bits in a record are ignored", 0, 0xff, false, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TaskListStep step = taskListStep(c.state, c.recorded, c.hide);
        EXPECT_EQ(step.add, c.step.add);
        EXPECT_EQ(step.remove, c.step.remove);
        EXPECT_EQ(step.record, c.step.record);
    }
}

// Records the rule it was given (null after restoreAll) and how often it was restored.
class FakeTaskListHider : public TaskListHider {
public:
    void apply(std::function<bool(const QString&)> isHidden) override {
        rule = std::move(isHidden);
        ++applied;
    }
    void restoreAll() override {
        rule = {};
        ++restored;
    }
    bool hides(const QString& id) const { return rule && rule(id); }
    std::function<bool(const QString&)> rule;
    int applied = 0, restored = 0;
};

class TaskListPolicy : public MenuTest {
protected:
    void SetUp() override {
        MenuTest::SetUp();
        taskList = &hider;
    }
    FakeTaskListHider hider;
};

TEST_F(TaskListPolicy, HiddenWhileTheMirrorRunsByTheHiddenListRestoredWhenItStops) {
    launch();
    EXPECT_EQ(hider.applied, 0) << "nothing while the mirror does not run";
    choose(menu(), "Always On");
    ASSERT_TRUE(running());
    EXPECT_TRUE(hider.hides("net.whatsapp.WhatsApp"));
    EXPECT_TRUE(hider.hides("net.whatsapp.WhatsApp.Helper")) << "an ID that extends a hidden one";
    EXPECT_FALSE(hider.hides("org.example.Notes"));
    EXPECT_FALSE(hider.hides("org.umbraline.Umbraline"));

    // A new hidden list reaches the task lists at once.
    settings.setHiddenBundleIDs({"org.example.Notes"});
    app->settingsChanged({"hiddenBundleIDs"});
    settle();
    EXPECT_TRUE(hider.hides("org.example.Notes"));
    EXPECT_FALSE(hider.hides("net.whatsapp.WhatsApp"));

    // A restart (another display chosen) keeps them hidden throughout.
    screens.list.push_back(FakeScreens::make(2, QRectF(1920, 0, 1280, 1024)));
    choose(find(menu(), "Screen to Share")->submenu, "Screen 2");
    ASSERT_TRUE(running());
    EXPECT_EQ(capture.streams.size(), 2u) << "restarted";
    EXPECT_EQ(hider.restored, 0);
    EXPECT_TRUE(hider.hides("org.example.Notes"));

    choose(menu(), "Off");
    ASSERT_FALSE(running());
    EXPECT_EQ(hider.restored, 1);
    EXPECT_FALSE(hider.rule);
}

TEST_F(TaskListPolicy, TheMenuEntryTogglesTheSettingAndAppliesAtOnce) {
    settings.setMode(Mode::always);
    launch();
    ASSERT_TRUE(running());
    ASSERT_TRUE(find(menu(), "Hide from Task Lists")->checked);
    ASSERT_TRUE(hider.hides("net.whatsapp.WhatsApp"));

    choose(menu(), "Hide from Task Lists");
    EXPECT_FALSE(settings.hideFromTaskList());
    EXPECT_FALSE(find(menu(), "Hide from Task Lists")->checked);
    EXPECT_EQ(hider.restored, 1) << "restored while the mirror runs on";
    EXPECT_TRUE(running());
    EXPECT_FALSE(hider.hides("net.whatsapp.WhatsApp"));

    choose(menu(), "Hide from Task Lists");
    EXPECT_TRUE(settings.hideFromTaskList());
    EXPECT_TRUE(hider.hides("net.whatsapp.WhatsApp"));
}

TEST_F(TaskListPolicy, SwitchedOffTheMirrorLeavesTaskListsAlone) {
    settings.setHideFromTaskList(false);
    settings.setMode(Mode::always);
    launch();
    ASSERT_TRUE(running());
    choose(menu(), "Off");
    EXPECT_EQ(hider.applied, 0);
    EXPECT_EQ(hider.restored, 0) << "nothing was hidden, so nothing is restored";
}

}  // namespace
