#pragma once
// Helpers of the capture tests: an identity that names processes by PID, a recorder of delivered
// frames, and reads of frame surfaces and window placements through a probe of the test's own.
#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QImage>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "X11Surface.h"
#include "platform/AppIdentity.h"
#include "platform/Capture.h"
#include "support/Pump.h"
#include "support/XProbe.h"

class PidIdentity : public AppIdentity {
public:
    AppInfo resolveWindow(pid_t pid, const WindowHints& hints) override {
        return AppInfo{QStringLiteral("test.app%1").arg(pid),
                       hints.wmClass.isEmpty() ? QStringLiteral("pid %1").arg(pid) : hints.wmClass};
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

// A delivered frame's surface, read back through the probe's connection; null without one.
inline QImage readSurface(XProbe& probe, const SampleBufferPtr& b) {
    if (!b || !b->surface) return {};
    auto* s = dynamic_cast<const X11Surface*>(b->surface.get());
    if (!s) return {};
    return probe.image(s->pixmap(), QRect(QPoint(0, 0), s->pixelSize()));
}

inline uint32_t pixel(const QImage& img, int x, int y) { return img.pixel(x, y) & 0xffffff; }

// The client window's rectangle and its top-level (frame) rectangle, root coordinates.
struct Placement {
    QRect client;
    QRect frame;
    uint32_t frameId = 0;
};
inline Placement placementOf(XProbe& probe, uint32_t window) {
    Placement p;
    p.client = probe.rootGeometry(window);
    p.frameId = probe.topLevel(window);
    p.frame = probe.outerGeometry(p.frameId);
    return p;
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
