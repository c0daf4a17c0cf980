#include "X11MirrorWindow.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/shape.h>

#include <QTimer>
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <thread>

#include "Layer.h"
#include "X11Display.h"
#include "X11Geometry.h"
#include "X11Presenter.h"
#include "X11Screens.h"

namespace {

constexpr uint32_t kNormalState = 1;

QRect clampToX(QRect r) {
    // X positions are 16-bit signed, sizes 16-bit unsigned and at least 1.
    r.setWidth(std::clamp(r.width(), 1, 32767));
    r.setHeight(std::clamp(r.height(), 1, 32767));
    r.moveTo(std::clamp(r.x(), -32768, 32767), std::clamp(r.y(), -32768, 32767));
    return r;
}

// Whether an event with this sequence number was generated after our request with seq was
// carried out (sequence numbers are the low 16 bits, and wrap).
bool notOlderThan(uint16_t eventSeq, uint16_t requestSeq) { return int16_t(uint16_t(eventSeq - requestSeq)) >= 0; }

}  // namespace

// Moves windows that other clients create in ours or reparent into it out to the root, from a
// thread and a connection of its own, as soon as the server tells of them: an override-redirect
// window maps without asking, and shows inside ours (in what a capturer reads) until it is out.
class X11MirrorWindow::ChildGuard {
public:
    ChildGuard(const QByteArray& displayName, xcb_window_t window, QPoint origin)
        : conn_(displayName.isEmpty() ? nullptr : displayName.constData()), c_(conn_.get()), window_(window) {
        setOrigin(origin);
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (!conn_.isOpen() || wake_ < 0) return;
        root_ = conn_.root();
        // Our own selection on this connection; the main connection keeps its own.
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_generic_error_t* err =
            xcb_request_check(c_, xcb_change_window_attributes_checked(c_, window_, XCB_CW_EVENT_MASK, &mask));
        if (err) {
            free(err);
            return;
        }
        conn_.onEvent(XCB_CREATE_NOTIFY, [this](const xcb_generic_event_t* e) {
            const auto* c = reinterpret_cast<const xcb_create_notify_event_t*>(e);
            if (c->parent == window_) moveOut(c->window, c->x, c->y);
        });
        conn_.onEvent(XCB_REPARENT_NOTIFY, [this](const xcb_generic_event_t* e) {
            const auto* r = reinterpret_cast<const xcb_reparent_notify_event_t*>(e);
            if (r->event == window_ && r->parent == window_ && r->window != window_) moveOut(r->window, r->x, r->y);
        });
        thread_ = std::thread([this] { run(); });
    }
    ~ChildGuard() {
        stop_ = true;
        if (wake_ >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
        }
        if (thread_.joinable()) thread_.join();
        if (wake_ >= 0) close(wake_);
    }
    // Where our window lies on the root: what is moved out keeps its place on the screen.
    void setOrigin(QPoint p) { origin_ = (uint64_t(uint32_t(p.x())) << 32) | uint32_t(p.y()); }

private:
    void run() {
        pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {wake_, POLLIN, 0}};
        while (!stop_ && !xcb_connection_has_error(c_)) {
            while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
                conn_.dispatch(e);  // errors (a window already gone) go to the error policy
                free(e);
            }
            xcb_flush(c_);
            if (stop_) break;
            poll(fds, 2, -1);
        }
    }
    void moveOut(xcb_window_t child, int x, int y) {
        const uint64_t o = origin_;
        const int ox = int32_t(uint32_t(o >> 32)), oy = int32_t(uint32_t(o));
        // The child is another client's: it may be gone by now.
        conn_.tolerate(xcb_reparent_window(c_, child, root_, int16_t(std::clamp(ox + x, -32768, 32767)),
                                           int16_t(std::clamp(oy + y, -32768, 32767))),
                       X11Connection::windowGoneErrors());
    }

    X11Connection conn_;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_;
    xcb_window_t root_ = XCB_NONE;
    int wake_ = -1;
    std::atomic<uint64_t> origin_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

