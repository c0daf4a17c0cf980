#pragma once
// In-memory stand-ins for the platform services, for unit tests of the program's logic.
#include <QJsonObject>
#include <QStringList>
#include <coroutine>
#include <map>
#include <vector>

#include "Alerts.h"
#include "AppIdentity.h"
#include "Applications.h"
#include "Browsers.h"
#include "Bundle.h"
#include "Capture.h"
#include "Clipboard.h"
#include "Clock.h"
#include "DefaultsStore.h"
#include "Devices.h"
#include "Layer.h"
#include "Log.h"
#include "LoginItem.h"
#include "Notifications.h"
#include "Panels.h"
#include "Permission.h"
#include "PickMode.h"
#include "PlatformWindow.h"
#include "Screens.h"
#include "StatusItem.h"
#include "SystemEvents.h"
#include "WindowList.h"

// Coroutines waiting for the test to let them go on.
class Gate {
public:
    struct Awaiter {
        Gate* gate;
        bool await_ready() const { return gate->m_open; }
        void await_suspend(std::coroutine_handle<> h) { gate->m_waiters.push_back(h); }
        void await_resume() const {}
    };
    Awaiter wait() { return Awaiter{this}; }
    // Resumes every waiter; the gate stays open when keepOpen.
    void release(bool keepOpen = true);
    bool hasWaiters() const { return !m_waiters.empty(); }
    void close() { m_open = false; }

private:
    bool m_open = false;
    std::vector<std::coroutine_handle<>> m_waiters;
};

// A movable clock: time stands still until advance(); scheduled work runs when its time comes,
// and queued main-thread calls are processed after each step.
class FakeClock : public Clock {
public:
    explicit FakeClock(Date start = 1'000'000.0) : m_now(start) {}
    Date now() const override { return m_now; }
    void schedule(double delaySeconds, std::function<void()> fn) override;
    QCoro::Task<> sleep(double delaySeconds) override;
    std::unique_ptr<Repeating> every(double intervalSeconds, std::function<void()> fn) override;

    // Moves time forward by seconds, running everything that falls due in order.
    void advance(double seconds);
    void set(Date now) { m_now = now; }
    size_t pending() const { return m_entries.size(); }
    int repeatingCount() const;

private:
public:
    // A repeating entry's state, shared with its handle.
    struct RepeatState {
        bool alive = true;
        bool paused = false;
        uint64_t generation = 0;  // entries of an older generation were left by a pause
        double interval = 0;
        std::function<void()> fn;
    };
    void resumeRepeating(const std::shared_ptr<RepeatState>& state);

private:
    struct Entry {
        Date due;
        uint64_t seq;
        std::function<void()> fn;
        std::shared_ptr<RepeatState> repeat;  // set: a repeating timer's next run
        uint64_t generation = 0;
    };
    Date m_now;
    uint64_t m_seq = 0;
    std::vector<Entry> m_entries;
};

// Runs queued main-thread calls (tasks started with startTask, posted frames) until none are left.
void drainEvents();

class FakeDefaultsStore : public DefaultsStore {
public:
    QJsonValue storedValue(const QString& key) const override { return data.value(key); }
    void setValue(const QString& key, const QJsonValue& value) override {
        ++writes;
        if (value.isUndefined())
            data.remove(key);
        else
            data.insert(key, value);
    }
    void setOnExternalChange(std::function<void(const QStringList& keys)> fn) override { onChange = std::move(fn); }
    std::optional<QString> readProblem() const override { return problem; }
    // Someone edits the store from outside: it now holds edited, and the listener hears which
    // values changed.
    void externalEdit(const QJsonObject& edited) {
        const QStringList keys = changedKeys(data, edited);
        data = edited;
        if (!keys.isEmpty() && onChange) onChange(keys);
    }
    QJsonObject data;
    int writes = 0;
    std::function<void(const QStringList&)> onChange;
    std::optional<QString> problem;  // what readProblem() reports
};

class FakeLog : public Log {
public:
    void write(const QString& line) override { lines.append(line); }
    QStringList lines;
};

