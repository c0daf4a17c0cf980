#pragma once
// Keeps the windows of hidden applications out of the desktop's task lists and pagers while the
// mirror runs, so that a panel on the shared screen does not name them, and gives each window its
// own state back afterwards.
#include <QString>
#include <cstdint>
#include <functional>

class TaskListHider {
public:
    virtual ~TaskListHider() = default;
    // Keeps every managed client window whose application isHidden names out of task lists and
    // pagers, now and as windows come and go, until restoreAll(); a new call replaces the rule
    // and windows no longer hidden get their state back.
    virtual void apply(std::function<bool(const QString& id)> isHidden) = 0;
    // Gives every window the state it had of its own: only what apply() added is taken off.
    virtual void restoreAll() = 0;
};

// The flags a window's task-list state is made of, as a bit set.
namespace TaskListFlag {
constexpr uint32_t skipTaskbar = 1;
constexpr uint32_t skipPager = 2;
constexpr uint32_t all = skipTaskbar | skipPager;
}  // namespace TaskListFlag

// What to do to one window: the flags to ask for and to take off, and what to remember as added
// by us (0: nothing, so no record).
struct TaskListStep {
    uint32_t add = 0;
    uint32_t remove = 0;
    uint32_t record = 0;
    bool operator==(const TaskListStep&) const = default;
};

// state: the flags the window has now; recorded: the flags we added earlier (a record that
// survives a crash); hide: whether the window is to be kept out of task lists now.
// Hidden: every missing flag is asked for and remembered, also one we had added and that went
// (the window was withdrawn and mapped again); a flag the window has of its own is left alone and
// never remembered. Not hidden: only the remembered flags are taken off, and the record goes.
inline TaskListStep taskListStep(uint32_t state, uint32_t recorded, bool hide) {
    state &= TaskListFlag::all;
    recorded &= TaskListFlag::all;
    TaskListStep step;
    if (hide) {
        step.add = TaskListFlag::all & ~state;
        step.record = recorded | step.add;
    } else {
        step.remove = recorded & state;
        step.record = 0;
    }
    return step;
}
