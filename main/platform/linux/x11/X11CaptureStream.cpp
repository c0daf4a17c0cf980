#include "X11CaptureStream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/randr.h>
#include <QCoro/QCoroFuture>
#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "AppIdentityResolver.h"
#include "X11CaptureCompositor.h"
#include "X11CaptureScene.h"
#include "X11Connection.h"
#include "X11ServerGrab.h"

namespace {

constexpr int kCaptureFailed = -3802;
// How long the first frame may wait for the windows' first repaint.
constexpr std::chrono::milliseconds kWarmUp(300);
// How long a frame may hold the server grabbed while it settles, at first (see frame()).
constexpr std::chrono::microseconds kGrabBudget(4000);
constexpr int kMaxBudgetFactor = 2;
constexpr size_t kMaxReadsUnderGrab = 64;
constexpr std::chrono::milliseconds kPatience(1000);
constexpr std::chrono::milliseconds kRetryAfterGivingUp(16);
std::atomic<int64_t> gGrabBudgetUs{kGrabBudget.count()};
std::chrono::microseconds grabBudget() { return std::chrono::microseconds(gGrabBudgetUs.load()); }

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
    // The session here; the server's extensions on the thread's own connection.
    if (const auto reason = sessionUnavailableReason()) co_return captureDeclinedError(*reason);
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

void X11CaptureStream::setGrabBudgetForTesting(std::chrono::microseconds budget) {
    gGrabBudgetUs = budget.count() < 0 ? kGrabBudget.count() : budget.count();
}

std::vector<uint32_t> X11CaptureStream::takeGrabHolds() {
    std::lock_guard<std::mutex> lock(holdsMutex_);
    std::vector<uint32_t> out;
    out.swap(holds_);
    return out;
}

void X11CaptureStream::noteGrabHold(std::chrono::microseconds held) {
    std::lock_guard<std::mutex> lock(holdsMutex_);
    if (holds_.size() >= 8192) holds_.erase(holds_.begin(), holds_.begin() + 4096);
    holds_.push_back(uint32_t(std::min<int64_t>(held.count(), UINT32_MAX)));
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

// The capture thread's state and the steps of its loop: wait for events, requests or the next
// deadline; take the requests; read the events; follow the monitors; apply filter updates; poll the
// pointer; compose and deliver a frame when one is due.
class X11CaptureStream::Loop {
public:
    using Clock = std::chrono::steady_clock;

    explicit Loop(X11CaptureStream& stream) : s_(stream) {}

    // Connects, redirects the root's children and lays out the first frame; fulfils started.
    // False when the capture could not start.
    bool open(const Promise& started);
    // Runs until stopped or failed; the error that ended it, if any.
    std::optional<Error> run();

private:
    // Hands one event to the compositor and the scene; errors go to the connection's policy.
    // monitors: set when RandR tells of a monitor change.
    unsigned handleEvent(const xcb_generic_event_t* e, bool* monitors);
    // Handles the events queued up to a round trip, brings the scene up to date, then counts the
    // drawing before it. Past the deadline it stops between events, leaving the rest queued
    // for the next settling, and returns false: the scene is then not up to date.
    bool settle(uint32_t syncSequence, Clock::time_point deadline = Clock::time_point::max());
    // How long to sleep: until the next frame may be drawn, the pointer polled or the monitors
    // looked at; 0 when events are queued already (taken into queued_).
    int nextTimeout();
    // Sleeps until the socket (unless throttled) or the wake-up descriptor is readable.
    void wait(int timeout);
    // Reads the events that arrived (the socket only when it had something).
    unsigned readEvents(bool* monitorsChanged);
    // Follows the monitor being captured; the error when it is gone.
    std::optional<Error> followMonitor(bool changed);
    // Applies queued filter updates and fulfils each.
    unsigned applyFilters(std::vector<Request>& requests);
    void pollCursor(Clock::time_point t);
    // Composes a frame when one is due and delivers it.
    void frame(Clock::time_point t);

    X11CaptureStream& s_;
    std::shared_ptr<X11Connection> conn_;
    xcb_connection_t* c_ = nullptr;
    std::unique_ptr<X11Scene> scene_;
    std::unique_ptr<X11Compositor> comp_;
    // The capture thread's own resolver: new processes of hidden applications are told by their
    // application ID before their first frame, without waiting for a filter refresh.
    AppIdentityResolver identity_;
    X11Compositor::AppIDLookup appID_;
    std::vector<X11Monitor> monitors_;
    uint32_t displayID_ = 0;
    QRect monitorRect_;
    QSize size_;

    std::chrono::microseconds interval_{0};
    // When the next frame may be begun: so that, composed as fast as the fastest of the last few,
    // it is ready just as an interval has passed since the last delivery.
    Clock::time_point nextFrameAt() const { return lastDelivered_ + interval_ - lead_; }
    void noteComposeTime(std::chrono::microseconds took);

    std::chrono::microseconds lead_{0};
    std::vector<std::chrono::microseconds> composeTimes_;  // the last few, oldest first
    Clock::time_point lastDelivered_, lastCursorPoll_, lastCursorMove_, lastMonitorCheck_, blockedUntil_, startedAt_;
    std::chrono::microseconds cursorPeriod_{0};
    bool warm_ = false;
    bool readable_ = false;
    bool throttled_ = false;
    std::vector<xcb_generic_event_t*> queued_;
    unsigned carried_ = X11Scene::kNone;  // changes of events handled by a settling cut short
    // How many times the grab's budget a frame may take (see frame()): 1 while frames come, then
    // doubled each time the time since the last delivery doubles past kPatience, up to
    // kMaxBudgetFactor, so that a scene a little too heavy for the budget still gets frames.
    int budgetFactor(Clock::time_point t) const {
        int factor = 1;
        for (auto waited = t - lastDelivered_; waited >= kPatience && factor < kMaxBudgetFactor; waited /= 2)
            factor *= 2;
        return factor;
    }
};

bool X11CaptureStream::Loop::open(const Promise& started) {
    conn_ = X11Connection::open(s_.display_.isEmpty() ? nullptr : s_.display_.constData());
    if (!conn_) {
        fulfil(started, captureDeclinedError(QStringLiteral("cannot connect to the X display")));
        return false;
    }
    if (const auto reason = serverUnavailableReason(*conn_)) {
        fulfil(started, captureDeclinedError(*reason));
        return false;
    }
    c_ = conn_->get();
    monitors_ = queryMonitors(*conn_);
    const X11Monitor* mon = findMonitor(monitors_, s_.filter_.displayID);
    if (!mon) {
        fulfil(started, failure(QStringLiteral("No such display")));
        return false;
    }
    displayID_ = mon->displayID;
    monitorRect_ = mon->rect;
    conn_->watchMonitors(XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE |
                         XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE | XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE |
                         XCB_RANDR_NOTIFY_MASK_OUTPUT_PROPERTY);
    scene_ = std::make_unique<X11Scene>(*conn_, false);
    scene_->start();
    comp_ = std::make_unique<X11Compositor>(conn_, *scene_);
    // The presenter's requests to draw pixels again wake this thread.
    comp_->setWake([stream = &s_] { stream->wake(); });
    comp_->watchAll();
    // Every top-level gets a pixmap of its own; the server still draws the screen itself.
    comp_->redirectSubwindows();
    conn_->roundTrip();
    const StreamConfiguration& config = s_.config_;
    size_ = config.width > 0 && config.height > 0 ? QSize(config.width, config.height) : monitorRect_.size();
    appID_ = [this](int32_t pid, const WindowHints& hints) { return identity_.resolveWindow(pid_t(pid), hints).id; };
    comp_->setExclusions(exclusionsFor(s_.filter_), appID_);
    comp_->setOutput(monitorRect_, size_, config.showsCursor);
    conn_->roundTrip();
    if (conn_->broken()) {
        fulfil(started, failure(QStringLiteral("The X connection was lost")));
        return false;
    }
    s_.running_ = true;
    fulfil(started, std::nullopt);

    interval_ = std::chrono::microseconds(config.minimumFrameIntervalTimescale > 0
                                              ? int64_t(1000000) * std::max(0, config.minimumFrameIntervalValue) /
                                                    config.minimumFrameIntervalTimescale
                                              : 0);
    const auto now = Clock::now();
    lastDelivered_ = now - interval_;  // when the last delivery ended
    lastCursorPoll_ = now - interval_;
    lastCursorMove_ = now;
    lastMonitorCheck_ = now;
    blockedUntil_ = now;  // every pool pixmap was in use: try again then
    startedAt_ = now;
    return true;
}

unsigned X11CaptureStream::Loop::handleEvent(const xcb_generic_event_t* e, bool* monitors) {
    if (e->response_type == 0) {
        conn_->handleError(reinterpret_cast<const xcb_generic_error_t*>(e));
        return X11Scene::kNone;
    }
    // Structural changes are noted before the scene applies them (where the window was).
    comp_->noteStructural(e);
    const unsigned changes = scene_->handleEvent(e);
    if (!comp_->handleEvent(e) && conn_->isMonitorEvent(e)) *monitors = true;
    return changes;
}

bool X11CaptureStream::Loop::settle(uint32_t syncSequence, Clock::time_point deadline) {
    unsigned ch = carried_;
    carried_ = X11Scene::kNone;
    unsigned handled = 0;
    while (xcb_generic_event_t* e = xcb_poll_for_queued_event(c_)) {
        bool monitors = false;
        ch |= handleEvent(e, &monitors);
        if (monitors) ch |= X11Scene::kStructure;
        free(e);
        if (++handled % 32 == 0 && Clock::now() >= deadline) {
            carried_ = ch;
            return false;
        }
    }
    conn_->settledUpTo(syncSequence);
    // Many new windows to read take many replies: read outside the grab, by the next settling.
    if (deadline != Clock::time_point::max() && scene_->unreadWindows() > kMaxReadsUnderGrab) {
        carried_ = ch;
        return false;
    }
    ch |= scene_->refresh();
    // A layout that would end past the deadline is not begun (the next settling does it).
    if (Clock::now() + comp_->layoutCost(ch) >= deadline) {
        carried_ = ch;
        return false;
    }
    if (ch != X11Scene::kNone) comp_->sceneChanged(ch);
    comp_->lookUpNewOwners();
    comp_->applyTrust(syncSequence);
    return Clock::now() < deadline;
}

int X11CaptureStream::Loop::nextTimeout() {
    int timeout = -1;
    const auto now = Clock::now();
    auto msUntil = [&](Clock::time_point t) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - now).count();
        return us <= 0 ? 0 : int((us + 999) / 1000);
    };
    if (comp_->pending()) timeout = msUntil(std::max(nextFrameAt(), blockedUntil_));
    // The pointer is polled once a frame while it moves, five times a second when it rests.
    cursorPeriod_ = now - lastCursorMove_ < std::chrono::seconds(1)
                        ? std::max(interval_, std::chrono::microseconds(16000))
                        : std::chrono::microseconds(200000);
    if (s_.config_.showsCursor) {
        const int t = msUntil(lastCursorPoll_ + cursorPeriod_);
        timeout = timeout < 0 ? t : std::min(timeout, t);
    }
    // Monitors added or removed by RandR 1.5 requests send no event: look now and then.
    const int m = msUntil(lastMonitorCheck_ + std::chrono::seconds(2));
    timeout = timeout < 0 ? m : std::min(timeout, m);
    // Round trips made since the last look may have left events in xcb's queue, which poll()
    // does not see.
    while (xcb_generic_event_t* e = xcb_poll_for_queued_event(c_)) queued_.push_back(e);
    if (!queued_.empty()) timeout = 0;
    // Until the next frame may be drawn, events wait in the socket: one wake-up per frame however
    // busy the screen is.
    throttled_ = now < nextFrameAt();
    if (throttled_) {
        const int t = msUntil(nextFrameAt());
        timeout = timeout < 0 ? t : std::min(timeout, t);
    }
    return timeout;
}

