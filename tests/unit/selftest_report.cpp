// The self-test's report against scripted windows, lists and captures: the lines and their
// order, the colour rule, and what each failure turns into.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <map>
#include <set>

#include "AppDelegate.h"
#include "Layer.h"
#include "MirrorController.h"
#include "OwnWindows.h"
#include "WindowCapture.h"
#include "core/DeviceUsage.h"
#include "core/Settings.h"
#include "fakes/Fakes.h"
#include "selftest/SelfTest.h"

namespace {

// Runs the self-test against fakes and checks the report it leaves behind. makeWindow() numbers
// each window and enters it in NumberedWindows::live; the own-window list, the capture listing and
// the scripted captures all read that one map, so a destroyed window disappears from all of them
// together. runToEnd() advances the fake clock until the run's task is ready, and the tests then
// read report.txt and look for the saved images. In a full run the trials get windows 100, 101 and
// 102 and the mirror 103. Formatting and colour helpers are checked on their own, without a run.
constexpr int32_t kOwnPID = 500;
constexpr uint32_t kFirstWindow = 100;  // the windows this process makes are numbered from here

// Windows of the mirror window's class with numbers of their own, known while they live.
class NumberedWindows : public WindowSystem {
public:
    class Window : public FakeWindow {
    public:
        Window(NumberedWindows& system, uint32_t number) : m_system(system), m_number(number) {}
        // The window takes itself out of live, which holds plain pointers, so the system has to
        // outlive its windows.
        ~Window() override { m_system.live.erase(m_number); }
        uint32_t windowNumber() const override { return m_number; }

    private:
        NumberedWindows& m_system;
        uint32_t m_number;
    };
    // The caller owns the window and live just points to it. next goes up even when earlier
    // windows are gone, so a number is not used twice and the map's order is the order of
    // creation.
    std::unique_ptr<PlatformWindow> makeWindow(const WindowSetup& setup) override {
        auto w = std::make_unique<Window>(*this, next);
        w->setup = setup;
        w->title = setup.title;
        live[next++] = w.get();
        return w;
    }
    std::map<uint32_t, Window*> live;
    uint32_t next = kFirstWindow;
};

// This process's windows: the live ones, in the order they were made.
class LiveOwnWindows : public OwnWindows {
public:
    explicit LiveOwnWindows(NumberedWindows& system) : m_system(system) {}
    std::vector<OwnWindow> windows() override {
        std::vector<OwnWindow> out;
        for (const auto& [number, w] : m_system.live) out.push_back(OwnWindow{number, w->title, w->isVisible()});
        return out;
    }

private:
    NumberedWindows& m_system;
};

// Lists every live window of ours, unless the test leaves it out of the on-screen list or of
// every list.
class ListingCapture : public FakeCaptureService {
public:
    explicit ListingCapture(NumberedWindows& system) : m_system(system) {}
    // A contentError makes the whole listing fail. Otherwise live windows are added to a copy of
    // content, so they do not pile up in the script from call to call. unlisted drops a window
    // from both kinds of listing, notOnScreen just from those that ask for on-screen windows.
    QCoro::Task<Expected<ShareableContent>> shareableContent(bool excludeDesktop, bool onScreenOnly) override {
        ++contentCalls;
        if (contentError) co_return Expected<ShareableContent>(Error(*contentError));
        ShareableContent c = content;
        for (const auto& [number, w] : m_system.live) {
            if (unlisted.count(number) || (onScreenOnly && notOnScreen.count(number))) continue;
            c.windows.push_back(CaptureWindow{number, kOwnPID});
        }
        co_return Expected<ShareableContent>(std::move(c));
    }
    std::set<uint32_t> notOnScreen, unlisted;

private:
    NumberedWindows& m_system;
};

// A window's content: a pattern window shows its layer's background colour; the mirror's
// window what the test scripts, capture by capture.
class ScriptedWindowCapture : public WindowCapture {
public:
    ScriptedWindowCapture(NumberedWindows& system, FakeClock& clock) : m_system(system), m_clock(clock) {}
    QCoro::Task<Expected<QImage>> captureWindow(uint32_t window, int width, int height) override {
        // Noted before anything can fail, so failed captures count too and their times can be
        // compared.
        calls.push_back({window, m_clock.now()});
        auto it = m_system.live.find(window);
        if (it == m_system.live.end()) co_return Expected<QImage>(Error{"test", 1, "no such window"});
        const auto& layer = it->second->layer;
        // Fills the requested size with the layer's present colour, so green and blue follow
        // whatever the run has set at that moment. A live window that does not match here takes
        // the next scripted shot.
        if (it->second->title == SelfTest::patternWindowTitle() && layer && layer->backgroundColor()) {
            QImage image(width, height, QImage::Format_RGB32);
            image.fill(*layer->backgroundColor());
            co_return Expected<QImage>(image);
        }
        if (mirrorShots.empty()) co_return Expected<QImage>(Error{"test", 1, "nothing scripted"});
        // Each shot is used once, in order, and keeps its own size whatever was asked for. When
        // none are left the capture fails, as it does in the tests that script no shots.
        Expected<QImage> shot = mirrorShots.front();
        mirrorShots.erase(mirrorShots.begin());
        co_return shot;
    }
    std::vector<Expected<QImage>> mirrorShots;
    std::vector<std::pair<uint32_t, Date>> calls;

private:
    NumberedWindows& m_system;
    FakeClock& m_clock;
};

// An image whose left half is white and right half black: brightness 127.5, variation 127.5.
QImage halfWhite(int w = 1470, int h = 956) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::black);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w / 2; ++x) image.setPixel(x, y, qRgb(255, 255, 255));
    return image;
}

