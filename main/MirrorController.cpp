/*
 * Runs the capture of one display into the mirror window and keeps cards over hidden applications
 * there. start() and stop() are coroutines that take one turn at a time; start() builds the
 * window, filter and stream through startCapture(), and only then marks the mirror as running.
 * Frames and stream stops arrive on other threads and are queued to this object's event loop,
 * where they are checked against the current stream before they touch the layers. While running, a
 * timer redraws the overlay from the window list, and pick mode borrows the same window for a
 * while. Coroutines and callbacks hold a QPointer and check it after a wait, because the
 * controller may be gone by then.
 */
#include "MirrorController.h"

#include <QMetaObject>
#include <algorithm>
#include <cmath>

#include "AppIdentity.h"
#include "Clock.h"
#include "DefaultsStore.h"
#include "HiddenIDs.h"
#include "Layer.h"
#include "Log.h"
#include "MirrorWindow.h"
#include "Notifications.h"
#include "Permission.h"
#include "Tasks.h"
#include "artwork/PickTile.h"
#include "core/Settings.h"

namespace {
const QString kPermissionNeeded = QStringLiteral("Screen Recording permission needed");

Error failure(const QString& message) { return Error{QStringLiteral("Umbraline"), 1, message}; }
}  // namespace

MirrorController::MirrorController(MirrorServices services)
    : m_s(services), m_contentLayer(Layer::make()), m_overlayLayer(Layer::make()), m_pickLayer(Layer::make()) {
    // The callback goes through a QPointer because the notification server holds it and may call
    // it after this object has been destroyed.
    if (m_s.notifications) {
        QPointer<MirrorController> self(this);
        m_s.notifications->setOnOwnerChange([self] {
            if (self) self->notificationOwnerChanged();
        });
    }
}

MirrorController::~MirrorController() {
    // Streams were made with this object as their raw delegate, so they must be silent before its
    // members go. The list holds weak pointers: it keeps no stream alive, yet still reaches one
    // that only a suspended coroutine owns.
    for (const std::weak_ptr<CaptureStream>& made : m_madeStreams)
        if (std::shared_ptr<CaptureStream> stream = made.lock()) stream->stopAndWait();
}

// With the turn free, the caller takes it and runs on without suspending. Otherwise
// await_suspend() queues the caller, and passTurn() resumes it later.
bool MirrorController::Turn::await_ready() const {
    if (m->m_turnTaken) return false;
    m->m_turnTaken = true;
    return true;
}

// With someone waiting, m_turnTaken stays true, so the turn moves straight to the waiter and a
// newcomer cannot slip in between. The handle is popped before it is resumed because the resumed
// coroutine may reach passTurn() itself and would otherwise find its own handle at the front.
// Callers make this their last step, since the next start or stop has already changed the state
// when it returns.
void MirrorController::passTurn() {
    if (m_turnWaiters.empty()) {
        m_turnTaken = false;
        return;
    }
    const std::coroutine_handle<> next = m_turnWaiters.front();
    m_turnWaiters.pop_front();
    next.resume();  // goes on at once, before anything queued meanwhile (finishStop() among it)
}

const QString& MirrorController::windowTitle() {
    static const QString title = QStringLiteral("Full screen (private)");
    return title;
}

void MirrorController::notifyChange() {
    // Calling an empty std::function would throw, so an unset onChange is skipped.
    if (onChange) onChange();
}

// ---- Start, stop, refresh ------------------------------------------------------------------

