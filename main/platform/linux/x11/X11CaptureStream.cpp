#include "X11CaptureStream.h"

#include <QCoro/QCoroFuture>
#include <chrono>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/randr.h>

#include "AppIdentityResolver.h"
#include "X11CaptureCompositor.h"
#include "X11CaptureScene.h"
#include "X11Connection.h"

namespace {

constexpr int kCaptureFailed = -3802;
// How long the first frame may wait for the windows' first repaint.
constexpr std::chrono::milliseconds kWarmUp(300);

Error failure(const QString& message) { return Error{kCaptureErrorDomain, kCaptureFailed, message}; }

const X11Monitor* findMonitor(const std::vector<X11Monitor>& monitors, uint32_t displayID) {
    for (const X11Monitor& m : monitors)
        if (displayID != 0 && m.displayID == displayID) return &m;
    if (displayID != 0) return nullptr;
    for (const X11Monitor& m : monitors)
        if (m.primary) return &m;
    return monitors.empty() ? nullptr : &monitors.front();
}

}  // namespace

X11CaptureStream::X11CaptureStream(ContentFilter filter, StreamConfiguration config, StreamDelegate* delegate,
                                   QByteArray display)
    : filter_(std::move(filter)), config_(config), delegate_(delegate), display_(std::move(display)) {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

X11CaptureStream::~X11CaptureStream() {
    stopAndWait();
    if (wakeFd_ >= 0) close(wakeFd_);
}

X11CaptureStream::Promise X11CaptureStream::makePromise() {
    auto p = std::make_shared<QPromise<MaybeError>>();
    p->start();
    return p;
}

void X11CaptureStream::fulfil(const Promise& p, MaybeError e) {
    if (!p) return;
    p->addResult(std::move(e));
    p->finish();
}

void X11CaptureStream::wake() {
    const uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof one);
}

void X11CaptureStream::join() {
    if (thread_.joinable()) thread_.join();
}

void X11CaptureStream::failAll(std::vector<Request>& requests, const Error& error) {
    for (auto& [f, p] : requests) fulfil(p, error);
    requests.clear();
}

void X11CaptureStream::endCapture() {
    std::vector<Request> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        phase_ = Phase::ended;
        left.swap(filterRequests_);
    }
    failAll(left, failure(QStringLiteral("The stream was stopped")));
}

MaybeError X11CaptureStream::addStreamOutput(StreamOutput* output, StreamOutputType type) {
    if (!output) return failure(QStringLiteral("No stream output given"));
    if (type != StreamOutputType::screen) return failure(QStringLiteral("Only screen output is supported"));
    if (thread_.joinable()) return failure(QStringLiteral("The stream is already running"));
    outputs_.push_back(output);
    return std::nullopt;
}

QCoro::Task<MaybeError> X11CaptureStream::startCapture() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (phase_ == Phase::capturing) co_return failure(QStringLiteral("The stream is already running"));
    }
    join();  // a capture that ended by itself earlier
    if (const auto reason = captureUnavailableReason()) co_return captureDeclinedError(*reason);
    if (filter_.windowID) co_return failure(QStringLiteral("Streams of a single window are not supported"));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        phase_ = Phase::capturing;
        stopRequested_ = false;
        stopped_ = makePromise();
    }
    Promise started = makePromise();
    QFuture<MaybeError> future = started->future();
    thread_ = std::thread([this, started] { run(started); });
    MaybeError result = co_await future;
    if (result) join();
    co_return result;
}

QCoro::Task<MaybeError> X11CaptureStream::stopCapture() {
    if (!thread_.joinable()) co_return std::nullopt;
    QFuture<MaybeError> future;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopRequested_ = true;
        future = stopped_->future();
    }
    wake();
    co_await future;
    join();
    co_return std::nullopt;
}

void X11CaptureStream::stopAndWait() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopRequested_ = true;
    }
    wake();
    join();
}