// Builds a mirror on fakes with one main screen of 1000 x 500. The order of the members matters:
// the fakes refer to windows and clock, and the mirror is given the fakes, so what is used is
// declared before what uses it. Destruction runs in reverse, and the mirror goes before the window
// system.
class SelfTestRun : public ::testing::Test {
protected:
    FakeDefaultsStore store;
    Settings settings{store};
    NumberedWindows windows;
    ListingCapture capture{windows};
    FakeScreens screens;
    FakePermission permission;
    FakeClock clock{1'700'000'000.25};  // 2023-11-14 22:13:20 UTC
    FakeLog log;
    FakeWindowList windowList;
    LiveOwnWindows own{windows};
    ScriptedWindowCapture shots{windows, clock};
    std::unique_ptr<MirrorController> mirror;
    QTemporaryDir dir;
    QString out;

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // Neither folder exists yet, so the run has to create the whole path itself.
        out = dir.path() + "/deep/report";
        screens.list = {FakeScreens::make(1, QRectF(0, 0, 1000, 500))};
        screens.mainID = 1;
        capture.content.displays = {{1, 1000, 500}};
        capture.content.applications = {{kOwnPID, "org.umbraline.Umbraline", "Umbraline"}};
        mirror = std::make_unique<MirrorController>(
            MirrorServices{settings, capture, screens, permission, windows, clock, log, nullptr, kOwnPID});
    }

    // Runs the self-test to its end: time moves on in small steps, and the mirror's stream
    // delivers a frame once it runs.
    void runToEnd() {
        QCoro::Task<> task = SelfTest::run(
            *mirror, out, SelfTestServices{capture, shots, windowList, own, screens, permission, windows, clock});
        // At most 2000 steps of 0.05 s, or 100 s of fake time, so a run that hangs fails the test
        // instead of blocking it.
        for (int i = 0; i < 2000 && !task.isReady(); ++i) {
            // A frame goes out once the newest stream has started and while the mirror has none;
            // without it the mirror would have no frame to report.
            if (auto s = capture.last(); s && s->started && !s->stopped && !mirror->hasFrame())
                s->deliver(FrameStatus::complete);
            clock.advance(0.05);
        }
        ASSERT_TRUE(task.isReady()) << "the run ends";
    }
    QString report() const {
        QFile f(out + "/report.txt");
        // A missing report reads as empty text, so a test that expects a line in it fails on that
        // line.
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    bool png(int i) const { return QFile::exists(out + QString("/mirror-%1.png").arg(i)); }
    // The text after the mirror stage's title.
    QString mirrorStage() const { return report().section("[real mirror", 1); }
};

}  // namespace