QCoro::Task<> MirrorController::start() {
    // A stop clears m_isRunning before it awaits the stream, so a start called during that wait
    // gets past this check and queues for the turn.
    if (m_isRunning || m_isStarting) co_return;
    // Set before the first wait: a second start() then returns at once, and waitUntilReady() knows
    // there is something to wait for.
    m_isStarting = true;
    m_hasFrame = false;
    notifyChange();
    QPointer<MirrorController> self(this);
    co_await takeTurn();  // a stop in flight ends first
    if (!self) co_return;
    // Right after a stop (a restart): the window goes on showing the last picture until the new
    // stream's first frame replaces it.
    const bool keepPicture = m_hideAfterStop;
    // Read above before it is cleared here. Clearing it turns a finishStop() that is still queued
    // into a no-op, so it cannot hide the window this start is about to use.
    m_hideAfterStop = false;

    MaybeError error = co_await startCapture(keepPicture);
    if (!self) co_return;
    // On success m_stream now holds the same stream. On failure this gives up the controller's
    // last strong reference to it.
    m_startingStream.reset();
    // A failed start leaves the controller as stopped: no stream, the window ordered out and no
    // old picture kept, with the reason in m_lastError.
    if (error) {
        m_lastError = describe(*error);
        m_stream.reset();
        m_isRunning = false;
        if (m_window) m_window->orderOut();
        dropPicture();  // one kept from before the restart
    }
    // Cleared and announced before the turn is passed, so listeners see how this start ended
    // before a waiting stop changes the state again.
    m_isStarting = false;
    notifyChange();
    passTurn();
}

// Tries the display from the settings (0 means the main one), then the main display, then whatever
// mainScreen() gives. With 5 in the settings, main display 1 and screens 1 and 2 connected, the
// first loop finds nothing and the second returns screen 1.
std::optional<Screen> MirrorController::chooseScreen() const {
    const uint32_t mainID = m_s.screens.mainDisplayID();
    const uint32_t target = m_s.settings.displayID() != 0 ? m_s.settings.displayID() : mainID;
    const auto screens = m_s.screens.screens();
    for (const Screen& s : screens)
        if (s.displayID() == target) return s;
    for (const Screen& s : screens)
        if (s.displayID() == mainID) return s;
    return m_s.screens.mainScreen();
}

QCoro::Task<MaybeError> MirrorController::startCapture(bool keepPicture) {
    // Taken before any wait, so a display that comes or goes while the start is under way still
    // differs from this list in screensNeedRestart().
    m_startScreens = m_s.screens.screens();
    const std::optional<Screen> chosen = chooseScreen();
    if (!chosen) co_return failure(QStringLiteral("No display found"));
    const Screen screen = *chosen;

    // The window is made once and reused by later starts; a stop only orders it out. The layer
    // tree is therefore also built only here.
    if (!m_window) {
        m_window = std::make_unique<MirrorWindow>(m_s.windows, windowTitle(), m_contentLayer);
        LayerTransaction tx;
        m_contentLayer->setContentsGravity(ContentsGravity::resize);
        m_contentLayer->setBackgroundColor(QColor(Qt::black));
        m_overlayLayer->setFrame(m_contentLayer->bounds());
        m_contentLayer->addSublayer(m_overlayLayer);
    }
    restoreWindowStyle();
    // Transparent until the first frame, unless the last picture stays on show meanwhile.
    if (!keepPicture || !m_displayedBuffer) m_window->setAlphaValue(0);
    const Placement where = placement();
    placeWindow(frame(where, screen));
    m_window->orderBack(where == Placement::behind);

    QPointer<MirrorController> self(this);
    Expected<ShareableContent> content = co_await m_s.capture.shareableContent(false, false);
    // This empty result does not mean success: start() makes the same check on the controller
    // before it looks at the result.
    if (!self) co_return std::nullopt;
    if (!content) co_return content.error();

    std::optional<CaptureDisplay> display;
    for (const CaptureDisplay& d : content->displays)
        if (d.displayID == screen.displayID()) {
            display = d;
            break;
        }
    // When the capture does not list the chosen screen, its first display is mirrored instead.
    // m_currentDisplayID and m_displayBounds then follow that display, while the placement still
    // follows the chosen screen.
    if (!display && !content->displays.empty()) display = content->displays.front();
    if (!display) co_return failure(QStringLiteral("No display found"));

    ContentFilter filter = makeFilter(*content, *display);
    StreamConfiguration config = makeConfiguration(*display, screen);
    std::shared_ptr<CaptureStream> stream = m_s.capture.makeStream(filter, config, this);
    if (!stream) co_return failure(QStringLiteral("No display found"));
    // Drops entries of streams that have ended, so the list does not grow with each restart.
    std::erase_if(m_madeStreams, [](const std::weak_ptr<CaptureStream>& s) { return s.expired(); });
    // Recorded before the stream starts, so the destructor can also stop one whose start is still
    // being awaited.
    m_madeStreams.push_back(stream);
    m_startingStream = stream;  // its frames count from now on
    if (MaybeError added = stream->addStreamOutput(this, StreamOutputType::screen)) co_return *added;
    MaybeError started = co_await stream->startCapture();
    if (!self) co_return std::nullopt;
    if (started) co_return *started;

    // The running state is set only after the stream has started. It has to be complete before
    // startOverlay(), whose first pass returns early without m_isRunning and a display width.
    m_stream = stream;
    m_currentDisplayID = display->displayID;
    m_displayBounds = m_s.screens.displayBounds(display->displayID);
    m_backingScale = screen.backingScale;
    m_currentScreen = screen;
    m_isRunning = true;
    m_lastError.reset();
    startOverlay();
    co_return std::nullopt;
}