class FakeBundle : public Bundle {
public:
    QJsonValue infoValue(const QString& key) const override { return info.value(key); }
    std::optional<QString> resourcePath(const QString& name, const QString& ext) const override {
        const auto it = resources.find(ext.isEmpty() ? name : name + '.' + ext);
        return it == resources.end() ? std::nullopt : std::optional<QString>(it->second);
    }
    QJsonObject info;
    std::map<QString, QString> resources;  // "name.ext" (or a folder's "name") -> path
};

class FakePermission : public CapturePermission {
public:
    bool preflight() const override { return granted; }
    void request() override { ++requests; }
    bool openSettings() override {
        ++settingsOpened;
        return hasSettings;
    }
    bool granted = true;
    int requests = 0;
    bool hasSettings = false;
    int settingsOpened = 0;
};

class FakeScreens : public Screens {
public:
    std::vector<Screen> screens() const override { return list; }
    std::optional<Screen> mainScreen() const override {
        if (list.empty()) return std::nullopt;
        return list.front();
    }
    uint32_t mainDisplayID() const override { return mainID; }
    QRectF displayBounds(uint32_t id) const override;
    void setOnChange(std::function<void()> fn) override { onChange = std::move(fn); }

    // One screen of w x h points with display ID id at the origin.
    static Screen make(uint32_t id, QRectF frame, double scale = 1.0);
    std::vector<Screen> list;
    uint32_t mainID = 0;
    std::function<void()> onChange;
};

class FakeSurface : public Surface {
public:
    explicit FakeSurface(QSize size = {100, 100}) : m_size(size) {}
    QSize pixelSize() const override { return m_size; }

private:
    QSize m_size;
};

class FakeCaptureService;

class FakeCaptureStream : public CaptureStream {
public:
    FakeCaptureStream(FakeCaptureService& service, ContentFilter filter, StreamConfiguration config,
                      StreamDelegate* delegate)
        : m_service(service), filter(std::move(filter)), config(config), delegate(delegate) {}
    MaybeError addStreamOutput(StreamOutput* o, StreamOutputType) override;
    QCoro::Task<MaybeError> startCapture() override;
    QCoro::Task<MaybeError> stopCapture() override;
    QCoro::Task<MaybeError> updateContentFilter(ContentFilter filter) override;
    void stopAndWait() override { stopped = waitedFor = true; }

    // Delivers a frame the way the stream's thread would.
    void deliver(std::optional<FrameStatus> status, SurfacePtr surface = std::make_shared<FakeSurface>(),
                 bool valid = true);
    // Reports that the stream stopped by itself.
    void fail(const Error& error) { delegate->streamDidStop(this, error); }

    FakeCaptureService& m_service;
    ContentFilter filter;
    StreamConfiguration config;
    StreamDelegate* delegate;
    StreamOutput* output = nullptr;
    bool started = false;
    bool stopped = false;
    bool waitedFor = false;  // stopAndWait() was called
    std::vector<ContentFilter> updates;
};

class FakeCaptureService : public CaptureService {
public:
    QCoro::Task<Expected<ShareableContent>> shareableContent(bool excludeDesktop, bool onScreenOnly) override;
    std::shared_ptr<CaptureStream> makeStream(ContentFilter filter, StreamConfiguration config,
                                              StreamDelegate* delegate) override;
    QCoro::Task<Expected<QImage>> screenshot(ContentFilter filter, int width, int height) override;

    // Scripted answers.
    std::optional<Error> contentError;
    ShareableContent content;
    MaybeError addOutputError;
    MaybeError startError;
    MaybeError updateError;
    // When set, shareable content, starts and stops wait on these gates until the test releases
    // them.
    Gate* contentGate = nullptr;
    Gate* startGate = nullptr;
    Gate* stopGate = nullptr;

    int contentCalls = 0;
    std::vector<std::shared_ptr<FakeCaptureStream>> streams;
    std::shared_ptr<FakeCaptureStream> last() const { return streams.empty() ? nullptr : streams.back(); }
};

