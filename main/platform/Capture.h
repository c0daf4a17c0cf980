#pragma once
// The screen-capture service: shareable content, filters, streams of frames, single-window
// screenshots. Asynchronous operations complete on the main thread.
#include <QCoro/QCoroTask>
#include <QImage>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <vector>

#include "Error.h"
#include "HiddenIDs.h"
#include "Surface.h"

struct CaptureDisplay {
    uint32_t displayID = 0;
    int width = 0;   // points
    int height = 0;  // points
};

struct CaptureApplication {
    int32_t processID = 0;
    QString bundleIdentifier;  // application ID; may be empty
    QString applicationName;
};

struct CaptureWindow {
    uint32_t windowID = 0;
    int32_t ownerPID = 0;  // 0 when unknown
};

struct ShareableContent {
    std::vector<CaptureDisplay> displays;
    std::vector<CaptureApplication> applications;
    std::vector<CaptureWindow> windows;
};

// Either a whole display without the windows of some applications, or one window alone.
struct ContentFilter {
    uint32_t displayID = 0;
    std::vector<CaptureApplication> excludedApplications;
    std::vector<CaptureWindow> exceptingWindows;
    std::optional<uint32_t> windowID;  // set: a desktop-independent window filter
    // Application IDs whose windows are left out wherever they appear, also windows of processes
    // that start after the filter was made (an ID also covers IDs that extend it after a "."), so
    // that a hidden application launched during a capture is out before its first frame.
    QStringList excludedBundleIDs;
    // Notification pop-ups: windows of the notification type from any process are left out; so
    // are the windows of the notification server's process (0: none known), unless that process
    // is the window manager, the compositing manager, or draws the desktop or a dock (then only
    // its notification-type windows are out).
    bool excludesNotificationWindows = false;
    int32_t notificationServerPID = 0;

    static ContentFilter display(const CaptureDisplay& d, std::vector<CaptureApplication> excluding,
                                 std::vector<CaptureWindow> excepting = {}) {
        ContentFilter f;
        f.displayID = d.displayID;
        f.excludedApplications = std::move(excluding);
        f.exceptingWindows = std::move(excepting);
        return f;
    }
    static ContentFilter window(uint32_t windowID) {
        ContentFilter f;
        f.windowID = windowID;
        return f;
    }

    // The hiding rule for excludedBundleIDs.
    bool excludesBundleID(const QString& id) const { return isHiddenBy(id, excludedBundleIDs); }
};

struct StreamConfiguration {
    int width = 0;                      // pixels
    int height = 0;                     // pixels
    int minimumFrameIntervalValue = 1;  // minimum frame interval = value / timescale seconds
    int minimumFrameIntervalTimescale = 30;
    int queueDepth = 6;
    bool showsCursor = true;
    uint32_t pixelFormat = 0x42475241;  // 'BGRA'
};

enum class FrameStatus { complete = 0, idle = 1, blank = 2, suspended = 3, started = 4, stopped = 5 };
enum class StreamOutputType { screen = 0, audio = 1 };

// One delivered frame. status is none when the frame carries no status attachment; surface is
// null when the frame has no image.
struct SampleBuffer {
    bool isValid = true;
    std::optional<FrameStatus> status;
    SurfacePtr surface;
};
using SampleBufferPtr = std::shared_ptr<const SampleBuffer>;

class CaptureStream;

// Receives frames on the stream's own thread; must only inspect the frame and post work on.
class StreamOutput {
public:
    virtual ~StreamOutput() = default;
    virtual void streamDidOutput(CaptureStream* stream, SampleBufferPtr buffer, StreamOutputType type) = 0;
};

// Learns that the stream stopped by itself (any thread).
class StreamDelegate {
public:
    virtual ~StreamDelegate() = default;
    virtual void streamDidStop(CaptureStream* stream, const Error& error) = 0;
};

class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // The output must outlive the stream's capture.
    virtual MaybeError addStreamOutput(StreamOutput* output, StreamOutputType type) = 0;
    virtual QCoro::Task<MaybeError> startCapture() = 0;
    virtual QCoro::Task<MaybeError> stopCapture() = 0;
    // Applies the filter to the running capture; completes once it is applied (every frame
    // delivered afterwards follows it), or with an error when the capture ended first. Before
    // the first start it becomes the filter the start applies.
    virtual QCoro::Task<MaybeError> updateContentFilter(ContentFilter filter) = 0;
    // Stops capturing and returns once no callback of the stream runs or can come any more, for
    // an owner that is going away (a stop still awaited completes; an update, with an error).
    virtual void stopAndWait() = 0;
};

class CaptureService {
public:
    virtual ~CaptureService() = default;
    virtual QCoro::Task<Expected<ShareableContent>> shareableContent(bool excludeDesktopWindows,
                                                                     bool onScreenWindowsOnly) = 0;
    // The delegate must outlive the stream.
    virtual std::shared_ptr<CaptureStream> makeStream(ContentFilter filter, StreamConfiguration config,
                                                      StreamDelegate* delegate) = 0;
    // One image (cursor off) of what the filter captures, at width x height pixels.
    virtual QCoro::Task<Expected<QImage>> screenshot(ContentFilter filter, int width, int height) = 0;
};