ContentFilter MirrorController::makeFilter(const ShareableContent& content, const CaptureDisplay& display) {
    // Notification pop-ups are left out by what they are (the capture knows notification windows
    // and the server's process, and keeps the window manager's or the desktop's own windows); the
    // server's PID is the one last learned, read without asking the bus.
    const bool hideNotifications = m_s.settings.hideNotifications();
    std::optional<int32_t> notificationPID;
    // Stays empty when there is no notification server or the setting is off, and then no
    // application below matches as the server.
    if (m_s.notifications && hideNotifications) notificationPID = m_s.notifications->ownerPID();

    std::vector<CaptureApplication> excluded;
    // Rebuilt with each filter, so the summary describes the latest filter made, by a start or by
    // a refresh.
    m_excludedAppSummary.clear();
    for (const CaptureApplication& app : content.applications) {
        const bool own = app.processID == m_s.ownPID;
        const bool hidden = m_s.settings.isHidden(app.bundleIdentifier);
        const bool notifications = notificationPID && app.processID == *notificationPID;
        if (!own && !hidden && !notifications) continue;
        // The notification server is listed in the summary but not excluded as an application; its
        // windows are left out through the notification fields set further down.
        if (own || hidden) excluded.push_back(app);
        m_excludedAppSummary.append(app.applicationName + QStringLiteral(" (") + app.bundleIdentifier +
                                    QStringLiteral(")"));
    }
    ContentFilter filter = ContentFilter::display(display, std::move(excluded));
    // The hidden IDs are passed as well as the applications found, since content names only the
    // applications known at this moment.
    filter.excludedBundleIDs = m_s.settings.hiddenBundleIDs();
    if (hideNotifications) {
        filter.excludedBundleIDs += Settings::notificationBundleIDs();
        filter.excludesNotificationWindows = true;
        // 0 stands for a server whose process is not known.
        filter.notificationServerPID = notificationPID.value_or(0);
    }
    return filter;
}

void MirrorController::notificationOwnerChanged() {
    // A server that starts (or is replaced) while the mirror runs is left out at once.
    if (!m_s.settings.hideNotifications()) return;
    // Several owner changes during one start share a single waiting refresh, guarded by
    // m_refreshAfterStart.
    if (m_isStarting) {
        // The start may have built its filter with the old owner: refresh once it is done.
        if (m_refreshAfterStart) return;
        m_refreshAfterStart = true;
        startTask(this, &MirrorController::refreshAfterStart);
        return;
    }
    // With no stream there is nothing to refresh: the next start reads the owner's PID when it
    // builds its filter.
    if (m_stream) startTask(this, &MirrorController::refreshFilter);
}

QCoro::Task<> MirrorController::refreshAfterStart() {
    QPointer<MirrorController> self(this);
    // Polls every 50 ms until the start has ended either way. After a failed start there is no
    // stream, and refreshFilter() returns early.
    while (m_isStarting) {
        co_await m_s.clock.sleep(0.05);
        if (!self) co_return;
    }
    m_refreshAfterStart = false;
    co_await refreshFilter();
}

