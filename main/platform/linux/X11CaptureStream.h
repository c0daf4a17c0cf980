#pragma once
// One capture stream: a thread of its own with its own X connection, which redirects the root's
// children (Composite, automatic), follows the window tree, and composes a frame of the chosen
// monitor whenever something changed, at most once per minimum frame interval.
#include <QFuture>
#include <QPromise>
#include <atomic>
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

    // Counters for tests and benchmarks (any thread).
    int framesDelivered() const { return frames_.load(); }

private:
    using Promise = std::shared_ptr<QPromise<MaybeError>>;
    static Promise makePromise();
    static void fulfil(const Promise& p, MaybeError e);

    void run(Promise started);
    void wake();
    void join();

    ContentFilter filter_;
    StreamConfiguration config_;
    StreamDelegate* delegate_;
    QByteArray display_;
    std::vector<StreamOutput*> outputs_;

    std::thread thread_;
    int wakeFd_ = -1;
    std::mutex mutex_;  // guards the requests below
    bool stopRequested_ = false;
    Promise stopped_;
    std::vector<std::pair<ContentFilter, Promise>> filterRequests_;
    std::atomic<int> frames_{0};
    std::atomic<bool> running_{false};
};
