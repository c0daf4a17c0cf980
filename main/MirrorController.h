#pragma once
// The private mirror: a live capture of one display without the hidden applications, shown in a
// window of its own that the user shares instead of the whole screen.
#include <QCoro/QCoroTask>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QStringList>
#include <coroutine>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "Capture.h"
#include "Clock.h"
#include "PickMode.h"
#include "PrivacyOverlay.h"
#include "Screens.h"

class AppIdentity;
class CapturePermission;
class Layer;
class Log;
class MirrorWindow;
class NotificationServer;
class Settings;
class WindowSystem;

// What the mirror is given of the platform.
struct MirrorServices {
    Settings& settings;
    CaptureService& capture;
    Screens& screens;
    CapturePermission& permission;
    WindowSystem& windows;
    Clock& clock;
    Log& log;
    NotificationServer* notifications = nullptr;  // none: notification pop-ups are not found by process
    int32_t ownPID = 0;
};

// What the privacy overlay reads: the on-screen windows, who owns them, and the card artwork.
struct OverlaySources {
    WindowList* windowList = nullptr;  // none: only the test rectangle gets a card
    AppIdentity* identity = nullptr;   // none: no process counts as hidden
    // A card image of size points at scale pixels per point; none: cards without contents.
    std::function<std::optional<QImage>(QSizeF size, double scale)> cardImage;
};

class MirrorController : public QObject, public StreamOutput, public StreamDelegate, public PickMode {
    Q_OBJECT
public:
    enum class Placement { corner, behind };

    explicit MirrorController(MirrorServices services);
    // Every capture that still runs (one a stop or a filter refresh in flight holds) is stopped
    // and its thread joined first: no frame comes to a controller that is gone.
    ~MirrorController() override;

    // State read by other parts.
    bool isRunning() const { return m_isRunning; }
    bool isStarting() const { return m_isStarting; }
    bool hasFrame() const { return m_hasFrame; }
    const std::optional<QString>& lastError() const { return m_lastError; }
    const QStringList& excludedAppSummary() const { return m_excludedAppSummary; }
    bool isPicking() const { return m_isPicking; }

    std::function<void()> onChange;
    std::optional<Placement> placementOverride;
    std::optional<QRectF> debugFakeHiddenRect;

    // Starts and stops take turns, in the order they were called: a start that finds a stop in
    // flight is starting (isStarting) and waits for the stop to end before it does anything; a
    // stop that finds a start in flight waits for it, and then stops what it started.
    QCoro::Task<> start();
    // The window and its picture go at the end of the event loop's turn in which the stop
    // completes, unless a start follows in that turn (a restart, or a start that waited for the
    // stop): the last picture then stays on show until the new stream's first frame.
    QCoro::Task<> stop();
    QCoro::Task<> refreshFilter();
    QCoro::Task<> waitUntilReady(double timeout);

    // The text shown to the user for a failure.
    QString describe(const Error& error) const;
    static QString describe(const Error& error, const CapturePermission& permission);

    // Window and placement.
    static const QString& windowTitle();
    static constexpr double pickTileWidth = 340, pickTileHeight = 220;
    double cornerVisiblePoints() const;
    Placement placement() const;
    // Corner frame on screen: only a v x v point square of the window lies on it, and where the
    // other screens allow, none of it lies on another screen.
    static QRectF cornerFrame(const Screen& screen, double visible, const std::vector<Screen>& allScreens);
    QRectF frame(Placement placement, const Screen& screen) const;
    void sendToBack();

    // Privacy overlay.
    using HiddenRegion = ::HiddenRegion;
    void setOverlaySources(OverlaySources sources) { m_overlay = std::move(sources); }
    static std::vector<QRectF> subtract(const std::vector<QRectF>& rects, const QRectF& cut) {
        return subtractRect(rects, cut);
    }
    static constexpr double overlayInterval = 0.1;
    static constexpr double cardCornerRadius = 12;
    // The card layers on show, by window number (0: the test rectangle).
    const std::map<uint32_t, std::shared_ptr<Layer>>& cardLayers() const { return m_cardLayers; }
    std::shared_ptr<Layer> overlayLayer() const { return m_overlayLayer; }
    // One pass of the overlay now (the timer runs them ten times a second while the mirror runs).
    void updateOverlay();