// Sizes the stream in pixels and limits its width to 3840, keeping the proportions. A display of
// 2560 x 1440 points at scale 2 gives 5120 x 2880, so the height becomes 2880 * 3840 / 5120 =
// 2160. The height must be computed before the width is overwritten, and multiplied before it is
// divided, because this is integer arithmetic. The height has no limit of its own.
StreamConfiguration MirrorController::makeConfiguration(const CaptureDisplay& display, const Screen& screen) {
    StreamConfiguration config;
    qint64 width = static_cast<qint64>(display.width * screen.backingScale);
    qint64 height = static_cast<qint64>(display.height * screen.backingScale);
    if (width > 3840) {
        height = height * 3840 / width;
        width = 3840;
    }
    config.width = static_cast<int>(width);
    config.height = static_cast<int>(height);
    // An interval of 1/30 second, so at most 30 frames per second.
    config.minimumFrameIntervalValue = 1;
    config.minimumFrameIntervalTimescale = 30;
    config.queueDepth = 6;
    config.showsCursor = true;
    config.pixelFormat = 0x42475241;  // 'BGRA'
    return config;
}

QCoro::Task<> MirrorController::stop() {
    QPointer<MirrorController> self(this);
    co_await takeTurn();  // a start in flight ends first: its stream is the one stopped
    if (!self) co_return;
    // Moved out before the wait below, so m_stream is already null if the stream reports its own
    // end meanwhile; streamStopped() then ignores it and a wanted stop leaves no error.
    std::shared_ptr<CaptureStream> stream = std::move(m_stream);
    m_stream.reset();
    m_isRunning = false;
    m_hasFrame = false;

    // The overlay timer goes with the run; startOverlay() makes a new one for the next.
    m_overlayTimer.reset();
    {
        LayerTransaction tx;
        for (auto& [number, layer] : m_cardLayers) layer->removeFromSuperlayer();
    }
    m_cardLayers.clear();
    // Not endPicking(), which would place and order the window again. If pick mode was on, the
    // window stays ordinary until the next start calls restoreWindowStyle().
    cancelPicking();
    // The window and its picture go once this turn of the event loop is over, unless a start
    // follows at once (a restart): then the window keeps showing the last picture, instead of
    // going away and coming back black.
    m_hideAfterStop = true;

    // The stream may already be gone after it stopped by itself. The rest still runs, because the
    // last picture has yet to be dropped.
    if (stream) {
        (void)co_await stream->stopCapture();  // an error is ignored: the stop completes
        if (!self) co_return;
    }
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self) self->finishStop();
        },
        Qt::QueuedConnection);
    notifyChange();
    passTurn();  // a start that waited takes the window over before finishStop() runs
}

void MirrorController::finishStop() {
    // The flag is also down when two stops ran in a row and the first queued call has done the
    // work.
    if (!m_hideAfterStop) return;  // a start has taken the window over
    m_hideAfterStop = false;
    if (m_window) m_window->orderOut();
    dropPicture();
}

void MirrorController::dropPicture() {
    // An empty m_displayedBuffer also tells the next startCapture() that there is no picture to
    // keep, so the window begins transparent.
    m_displayedBuffer.reset();
    LayerTransaction tx;
    m_contentLayer->setContents(std::monostate{});
}

QCoro::Task<> MirrorController::refreshFilter() {
    // Forgets which windows count as hidden even when no stream runs, so that the next overlay
    // pass asks the current settings again.
    m_hiddenPIDs.clear();
    if (!m_stream) co_return;
    // A local reference keeps the stream alive across the waits, as a stop may reset m_stream
    // meanwhile.
    std::shared_ptr<CaptureStream> stream = m_stream;
    QPointer<MirrorController> self(this);
    Expected<ShareableContent> content = co_await m_s.capture.shareableContent(false, false);
    if (!self) co_return;
    // A failure is only logged: the stream goes on with the filter it has.
    if (!content) {
        m_s.log.write(QStringLiteral("Umbraline: could not refresh filter: ") + content.error().message);
        co_return;
    }
    // If the mirrored display is no longer listed, the loop ends without changing the filter.
    for (const CaptureDisplay& d : content->displays) {
        if (d.displayID != m_currentDisplayID) continue;
        ContentFilter filter = makeFilter(*content, d);
        MaybeError updated = co_await stream->updateContentFilter(std::move(filter));
        if (!self) co_return;
        if (updated) m_s.log.write(QStringLiteral("Umbraline: could not refresh filter: ") + updated->message);
        co_return;
    }
}