void X11CaptureStream::Loop::wait(int timeout) {
    pollfd fds[2] = {{throttled_ ? -1 : xcb_get_file_descriptor(c_), POLLIN, 0}, {s_.wakeFd_, POLLIN, 0}};
    poll(fds, 2, timeout);
    ++s_.wakeups_;
    if (fds[1].revents & POLLIN) {
        uint64_t drained;
        (void)!read(s_.wakeFd_, &drained, sizeof drained);
    }
    readable_ = fds[0].revents & (POLLIN | POLLHUP | POLLERR);
}

unsigned X11CaptureStream::Loop::readEvents(bool* monitorsChanged) {
    unsigned changes = X11Scene::kNone;
    // Only read the socket when it has something (each read is a system call).
    size_t next = 0;
    auto nextEvent = [&]() -> xcb_generic_event_t* {
        if (next < queued_.size()) return queued_[next++];
        return readable_ ? xcb_poll_for_event(c_) : xcb_poll_for_queued_event(c_);
    };
    while (xcb_generic_event_t* e = nextEvent()) {
        changes |= handleEvent(e, monitorsChanged);
        free(e);
    }
    queued_.clear();
    return changes;
}

std::optional<Error> X11CaptureStream::Loop::followMonitor(bool changed) {
    if (Clock::now() - lastMonitorCheck_ >= std::chrono::seconds(2)) {
        changed = true;
        lastMonitorCheck_ = Clock::now();
    }
    if (!changed) return std::nullopt;
    monitors_ = queryMonitors(*conn_);
    const X11Monitor* m = findMonitor(monitors_, displayID_);
    if (!m) return failure(QStringLiteral("The display is no longer connected"));
    if (m->rect != monitorRect_) {
        monitorRect_ = m->rect;
        comp_->setOutput(monitorRect_, size_, s_.config_.showsCursor);
    }
    return std::nullopt;
}