X11MirrorWindow::X11MirrorWindow(X11Display& x, std::function<QRect()> primaryRootRect, const WindowSetup& setup)
    : m_x(x), m_primary(std::move(primaryRootRect)), m_ignoresMouse(setup.ignoresMouseEvents) {
    m_frame = setup.contentRect;
    if (!m_x.isConnected()) return;
    xcb_connection_t* c = m_x.xcb();
    const xcb_screen_t* screen = m_x.screen();
    m_rootRect = clampToX(screenToRoot(m_frame, m_primary()));
    m_actualRect = m_rootRect;

    m_windowResource = m_x.make<XWindow>();
    m_window = m_windowResource.get();
    if (!m_window) return;  // no ids left: no window
    // A black background: whatever the server puts into a new pixmap of the window is painted
    // over before anyone can read it (see the header). Substructure events tell of windows that
    // other clients put into ours; redirecting their map requests keeps them unmapped there (so
    // they draw nothing into our content) until they are moved out.
    const uint32_t values[] = {
        screen->black_pixel,
        0,  // border pixel
        1,  // override-redirect: the window manager leaves the window alone
        XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY |
            XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
    };
    xcb_create_window(c, screen->root_depth, m_window, screen->root, int16_t(m_rootRect.x()), int16_t(m_rootRect.y()),
                      uint16_t(m_rootRect.width()), uint16_t(m_rootRect.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);

    setTitle(setup.title);
    static const char wmClass[] = "umbraline\0Umbraline";
    setProperty("WM_CLASS", XCB_ATOM_STRING, 8, sizeof(wmClass), wmClass);
    const uint32_t pid = uint32_t(getpid());
    setProperty("_NET_WM_PID", XCB_ATOM_CARDINAL, 32, 1, &pid);
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof(host) - 1) == 0)
        setProperty("WM_CLIENT_MACHINE", XCB_ATOM_STRING, 8, uint32_t(strlen(host)), host);
    // WM_HINTS: flags InputHint | StateHint; no input focus; initial state Normal.
    const uint32_t hints[9] = {1 | 2, setup.canBecomeKey ? 1u : 0u, kNormalState, 0, 0, 0, 0, 0, 0};
    setProperty("WM_HINTS", XCB_ATOM_WM_HINTS, 32, 9, hints);
    const xcb_atom_t type = m_x.atom("_NET_WM_WINDOW_TYPE_NORMAL");
    setProperty("_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, 32, 1, &type);
    if (setup.excludedFromTaskbar) {
        const xcb_atom_t states[] = {m_x.atom("_NET_WM_STATE_SKIP_TASKBAR"), m_x.atom("_NET_WM_STATE_SKIP_PAGER")};
        setProperty("_NET_WM_STATE", XCB_ATOM_ATOM, 32, 2, states);
    }
    if (m_ignoresMouse && m_x.hasShape()) {
        xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, m_window, 0, 0, 0,
                             nullptr);
    }
    keepCompositing();
    applyOpacity();

    m_presenter = std::make_unique<X11Presenter>(m_x, m_window, screen->root_depth, screen->root_visual);
    m_presenter->setWindowSize(m_rootRect.size());

    // Restacking anywhere on the screen is seen through the root's substructure.
    m_x.addRootEventMask(XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
    m_listener = m_x.onAnyEvent([this](const xcb_generic_event_t* e) { onEvent(e); });
    connect(&m_x, &X11Display::connectionLost, this, [this] {
        m_mapped = false;
        if (m_presenter) m_presenter->setActive(false);
    });
    // The window exists on the server before the guard's connection speaks of it.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    m_guard = std::make_unique<ChildGuard>(m_x.displayName(), m_window, m_actualRect.topLeft());
}

X11MirrorWindow::~X11MirrorWindow() {
    m_guard.reset();
    if (m_listener) m_x.removeHandler(m_listener);
    m_presenter.reset();
    if (m_window && m_x.isConnected()) {
        m_windowResource.reset();
        m_x.flush();
    } else {
        m_windowResource.release();
    }
}