QCoro::Task<> MirrorController::waitUntilReady(double timeout) {
    const Date deadline = m_s.clock.now() + timeout;
    QPointer<MirrorController> self(this);
    // While running it waits for the first frame, before that for the start to end. It therefore
    // returns on a frame, on a failed start, on a stop or at the deadline, and the caller must
    // read hasFrame() or lastError() to tell which. The deadline is checked between sleeps of 50
    // ms, so the return can come slightly later.
    while (m_s.clock.now() < deadline && (m_isRunning ? !m_hasFrame : m_isStarting)) {
        co_await m_s.clock.sleep(0.05);
        if (!self) co_return;
    }
}

// ---- Frames and stream stops ---------------------------------------------------------------

void MirrorController::streamDidOutput(CaptureStream* stream, SampleBufferPtr buffer, StreamOutputType type) {
    // Runs on the stream's thread: inspect the frame only, and post the display work.
    if (type != StreamOutputType::screen || !buffer || !buffer->isValid) return;
    // A frame without complete status is dropped here, which leaves the previous picture on show.
    if (!buffer->status || *buffer->status != FrameStatus::complete) return;
    if (!buffer->surface) return;
    QPointer<MirrorController> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, stream, buffer] {
            if (self) self->showFrame(stream, buffer);
        },
        Qt::QueuedConnection);
}

void MirrorController::showFrame(CaptureStream* stream, SampleBufferPtr buffer) {
    // A frame queued before a stop may arrive after it; with both flags down it is dropped.
    if (!m_isRunning && !m_isStarting) return;
    // Only frames of the stream that runs or is being started: one of a stream stopped before
    // (still queued when a start began) would count as the new run's first.
    if (stream != m_stream.get() && stream != m_startingStream.get()) return;
    {
        LayerTransaction tx;
        m_contentLayer->setContents(buffer->surface);
    }
    // Replaced only after the layer has the new surface, so the buffer behind the picture on show
    // is held until then.
    m_displayedBuffer = std::move(buffer);
    if (!m_hasFrame) {
        m_hasFrame = true;
        // The layer already has its picture at this point, so the window never appears empty.
        // Later frames leave the alpha alone.
        if (m_window) m_window->setAlphaValue(1);
    }
}

void MirrorController::streamDidStop(CaptureStream* stream, const Error& error) {
    QPointer<MirrorController> self(this);
    // Called on any thread, so the change of state is queued. The error is captured by value
    // because the reference may not outlive this call.
    QMetaObject::invokeMethod(
        this,
        [self, stream, error] {
            if (self) self->streamStopped(stream, error);
        },
        Qt::QueuedConnection);
}

void MirrorController::streamStopped(CaptureStream* stream, Error error) {
    // Only the current stream's stop counts; an old stream of an earlier run changes nothing.
    if (!m_stream || m_stream.get() != stream) return;
    // The overlay timer is left running here, but its passes return at once while m_isRunning is
    // false. The picture stays in the layer of the hidden window until a stop or a failed start
    // drops it.
    m_stream.reset();
    m_isRunning = false;
    m_hasFrame = false;
    if (m_window) m_window->orderOut();
    m_lastError = describe(error);
    notifyChange();
}

// ---- Errors --------------------------------------------------------------------------------

QString MirrorController::describe(const Error& error, const CapturePermission& permission) {
    if (error.domain == kCaptureErrorDomain && error.code == kCaptureUserDeclined) return kPermissionNeeded;
    // Asked only after the explicit refusal. While the permission is missing, other errors also
    // show the permission text, so "No display found" reaches the user only when the permission is
    // there.
    if (permission.preflight()) return error.message;
    return kPermissionNeeded;
}

QString MirrorController::describe(const Error& error) const { return describe(error, m_s.permission); }

// ---- Window and placement ------------------------------------------------------------------

double MirrorController::cornerVisiblePoints() const {
    const double v = m_s.settings.defaults().doubleForKey(QStringLiteral("cornerVisiblePoints"));
    // Zero, negative and NaN values all fail the comparison and give 1, so some part of the window
    // stays on the screen.
    return v > 0 ? v : 1.0;
}