class FakeWindow : public PlatformWindow {
public:
    void setTitle(const QString& t) override { title = t; }
    void setFrame(const QRectF& f) override { m_frame = f; }
    QRectF frame() const override { return m_frame; }
    void setAlphaValue(double a) override { alpha = a; }
    double alphaValue() const override { return alpha; }
    void orderBack() override {
        visible = true;
        ++orderBackCount;
    }
    void orderFront() override {
        visible = true;
        ++orderFrontCount;
    }
    void orderOut() override {
        visible = false;
        ++orderOutCount;
    }
    bool isVisible() const override { return visible; }
    void setStaysBehind(bool s) override { staysBehind = s; }
    void setOrdinary(bool o) override {
        ordinary = o;
        ++styleChanges;
    }
    bool isOrdinary() const override { return ordinary; }
    void setContentLayer(std::shared_ptr<Layer> l) override { layer = std::move(l); }
    uint32_t windowNumber() const override { return 42; }

    QString title;
    QRectF m_frame;
    double alpha = 1;
    bool visible = false;
    bool staysBehind = false;
    bool ordinary = false;
    int styleChanges = 0;
    int orderBackCount = 0, orderFrontCount = 0, orderOutCount = 0;
    std::shared_ptr<Layer> layer;
    WindowSetup setup;
};

class FakeWindowSystem : public WindowSystem {
public:
    std::unique_ptr<PlatformWindow> makeWindow(const WindowSetup& setup) override;
    std::vector<FakeWindow*> windows;
};

class FakeAlerts : public Alerts {
public:
    AlertResult runModal(const AlertSpec& alert) override {
        shown.push_back(alert);
        // What the user and the nested event loop do while it is open.
        if (whileOpen) whileOpen();
        AlertResult r = answer;
        if (keepsBoxAsShown) r.suppressionTicked = alert.suppressionTicked;
        return r;
    }
    void activateIgnoringOtherApps() override { ++activations; }
    std::vector<AlertSpec> shown;
    std::function<void()> whileOpen;
    AlertResult answer;
    bool keepsBoxAsShown = false;
    int activations = 0;
};

class FakeLoginItem : public LoginItem {
public:
    bool isRegistered() const override { return registered; }
    MaybeError registerItem() override {
        ++registerCalls;
        if (error) return error;
        registered = true;
        return std::nullopt;
    }
    MaybeError unregisterItem() override {
        ++unregisterCalls;
        registered = false;
        return std::nullopt;
    }
    bool registered = false;
    int registerCalls = 0, unregisterCalls = 0;
    MaybeError error;
};

class FakeAudioProcesses : public AudioProcesses {
public:
    std::optional<std::vector<AudioProcess>> processes() override {
        ++calls;
        return result;
    }
    std::optional<std::vector<AudioProcess>> result = std::vector<AudioProcess>{};
    int calls = 0;
};

class FakeCameraDevices : public CameraDevices {
public:
    std::optional<std::vector<CameraDevice>> devices() override {
        ++calls;
        return result;
    }
    std::optional<std::vector<CameraDevice>> result = std::vector<CameraDevice>{};
    int calls = 0;
};

class FakeSystemEvents : public SystemEvents {
public:
    void setOnWake(std::function<void()> fn) override { wake = std::move(fn); }
    void setOnScreensChanged(std::function<void()> fn) override { screens = std::move(fn); }
    void setOnActivationChanged(std::function<void()> fn) override { activation = std::move(fn); }
    void setOnApplicationLaunched(std::function<void(const LaunchedApplication&)> fn) override {
        launched = std::move(fn);
    }
    std::function<void()> wake, screens, activation;
    std::function<void(const LaunchedApplication&)> launched;
};

class FakeStatusItem : public StatusItem {
public:
    void setImage(const QImage& i, bool t) override {
        image = i;
        isTemplate = t;
    }
    void setToolTip(const QString& t) override { toolTip = t; }
    void setMenuProvider(std::function<std::vector<MenuEntry>()> p) override { provider = std::move(p); }
    QImage image;
    bool isTemplate = false;
    QString toolTip;
    std::function<std::vector<MenuEntry>()> provider;
};

class FakeStatusBar : public StatusBar {
public:
    std::unique_ptr<StatusItem> makeStatusItem() override {
        auto item = std::make_unique<FakeStatusItem>();
        items.push_back(item.get());
        return item;
    }
    std::vector<FakeStatusItem*> items;
};