void X11MirrorWindow::keepCompositing() {
    // Compositing window managers hand the screen to an opaque, unshaped override-redirect window
    // that covers it (xfwm4 with its default unredirect_overlays even when the window lies almost
    // wholly off the screen, as the corner placement does) and stop compositing: the user's own
    // screen would stop showing new windows. A bounding shape takes the window out of every such
    // rule, and the EWMH hint asks compositors outright not to unredirect it. The shape is one
    // rectangle larger than any window: the server clips it to the window, whatever its size, so
    // the window keeps its whole rectangle and never needs to be shaped again.
    if (m_x.hasShape()) {
        const xcb_rectangle_t all{0, 0, 32767, 32767};
        xcb_shape_rectangles(m_x.xcb(), XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED, m_window,
                             0, 0, 1, &all);
    }
    const uint32_t keepRedirected = 2;
    setProperty("_NET_WM_BYPASS_COMPOSITOR", XCB_ATOM_CARDINAL, 32, 1, &keepRedirected);
}

void X11MirrorWindow::setProperty(const char* name, xcb_atom_t type, uint8_t format, uint32_t count, const void* data) {
    xcb_change_property(m_x.xcb(), XCB_PROP_MODE_REPLACE, m_window, m_x.atom(name), type, format, count, data);
}

void X11MirrorWindow::deleteProperty(const char* name) { xcb_delete_property(m_x.xcb(), m_window, m_x.atom(name)); }

void X11MirrorWindow::setTitle(const QString& title) {
    if (!m_window || !m_x.isConnected()) return;
    const QByteArray utf8 = title.toUtf8();
    setProperty("_NET_WM_NAME", m_x.atom("UTF8_STRING"), 8, uint32_t(utf8.size()), utf8.constData());
    // WM_NAME is Latin-1 text when the title fits, else UTF-8 (as Xlib's UTF-8 style does).
    bool latin1 = std::all_of(title.begin(), title.end(), [](QChar ch) { return ch.unicode() < 256; });
    if (latin1) {
        const QByteArray l1 = title.toLatin1();
        setProperty("WM_NAME", XCB_ATOM_STRING, 8, uint32_t(l1.size()), l1.constData());
    } else {
        setProperty("WM_NAME", m_x.atom("UTF8_STRING"), 8, uint32_t(utf8.size()), utf8.constData());
    }
    m_x.flush();
}

void X11MirrorWindow::requestRootRect() {
    const uint32_t values[] = {uint32_t(m_rootRect.x()), uint32_t(m_rootRect.y()), uint32_t(m_rootRect.width()),
                               uint32_t(m_rootRect.height())};
    m_configureSeq = uint16_t(xcb_configure_window(m_x.xcb(), m_window,
                                                   XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                                       XCB_CONFIG_WINDOW_HEIGHT,
                                                   values)
                                  .sequence);
}

void X11MirrorWindow::setFrame(const QRectF& frame) {
    m_frame = frame;
    if (!m_window || !m_x.isConnected()) return;
    m_rootRect = clampToX(screenToRoot(frame, m_primary()));
    requestRootRect();
    m_actualRect = m_rootRect;
    if (m_guard) m_guard->setOrigin(m_actualRect.topLeft());
    m_presenter->setWindowSize(m_rootRect.size());
    m_x.flush();
}

void X11MirrorWindow::setAlphaValue(double alpha) {
    alpha = std::clamp(alpha, 0.0, 1.0);
    if (alpha == m_alpha) return;
    m_alpha = alpha;
    if (!m_window || !m_x.isConnected()) return;
    applyOpacity();
    updateMapping();
    m_x.flush();
}

void X11MirrorWindow::applyOpacity() {
    if (m_alpha >= 1) {
        deleteProperty("_NET_WM_WINDOW_OPACITY");
    } else {
        const uint32_t opacity = uint32_t(std::llround(m_alpha * double(UINT32_MAX)));
        setProperty("_NET_WM_WINDOW_OPACITY", XCB_ATOM_CARDINAL, 32, 1, &opacity);
    }
}