MirrorController::Placement MirrorController::placement() const {
    // The override wins over the stored text. Only the exact text "behind" selects that placement;
    // a missing or unknown value means the corner.
    if (placementOverride) return *placementOverride;
    const auto text = m_s.settings.defaults().stringForKey(QStringLiteral("placement"));
    return text && *text == QLatin1String("behind") ? Placement::behind : Placement::corner;
}

QRectF MirrorController::cornerFrame(const Screen& screen, double v, const std::vector<Screen>& allScreens) {
    const QRectF f = screen.frame;
    const double w = f.width(), h = f.height();
    const double minX = f.left(), minY = f.top(), maxX = f.left() + w, maxY = f.top() + h;  // y up
    // In order: top left, top right, bottom left, bottom right. On a 1920 x 1080 screen at the
    // origin with v = 1, the first is at (-1919, 1079) and shares only one square point with the
    // screen. If another screen lies directly to the left, from x = -1920 to 0, that candidate
    // overlaps its top row, and the second, at (1919, 1079), is taken.
    const QRectF candidates[4] = {
        QRectF(minX - w + v, maxY - v, w, h),
        QRectF(maxX - v, maxY - v, w, h),
        QRectF(minX - w + v, minY - h + v, w, h),
        QRectF(maxX - v, minY - h + v, w, h),
    };
    // The window's own screen is left out, as each candidate overlaps it by design.
    std::vector<QRectF> others;
    for (const Screen& s : allScreens)
        if (!(s == screen)) others.push_back(s.frame);
    for (const QRectF& c : candidates) {
        bool hits = false;
        for (const QRectF& o : others)
            if (c.intersects(o)) hits = true;
        if (!hits) return c;
    }
    // With every corner blocked, the top left is used although it shows on another screen.
    return candidates[0];
}

QRectF MirrorController::frame(Placement where, const Screen& screen) const {
    if (where == Placement::behind) return screen.frame;
    return cornerFrame(screen, cornerVisiblePoints(), m_s.screens.screens());
}

// Needs m_window. The overlay layer follows the new bounds here, but the cards inside keep their
// old frames until the next updateOverlay().
void MirrorController::placeWindow(const QRectF& rect) {
    m_window->setFrame(rect);
    LayerTransaction tx;
    m_overlayLayer->setFrame(m_contentLayer->bounds());
}

bool MirrorController::screensNeedRestart() const {
    if (!m_currentScreen) return true;
    const std::vector<Screen> now = m_s.screens.screens();
    auto ids = [](const std::vector<Screen>& list) {
        std::vector<uint32_t> out;
        for (const Screen& s : list) out.push_back(s.displayID());
        std::sort(out.begin(), out.end());
        return out;
    };
    // The IDs are sorted first, so the same displays in another order do not ask for a restart.
    if (ids(now) != ids(m_startScreens)) return true;
    const std::optional<Screen> chosen = chooseScreen();
    if (!chosen) return true;
    return chosen->displayID() != m_currentScreen->displayID() || chosen->frame != m_currentScreen->frame ||
           chosen->backingScale != m_currentScreen->backingScale;
}

void MirrorController::placeAgain() {
    // During pick mode the window is deliberately elsewhere, and endPicking() works out the
    // placement afresh.
    if (!m_window || !m_currentScreen || m_isPicking) return;
    const QRectF where = frame(placement(), *m_currentScreen);
    if (m_window->frame() != where) placeWindow(where);
}

void MirrorController::sendToBack() {
    if (!m_window) return;
    if (!m_window->isVisible()) return;
    if (placement() != Placement::behind) return;
    // Lowering the window now would take the pick tile away from the user who is looking for it.
    if (m_isPicking) return;
    m_window->orderBack(true);
}

// ---- Privacy overlay -----------------------------------------------------------------------

void MirrorController::startOverlay() {
    QPointer<MirrorController> self(this);
    m_overlayTimer = m_s.clock.every(overlayInterval, [self] {
        if (self) self->updateOverlay();
    });
    // The first pass runs at once, so the cards need not wait for the timer's first interval.
    updateOverlay();
}

