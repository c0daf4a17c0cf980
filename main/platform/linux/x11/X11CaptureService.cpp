#include "X11CaptureService.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <QCoro/QCoroFuture>
#include <QElapsedTimer>
#include <QFuture>
#include <QHash>
#include <QPainter>
#include <QPromise>
#include <QSet>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "AppIdentityResolver.h"
#include "X11CaptureCompositor.h"
#include "X11CaptureScene.h"
#include "X11CaptureStream.h"
#include "X11Connection.h"

namespace {

constexpr int kCaptureFailed = -3802;
Error failure(const QString& message) { return Error{kCaptureErrorDomain, kCaptureFailed, message}; }

// Reads a rectangle of a drawable (depth 24 or 32) into an image.
std::optional<QImage> readImage(xcb_connection_t* c, xcb_drawable_t d, const QRect& r, uint8_t depth) {
    XReply<xcb_get_image_reply_t> img(
        xcb_get_image_reply(c,
                            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, d, int16_t(r.x()), int16_t(r.y()),
                                          uint16_t(r.width()), uint16_t(r.height()), ~0u),
                            nullptr));
    if (!img || xcb_get_image_data_length(img.get()) < r.width() * r.height() * 4) return std::nullopt;
    const QImage view(xcb_get_image_data(img.get()), r.width(), r.height(), r.width() * 4,
                      depth == 32 ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    return view.copy();
}

}  // namespace

// The thread that serves shareable content and screenshots, with a long-lived connection and the
// window model on it. While idle it reads the connection's events into the model, so they never
// pile up; each job brings the model up to date first.
class X11CaptureService::Worker {
public:
    explicit Worker(QByteArray display) : display_(std::move(display)) {
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread_ = std::thread([this] { loop(); });
    }
    ~Worker() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake();
        thread_.join();
        if (wake_ >= 0) close(wake_);
    }

    // Runs job on the worker thread; the future holds its result.
    template <class T>
    QFuture<std::shared_ptr<T>> submit(std::function<T()> job) {
        auto promise = std::make_shared<QPromise<std::shared_ptr<T>>>();
        promise->start();
        QFuture<std::shared_ptr<T>> future = promise->future();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back([promise, job = std::move(job)] {
                promise->addResult(std::make_shared<T>(job()));
                promise->finish();
            });
        }
        wake();
        return future;
    }

    // On the worker thread.
    Expected<Found> find(bool excludeDesktopWindows, bool onScreenWindowsOnly);
    Expected<QImage> shot(const ContentFilter& filter, int width, int height);

private:
    void wake() {
        const uint64_t one = 1;
        if (wake_ >= 0) (void)!write(wake_, &one, sizeof one);
    }
    void loop();
    // Reads the events that arrived (read: also from the socket) into the model.
    void pump(bool read);
    // A connection with its model, up to date; the error when there is none.
    bool ensureConnection(Error* error);

    QByteArray display_;
    std::thread thread_;
    int wake_ = -1;
    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    // The worker thread's own.
    std::shared_ptr<X11Connection> conn_;
    std::unique_ptr<X11Scene> scene_;
    // Names hidden applications by their ID in display screenshots (the thread's own resolver).
    AppIdentityResolver identity_;
};

void X11CaptureService::Worker::loop() {
    for (;;) {
        std::deque<std::function<void()>> jobs;
        bool stop;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs.swap(jobs_);
            stop = stop_;
        }
        for (auto& job : jobs) job();
        if (stop) {
            // Jobs queued meanwhile are still answered.
            std::lock_guard<std::mutex> lock(mutex_);
            if (jobs_.empty()) break;
            continue;
        }
        // Replies waited for may have queued events that poll() does not see.
        if (conn_ && !conn_->broken()) pump(false);
        const bool watching = conn_ && !conn_->broken();
        pollfd fds[2] = {{wake_, POLLIN, 0}, {watching ? xcb_get_file_descriptor(conn_->get()) : -1, POLLIN, 0}};
        poll(fds, 2, -1);
        if (fds[0].revents & POLLIN) {
            uint64_t drained;
            (void)!read(wake_, &drained, sizeof drained);
        }
        if (watching && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) pump(true);
    }
    scene_.reset();
    conn_.reset();
}

void X11CaptureService::Worker::pump(bool read) {
    xcb_connection_t* c = conn_->get();
    while (xcb_generic_event_t* e = read ? xcb_poll_for_event(c) : xcb_poll_for_queued_event(c)) {
        if (e->response_type == 0)
            conn_->handleError(reinterpret_cast<const xcb_generic_error_t*>(e));
        else
            scene_->handleEvent(e);
        free(e);
    }
}

bool X11CaptureService::Worker::ensureConnection(Error* error) {
    if (conn_ && conn_->broken()) {
        scene_.reset();
        conn_.reset();
    }
    if (!conn_) {
        conn_ = X11Connection::open(display_.isEmpty() ? nullptr : display_.constData());
        if (!conn_) {
            *error = captureDeclinedError(QStringLiteral("cannot connect to the X display"));
            return false;
        }
        if (const auto reason = serverUnavailableReason(*conn_)) {
            conn_.reset();
            *error = captureDeclinedError(*reason);
            return false;
        }
        scene_ = std::make_unique<X11Scene>(*conn_, true);
        scene_->start();
    }
    pump(true);
    scene_->refresh();
    if (conn_->broken()) {
        *error = captureDeclinedError(QStringLiteral("cannot connect to the X display"));
        return false;
    }
    return true;
}