void X11MirrorWindow::updateMapping() {
    const bool want = m_ordered && m_alpha > 0;
    if (want == m_mapped) return;
    xcb_connection_t* c = m_x.xcb();
    if (want) {
        // Put in its place first, so that it never shows above other windows, not even once.
        restackAsOrdered();
        // Window pickers list top-level windows in the Normal state; the window manager does not
        // set it on an override-redirect window, so the window says so itself.
        const uint32_t state[2] = {kNormalState, XCB_NONE};
        if (!m_ordinary) setProperty("WM_STATE", m_x.atom("WM_STATE"), 32, 2, state);
        m_mapSeq = uint16_t(xcb_map_window(c, m_window).sequence);
        m_mapped = true;
        m_presenter->setActive(true);
        // Painted right after the server painted the background at mapping: black only between
        // the two requests.
        m_presenter->render(true);
    } else {
        m_mapSeq = uint16_t(xcb_unmap_window(c, m_window).sequence);
        if (!m_ordinary) deleteProperty("WM_STATE");
        m_mapped = false;
        m_presenter->setActive(false);
    }
}

void X11MirrorWindow::restackAsOrdered() {
    if (m_front) {
        const uint32_t mode = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(m_x.xcb(), m_window, XCB_CONFIG_WINDOW_STACK_MODE, &mode);
    } else {
        lowerBehindAll();
    }
}

void X11MirrorWindow::orderBack() {
    if (!m_window || !m_x.isConnected()) return;
    m_ordered = true;
    m_front = false;
    if (m_mapped)
        lowerBehindAll();
    else
        updateMapping();
    m_x.flush();
}

void X11MirrorWindow::orderFront() {
    if (!m_window || !m_x.isConnected()) return;
    m_ordered = true;
    m_front = true;
    if (m_mapped)
        restackAsOrdered();
    else
        updateMapping();
    m_x.flush();
}

void X11MirrorWindow::orderOut() {
    if (!m_window || !m_x.isConnected()) return;
    m_ordered = false;
    updateMapping();
    m_x.flush();
}

bool X11MirrorWindow::isVisible() const { return m_ordered && m_x.isConnected(); }

void X11MirrorWindow::setStaysBehind(bool staysBehind) {
    m_staysBehind = staysBehind;
    if (staysBehind) scheduleStackCheck();
}

void X11MirrorWindow::setOrdinary(bool ordinary) {
    if (ordinary == m_ordinary || !m_window || !m_x.isConnected()) return;
    xcb_connection_t* c = m_x.xcb();
    // The change of override-redirect counts only at the next map: unmapped meanwhile.
    const bool wasMapped = m_mapped;
    if (wasMapped) {
        m_mapSeq = uint16_t(xcb_unmap_window(c, m_window).sequence);
        m_mapped = false;
        m_presenter->setActive(false);
    }
    m_ordinary = ordinary;
    m_placedWhenManaged = false;
    if (ordinary) {
        // Managed by the window manager, listed and in the taskbar, without decorations (the
        // client stays exactly where it is put: static gravity, position and size given by us),
        // not focused when it is shown.
        deleteProperty("_NET_WM_STATE");
        deleteProperty("WM_STATE");
        const uint32_t motif[5] = {2, 0, 0, 0, 0};  // flags: decorations; decorations: none
        setProperty("_MOTIF_WM_HINTS", m_x.atom("_MOTIF_WM_HINTS"), 32, 5, motif);
        uint32_t hints[18] = {};
        hints[0] = 1 | 2 | 512;  // USPosition | USSize | PWinGravity
        hints[1] = uint32_t(m_rootRect.x());
        hints[2] = uint32_t(m_rootRect.y());
        hints[3] = uint32_t(m_rootRect.width());
        hints[4] = uint32_t(m_rootRect.height());
        hints[17] = 10;  // StaticGravity
        setProperty("WM_NORMAL_HINTS", XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
        const uint32_t userTime = 0;
        setProperty("_NET_WM_USER_TIME", XCB_ATOM_CARDINAL, 32, 1, &userTime);
        const uint32_t off = 0;
        xcb_change_window_attributes(c, m_window, XCB_CW_OVERRIDE_REDIRECT, &off);
        if (m_x.hasShape())  // accepts the mouse: the input shape follows the window again
            xcb_shape_mask(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, m_window, 0, 0, XCB_NONE);
    } else {
        // Out of the window manager's frame, back to the root where the window is to lie, and
        // unmanaged, unlisted and click-through again.
        xcb_reparent_window(c, m_window, m_x.root(), int16_t(m_rootRect.x()), int16_t(m_rootRect.y()));
        const uint32_t on = 1;
        xcb_change_window_attributes(c, m_window, XCB_CW_OVERRIDE_REDIRECT, &on);
        deleteProperty("_MOTIF_WM_HINTS");
        deleteProperty("WM_NORMAL_HINTS");
        deleteProperty("_NET_WM_USER_TIME");
        const xcb_atom_t states[] = {m_x.atom("_NET_WM_STATE_SKIP_TASKBAR"), m_x.atom("_NET_WM_STATE_SKIP_PAGER")};
        setProperty("_NET_WM_STATE", XCB_ATOM_ATOM, 32, 2, states);
        if (m_ignoresMouse && m_x.hasShape())
            xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, m_window, 0, 0, 0,
                                 nullptr);
        requestRootRect();
    }
    if (wasMapped) updateMapping();
    m_x.flush();
}

