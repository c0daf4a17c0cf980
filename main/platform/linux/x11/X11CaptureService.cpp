#include "X11CaptureService.h"

#include <QHash>
#include <QSet>
#include <QElapsedTimer>
#include <QPainter>
#include <QThread>
#include <functional>
#include <poll.h>
#include <xcb/damage.h>
#include <set>
#include <xcb/composite.h>

#include "X11CaptureCompositor.h"
#include "X11CaptureScene.h"
#include "X11CaptureStream.h"
#include "X11Connection.h"

namespace {

constexpr int kCaptureFailed = -3802;
Error failure(const QString& message) { return Error{kCaptureErrorDomain, kCaptureFailed, message}; }

void pump(X11Connection& conn, X11Scene& scene) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn.get())) {
        if (e->response_type == 0) conn.handleError(reinterpret_cast<const xcb_generic_error_t*>(e));
        scene.handleEvent(e);
        free(e);
    }
    scene.refresh();
}

// Reads a rectangle of a drawable (depth 24 or 32) into an image.
std::optional<QImage> readImage(xcb_connection_t* c, xcb_drawable_t d, const QRect& r, uint8_t depth) {
    XReply<xcb_get_image_reply_t> img(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, d, int16_t(r.x()), int16_t(r.y()), uint16_t(r.width()),
                      uint16_t(r.height()), ~0u),
        nullptr));
    if (!img || xcb_get_image_data_length(img.get()) < r.width() * r.height() * 4) return std::nullopt;
    const QImage view(xcb_get_image_data(img.get()), r.width(), r.height(), r.width() * 4,
                      depth == 32 ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    return view.copy();
}

}  // namespace

X11CaptureService::X11CaptureService(AppIdentity& identity, const char* display) : identity_(identity) {
    if (display) {
        display_ = display;
        hasDisplay_ = true;
    }
}

X11CaptureService::~X11CaptureService() = default;

bool X11CaptureService::ensureConnection(Error* error) {
    if (const auto reason = captureUnavailableReason()) {
        *error = captureDeclinedError(*reason);
        return false;
    }
    if (conn_ && conn_->broken()) {
        scene_.reset();
        conn_.reset();
    }
    if (!conn_) {
        conn_ = X11Connection::open(hasDisplay_ ? display_.constData() : nullptr);
        if (!conn_) {
            *error = captureDeclinedError(QStringLiteral("cannot connect to the X display"));
            return false;
        }
        scene_ = std::make_unique<X11Scene>(*conn_, true);
        scene_->start();
    }
    pump(*conn_, *scene_);
    return true;
}

QCoro::Task<Expected<ShareableContent>> X11CaptureService::shareableContent(bool excludeDesktopWindows,
                                                                            bool onScreenWindowsOnly) {
    co_return shareableContentNow(excludeDesktopWindows, onScreenWindowsOnly);
}

Expected<ShareableContent> X11CaptureService::shareableContentNow(bool excludeDesktopWindows,
                                                                  bool onScreenWindowsOnly) {
    Error error;
    if (!ensureConnection(&error)) return error;
    ShareableContent content;
    for (const X11Monitor& m : queryMonitors(*conn_))
        content.displays.push_back(CaptureDisplay{m.displayID, m.rect.width(), m.rect.height()});

    const X11Atoms& a = conn_->atoms();
    // Applications: every process that owns a window, so that a filter can leave out any of them
    // (popups and menus included), front-most first.
    std::vector<int32_t> pids;
    QHash<int32_t, QString> classOf;
    auto addPid = [&](int32_t pid, const QString& wmClass) {
        if (pid <= 0) return;
        if (!classOf.contains(pid)) {
            pids.push_back(pid);
            classOf.insert(pid, wmClass);
        } else if (classOf[pid].isEmpty()) {
            classOf[pid] = wmClass;
        }
    };
    const auto& stack = scene_->windows();
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        const X11SceneWindow& w = *it;
        if (w.inputOnly || !w.attrsKnown) continue;
        if (onScreenWindowsOnly && !w.mapped) continue;
        if (excludeDesktopWindows && w.hasType(a._NET_WM_WINDOW_TYPE_DESKTOP)) continue;
        content.windows.push_back(CaptureWindow{w.number(), w.ownerPid()});
        // A managed client's process first; then the frame's and popups' owners.
        addPid(w.ownerPid(), w.wmClass);
        if (w.netWmPid != w.ownerPid()) addPid(w.netWmPid, w.wmClass);
        for (int32_t p : w.owners) addPid(p, QString());
    }
    for (int32_t pid : pids) {
        const AppInfo info = identity_.resolve(pid, classOf.value(pid));
        content.applications.push_back(CaptureApplication{pid, info.id, info.name});
    }
    // The connection is not kept: its events would pile up until the next call.
    scene_.reset();
    conn_.reset();
    return content;
}

std::shared_ptr<CaptureStream> X11CaptureService::makeStream(ContentFilter filter, StreamConfiguration config,
                                                             StreamDelegate* delegate) {
    return std::make_shared<X11CaptureStream>(std::move(filter), config, delegate,
                                              hasDisplay_ ? display_ : QByteArray());
}

QCoro::Task<Expected<QImage>> X11CaptureService::screenshot(ContentFilter filter, int width, int height) {
    co_return screenshotNow(filter, width, height);
}