bool MirrorController::isHiddenApp(const WindowInfo& window) {
    // A missing or negative PID becomes 0, which means unknown.
    const int32_t pid = std::max(window.ownerPID.value_or(0), 0);
    const WindowHints hints = ownerHints(window);
    // With neither a process nor a class there is nothing to identify, so the window gets no card
    // and no cache entry.
    if (pid == 0 && hints.wmClass.isEmpty() && hints.wmInstance.isEmpty()) return false;
    // Kept per process and what the window says of its application, as the capture keeps it: one
    // process may show windows of several applications (a relay, such as forwarding over SSH).
    const auto key = std::make_pair(
        pid, QStringList{hints.wmInstance, hints.wmClass, hints.gtkApplicationId, hints.kdeDesktopFile}.join(QChar(0)));
    // Answers last until refreshFilter() clears them, so a change of the hidden list needs a
    // refresh to take effect here.
    const auto cached = m_hiddenPIDs.find(key);
    if (cached != m_hiddenPIDs.end()) return cached->second;
    // The same resolver and the same rule as the capture's: a window the capture leaves out for
    // its application's ID gets a card (one without a known process by its class).
    QString id;
    if (m_overlay.identity) id = m_overlay.identity->resolveWindow(pid, hints).id;
    const bool hidden = !id.isEmpty() && isHiddenBy(id, m_s.settings.hiddenBundleIDs());
    m_hiddenPIDs.emplace(key, hidden);
    return hidden;
}

void MirrorController::updateOverlay() {
    if (!m_isRunning) return;
    // The width is the divisor of the scale below.
    if (!(m_displayBounds.width() > 0)) return;
    LayerTransaction tx;
    const QRectF bounds = m_contentLayer->bounds();
    m_overlayLayer->setFrame(bounds);
    const double H = bounds.height();
    // Window points per display point: 1 when the window is as wide as the display, about 0.18 for
    // the 340-point pick window of a 1920-point display. Both axes use it.
    const double s = bounds.width() / m_displayBounds.width();

    std::vector<WindowInfo> list;
    if (m_overlay.windowList)
        list = m_overlay.windowList->windows(WindowList::kOnScreenOnly | WindowList::kExcludeDesktopElements);
    OverlayInput input{m_displayBounds, m_s.ownPID, debugFakeHiddenRect,
                       [this](const WindowInfo& w) { return isHiddenApp(w); }};
    const std::vector<HiddenRegion> regions = hiddenRegions(list, input);

    std::vector<uint32_t> seen;
    seen.reserve(regions.size());
    for (const HiddenRegion& region : regions) {
        seen.push_back(region.id);
        // Indexing adds an empty entry for a new window number, which is filled below. A known
        // number gets the same layer again, so cards last from pass to pass.
        std::shared_ptr<Layer>& card = m_cardLayers[region.id];
        if (!card) {
            card = Layer::make();
            card->setContentsGravity(ContentsGravity::resize);
            m_overlayLayer->addSublayer(card);
        }
        // Goes from display coordinates (y down) to layer coordinates (y up), hence the
        // subtraction from the height. With H = 540 and s = 0.5, a window from y = 100 to 300 gets
        // its lower edge at 540 - 150 = 390 and a height of 100.
        const QRectF L = region.frame.translated(-m_displayBounds.topLeft());
        const QRectF cardFrame(L.left() * s, H - L.bottom() * s, L.width() * s, L.height() * s);
        // The image is made again only when the card moved, changed size or has no contents, which
        // spares drawing one on each pass.
        if (card->frame() != cardFrame || !card->hasContents()) {
            card->setFrame(cardFrame);
            std::optional<QImage> image;
            if (m_overlay.cardImage) image = m_overlay.cardImage(QSizeF(L.width() * s, L.height() * s), m_backingScale);
            card->setContentsScale(m_backingScale);
            if (image)
                card->setContents(*image);
            else
                card->setContents(std::monostate{});
            // A window as large as the display gets square corners. Otherwise the radius shrinks
            // with the mirror: 12 points become 6 at s = 0.5.
            card->setCornerRadius(region.frame.size() == m_displayBounds.size() ? 0 : cardCornerRadius * s);
        }
        // A window that nothing covers needs no mask, and one left from an earlier pass is
        // removed.
        if (region.visible.size() == 1 && region.visible.front() == region.frame) {
            card->setMask(std::nullopt);
        } else {
            // The mask in the card's own coordinates (origin bottom-left, y up).
            std::vector<QRectF> path;
            path.reserve(region.visible.size());
            for (const QRectF& p : region.visible) {
                // Each visible piece is first made relative to its window and then flipped: in a
                // window 200 high, a strip over the top 50 starts at (200 - 50) * s.
                const QRectF q = p.translated(-region.frame.topLeft());
                path.emplace_back(q.left() * s, (region.frame.height() - q.bottom()) * s, q.width() * s,
                                  q.height() * s);
            }
            card->setMask(std::move(path));
        }
    }
    // Removes the cards of windows that closed, became fully covered or are no longer hidden, that
    // is, those without a region in this pass. erase() returns the next iterator, so only the
    // other branch advances.
    for (auto it = m_cardLayers.begin(); it != m_cardLayers.end();) {
        if (std::find(seen.begin(), seen.end(), it->first) == seen.end()) {
            it->second->removeFromSuperlayer();
            it = m_cardLayers.erase(it);
        } else {
            ++it;
        }
    }
}