void X11MirrorWindow::setContentLayer(std::shared_ptr<Layer> layer) {
    if (m_presenter) m_presenter->setRoot(std::move(layer));
}

void X11MirrorWindow::onEvent(const xcb_generic_event_t* event) {
    switch (event->response_type & 0x7f) {
    case XCB_EXPOSE: {
        const auto* e = reinterpret_cast<const xcb_expose_event_t*>(event);
        if (e->window != m_window) return;
        m_exposed += QRect(e->x, e->y, e->width, e->height);
        if (e->count == 0) {
            const QRect r = m_exposed.boundingRect();
            m_exposed = QRegion();
            m_presenter->expose(r);
        }
        return;
    }
    case XCB_CREATE_NOTIFY: {
        // A window another client made inside ours: out to the root, where it would lie.
        const auto* e = reinterpret_cast<const xcb_create_notify_event_t*>(event);
        if (e->parent == m_window) moveOut(e->window, e->x, e->y);
        return;
    }
    case XCB_MAP_REQUEST: {
        // A window inside ours asked to be shown: it is on the root by now (moved out when it
        // came in), and shown there, as its client wants.
        const auto* e = reinterpret_cast<const xcb_map_request_event_t*>(event);
        if (e->parent == m_window) {
            m_x.tolerate(xcb_map_window(m_x.xcb(), e->window), X11Connection::windowGoneErrors());
            m_x.flush();
        }
        return;
    }
    case XCB_CONFIGURE_REQUEST: {
        // Carried out as asked, for a window not yet moved out.
        const auto* e = reinterpret_cast<const xcb_configure_request_event_t*>(event);
        if (e->parent == m_window) forwardConfigure(e);
        return;
    }
    case XCB_UNMAP_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_unmap_notify_event_t*>(event);
        if (e->event == m_window && e->window == m_window) onOwnMapState(false, e->sequence);
        return;
    }
    case XCB_REPARENT_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_reparent_notify_event_t*>(event);
        if (e->event == m_window) {
            // A window another client put into ours: out to the root again, where it lies.
            if (e->parent == m_window && e->window != m_window) moveOut(e->window, e->x, e->y);
            return;
        }
        // A frame's type is judged by its client: judge it again once the client is inside.
        m_desktopCache.erase(e->parent);
        m_desktopCache.erase(e->window);
        [[fallthrough]];
    }
    case XCB_CONFIGURE_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
        if (e->event == m_window) {
            if (e->window == m_window) onOwnConfigure(e);
            return;  // a window inside ours (being moved out)
        }
        // Moves and resizes keep the window's sibling: only a restacking can put us out of place.
        auto known = m_aboveSibling.find(e->window);
        const bool restacked = known == m_aboveSibling.end() || known->second != e->above_sibling;
        m_aboveSibling[e->window] = e->above_sibling;
        if (restacked && m_staysBehind && m_mapped) scheduleStackCheck();
        return;
    }
    case XCB_MAP_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_map_notify_event_t*>(event);
        if (e->event == m_window) {
            if (e->window == m_window) {
                onOwnMapState(true, e->sequence);
                // Some window managers place a newly managed window by their own rule, whatever
                // its hints say: once it is shown, it asks for its place again.
                if (m_ordinary && !m_placedWhenManaged) {
                    m_placedWhenManaged = true;
                    requestRootRect();
                    m_x.flush();
                }
            }
            return;
        }
        if (m_staysBehind && m_mapped) scheduleStackCheck();
        return;
    }
    case XCB_CIRCULATE_NOTIFY:
        if (m_staysBehind && m_mapped) scheduleStackCheck();
        return;
    case XCB_DESTROY_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
        m_desktopCache.erase(e->window);
        m_aboveSibling.erase(e->window);
        return;
    }
    default: return;
    }
}