TEST(SelfTestFormat, FrameNumbersInShortestFormWithPointZeroOnWholeOnes) {
    struct Case {
        QRectF frame;
        const char* text;
    } cases[] = {
        {{-799, 599, 800, 600}, "(-799.0, 599.0, 800.0, 600.0)"},
        {{0, 0, 1920, 1080}, "(0.0, 0.0, 1920.0, 1080.0)"},
        {{0.5, -0.25, 0.1, 1439.75}, "(0.5, -0.25, 0.1, 1439.75)"},
        {{1.0 / 3, 2e-5, 123456789.0, 1e6}, "(0.3333333333333333, 0.00002, 123456789.0, 1000000.0)"},
    };
    // A third is written with the 16 digits needed to read back the same double, 2e-5 without an
    // exponent, and a whole number such as 1e6 gets a trailing .0.
    for (const Case& c : cases) EXPECT_EQ(SelfTest::frameText(c.frame), c.text);
}

TEST(SelfTestFormat, HeaderIsTheTimeInUTC) {
    // The fraction is dropped, not rounded: .999 still gives second 20.
    EXPECT_EQ(SelfTest::headerLine(1'700'000'000.999), "Umbraline self-test 2023-11-14 22:13:20 +0000\n");
    EXPECT_EQ(SelfTest::headerLine(0), "Umbraline self-test 1970-01-01 00:00:00 +0000\n");
}

TEST(SelfTestFormat, ColourLabelsAtTheirThresholds) {
    struct Case {
        QRgb fill;
        const char* label;
    } cases[] = {
        {qRgb(79, 151, 79), "GREEN"},   {qRgb(80, 151, 79), "other"}, {qRgb(79, 151, 80), "other"},
        {qRgb(79, 150, 79), "other"},   {qRgb(79, 79, 151), "BLUE"},  {qRgb(80, 79, 151), "other"},
        {qRgb(79, 80, 151), "other"},   {qRgb(0, 255, 0), "GREEN"},   {qRgb(0, 0, 255), "BLUE"},
        {qRgb(255, 255, 255), "other"},
    };
    // The table sets the limits at a main channel above 150 and the other two below 80: 151 with
    // 79 and 79 is GREEN, while a green of 150, or an 80 in either of the others, gives other.
    for (const Case& c : cases) {
        QImage image(160, 100, QImage::Format_RGB32);
        image.fill(c.fill);
        const SelfTest::Colour avg = SelfTest::averageColour(image);
        EXPECT_EQ(avg.red, qRed(c.fill));
        EXPECT_EQ(avg.green, qGreen(c.fill));
        EXPECT_EQ(avg.blue, qBlue(c.fill));
        EXPECT_EQ(SelfTest::colourLabel(avg), c.label) << qRed(c.fill) << "," << qGreen(c.fill) << "," << qBlue(c.fill);
    }
    // Averages are integer quotients over the 64 pixels: half green (255) is 127, not 128.
    QImage half(160, 100, QImage::Format_RGB32);
    // 32 of the 64 sampled pixels are green, so the sum is 32 x 255 = 8160 and the quotient 127.5
    // loses its half.
    half.fill(Qt::black);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 80; ++x) half.setPixel(x, y, qRgb(0, 255, 0));
    EXPECT_EQ(SelfTest::averageColour(half).green, 127);
    // Transparent pixels count as black.
    QImage clear(160, 100, QImage::Format_ARGB32);
    clear.fill(Qt::transparent);
    EXPECT_EQ(SelfTest::averageColour(clear).green, 0);
}

TEST(SelfTestFormat, BrightnessAndVariation) {
    // With half the pixels at 255 and half at 0, the mean is 127.5 and each pixel lies 127.5 away
    // from it. The even grey further down has 90 as its mean and no distance from it at all.
    const SelfTest::Measure m = SelfTest::measure(halfWhite(640, 400));
    EXPECT_DOUBLE_EQ(m.brightness, 127.5);
    EXPECT_DOUBLE_EQ(m.variation, 127.5);
    QImage grey(1470, 956, QImage::Format_RGB32);
    grey.fill(qRgb(90, 90, 90));
    const SelfTest::Measure flat = SelfTest::measure(grey);
    EXPECT_DOUBLE_EQ(flat.brightness, 90);
    EXPECT_DOUBLE_EQ(flat.variation, 0) << "a frozen, even picture has no variation";
}

TEST_F(SelfTestRun, ReportOfAWorkingDisplay) {
    permission.granted = true;
    screens.list.push_back(FakeScreens::make(2, QRectF(1000, 0, 800, 600)));
    // Each window of ours is listed with another application's window in front and one whose
    // layer is not ordinary (left out of the stack), and one without an owner's name.
    auto window = [](uint32_t number, std::optional<int32_t> pid, const char* name, int layer, QRectF bounds) {
        WindowInfo w;
        w.number = number;
        w.ownerPID = pid;
        if (name) w.ownerName = QString::fromUtf8(name);
        w.layer = layer;
        w.bounds = bounds;
        w.alpha = 1.0;
        return w;
    };
    windowList.list = {
        window(7, 321, "Editor", 0, QRectF(0, 0, 10, 10)),
        window(8, 321, "Panel", 20, QRectF(0, 0, 10, 10)),
        window(9, std::nullopt, nullptr, 0, QRectF(0, 0, 10, 10)),
    };
    // The window list follows the windows of ours that live.
    for (uint32_t n = kFirstWindow; n < kFirstWindow + 4; ++n)
        windowList.list.push_back(window(n, kOwnPID, "Umbraline", 0, QRectF()));
    shots.mirrorShots = {halfWhite(), halfWhite()};
    runToEnd();

    // All four numbers are listed from the start, before the later windows exist, so each stack
    // line names three other windows of ours and the [MIRROR] mark moves back by one from stage to
    // stage. The corner frames leave 1 or 4 points on the screen: x = 1 - 1000 = -999 and y = 500
    // - 1 = 499, or -996 and 496.
    const QString trial =
        "  stack (front > back): Editor > ? > [MIRROR] > Umbraline > Umbraline > Umbraline\n"
        "  picker lists it: captureService=true windowList=true\n"
        "  green: rgb=(0,255,0) GREEN\n"
        "  blue:  rgb=(0,0,255) BLUE\n";
    // The mirror window is the fourth window made (103).
    const QString expected =
        "Umbraline self-test 2023-11-14 22:13:20 +0000\n"
        "screenRecordingAllowed=true screens=2\n"
        "\n[corner 1pt] frame=(-999.0, 499.0, 1000.0, 500.0)\n" +
        QString(trial) + "\n[corner 4pt] frame=(-996.0, 496.0, 1000.0, 500.0)\n" +
        QString(trial).replace("Editor > ? > [MIRROR] > Umbraline", "Editor > ? > Umbraline > [MIRROR]") +
        "\n[behind] frame=(0.0, 0.0, 1000.0, 500.0)\n" +
        QString(trial).replace("Editor > ? > [MIRROR] > Umbraline > Umbraline",
                               "Editor > ? > Umbraline > Umbraline > [MIRROR]") +
        "\n[real mirror, placement=corner, with a pretend hidden window]\n"
        "  running=true gotFrame=true error=-\n"
        "  excluded from capture: [\"Umbraline (org.umbraline.Umbraline)\"]\n"
        "  stack (front > back): Editor > ? > Umbraline > Umbraline > Umbraline > [MIRROR]\n"
        "  picker lists it: captureService=true windowList=true\n"
        "  capture 1: 1470x956 brightness=127.5 variation=127.5\n"
        "  capture 2: 1470x956 brightness=127.5 variation=127.5\n";
    EXPECT_EQ(report(), expected);
    EXPECT_TRUE(png(1));
    EXPECT_TRUE(png(2));
    QImage saved(out + "/mirror-1.png");
    EXPECT_EQ(saved.size(), QSize(1470, 956));
    // Pixel (10,10) lies in the white left half, so this checks the saved picture and not just its
    // size.
    EXPECT_EQ(QColor(saved.pixel(10, 10)), QColor(Qt::white));

    EXPECT_FALSE(mirror->isRunning()) << "stopped at the end";
    EXPECT_FALSE(mirror->debugFakeHiddenRect) << "the pretend window is cleared";
    EXPECT_TRUE(windows.live.size() <= 1) << "no pattern window is left";
    // Captures of the trials at 160 x 100; of the mirror at its full size, a second apart.
    ASSERT_EQ(shots.calls.size(), 8u);
    // Three trials with a green and a blue capture each make calls 0 to 5, so 6 and 7 are the
    // mirror's two.
    EXPECT_EQ(shots.calls[6].first, 103u);
    EXPECT_GE(shots.calls[7].second - shots.calls[6].second, 1.0);
}

TEST_F(SelfTestRun, PretendHiddenWindowStandsInTheMiddleWhileTheMirrorRuns) {
    std::optional<QRectF> seen;
    shots.mirrorShots = {halfWhite(), halfWhite()};
    // Read while the mirror is captured.
    struct Spy : WindowCapture {
        ScriptedWindowCapture& inner;
        MirrorController& mirror;
        std::optional<QRectF>& seen;
        Spy(ScriptedWindowCapture& i, MirrorController& m, std::optional<QRectF>& s) : inner(i), mirror(m), seen(s) {}
        QCoro::Task<Expected<QImage>> captureWindow(uint32_t w, int width, int height) override {
            // The rectangle has to be read at the moment of a mirror capture, since the run has
            // cleared it by the time it ends. The requested width tells the mirror's captures from
            // the trials', which ask for 160.
            if (width == SelfTest::captureWidth) seen = mirror.debugFakeHiddenRect;
            co_return co_await inner.captureWindow(w, width, height);
        }
    } spy(shots, *mirror, seen);
    QCoro::Task<> task = SelfTest::run(
        *mirror, out, SelfTestServices{capture, spy, windowList, own, screens, permission, windows, clock});
    for (int i = 0; i < 2000 && !task.isReady(); ++i) {
        if (auto s = capture.last(); s && s->started && !s->stopped && !mirror->hasFrame())
            s->deliver(FrameStatus::complete);
        clock.advance(0.05);
    }
    ASSERT_TRUE(task.isReady());
    ASSERT_TRUE(seen);
    // On the 1000 x 500 screen the rectangle's centre is (510, 240), close to the screen's own
    // (500, 250).
    EXPECT_EQ(*seen, QRectF(280, 110, 460, 260));
}

TEST_F(SelfTestRun, TrialWindowMissingFromBothOnScreenListsStillGetsItsColours) {
    // The colours still arrive because notOnScreen hides the window from on-screen listings alone,
    // and a listing of all windows still has it. windowList is false as the test scripts no
    // entries for it.
    capture.notOnScreen = {kFirstWindow};  // the first trial's window: off the picker's list
    runToEnd();
    const QString first = report().section("[corner 1pt]", 1).section("[corner 4pt]", 0, 0);
    EXPECT_TRUE(first.contains("  picker lists it: captureService=false windowList=false\n")) << first.toStdString();
    EXPECT_TRUE(first.contains("  green: rgb=(0,255,0) GREEN\n  blue:  rgb=(0,0,255) BLUE\n")) << first.toStdString();
}

TEST_F(SelfTestRun, TrialWindowNotCapturableFailsTwiceWithTheReason) {
    capture.unlisted = {kFirstWindow + 2};  // the behind trial's window
    runToEnd();
    const QString behind = report().section("[behind]", 1).section("[real mirror", 0, 0);
    EXPECT_TRUE(
        behind.contains("  green: FAILED: window not in shareable content\n"
                        "  blue:  FAILED: window not in shareable content\n"))
        << behind.toStdString();
}

TEST_F(SelfTestRun, FailedMirrorCaptureDoesNotStopTheSecond) {
    // The numbering follows the attempt and not the success, so the second picture is still
    // mirror-2.png. The failed attempt counts among the 8 calls as well.
    shots.mirrorShots = {Expected<QImage>(Error{"capture", 7, "The window is gone"}), halfWhite()};
    runToEnd();
    EXPECT_TRUE(
        report().endsWith("  capture 1 FAILED: The window is gone\n"
                          "  capture 2: 1470x956 brightness=127.5 variation=127.5\n"))
        << report().toStdString();
    EXPECT_FALSE(png(1));
    EXPECT_TRUE(png(2));
    ASSERT_EQ(shots.calls.size(), 8u);
    EXPECT_GE(shots.calls[7].second - shots.calls[6].second, 1.0) << "its own pause before the second";
}

TEST_F(SelfTestRun, MirrorThatCannotStartIsReportedAndNotLookedFor) {
    permission.granted = false;
    // The start error's own text, declined, does not reach the report, which names the missing
    // permission instead.
    capture.startError = Error{kCaptureErrorDomain, kCaptureUserDeclined, "declined"};
    runToEnd();
    const QString stage = mirrorStage();
    EXPECT_TRUE(report().contains("screenRecordingAllowed=false screens=1\n"));
    EXPECT_TRUE(stage.contains("  running=false gotFrame=false error=Screen Recording permission needed\n"))
        << stage.toStdString();
    EXPECT_TRUE(stage.endsWith("  mirror window not found\n")) << stage.toStdString();
    EXPECT_FALSE(stage.contains("stack")) << "no stack, listing or capture lines";
    EXPECT_FALSE(stage.contains("picker"));
    EXPECT_FALSE(stage.contains("capture "));
    EXPECT_FALSE(png(1));
    EXPECT_FALSE(png(2));
}

TEST_F(SelfTestRun, FailedListingsReadFalseAndCapturesFailWithTheServicesReason) {
    capture.contentError = Error{kCaptureErrorDomain, kCaptureUserDeclined, "cannot connect to the X display"};
    runToEnd();
    const QString first = report().section("[corner 1pt]", 1).section("[corner 4pt]", 0, 0);
    // The two false values have different causes: the capture service fails, while the fake window
    // list is simply empty.
    EXPECT_TRUE(first.contains("  picker lists it: captureService=false windowList=false\n")) << first.toStdString();
    EXPECT_TRUE(first.contains("  green: FAILED: cannot connect to the X display\n")) << first.toStdString();
    EXPECT_TRUE(mirrorStage().contains("  mirror window not found\n"));
}

TEST_F(SelfTestRun, NoMainScreenWritesNoReport) {
    // Without a main screen the run still has to end, since runToEnd() waits for its task, but it
    // stops after making the folder.
    screens.list.clear();
    runToEnd();
    EXPECT_TRUE(QDir(out).exists()) << "the folder is made first";
    EXPECT_FALSE(QFile::exists(out + "/report.txt"));
    EXPECT_TRUE(windows.live.empty()) << "no trial ran";
    EXPECT_EQ(capture.streams.size(), 0u) << "the mirror was not started";
}

TEST_F(SelfTestRun, ReplacesAnEarlierReport) {
    QDir().mkpath(out);
    QFile old(out + "/report.txt");
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    // Far longer than a new report, so writing over the old text without cutting the file short
    // would leave x's at the end.
    old.write(QByteArray(10000, 'x'));
    old.close();
    runToEnd();
    EXPECT_TRUE(report().startsWith("Umbraline self-test ")) << "the whole file is the new report";
    EXPECT_FALSE(report().contains("xxx"));
}

TEST_F(SelfTestRun, SelfTestLaunchRunsTheSelfTestAlone) {
    FakeAudioProcesses audio;
    FakeCameraDevices cameras;
    DeviceUsage devices{audio, cameras, kOwnPID};
    FakeAlerts alerts;
    FakeLoginItem login;
    FakeSystemEvents events;
    FakeStatusBar statusBar;
    FakeBundle bundle;
    // app is given a pointer to these services, so they are declared before it and live longer.
    SelfTestServices services{capture, shots, windowList, own, screens, permission, windows, clock};
    shots.mirrorShots = {halfWhite(), halfWhite()};
    AppDelegate app(out,
                    AppServices{settings, devices, clock, alerts, login, permission, events, statusBar, bundle, nullptr,
                                nullptr, 0, nullptr, nullptr, &services},
                    MirrorServices{settings, capture, screens, permission, windows, clock, log, nullptr, kOwnPID});
    app.applicationDidFinishLaunching();
    // app works with a mirror of its own, and the loop feeds that one and not the fixture's. It
    // ends when report.txt appears, so the check for capture 2 also shows that the file is
    // complete once it exists.
    for (int i = 0; i < 2000 && !QFile::exists(out + "/report.txt"); ++i) {
        if (auto s = capture.last(); s && s->started && !s->stopped && !app.mirror().hasFrame())
            s->deliver(FrameStatus::complete);
        clock.advance(0.05);
    }
    EXPECT_TRUE(report().contains("  capture 2: 1470x956 brightness=127.5 variation=127.5\n"))
        << report().toStdString();
    EXPECT_TRUE(statusBar.items.empty()) << "no tray item";
    EXPECT_FALSE(app.hasTimer()) << "no policy";
    EXPECT_TRUE(alerts.shown.empty()) << "no welcome";
    EXPECT_EQ(permission.requests, 0);
    EXPECT_FALSE(app.mirror().isRunning());
}
