#pragma once
// Screen capture on X11: shareable content from the window tree and RandR, streams composited
// server-side (Composite + Render) from the windows' own pixmaps without the excluded
// applications' windows, single-window screenshots from a window's pixmap.
//
// Shareable content and screenshots are served by a worker thread with a long-lived connection
// of its own (and the window model on it, kept up to date from its events while idle): the main
// thread never waits for the X server there. Each stream has a thread and a connection of its own.
#include <QImage>
#include <memory>

#include "platform/AppIdentity.h"
#include "platform/Capture.h"

class X11CaptureService : public CaptureService {
public:
    // identity must outlive the service. display: null = $DISPLAY.
    explicit X11CaptureService(AppIdentity& identity, const char* display = nullptr);
    ~X11CaptureService() override;

    QCoro::Task<Expected<ShareableContent>> shareableContent(bool excludeDesktopWindows,
                                                             bool onScreenWindowsOnly) override;
    std::shared_ptr<CaptureStream> makeStream(ContentFilter filter, StreamConfiguration config,
                                              StreamDelegate* delegate) override;
    QCoro::Task<Expected<QImage>> screenshot(ContentFilter filter, int width, int height) override;

    // The same, waiting for the worker on this thread.
    Expected<ShareableContent> shareableContentNow(bool excludeDesktopWindows, bool onScreenWindowsOnly);
    Expected<QImage> screenshotNow(const ContentFilter& filter, int width, int height);

    // What the worker found, before the applications are named (on the caller's thread).
    struct Found {
        ShareableContent content;                                // displays and windows
        std::vector<std::pair<int32_t, WindowHints>> processes;  // window owners front-most first, with hints
    };

private:
    class Worker;
    Expected<ShareableContent> named(Expected<Found> found);

    AppIdentity& identity_;
    QByteArray display_;
    bool hasDisplay_ = false;
    std::unique_ptr<Worker> worker_;
};