// ---- Pick mode -----------------------------------------------------------------------------

QRectF MirrorController::pickFrame(const Screen& screen) {
    const QRectF v = screen.visibleFrame;
    const double right = v.left() + v.width(), top = v.top() + v.height();  // y up: top is the max y
    // Leaves 16 points to the right and above. A work area of 1920 x 1040 at the origin puts the
    // tile at x = 1920 - 340 - 16 = 1564 and y = 1040 - 220 - 16 = 804.
    return QRectF(right - pickTileWidth - 16, top - pickTileHeight - 16, pickTileWidth, pickTileHeight);
}

void MirrorController::beginPicking(double seconds) {
    if (!m_isRunning || !m_window || !m_currentScreen) return;
    const QRectF where = pickFrame(*m_currentScreen);
    {
        LayerTransaction tx;
        m_pickLayer->setFrame(QRectF(0, 0, pickTileWidth, pickTileHeight));
        m_pickLayer->setZPosition(100);
        m_pickLayer->setContentsScale(m_backingScale);
        if (std::optional<QImage> tile = PickTile::image(QSizeF(pickTileWidth, pickTileHeight), 0, m_backingScale))
            m_pickLayer->setContents(*tile);
        else
            m_pickLayer->setContents(std::monostate{});
        // A second beginPicking() during pick mode finds the tile already in place and must not
        // add it again.
        if (!m_pickLayer->superlayer()) m_contentLayer->addSublayer(m_pickLayer);
    }
    placeWindow(where);  // first: the window manager is told this place when it takes the window
    m_window->setOrdinary(true);
    m_windowOrdinary = true;
    m_window->setAlphaValue(1);
    m_window->orderFront();
    // From here on placeAgain() and sendToBack() leave the window alone.
    m_isPicking = true;
    updateOverlay();  // the cards follow the window's new size at once

    // Each call gets its own number, and a timer acts only if its number is still current. Picking
    // again before the time is up therefore starts the countdown anew: the timer with 3 finds 4
    // and does nothing.
    const uint64_t generation = ++m_pickGeneration;
    QPointer<MirrorController> self(this);
    m_s.clock.schedule(seconds, [self, generation] {
        if (self && self->m_pickGeneration == generation) self->endPicking();
    });
}

void MirrorController::endPicking() {
    if (!m_isPicking) return;
    cancelPicking();
    if (!m_window || !m_currentScreen) return;
    restoreWindowStyle();
    // Read now rather than remembered from before, so a placement changed during pick mode
    // applies.
    const Placement where = placement();
    placeWindow(frame(where, *m_currentScreen));
    m_window->orderBack(where == Placement::behind);
    updateOverlay();
}

void MirrorController::cancelPicking() {
    // stop() calls this even when pick mode is off. m_windowOrdinary is left as it is, because it
    // is what tells restoreWindowStyle() later that the window still has to be changed back.
    m_isPicking = false;
    ++m_pickGeneration;  // the pick timer no longer acts
    LayerTransaction tx;
    m_pickLayer->removeFromSuperlayer();
}

void MirrorController::restoreWindowStyle() {
    // Does nothing for a window that pick mode has not changed, so each start can call it without
    // a check.
    if (!m_windowOrdinary || !m_window) return;
    m_window->setOrdinary(false);
    m_windowOrdinary = false;
}
