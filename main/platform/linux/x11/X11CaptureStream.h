#pragma once
// One capture stream: a thread of its own with its own X connection, which redirects the root's
// children (Composite, automatic), follows the window tree, and composes a frame of the chosen
// monitor whenever something changed; two deliveries are never closer than the minimum frame
// interval. Filter updates are queued to the thread, which fulfils each once it applied it; the
// queue and the thread's end are ordered under one lock, so every request is answered: applied,
// or failed because the capture ended.
#include <QFuture>
#include <QPromise>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/Capture.h"

class X11CaptureStream : public CaptureStream {
public:
    // display: null = $DISPLAY.
    X11CaptureStream(ContentFilter filter, StreamConfiguration config, StreamDelegate* delegate,
                     QByteArray display = {});
    ~X11CaptureStream() override;

    MaybeError addStreamOutput(StreamOutput* output, StreamOutputType type) override;
    QCoro::Task<MaybeError> startCapture() override;
    QCoro::Task<MaybeError> stopCapture() override;
    QCoro::Task<MaybeError> updateContentFilter(ContentFilter filter) override;
    void stopAndWait() override;

    // Counters for tests and benchmarks (any thread).
    int framesDelivered() const { return frames_.load(); }
    // Requests sent on the capture's connection (up to the last frame) and the capture thread's
    // wake-ups, so far.
    uint64_t requestsSent() const { return requests_.load(); }
    uint64_t wakeups() const { return wakeups_.load(); }
    // The capture thread exists and has not been joined (main thread).
    bool hasThread() const { return thread_.joinable(); }
    // How long each frame since the last call held the server grabbed, in microseconds (the last
    // few thousand), for benchmarks.
    std::vector<uint32_t> takeGrabHolds();
    // Frames given up because settling under the grab took longer than its budget (the last
    // frame stayed shown).
    int framesFailedClosed() const { return failedClosed_.load(); }
    // The budget of every capture of this process; negative: the default. For tests.
    static void setGrabBudgetForTesting(std::chrono::microseconds budget);

private:
    using Promise = std::shared_ptr<QPromise<MaybeError>>;
    static Promise makePromise();
    static void fulfil(const Promise& p, MaybeError e);

    // Where the stream is, as the request queue sees it.
    enum class Phase {
        notStarted,  // no capture yet: a filter update becomes the filter the start applies
        capturing,   // the thread runs (or is starting): updates are queued to it
        ended,       // the thread ended or is told to: updates fail
    };
    using Request = std::pair<ContentFilter, Promise>;

    class Loop;  // the capture thread's steps
    void run(Promise started);
    std::optional<Error> capture(const Promise& started);
    // The thread's end: later requests fail, and so do those still queued.
    void endCapture();
    static void failAll(std::vector<Request>& requests, const Error& error);
    void wake();
    void join();

    ContentFilter filter_;
    StreamConfiguration config_;
    StreamDelegate* delegate_;
    QByteArray display_;
    std::vector<StreamOutput*> outputs_;

    std::thread thread_;
    int wakeFd_ = -1;
    std::mutex mutex_;  // guards the phase and the requests below
    Phase phase_ = Phase::notStarted;
    bool stopRequested_ = false;
    Promise stopped_;
    std::vector<Request> filterRequests_;
    std::atomic<int> frames_{0};
    std::atomic<int> failedClosed_{0};
    std::atomic<uint64_t> requests_{0};
    std::atomic<uint64_t> wakeups_{0};
    std::atomic<bool> running_{false};
    std::mutex holdsMutex_;
    std::vector<uint32_t> holds_;
    void noteGrabHold(std::chrono::microseconds held);
};
