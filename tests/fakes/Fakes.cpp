/*
 * Plays the platform's clock, screens, capture streams and windows in memory, so a test decides
 * when things happen and what they answer. Timed work sits in one list of entries and runs only
 * inside advance(), which moves the time from one due entry to the next and drains queued Qt
 * events after each. Capture calls can be held at a Gate and answer from fields the test sets on
 * the service. Each stream keeps a reference to that service, so the service must outlive it.
 */
#include "Fakes.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <algorithm>

void Gate::release(bool keepOpen) {
    m_open = keepOpen;
    // Taken out first because a resumed coroutine may wait again and push into m_waiters during
    // the loop. With keepOpen false, it then stays suspended until the next release.
    auto waiters = std::move(m_waiters);
    m_waiters.clear();
    for (auto h : waiters) h.resume();
    drainEvents();
}

void drainEvents() {
    // One pass can queue more work, so there are several, up to a fixed 20.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void FakeClock::schedule(double delaySeconds, std::function<void()> fn) {
    // A negative delay counts as due now, yet still runs only in advance(). The sequence number
    // keeps entries with equal due times in the order they were added.
    m_entries.push_back(Entry{m_now + std::max(0.0, delaySeconds), m_seq++, std::move(fn), nullptr, 0});
}

namespace {
struct SleepAwaiter {
    FakeClock* clock;
    double delay;
    bool await_ready() const { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        clock->schedule(delay, [h] { h.resume(); });
    }
    void await_resume() const {}
};

class FakeRepeating : public Clock::Repeating {
public:
    FakeRepeating(FakeClock& clock, std::shared_ptr<FakeClock::RepeatState> state)
        : m_clock(clock), m_state(std::move(state)) {}
    // The queued entry shares the state and stays in the list until it falls due, when advance()
    // drops it.
    ~FakeRepeating() override { m_state->alive = false; }
    void setPaused(bool paused) override {
        if (paused == m_state->paused) return;
        m_state->paused = paused;
        // Pausing and resuming each bump this. The entry queued at generation 0 is stale after a
        // pause (1) and resume (2), so only the new entry, carrying 2, runs.
        ++m_state->generation;
        if (!paused) m_clock.resumeRepeating(m_state);
    }

private:
    FakeClock& m_clock;
    std::shared_ptr<FakeClock::RepeatState> m_state;
};
}  // namespace

QCoro::Task<> FakeClock::sleep(double delaySeconds) { co_await SleepAwaiter{this, delaySeconds}; }

std::unique_ptr<Clock::Repeating> FakeClock::every(double intervalSeconds, std::function<void()> fn) {
    auto state = std::make_shared<RepeatState>();
    state->interval = intervalSeconds;
    state->fn = std::move(fn);
    m_entries.push_back(Entry{m_now + intervalSeconds, m_seq++, nullptr, state, 0});
    return std::make_unique<FakeRepeating>(*this, state);
}

void FakeClock::resumeRepeating(const std::shared_ptr<RepeatState>& state) {
    // As a real timer started again: the next run one interval from now.
    m_entries.push_back(Entry{m_now + state->interval, m_seq++, nullptr, state, state->generation});
}

int FakeClock::repeatingCount() const {
    return static_cast<int>(std::count_if(m_entries.begin(), m_entries.end(), [](const Entry& e) {
        return e.repeat && e.repeat->alive && !e.repeat->paused && e.generation == e.repeat->generation;
    }));
}

void FakeClock::advance(double seconds) {
    const Date target = m_now + seconds;
    // Lets tasks already queued register their sleeps at the old time, before it moves.
    drainEvents();
    for (;;) {
        auto next = std::min_element(m_entries.begin(), m_entries.end(), [](const Entry& a, const Entry& b) {
            return a.due < b.due || (a.due == b.due && a.seq < b.seq);
        });
        // The tolerance absorbs rounding when many small steps add up to a due time.
        if (next == m_entries.end() || next->due > target + 1e-9) break;
        Entry entry = std::move(*next);
        // Removed before anything runs, since a callback may add entries and invalidate the
        // iterator.
        m_entries.erase(next);
        if (entry.repeat &&
            (!entry.repeat->alive || entry.repeat->paused || entry.generation != entry.repeat->generation))
            continue;
        // set() may have moved the clock past an entry; running it late must not turn time back.
        m_now = std::max(m_now, entry.due);
        if (entry.repeat) {
            Entry again = entry;
            // Counted from the due time, so runs don't drift: with interval 2, advance(5) runs at
            // 2 and 4 and leaves 6 queued.
            again.due = entry.due + entry.repeat->interval;
            again.seq = m_seq++;
            m_entries.push_back(again);
            const std::shared_ptr<RepeatState> state = entry.repeat;
            state->fn();
        } else {
            entry.fn();
        }
        drainEvents();
    }
    m_now = target;
    drainEvents();
}