void X11MirrorWindow::onOwnConfigure(const xcb_configure_notify_event_t* e) {
    const QRect actual(e->x, e->y, e->width, e->height);
    if (actual.size() != m_actualRect.size()) m_presenter->setWindowSize(actual.size());  // repainted in full
    m_actualRect = actual;
    if (m_guard) m_guard->setOrigin(actual.topLeft());
    if (m_ordinary) return;  // inside the window manager's frame: it places the window
    // Older events tell of geometries asked for before our last request.
    if (actual == m_rootRect || !notOlderThan(e->sequence, m_configureSeq)) return;
    // Another client moved or resized the window: back to the frame it was given.
    requestRootRect();
    m_x.flush();
}

void X11MirrorWindow::onOwnMapState(bool mapped, uint16_t sequence) {
    if (mapped == m_mapped || !notOlderThan(sequence, m_mapSeq)) return;
    if (m_ordinary) return;  // the window manager maps and unmaps a managed window
    // Another client mapped or unmapped the window: back as it was asked to be. Mapped again, it
    // repaints in full on the exposure that follows.
    xcb_connection_t* c = m_x.xcb();
    if (m_mapped) {
        restackAsOrdered();
        m_mapSeq = uint16_t(xcb_map_window(c, m_window).sequence);
    } else {
        m_mapSeq = uint16_t(xcb_unmap_window(c, m_window).sequence);
    }
    m_x.flush();
}

void X11MirrorWindow::forwardConfigure(const xcb_configure_request_event_t* e) {
    std::vector<uint32_t> values;
    const uint16_t mask = e->value_mask;
    if (mask & XCB_CONFIG_WINDOW_X) values.push_back(uint32_t(e->x));
    if (mask & XCB_CONFIG_WINDOW_Y) values.push_back(uint32_t(e->y));
    if (mask & XCB_CONFIG_WINDOW_WIDTH) values.push_back(e->width);
    if (mask & XCB_CONFIG_WINDOW_HEIGHT) values.push_back(e->height);
    if (mask & XCB_CONFIG_WINDOW_BORDER_WIDTH) values.push_back(e->border_width);
    if (mask & XCB_CONFIG_WINDOW_SIBLING) values.push_back(e->sibling);
    if (mask & XCB_CONFIG_WINDOW_STACK_MODE) values.push_back(e->stack_mode);
    m_x.tolerate(xcb_configure_window(m_x.xcb(), e->window, mask, values.data()), X11Connection::windowGoneErrors());
    m_x.flush();
}

void X11MirrorWindow::moveOut(xcb_window_t child, int x, int y) {
    const QPoint at = m_actualRect.topLeft() + QPoint(x, y);
    m_x.tolerate(xcb_reparent_window(m_x.xcb(), child, m_x.root(), int16_t(std::clamp(at.x(), -32768, 32767)),
                                     int16_t(std::clamp(at.y(), -32768, 32767))),
                 X11Connection::windowGoneErrors());
    m_x.flush();
}

void X11MirrorWindow::scheduleStackCheck() {
    // One check after a burst of restacking events.
    if (m_checkScheduled) return;
    m_checkScheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_checkScheduled = false;
        checkStacking();
    });
}

void X11MirrorWindow::checkStacking() {
    if (!m_staysBehind || !m_mapped || !m_x.isConnected()) return;
    const Stacking st = readStacking();
    if (st.inPlace) return;
    restackBehind(st.desktop);
    ++m_restackCount;
    m_x.flush();
}

void X11MirrorWindow::lowerBehindAll() { restackBehind(readStacking().desktop); }