unsigned X11CaptureStream::Loop::applyFilters(std::vector<Request>& requests) {
    unsigned changes = X11Scene::kNone;
    for (auto& [f, p] : requests) {
        if (f.displayID != s_.filter_.displayID) {
            const X11Monitor* m = findMonitor(monitors_, f.displayID);
            if (!m) {
                fulfil(p, failure(QStringLiteral("No such display")));
                continue;
            }
            monitorRect_ = m->rect;
            displayID_ = m->displayID;
            comp_->setOutput(monitorRect_, size_, s_.config_.showsCursor);
        }
        s_.filter_ = std::move(f);
        changes |= scene_->refresh();
        comp_->setExclusions(exclusionsFor(s_.filter_), appID_);
        fulfil(p, std::nullopt);
    }
    return changes;
}

void X11CaptureStream::Loop::pollCursor(Clock::time_point t) {
    if (!s_.config_.showsCursor || t - lastCursorPoll_ < cursorPeriod_) return;
    if (comp_->pollCursor()) lastCursorMove_ = t;
    lastCursorPoll_ = t;
}

void X11CaptureStream::Loop::frame(Clock::time_point t) {
    // The first frame waits (briefly) for the windows to repaint what the redirection put into
    // their new pixmaps, so that it shows them rather than their holes.
    if (!warm_) warm_ = comp_->allTrusted() || t - startedAt_ >= kWarmUp;
    const bool frameDue = warm_ && comp_->pending() && t >= nextFrameAt() && t >= blockedUntil_;
    if (!frameDue) {
        // Drawing waits to count as the owner's until a round trip shows every event before it.
        if (comp_->trustPending()) settle(comp_->sync());
        return;
    }
    // Settled and drawn with the server grabbed: nothing can change between the last event read
    // and the frame's drawing (a window mapped or reparented into a shown one, say). The events so
    // far are settled first without it, so that the grab, which every other client waits for,
    // covers only what came in since.
    settle(comp_->sync());
    comp_->prepare();
    // A frame that cannot be settled and drawn within its budget under the grab is not drawn: the
    // last frame stays shown, the server is let go at once, and the next frame settles the rest
    // outside the grab first. A mirror that has shown nothing new for long allows a longer grab.
    X11ServerGrab grab;  // released on every way out of here
    const uint32_t grabbed = comp_->beginFrame(grab);
    const auto deadline = Clock::now() + grabBudget() * budgetFactor(t);
    const bool settled = settle(grabbed, deadline);
    comp_->moveOutOfPresenterWindow();
    const bool inTime = settled && Clock::now() + comp_->composeCost() < deadline;
    SurfacePtr surface;
    if (inTime) surface = comp_->compose();
    const uint32_t last = comp_->endFrame(grab);
    s_.noteGrabHold(comp_->lastGrabHold());
    if (!surface) {
        if (comp_->pending()) blockedUntil_ = t + std::chrono::milliseconds(4);
        // Given up: the next try comes a while later, so that a busy screen does not keep the
        // server grabbed much of the time.
        if (!inTime) {
            ++s_.failedClosed_;
            blockedUntil_ = Clock::now() + kRetryAfterGivingUp;
        }
        return;
    }
    auto buffer = std::make_shared<SampleBuffer>();
    buffer->isValid = true;
    buffer->status = FrameStatus::complete;
    buffer->surface = std::move(surface);
    // Composing takes longer some times than others: the delivery waits, if need be, until an
    // interval has passed since the last delivery ended, so that no two deliveries are ever
    // closer than the interval.
    noteComposeTime(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t));
    const auto earliest = lastDelivered_ + interval_;
    if (Clock::now() < earliest) std::this_thread::sleep_until(earliest);
    ++s_.frames_;
    s_.requests_ = last;  // the frame's last request
    for (StreamOutput* o : s_.outputs_) o->streamDidOutput(&s_, buffer, StreamOutputType::screen);
    lastDelivered_ = Clock::now();
}