    // Pick mode: the window becomes, for seconds, a small ordinary window at the top right of the
    // screen's work area showing the pick tile; endPicking() puts it back at its placement.
    void beginPicking(double seconds = PickMode::defaultSeconds) override;
    void endPicking() override;
    // The pick-mode window frame on a screen (global screen coordinates).
    static QRectF pickFrame(const Screen& screen);
    std::shared_ptr<Layer> pickLayer() const { return m_pickLayer; }

    static StreamConfiguration makeConfiguration(const CaptureDisplay& display, const Screen& screen);

    // After the screens changed while running: whether the capture must start again, because the
    // display it mirrors changed its frame or scale, a start would now choose another display, or
    // displays came or went. A change of the work area alone (a panel resized, a desktop
    // switched) or of another display's frame needs none.
    bool screensNeedRestart() const;
    // Puts the window where its placement now asks (another screen's frame may have moved into
    // the corner it uses), keeping the capture as it is.
    void placeAgain();

    // Stream callbacks (any thread).
    void streamDidOutput(CaptureStream* stream, SampleBufferPtr buffer, StreamOutputType type) override;
    void streamDidStop(CaptureStream* stream, const Error& error) override;

    // For tests and the self-test: the window, once created.
    MirrorWindow* window() const { return m_window.get(); }
    std::shared_ptr<Layer> contentLayer() const { return m_contentLayer; }
    SampleBufferPtr displayedBuffer() const { return m_displayedBuffer; }

private:
    // The turn of starts and stops.
    struct Turn {
        MirrorController* m;
        bool await_ready() const;
        void await_suspend(std::coroutine_handle<> h) const { m->m_turnWaiters.push_back(h); }
        void await_resume() const {}
    };
    Turn takeTurn() { return Turn{this}; }
    // Hands the turn to the next start or stop waiting for it, which runs on at once.
    void passTurn();

    QCoro::Task<MaybeError> startCapture(bool keepPicture);
    // The end of a stop that no start followed: the window is ordered out, the picture dropped.
    void finishStop();
    void dropPicture();
    std::optional<Screen> chooseScreen() const;
    ContentFilter makeFilter(const ShareableContent& content, const CaptureDisplay& display);
    void notificationOwnerChanged();
    QCoro::Task<> refreshAfterStart();
    void notifyChange();
    void showFrame(CaptureStream* stream, SampleBufferPtr buffer);
    void streamStopped(CaptureStream* stream, Error error);
    void placeWindow(const QRectF& frame);
    // Leaves pick mode without restoring the window.
    void cancelPicking();
    // Puts the window back to borderless, click-through and unlisted when pick mode left it
    // ordinary (a stop during pick mode).
    void restoreWindowStyle();
    void startOverlay();
    bool isHiddenApp(const WindowInfo& window);

    MirrorServices m_s;

    bool m_isRunning = false;
    bool m_isStarting = false;
    bool m_hasFrame = false;
    std::optional<QString> m_lastError;
    QStringList m_excludedAppSummary;
    std::shared_ptr<CaptureStream> m_stream;
    std::shared_ptr<CaptureStream> m_startingStream;          // the stream a start awaits
    std::vector<std::weak_ptr<CaptureStream>> m_madeStreams;  // every stream made, while it lives
    std::vector<Screen> m_startScreens;                       // the screens as the start that runs found them
    std::unique_ptr<MirrorWindow> m_window;
    std::shared_ptr<Layer> m_contentLayer;
    SampleBufferPtr m_displayedBuffer;
    uint32_t m_currentDisplayID = 0;
    std::shared_ptr<Layer> m_overlayLayer;
    std::map<uint32_t, std::shared_ptr<Layer>> m_cardLayers;
    QRectF m_displayBounds;
    double m_backingScale = 2.0;
    std::map<std::pair<int32_t, QString>, bool> m_hiddenPIDs;  // (process, window hints joined) -> hidden
    OverlaySources m_overlay;
    std::unique_ptr<Clock::Repeating> m_overlayTimer;
    bool m_isPicking = false;
    bool m_windowOrdinary = false;  // pick mode made the window ordinary and nothing restored it
    uint64_t m_pickGeneration = 0;  // the pick timer that may still end pick mode
    std::shared_ptr<Layer> m_pickLayer;
    std::optional<Screen> m_currentScreen;
    bool m_hideAfterStop = false;      // a stop has yet to order the window out and drop the picture
    bool m_refreshAfterStart = false;  // a filter refresh waits for the start under way
    bool m_turnTaken = false;          // a start or stop runs
    std::deque<std::coroutine_handle<>> m_turnWaiters;
};