QCoro::Task<MaybeError> X11CaptureStream::updateContentFilter(ContentFilter filter) {
    if (filter.windowID) co_return failure(QStringLiteral("Streams of a single window are not supported"));
    Promise p = makePromise();
    QFuture<MaybeError> future = p->future();
    Phase phase;
    {
        // Under the lock that also orders the thread's end: a request is either queued before the
        // thread takes its last look at the queue, or refused.
        std::lock_guard<std::mutex> lock(mutex_);
        phase = stopRequested_ ? Phase::ended : phase_;
        if (phase == Phase::notStarted) filter_ = std::move(filter);  // no thread reads it yet
        if (phase == Phase::capturing) filterRequests_.emplace_back(std::move(filter), p);
    }
    if (phase == Phase::notStarted) co_return std::nullopt;  // the start applies it
    if (phase == Phase::ended) co_return failure(QStringLiteral("The stream was stopped"));
    wake();
    co_return co_await future;
}

void X11CaptureStream::run(Promise started) {
    const std::optional<Error> exitError = capture(started);
    running_ = false;
    endCapture();
    if (exitError && delegate_) delegate_->streamDidStop(this, *exitError);
    Promise stopped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped = stopped_;
    }
    fulfil(stopped, std::nullopt);
}

std::optional<Error> X11CaptureStream::capture(const Promise& started) {
    using Clock = std::chrono::steady_clock;
    auto conn = X11Connection::open(display_.isEmpty() ? nullptr : display_.constData());
    if (!conn) {
        fulfil(started, failure(QStringLiteral("Cannot connect to the X display")));
        return std::nullopt;
    }
    xcb_connection_t* c = conn->get();
    std::optional<Error> exitError;
    {
        std::vector<X11Monitor> monitors = queryMonitors(*conn);
        const X11Monitor* mon = findMonitor(monitors, filter_.displayID);
        if (!mon) {
            fulfil(started, failure(QStringLiteral("No such display")));
            return std::nullopt;
        }
        uint32_t displayID = mon->displayID;
        QRect monitorRect = mon->rect;
        conn->watchMonitors(XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE |
                            XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE | XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE |
                            XCB_RANDR_NOTIFY_MASK_OUTPUT_PROPERTY);
        X11Scene scene(*conn, false);
        scene.start();
        X11Compositor comp(conn, scene);
        comp.watchAll();
        // Every top-level gets a pixmap of its own; the server still draws the screen itself.
        xcb_composite_redirect_subwindows(c, conn->root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        conn->roundTrip();
        const QSize size = config_.width > 0 && config_.height > 0 ? QSize(config_.width, config_.height)
                                                                   : monitorRect.size();
        // The capture thread's own resolver: new processes of hidden applications are told by their
        // application ID before their first frame, without waiting for a filter refresh.
        AppIdentityResolver identity;
        const X11Compositor::AppIDLookup appID = [&identity](int32_t pid, const QString& wmClass) {
            return identity.resolve(pid_t(pid), wmClass).id;
        };
        comp.setExclusions(exclusionsFor(filter_), appID);
        comp.setOutput(monitorRect, size, config_.showsCursor);
        conn->roundTrip();
        if (conn->broken()) {
            fulfil(started, failure(QStringLiteral("The X connection was lost")));
            return std::nullopt;
        }
        running_ = true;
        fulfil(started, std::nullopt);

        const auto interval = std::chrono::microseconds(
            config_.minimumFrameIntervalTimescale > 0
                ? int64_t(1000000) * std::max(0, config_.minimumFrameIntervalValue) /
                      config_.minimumFrameIntervalTimescale
                : 0);
        auto lastFrame = Clock::now() - interval;      // when the last frame was begun
        auto lastDelivered = Clock::now() - interval;  // when its delivery ended
        auto lastCursorPoll = Clock::now() - interval;
        auto lastCursorMove = Clock::now();
        auto lastMonitorCheck = Clock::now();
        auto blockedUntil = Clock::now();  // every pool pixmap was in use: try again then
        const auto startedAt = Clock::now();
        bool warm = false;
        // Handles the events queued up to a round trip (voided: set when the tree of a top-level
        // changed among them), brings the scene up to date, then counts the drawing before it.
        auto settle = [&](uint32_t syncSequence, bool* voided) {
            unsigned ch = X11Scene::kNone;
            while (xcb_generic_event_t* e = xcb_poll_for_queued_event(c)) {
                if (e->response_type == 0) {
                    conn->handleError(reinterpret_cast<const xcb_generic_error_t*>(e));
                    free(e);
                    continue;
                }
                comp.noteStructural(e);
                const unsigned one = scene.handleEvent(e);
                if (voided && (one & X11Scene::kOwners)) *voided = true;
                ch |= one;
                if (!comp.handleEvent(e) && conn->isMonitorEvent(e)) ch |= X11Scene::kStructure;
                free(e);
            }
            conn->settledUpTo(syncSequence);
            ch |= scene.refresh();
            if (ch != X11Scene::kNone) comp.sceneChanged(ch);
            comp.applyTrust(syncSequence);
        };
        for (;;) {
            int timeout = -1;
            const auto now = Clock::now();
            auto msUntil = [&](Clock::time_point t) {
                const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - now).count();
                return us <= 0 ? 0 : int((us + 999) / 1000);
            };
            if (comp.pending()) timeout = msUntil(std::max(lastFrame + interval, blockedUntil));
            // The pointer is polled once a frame while it moves, five times a second when it rests.
            const auto cursorPeriod = now - lastCursorMove < std::chrono::seconds(1)
                                          ? std::max(interval, std::chrono::microseconds(16000))
                                          : std::chrono::microseconds(200000);
            if (config_.showsCursor) {
                const int t = msUntil(lastCursorPoll + cursorPeriod);
                timeout = timeout < 0 ? t : std::min(timeout, t);
            }
            // Monitors added or removed by RandR 1.5 requests send no event: look now and then.
            const int m = msUntil(lastMonitorCheck + std::chrono::seconds(2));
            timeout = timeout < 0 ? m : std::min(timeout, m);
            // Round trips made since the last look may have left events in xcb's queue, which
            // poll() does not see.
            std::vector<xcb_generic_event_t*> queued;
            while (xcb_generic_event_t* e = xcb_poll_for_queued_event(c)) queued.push_back(e);
            if (!queued.empty()) timeout = 0;
            // Until the next frame may be drawn, events wait in the socket: one wake-up per frame
            // however busy the screen is.
            const bool throttled = now < lastFrame + interval;
            if (throttled) {
                const int t = msUntil(lastFrame + interval);
                timeout = timeout < 0 ? t : std::min(timeout, t);
            }
            pollfd fds[2] = {{throttled ? -1 : xcb_get_file_descriptor(c), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            poll(fds, 2, timeout);
            if (fds[1].revents & POLLIN) {
                uint64_t drained;
                (void)!read(wakeFd_, &drained, sizeof drained);
            }
            const bool readable = fds[0].revents & (POLLIN | POLLHUP | POLLERR);

            std::vector<Request> requests;
            bool stop;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                stop = stopRequested_;
                requests.swap(filterRequests_);
            }
            if (stop) {
                failAll(requests, failure(QStringLiteral("The stream was stopped")));
                for (xcb_generic_event_t* e : queued) free(e);
                break;
            }

            unsigned changes = X11Scene::kNone;
            bool monitorsChanged = false;
            // Only read the socket when it has something (each read is a system call).
            size_t nextQueued = 0;
            auto nextEvent = [&]() -> xcb_generic_event_t* {
                if (nextQueued < queued.size()) return queued[nextQueued++];
                return readable ? xcb_poll_for_event(c) : xcb_poll_for_queued_event(c);
            };
            while (xcb_generic_event_t* e = nextEvent()) {
                if (e->response_type == 0) {
                    conn->handleError(reinterpret_cast<const xcb_generic_error_t*>(e));
                    free(e);
                    continue;
                }
                comp.noteStructural(e);
                changes |= scene.handleEvent(e);
                if (!comp.handleEvent(e) && conn->isMonitorEvent(e)) monitorsChanged = true;
                free(e);
            }
            if (conn->broken()) {
                exitError = failure(QStringLiteral("The X connection was lost"));
                for (auto& [f, p] : requests) fulfil(p, *exitError);
                break;
            }
            if (Clock::now() - lastMonitorCheck >= std::chrono::seconds(2)) {
                monitorsChanged = true;
                lastMonitorCheck = Clock::now();
            }
            if (monitorsChanged) {
                monitors = queryMonitors(*conn);
                const X11Monitor* m = findMonitor(monitors, displayID);
                if (!m) {
                    exitError = failure(QStringLiteral("The display is no longer connected"));
                    for (auto& [f, p] : requests) fulfil(p, *exitError);
                    break;
                }
                if (m->rect != monitorRect) {
                    monitorRect = m->rect;
                    comp.setOutput(monitorRect, size, config_.showsCursor);
                }
            }
            for (auto& [f, p] : requests) {
                if (f.displayID != filter_.displayID) {
                    const X11Monitor* m = findMonitor(monitors, f.displayID);
                    if (!m) {
                        fulfil(p, failure(QStringLiteral("No such display")));
                        continue;
                    }
                    monitorRect = m->rect;
                    displayID = m->displayID;
                    comp.setOutput(monitorRect, size, config_.showsCursor);
                }
                filter_ = std::move(f);
                changes |= scene.refresh();
                comp.setExclusions(exclusionsFor(filter_), appID);
                fulfil(p, std::nullopt);
            }

            changes |= scene.refresh();
            if (changes != X11Scene::kNone) comp.sceneChanged(changes);
            const auto t = Clock::now();
            if (config_.showsCursor && t - lastCursorPoll >= cursorPeriod) {
                if (comp.pollCursor()) lastCursorMove = t;
                lastCursorPoll = t;
            }
            // The first frame waits (briefly) for the windows to repaint what the redirection put
            // into their new pixmaps, so that it shows them rather than their holes.
            if (!warm) warm = comp.allTrusted() || t - startedAt >= kWarmUp;
            const bool frameDue = warm && comp.pending() && t >= lastFrame + interval && t >= blockedUntil;
            if (!frameDue) {
                // Drawing waits to count as the owner's until a round trip shows every event before it.
                if (comp.trustPending()) settle(comp.sync(), nullptr);
                continue;
            }
            SurfacePtr surface = comp.compose();
            if (!surface) {
                if (comp.pending()) blockedUntil = t + std::chrono::milliseconds(4);
                continue;
            }
            // Events that arrived while the frame was drawn: if the tree of a window changed (a
            // window mapped or reparented into it, say), the frame may show what it must not.
            bool voided = false;
            settle(comp.lastSync(), &voided);
            if (voided) {
                surface.reset();
                comp.invalidate();
                continue;
            }
            // The next frame is begun an interval after this one at the earliest: a late frame
            // moves the grid rather than being caught up on.
            lastFrame = t;
            auto buffer = std::make_shared<SampleBuffer>();
            buffer->isValid = true;
            buffer->status = FrameStatus::complete;
            buffer->surface = std::move(surface);
            // Composing takes longer some times than others: the delivery waits, if need be, until
            // an interval has passed since the last delivery ended, so that no two deliveries
            // are ever closer than the interval.
            const auto earliest = lastDelivered + interval;
            if (Clock::now() < earliest) std::this_thread::sleep_until(earliest);
            ++frames_;
            for (StreamOutput* o : outputs_) o->streamDidOutput(this, buffer, StreamOutputType::screen);
            lastDelivered = Clock::now();
        }
    }
    return exitError;
}