Expected<X11CaptureService::Found> X11CaptureService::Worker::find(bool excludeDesktopWindows,
                                                                   bool onScreenWindowsOnly) {
    Error error;
    if (!ensureConnection(&error)) return error;
    Found found;
    ShareableContent& content = found.content;
    for (const X11Monitor& m : queryMonitors(*conn_))
        content.displays.push_back(CaptureDisplay{m.displayID, m.rect.width(), m.rect.height()});

    const X11Atoms& a = conn_->atoms();
    // Applications: every process that owns a window, so that a filter can leave out any of them
    // (popups and menus included), front-most first.
    QHash<int32_t, size_t> indexOf;
    auto addPid = [&](int32_t pid, const WindowHints& hints) {
        if (pid <= 0) return;
        auto it = indexOf.find(pid);
        if (it == indexOf.end()) {
            indexOf.insert(pid, found.processes.size());
            found.processes.emplace_back(pid, hints);
        } else if (found.processes[*it].second == WindowHints{}) {
            found.processes[*it].second = hints;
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
        const WindowHints hints{w.wmInstance, w.wmClass, w.gtkApplicationId, w.kdeDesktopFile};
        addPid(w.ownerPid(), hints);
        if (w.netWmPid != w.ownerPid()) addPid(w.netWmPid, hints);
        for (int32_t p : w.owners) addPid(p, WindowHints{});
    }
    return found;
}

X11CaptureService::X11CaptureService(AppIdentity& identity, const char* display) : identity_(identity) {
    if (display) {
        display_ = display;
        hasDisplay_ = true;
    }
    worker_ = std::make_unique<Worker>(hasDisplay_ ? display_ : QByteArray());
}

X11CaptureService::~X11CaptureService() = default;

Expected<ShareableContent> X11CaptureService::named(Expected<Found> found) {
    if (!found.ok()) return found.error();
    ShareableContent content = std::move(found->content);
    for (const auto& [pid, hints] : found->processes) {
        const AppInfo info = identity_.resolveWindow(pid, hints);
        content.applications.push_back(CaptureApplication{pid, info.id, info.name});
    }
    return content;
}

QCoro::Task<Expected<ShareableContent>> X11CaptureService::shareableContent(bool excludeDesktopWindows,
                                                                            bool onScreenWindowsOnly) {
    if (const auto reason = sessionUnavailableReason()) co_return captureDeclinedError(*reason);
    Worker* worker = worker_.get();
    auto future = worker->submit<Expected<Found>>([worker, excludeDesktopWindows, onScreenWindowsOnly] {
        return worker->find(excludeDesktopWindows, onScreenWindowsOnly);
    });
    const std::shared_ptr<Expected<Found>> found = co_await future;
    // The applications are named here, on the caller's thread (identity is not shared).
    co_return named(std::move(*found));
}

Expected<ShareableContent> X11CaptureService::shareableContentNow(bool excludeDesktopWindows,
                                                                  bool onScreenWindowsOnly) {
    if (const auto reason = sessionUnavailableReason()) return captureDeclinedError(*reason);
    Worker* worker = worker_.get();
    auto future = worker->submit<Expected<Found>>([worker, excludeDesktopWindows, onScreenWindowsOnly] {
        return worker->find(excludeDesktopWindows, onScreenWindowsOnly);
    });
    future.waitForFinished();
    return named(std::move(*future.result()));
}

std::shared_ptr<CaptureStream> X11CaptureService::makeStream(ContentFilter filter, StreamConfiguration config,
                                                             StreamDelegate* delegate) {
    return std::make_shared<X11CaptureStream>(std::move(filter), config, delegate,
                                              hasDisplay_ ? display_ : QByteArray());
}

QCoro::Task<Expected<QImage>> X11CaptureService::screenshot(ContentFilter filter, int width, int height) {
    if (const auto reason = sessionUnavailableReason()) co_return captureDeclinedError(*reason);
    Worker* worker = worker_.get();
    auto future = worker->submit<Expected<QImage>>(
        [worker, filter = std::move(filter), width, height] { return worker->shot(filter, width, height); });
    const std::shared_ptr<Expected<QImage>> image = co_await future;
    co_return std::move(*image);
}

Expected<QImage> X11CaptureService::screenshotNow(const ContentFilter& filter, int width, int height) {
    if (const auto reason = sessionUnavailableReason()) return captureDeclinedError(*reason);
    Worker* worker = worker_.get();
    auto future = worker->submit<Expected<QImage>>(
        [worker, filter, width, height] { return worker->shot(filter, width, height); });
    future.waitForFinished();
    return std::move(*future.result());
}

Expected<QImage> X11CaptureService::Worker::shot(const ContentFilter& filter, int width, int height) {
    Error error;
    if (!ensureConnection(&error)) return error;
    X11Connection* conn = conn_.get();
    xcb_connection_t* c = conn->get();
    X11Scene& scene = *scene_;
    // The redirection of the root's children is ours for this screenshot only: undone when it is
    // taken, after the compositor has let its resources go.
    struct Unredirect {
        X11Connection* conn;
        ~Unredirect() {
            xcb_composite_unredirect_subwindows(conn->get(), conn->root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
            xcb_flush(conn->get());
        }
    } unredirect{conn};
    X11Compositor comp(conn_, scene);
    comp.watchAll();  // before redirecting: the repaints it asks for are seen
    comp.redirectSubwindows();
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
        comp.setExclusions(exclusionsFor(filter), [this](int32_t pid, const WindowHints& hints) {
            return identity_.resolveWindow(pid_t(pid), hints).id;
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