Expected<QImage> X11CaptureService::screenshotNow(const ContentFilter& filter, int width, int height) {
    if (const auto reason = captureUnavailableReason()) return captureDeclinedError(*reason);
    // A connection of its own: its redirection of the root's children ends when it closes.
    auto conn = X11Connection::open(hasDisplay_ ? display_.constData() : nullptr);
    if (!conn) return failure(QStringLiteral("Cannot connect to the X display"));
    xcb_connection_t* c = conn->get();
    X11Scene scene(*conn, false);
    scene.start();
    X11Compositor comp(conn, scene);
    comp.watchAll();  // before redirecting: the repaints it asks for are seen
    xcb_composite_redirect_subwindows(c, conn->root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    conn->roundTrip();
    // Feeds events to the model for a while, or until done() holds.
    // Hands the events read so far (or only those queued already) to the model.
    auto handle = [&](bool read) {
        unsigned changes = X11Scene::kNone;
        while (xcb_generic_event_t* e = read ? xcb_poll_for_event(c) : xcb_poll_for_queued_event(c)) {
            if (e->response_type == 0) conn->handleError(reinterpret_cast<const xcb_generic_error_t*>(e));
            changes |= scene.handleEvent(e);
            comp.handleEvent(e);
            free(e);
        }
        changes |= scene.refresh();
        if (changes) comp.sceneChanged(changes);
    };
    auto pumpFor = [&](int ms, const std::function<bool()>& done) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms && !done()) {
            pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
            poll(&p, 1, 10);
            handle(true);
            if (comp.trustPending()) {
                // Drawing counts once every event before it has been seen (see applyTrust).
                const uint32_t sync = comp.sync();
                handle(false);
                comp.applyTrust(sync);
            }
            if (conn->broken()) return;
        }
    };

    std::optional<QImage> image;
    if (filter.windowID) {
        const X11SceneWindow* top = scene.topLevelOf(*filter.windowID);
        if (!top || !top->mapped) return failure(QStringLiteral("The window is not on screen"));
        const xcb_window_t topId = top->id;
        // Where other windows covered it, a pixmap made now holds their pixels until the window
        // draws there itself.
        // Its pixmap may have been made just now, from the screen: wait for it to draw.
        comp.markUntrusted(topId, QRegion(QRect(QPoint(0, 0), top->rect.size())));
        pumpFor(500, [&] { return comp.untrustedOf(topId).isEmpty(); });
        top = scene.find(topId);
        if (!top) return failure(QStringLiteral("The window is gone"));
        // The window's place inside its top-level (a frame's client sits below the title bar).
        QRect area;
        if (*filter.windowID != topId) {
            XReply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(
                c, xcb_translate_coordinates(c, *filter.windowID, topId, 0, 0), nullptr));
            XReply<xcb_get_geometry_reply_t> g(
                xcb_get_geometry_reply(c, xcb_get_geometry(c, *filter.windowID), nullptr));
            if (!t || !g) return failure(QStringLiteral("The window is gone"));
            area = QRect(t->dst_x + top->border, t->dst_y + top->border, g->width, g->height);
        } else {
            area = QRect(top->border, top->border, top->rect.width() - 2 * top->border,
                         top->rect.height() - 2 * top->border);
        }
        XPixmap pixmap = conn->make<XPixmap>();
        if (!pixmap) return failure(QStringLiteral("Could not read the window's pixels"));
        conn->tolerate(xcb_composite_name_window_pixmap(c, topId, pixmap.get()), X11Connection::windowGoneErrors());
        area &= QRect(QPoint(0, 0), top->rect.size());
        image = readImage(c, pixmap.get(), area, top->depth);
        pixmap.reset();
        const QRegion invalid = comp.untrustedOf(topId);
        if (image && !invalid.isEmpty()) {
            // Pixels the window never drew since: not shown.
            QPainter painter(&*image);
            for (const QRect& r : invalid.translated(-area.topLeft())) painter.fillRect(r, Qt::black);
        }
    } else {
        const std::vector<X11Monitor> monitors = queryMonitors(*conn);
        const X11Monitor* mon = nullptr;
        for (const X11Monitor& m : monitors)
            if (m.displayID == filter.displayID || (filter.displayID == 0 && m.primary)) mon = &m;
        if (!mon && filter.displayID == 0 && !monitors.empty()) mon = &monitors.front();
        if (!mon) return failure(QStringLiteral("No such display"));
        comp.setExclusions(exclusionsFor(filter), [this](int32_t pid, const QString& wmClass) {
            return identity_.resolve(pid_t(pid), wmClass).id;
        });
        comp.setOutput(mon->rect, mon->rect.size(), false, 1);
        // Windows that were not redirected before repaint what the server put into their pixmaps.
        pumpFor(300, [&] { return comp.allTrusted(); });
        SurfacePtr surface = comp.compose();
        auto* xs = dynamic_cast<const X11Surface*>(surface.get());
        if (xs) image = readImage(c, xs->pixmap(), QRect(QPoint(0, 0), mon->rect.size()), xs->depth());
    }
    if (!image) return failure(QStringLiteral("Could not read the window's pixels"));
    if (width > 0 && height > 0 && image->size() != QSize(width, height))
        image = image->scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return *image;
}
