#include "X11WindowList.h"

#include <xcb/randr.h>
#include <QCoreApplication>

#include "X11CaptureScene.h"
#include "X11Connection.h"
#include "X11Geometry.h"

namespace {
// Layers as the window list reports them (points of reference: normal windows are 0).
constexpr int kDesktopLayer = -1000;
constexpr int kBelowLayer = -1;
constexpr int kAboveLayer = 3;
constexpr int kDockLayer = 20;
constexpr int kNotificationLayer = 23;
constexpr int kPopupLayer = 101;
}  // namespace

X11WindowList::X11WindowList(AppIdentity& identity, const char* display) : identity_(identity) {
    if (display) {
        display_ = display;
        hasDisplay_ = true;
    }
}

X11WindowList::~X11WindowList() = default;

// A null from xcb_poll_for_event means either an empty queue or a failed connection, so the
// connection is checked once more after the loop. This runs both from the notifier and from
// ensureConnection.
void X11WindowList::drainEvents() {
    if (!conn_) return;
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn_->get())) {
        // Response type 0 marks an X error that arrived in the event queue, not an event.
        if (e->response_type == 0)
            conn_->handleError(reinterpret_cast<const xcb_generic_error_t*>(e));
        else if (conn_->isMonitorEvent(e))
            monitorsDirty_ = true;
        else
            scene_->handleEvent(e);
        free(e);
    }
    // The socket of a dead connection can stay readable and would wake the event loop without end.
    // The notifier is only disabled here, since this may be running inside its own signal;
    // ensureConnection destroys it on the next call.
    if (conn_->broken() && notifier_) notifier_->setEnabled(false);
}

bool X11WindowList::ensureConnection() {
    if (conn_ && conn_->broken()) {
        // The notifier watches the connection's descriptor and the scene was built on the
        // connection, so both go before it.
        notifier_.reset();
        scene_.reset();
        conn_.reset();
    }
    if (!conn_) {
        conn_ = X11Connection::open(hasDisplay_ ? display_.constData() : nullptr);
        if (!conn_) return false;
        scene_ = std::make_unique<X11Scene>(*conn_, true);
        conn_->watchMonitors(XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                             XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
        scene_->start();
        monitorsDirty_ = true;
        // Without an application object there is no notifier, and events are read only when a list
        // is asked for.
        if (QCoreApplication::instance()) {
            notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(conn_->get()), QSocketNotifier::Read);
            QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { drainEvents(); });
        }
    }
    // Events that xcb has already read into its own queue no longer make the socket readable, so
    // the notifier alone could miss them.
    drainEvents();
    if (conn_->broken()) return false;
    scene_->refresh();
    if (monitorsDirty_) {
        primary_ = primaryRect(queryMonitors(*conn_));
        monitorsDirty_ = false;
    }
    return true;
}

// The order of the tests decides: the first match wins. A managed dock that also has the above
// state gets 20, not 3, while an override-redirect dock without WM_STATE is already a popup at
// 101.
int X11WindowList::layerOf(const X11SceneWindow& w, const X11Connection& conn) {
    const X11Atoms& a = conn.atoms();
    // An unmanaged window is a popup, unless it is a window manager's frame around a managed
    // client (window managers that make their frames override-redirect) or presents itself as a
    // normal application window (WM_STATE and the normal type, as windows that place themselves do).
    const bool frameOfAClient = w.hasWmState && w.client && w.client != w.id;
    if (w.overrideRedirect && !frameOfAClient && !(w.hasWmState && w.hasType(a._NET_WM_WINDOW_TYPE_NORMAL)))
        return kPopupLayer;
    if (w.hasType(a._NET_WM_WINDOW_TYPE_DESKTOP)) return kDesktopLayer;
    if (w.hasType(a._NET_WM_WINDOW_TYPE_POPUP_MENU) || w.hasType(a._NET_WM_WINDOW_TYPE_DROPDOWN_MENU) ||
        w.hasType(a._NET_WM_WINDOW_TYPE_TOOLTIP) || w.hasType(a._NET_WM_WINDOW_TYPE_MENU))
        return kPopupLayer;
    if (w.hasType(a._NET_WM_WINDOW_TYPE_NOTIFICATION)) return kNotificationLayer;
    if (w.hasType(a._NET_WM_WINDOW_TYPE_DOCK)) return kDockLayer;
    if (w.hasState(a._NET_WM_STATE_ABOVE)) return kAboveLayer;
    if (w.hasState(a._NET_WM_STATE_BELOW)) return kBelowLayer;
    return 0;
}

std::vector<WindowInfo> X11WindowList::windows(int options) {
    std::vector<WindowInfo> out;
    if (!ensureConnection()) return out;
    const X11Atoms& a = conn_->atoms();
    const auto& stack = scene_->windows();
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        const X11SceneWindow& w = *it;
        if (w.inputOnly || !w.attrsKnown) continue;
        if ((options & kOnScreenOnly) && (!w.mapped || w.treeDirty)) continue;
        if ((options & kExcludeDesktopElements) && w.hasType(a._NET_WM_WINDOW_TYPE_DESKTOP)) continue;
        WindowInfo info;
        info.number = w.number();
        const int32_t pid = w.ownerPid();
        if (pid > 0) {
            info.ownerPID = pid;
            const QString key = QString::number(pid) + QLatin1Char('/') + w.wmInstance + QLatin1Char('/') + w.wmClass +
                                QLatin1Char('/') + w.gtkApplicationId + QLatin1Char('/') + w.kdeDesktopFile;
            auto n = names_.find(key);
            if (n == names_.end())
                n = names_.insert(
                    key,
                    identity_.resolveWindow(pid, {w.wmInstance, w.wmClass, w.gtkApplicationId, w.kdeDesktopFile}).name);
            if (!n->isEmpty()) info.ownerName = *n;
        }
        if (!w.wmClass.isEmpty()) info.ownerClass = w.wmClass;
        if (!w.wmInstance.isEmpty()) info.ownerInstance = w.wmInstance;
        if (!w.gtkApplicationId.isEmpty()) info.ownerGtkApplicationId = w.gtkApplicationId;
        if (!w.kdeDesktopFile.isEmpty()) info.ownerKdeDesktopFile = w.kdeDesktopFile;
        info.layer = layerOf(w, *conn_);
        info.bounds = rootToDisplay(w.rect, primary_);
        info.alpha = w.opacity.value_or(1.0);
        out.push_back(std::move(info));
    }
    if (names_.size() > 512) names_.clear();
    return out;
}
