#pragma once
// Screen capture on X11: shareable content from the window tree and RandR, streams composited
// server-side (Composite + Render) from the windows' own pixmaps without the excluded
// applications' windows, single-window screenshots from a window's pixmap.
#include <QImage>
#include <memory>
#include <mutex>

#include "platform/AppIdentity.h"
#include "platform/Capture.h"

class X11Connection;
class X11Scene;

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

    // The same, synchronously (shareableContent/screenshot complete at once on this thread).
    Expected<ShareableContent> shareableContentNow(bool excludeDesktopWindows, bool onScreenWindowsOnly);
    Expected<QImage> screenshotNow(const ContentFilter& filter, int width, int height);

private:
    // A main-thread connection with its window model, opened for one call.
    bool ensureConnection(Error* error);

    AppIdentity& identity_;
    QByteArray display_;
    bool hasDisplay_ = false;
    std::shared_ptr<X11Connection> conn_;
    std::unique_ptr<X11Scene> scene_;
};