QRectF FakeScreens::displayBounds(uint32_t id) const {
    for (const Screen& s : list)
        if (s.displayID() == id) return QRectF(s.frame.x(), 0, s.frame.width(), s.frame.height());
    return {};
}

Screen FakeScreens::make(uint32_t id, QRectF frame, double scale) {
    Screen s;
    s.frame = frame;
    s.visibleFrame = frame;
    s.backingScale = scale;
    // ID 0 leaves the screen number unset.
    if (id != 0) s.screenNumber = id;
    s.name = QStringLiteral("Screen %1").arg(id);
    return s;
}

MaybeError FakeCaptureStream::addStreamOutput(StreamOutput* o, StreamOutputType) {
    if (m_service.addOutputError) return m_service.addOutputError;
    output = o;
    return std::nullopt;
}

QCoro::Task<MaybeError> FakeCaptureStream::startCapture() {
    // The error is read after the gate, so a test can still set it while the start is held.
    if (m_service.startGate) co_await m_service.startGate->wait();
    if (m_service.startError) co_return MaybeError(m_service.startError);
    started = true;
    co_return std::nullopt;
}

QCoro::Task<MaybeError> FakeCaptureStream::stopCapture() {
    if (m_service.stopGate) co_await m_service.stopGate->wait();
    stopped = true;
    co_return std::nullopt;
}

QCoro::Task<MaybeError> FakeCaptureStream::updateContentFilter(ContentFilter f) {
    // A refused update leaves both the filter and the recorded updates as they were.
    if (m_service.updateError) co_return MaybeError(m_service.updateError);
    updates.push_back(f);
    filter = std::move(f);
    co_return std::nullopt;
}

void FakeCaptureStream::deliver(std::optional<FrameStatus> status, SurfacePtr surface, bool valid) {
    auto buffer = std::make_shared<SampleBuffer>();
    buffer->isValid = valid;
    buffer->status = status;
    buffer->surface = std::move(surface);
    // Runs the output's handler directly, before deliver() returns; with no output added, the
    // frame is dropped.
    if (output) output->streamDidOutput(this, buffer, StreamOutputType::screen);
}

QCoro::Task<Expected<ShareableContent>> FakeCaptureService::shareableContent(bool, bool) {
    // Counted before the gate, so a held call already shows.
    ++contentCalls;
    if (contentGate) co_await contentGate->wait();
    // co_return of a non-const lvalue moves from it (QCoro's return_value): return copies.
    if (contentError) co_return Expected<ShareableContent>(Error(*contentError));
    co_return Expected<ShareableContent>(ShareableContent(content));
}

std::shared_ptr<CaptureStream> FakeCaptureService::makeStream(ContentFilter filter, StreamConfiguration config,
                                                              StreamDelegate* delegate) {
    auto s = std::make_shared<FakeCaptureStream>(*this, std::move(filter), config, delegate);
    // Shared ownership keeps a stream inspectable after the caller drops it.
    streams.push_back(s);
    return s;
}

QCoro::Task<Expected<QImage>> FakeCaptureService::screenshot(ContentFilter, int width, int height) {
    QImage image(width, height, QImage::Format_RGBA8888);
    image.fill(Qt::black);
    co_return image;
}

std::unique_ptr<PlatformWindow> FakeWindowSystem::makeWindow(const WindowSetup& setup) {
    auto w = std::make_unique<FakeWindow>();
    w->setup = setup;
    w->m_frame = setup.contentRect;
    // Not owned: the pointer is good only while the caller keeps the window.
    windows.push_back(w.get());
    return w;
}
