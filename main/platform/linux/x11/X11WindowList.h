#pragma once
// The on-screen window list on X11: the root's children in stacking order, front first, from a
// window model kept up to date by events (a call sends requests only for windows that changed).
#include <QHash>
#include <QRect>
#include <QSocketNotifier>
#include <memory>
#include <vector>

#include "platform/AppIdentity.h"
#include "platform/WindowList.h"

class X11Connection;
class X11Scene;
struct X11SceneWindow;

class X11WindowList : public WindowList {
public:
    // identity must outlive the list. display: null = $DISPLAY.
    explicit X11WindowList(AppIdentity& identity, const char* display = nullptr);
    ~X11WindowList() override;

    std::vector<WindowInfo> windows(int options) override;

    // The layer of a window: 0 normal; desktop and below-state windows lower; above-state, docks,
    // notifications and popups higher.
    static int layerOf(const X11SceneWindow& w, const X11Connection& conn);

private:
    bool ensureConnection();
    void drainEvents();

    AppIdentity& identity_;
    QByteArray display_;
    bool hasDisplay_ = false;
    std::shared_ptr<X11Connection> conn_;
    std::unique_ptr<X11Scene> scene_;
    // Reads events as they come, so that they never pile up between two calls.
    std::unique_ptr<QSocketNotifier> notifier_;
    QRect primary_;
    bool monitorsDirty_ = true;
    QHash<QString, QString> names_;  // "pid/class" -> application name
};