// The window's place is just above the topmost shown desktop window, or at the bottom of the
// stack when there is none: below it may lie only desktop windows and windows not shown.
X11MirrorWindow::Stacking X11MirrorWindow::readStacking() {
    Stacking st;
    xcb_connection_t* c = m_x.xcb();
    auto tree = xreply(xcb_query_tree_reply(c, xcb_query_tree(c, m_x.root()), nullptr));
    if (!tree) {
        st.inPlace = true;  // nothing to go by
        return st;
    }
    const xcb_window_t* children = xcb_query_tree_children(tree.get());  // bottom to top
    const int n = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    cookies.reserve(size_t(n));
    for (int i = 0; i < n; ++i) cookies.push_back(xcb_get_window_attributes(c, children[i]));
    int self = -1, topDesktop = -1, lowestOther = -1;
    for (int i = 0; i < n; ++i) {
        auto attrs = xreply(xcb_get_window_attributes_reply(c, cookies[i], nullptr));
        if (children[i] == m_window) {
            self = i;
            continue;
        }
        if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        if (isDesktopWindow(children[i])) {
            topDesktop = i;
            st.desktop = children[i];
        } else if (lowestOther < 0) {
            lowestOther = i;
        }
    }
    st.inPlace = self >= 0 && self > topDesktop && (lowestOther < 0 || self < lowestOther);
    return st;
}

void X11MirrorWindow::restackBehind(xcb_window_t desktop) {
    xcb_connection_t* c = m_x.xcb();
    if (desktop != XCB_NONE) {
        const uint32_t values[] = {desktop, XCB_STACK_MODE_ABOVE};
        // The desktop window is another client's: it may be gone by now.
        m_x.tolerate(
            xcb_configure_window(c, m_window, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values),
            X11Connection::windowGoneErrors());
    } else {
        const uint32_t mode = XCB_STACK_MODE_BELOW;
        xcb_configure_window(c, m_window, XCB_CONFIG_WINDOW_STACK_MODE, &mode);
    }
}

bool X11MirrorWindow::isDesktopWindow(xcb_window_t window) {
    auto cached = m_desktopCache.find(window);
    if (cached != m_desktopCache.end()) return cached->second;
    xcb_connection_t* c = m_x.xcb();
    const xcb_atom_t typeAtom = m_x.atom("_NET_WM_WINDOW_TYPE");
    const xcb_atom_t desktopAtom = m_x.atom("_NET_WM_WINDOW_TYPE_DESKTOP");
    auto hasDesktopType = [&](xcb_get_property_cookie_t cookie) {
        auto reply = xreply(xcb_get_property_reply(c, cookie, nullptr));
        if (!reply || reply->format != 32) return false;
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
        const int count = xcb_get_property_value_length(reply.get()) / 4;
        return std::find(atoms, atoms + count, desktopAtom) != atoms + count;
    };
    // The type is on the window itself, or on the client inside a window manager's frame.
    auto own = xcb_get_property(c, 0, window, typeAtom, XCB_ATOM_ATOM, 0, 32);
    auto treeCookie = xcb_query_tree(c, window);
    bool desktop = hasDesktopType(own);
    auto tree = xreply(xcb_query_tree_reply(c, treeCookie, nullptr));
    if (!desktop && tree) {
        const xcb_window_t* kids = xcb_query_tree_children(tree.get());
        const int n = xcb_query_tree_children_length(tree.get());
        std::vector<xcb_get_property_cookie_t> cookies;
        for (int i = 0; i < n; ++i) cookies.push_back(xcb_get_property(c, 0, kids[i], typeAtom, XCB_ATOM_ATOM, 0, 32));
        for (auto& cookie : cookies) desktop = hasDesktopType(cookie) || desktop;
    }
    m_desktopCache[window] = desktop;
    return desktop;
}

X11WindowSystem::X11WindowSystem(X11Display& x, X11Screens& screens) : m_x(x), m_screens(screens) {}

std::unique_ptr<PlatformWindow> X11WindowSystem::makeWindow(const WindowSetup& setup) {
    X11Screens* screens = &m_screens;
    return std::make_unique<X11MirrorWindow>(
        m_x, [screens] { return screens->primaryRootRect(); }, setup);
}