void X11CaptureStream::Loop::noteComposeTime(std::chrono::microseconds took) {
    composeTimes_.push_back(took);
    if (composeTimes_.size() > 8) composeTimes_.erase(composeTimes_.begin());
    lead_ = std::min(*std::min_element(composeTimes_.begin(), composeTimes_.end()), interval_ / 2);
}

std::optional<Error> X11CaptureStream::Loop::run() {
    for (;;) {
        wait(nextTimeout());
        std::vector<Request> requests;
        bool stop;
        {
            std::lock_guard<std::mutex> lock(s_.mutex_);
            stop = s_.stopRequested_;
            requests.swap(s_.filterRequests_);
        }
        if (stop) {
            failAll(requests, failure(QStringLiteral("The stream was stopped")));
            for (xcb_generic_event_t* e : queued_) free(e);
            queued_.clear();
            return std::nullopt;
        }
        bool monitorsChanged = false;
        unsigned changes = readEvents(&monitorsChanged);
        std::optional<Error> exitError;
        if (conn_->broken())
            exitError = failure(QStringLiteral("The X connection was lost"));
        else
            exitError = followMonitor(monitorsChanged);
        if (exitError) {
            for (auto& [f, p] : requests) fulfil(p, *exitError);
            return exitError;
        }
        changes |= applyFilters(requests);
        comp_->takeRepaintRequests();
        changes |= scene_->refresh();
        if (changes != X11Scene::kNone) comp_->sceneChanged(changes);
        const auto t = Clock::now();
        pollCursor(t);
        frame(t);
    }
}

std::optional<Error> X11CaptureStream::capture(const Promise& started) {
    // The loop's members go in reverse order: the compositor before the scene and the connection.
    Loop loop(*this);
    if (!loop.open(started)) return std::nullopt;
    return loop.run();
}