class FakeNotificationServer : public NotificationServer {
public:
    std::optional<int32_t> ownerPID() override {
        ++asked;
        return pid;
    }
    void setOnOwnerChange(std::function<void()> fn) override { onChange = std::move(fn); }
    // Another process took (or gave up) the service, as the bus reports it.
    void changeOwner(std::optional<int32_t> newPID) {
        pid = newPID;
        if (onChange) onChange();
    }
    std::optional<int32_t> pid;
    std::function<void()> onChange;
    int asked = 0;
};

// Running and installed applications by ID, as the test lists them; counts the lookups.
class FakeApplications : public Applications {
public:
    std::vector<RunningApplication> runningApplications(const QString& id) override {
        ++runningLookups;
        std::vector<RunningApplication> out;
        for (const RunningApplication& app : running)
            if (app.bundleIdentifier == id) out.push_back(app);
        return out;
    }
    std::optional<InstalledApplication> installedApplication(const QString& id) override {
        ++installedLookups;
        const auto it = installed.find(id);
        if (it == installed.end()) return std::nullopt;
        return it->second;
    }
    std::vector<RunningApplication> regularApplications() override { return regular; }
    QImage icon(const QString& id, int size) override {
        if (!installed.count(id)) return {};
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::red);
        return image;
    }
    std::vector<RunningApplication> running;
    std::vector<RunningApplication> regular;  // the desktop applications running now
    std::map<QString, InstalledApplication> installed;
    int runningLookups = 0, installedLookups = 0;
};

// A window list as the test sets it, front first; counts the reads.
class FakeWindowList : public WindowList {
public:
    std::vector<WindowInfo> windows(int options) override {
        ++reads;
        lastOptions = options;
        return list;
    }
    std::vector<WindowInfo> list;
    int reads = 0;
    int lastOptions = 0;
};

// Application IDs by process, as the test sets them; counts the lookups.
class FakeAppIdentity : public AppIdentity {
public:
    using AppIdentity::resolve;
    AppInfo resolveWindow(pid_t pid, const WindowHints& hints) override {
        const QString& wmClass = hints.wmClass;
        ++lookups;
        if (const auto c = idsByClass.find(wmClass); c != idsByClass.end()) return AppInfo{c->second, c->second};
        const auto it = ids.find(pid);
        return it == ids.end() ? AppInfo{} : AppInfo{it->second, it->second};
    }
    std::map<pid_t, QString> ids;
    std::map<QString, QString> idsByClass;  // window class -> ID, before the process's own
    int lookups = 0;
};

// Records the panels shown; the application chooser answers chosen (an application ID).
class FakePanels : public Panels {
public:
    std::optional<QString> chooseApplication(const ApplicationChooserSpec& chooser) override {
        opened.push_back(chooser);
        return chosen;
    }
    void showAbout(const AboutSpec& about) override { abouts.push_back(about); }
    bool openURL(const QUrl& url) override {
        urls.push_back(url);
        return true;
    }
    std::optional<QString> chosen;
    std::vector<ApplicationChooserSpec> opened;
    std::vector<AboutSpec> abouts;
    std::vector<QUrl> urls;
};

// Records what pick mode was asked for.
class FakePickMode : public PickMode {
public:
    void beginPicking(double seconds) override { begun.push_back(seconds); }
    void endPicking() override { ++ended; }
    std::vector<double> begun;
    int ended = 0;
};

// A browser at location when installed; records what it was asked to open.
class FakeBrowsers : public Browsers {
public:
    struct Opened {
        QUrl url;
        std::optional<QString> location;  // none: the default handler
        bool operator==(const Opened&) const = default;
    };
    std::optional<QString> chromeLocation() const override { return location; }
    bool openURL(const QUrl& url, const QString& at) override {
        opened.push_back({url, at});
        return true;
    }
    bool openURLWithDefaultHandler(const QUrl& url) override {
        opened.push_back({url, std::nullopt});
        return true;
    }
    std::optional<QString> location;
    std::vector<Opened> opened;
};

// Holds what was put on it; every write is counted.
class FakeClipboard : public Clipboard {
public:
    void setText(const QString& t) override {
        text = t;
        ++writes;
    }
    std::optional<QString> text;
    int writes = 0;
};
