#pragma once
// Helpers of the capture tests: an identity that names processes by PID, a recorder of delivered
// frames, and pixel reads of surfaces and the screen through a connection of the test's own.
#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <optional>
#include <QElapsedTimer>
#include <QImage>
#include <QRect>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <vector>
#include <xcb/xcb.h>

#include "platform/AppIdentity.h"
#include "platform/Capture.h"
#include "X11Surface.h"

class PidIdentity : public AppIdentity {
public:
    AppInfo resolve(pid_t pid, const QString& wmClass) override {
        return AppInfo{QStringLiteral("test.app%1").arg(pid), wmClass.isEmpty() ? QStringLiteral("pid %1").arg(pid) : wmClass};
    }
};

// Keeps every frame's arrival time and the latest buffer (so its surface stays valid).
class FrameRecorder : public StreamOutput, public StreamDelegate {
public:
    void streamDidOutput(CaptureStream*, SampleBufferPtr buffer, StreamOutputType type) override {
        if (type != StreamOutputType::screen || !buffer) return;
        const auto at = std::chrono::steady_clock::now();
        std::function<void(const SampleBufferPtr&)> look;
        {
            std::lock_guard<std::mutex> lock(m);
            look = inspect;
        }
        if (look) look(buffer);  // on the stream's thread, before the next frame is composed
        std::lock_guard<std::mutex> lock(m);
        times.push_back(at);
        statuses.push_back(buffer->status.value_or(FrameStatus::blank));
        latest = buffer;
        cv.notify_all();
    }
    void streamDidStop(CaptureStream*, const Error& error) override {
        std::lock_guard<std::mutex> lock(m);
        stopError = error;
        stopped = true;
        cv.notify_all();
    }
    int count() {
        std::lock_guard<std::mutex> lock(m);
        return int(times.size());
    }
    SampleBufferPtr last() {
        std::lock_guard<std::mutex> lock(m);
        return latest;
    }
    // Waits for a frame delivered after the count given; null on timeout.
    SampleBufferPtr waitAfter(int n, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return int(times.size()) > n; });
        return int(times.size()) > n ? latest : nullptr;
    }
    bool waitStopped(int timeoutMs) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return stopped; });
    }
    void dropLatest() {
        std::lock_guard<std::mutex> lock(m);
        latest.reset();
    }

    // Looks at each frame as it is delivered (set under m).
    std::function<void(const SampleBufferPtr&)> inspect;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::chrono::steady_clock::time_point> times;
    std::vector<FrameStatus> statuses;
    SampleBufferPtr latest;
    bool stopped = false;
    Error stopError;
};

// Reads a drawable (24-bit) into an RGB32 image.
inline QImage readDrawable(xcb_connection_t* c, uint32_t drawable, QRect r) {
    auto* img = xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, int16_t(r.x()), int16_t(r.y()), uint16_t(r.width()),
                      uint16_t(r.height()), ~0u),
        nullptr);
    if (!img) return {};
    QImage out(xcb_get_image_data(img), r.width(), r.height(), r.width() * 4, QImage::Format_RGB32);
    out = out.copy();
    free(img);
    return out;
}

inline QImage readSurface(xcb_connection_t* c, const SampleBufferPtr& b) {
    if (!b || !b->surface) return {};
    auto* s = dynamic_cast<const X11Surface*>(b->surface.get());
    if (!s) return {};
    return readDrawable(c, s->pixmap(), QRect(QPoint(0, 0), s->pixelSize()));
}

// How many pixels of the image have exactly this colour (0xRRGGBB).
inline int countColor(const QImage& img, uint32_t rgb, QRect area = {}) {
    if (area.isNull()) area = img.rect();
    area &= img.rect();
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const auto* line = reinterpret_cast<const uint32_t*>(img.constScanLine(y));
        for (int x = area.left(); x <= area.right(); ++x)
            if ((line[x] & 0xffffff) == rgb) ++n;
    }
    return n;
}

inline uint32_t pixel(const QImage& img, int x, int y) { return img.pixel(x, y) & 0xffffff; }

// The client window's rectangle and its top-level (frame) rectangle, root coordinates.
struct Placement {
    QRect client;
    QRect frame;
    uint32_t frameId = 0;
};
inline Placement placementOf(xcb_connection_t* c, uint32_t window) {
    Placement p;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    auto* t = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr);
    if (g && t) p.client = QRect(t->dst_x, t->dst_y, g->width, g->height);
    free(g);
    free(t);
    xcb_window_t w = window;
    for (;;) {
        auto* q = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
        if (!q) break;
        const xcb_window_t parent = q->parent;
        free(q);
        if (parent == root || parent == XCB_WINDOW_NONE) break;
        w = parent;
    }
    p.frameId = w;
    auto* fg = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
    if (fg) p.frame = QRect(fg->x, fg->y, fg->width + 2 * fg->border_width, fg->height + 2 * fg->border_width);
    free(fg);
    return p;
}

// Runs the event loop until pred holds or the timeout passes.
template <class Pred>
bool spinUntil(Pred pred, int timeoutMs = 5000) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

namespace detail {
template <class T>
QCoro::Task<> fillIn(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> result, QPointer<QEventLoop> loop) {
    result->emplace(co_await std::move(task));
    if (loop) loop->quit();
}
}  // namespace detail

// Runs the event loop until the task is done or timeoutMs passed; none when it did not finish.
template <class T>
std::optional<T> awaitTaskFor(QCoro::Task<T> task, int timeoutMs) {
    auto result = std::make_shared<std::optional<T>>();
    QEventLoop loop;
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    auto running = detail::fillIn(std::move(task), result, QPointer<QEventLoop>(&loop));
    if (!*result) loop.exec();
    return *result ? std::optional<T>(std::move(**result)) : std::nullopt;
}

// Runs the event loop until the task is done (the value types here have no default value).
template <class T>
T awaitTask(QCoro::Task<T> task) {
    std::optional<T> result;
    QEventLoop loop;
    auto body = [&]() -> QCoro::Task<> {
        result.emplace(co_await std::move(task));
        loop.quit();
    };
    auto running = body();
    if (!result) loop.exec();
    return std::move(*result);
}
