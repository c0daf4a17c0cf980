// The capture stream against a real Xvfb with openbox: a hidden application's windows (its
// managed window with its title bar, its override-redirect popup, a second process added by a
// filter update) never show a pixel, what lies behind them does, frames come at most 30 a second
// and not at all when nothing changes, and stop completes.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <memory>

#include "X11CaptureService.h"
#include "X11CaptureStream.h"
#include "capture_support.h"
#include "support/XServer.h"

namespace {

constexpr uint32_t kGreen = 0x00ff00, kBlue = 0x0000ff, kRed = 0xff0000;

XServer* server = nullptr;

class CaptureStream : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new XServer();
        ASSERT_TRUE(server->ok()) << server->error().toStdString();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(server && server->ok());
        probe = std::make_unique<XProbe>(server->display());
        ASSERT_TRUE(probe->ok());
        // Red at the back, the hidden green window over it, blue beside them.
        ASSERT_TRUE(start(red, {"--color", "ff0000", "--geometry", "400x300+700+250", "--title", "Red"}));
        ASSERT_TRUE(start(green, {"--color", "00ff00", "--geometry", "500x400+650+150", "--title", "Hidden Green",
                                  "--class", "hidden,Hidden"}));
        ASSERT_TRUE(start(blue, {"--color", "0000ff", "--geometry", "400x300+100+100", "--title", "Blue"}));
    }
    void TearDown() override {
        X11CaptureStream::setGrabBudgetForTesting(std::chrono::microseconds(-1));
        stream.reset();
        red.stop();
        green.stop();
        blue.stop();
        green2.stop();
        probe.reset();
    }

    bool start(ChildProcess& p, const QStringList& args) {
        if (!p.start(colorwinPath(), args)) return false;
        const QString line = p.readLine(10000);
        if (!line.startsWith(QStringLiteral("ready"))) return false;
        ids[&p] = line.section(QLatin1Char(' '), 1, 1).toUInt();
        return true;
    }

    ContentFilter filterHiding(std::vector<pid_t> pids) {
        auto content = awaitTask(service.shareableContent(false, false));
        EXPECT_TRUE(content.ok());
        std::vector<CaptureApplication> excluded;
        for (const CaptureApplication& a : content->applications)
            if (std::find(pids.begin(), pids.end(), a.processID) != pids.end()) excluded.push_back(a);
        EXPECT_EQ(excluded.size(), pids.size()) << "every hidden process is listed as an application";
        return ContentFilter::display(content->displays.front(), excluded);
    }

    void startStream(ContentFilter filter, bool cursor = false) {
        StreamConfiguration config;
        config.width = 1920;
        config.height = 1080;
        config.showsCursor = cursor;
        stream = service.makeStream(std::move(filter), config, &rec);
        ASSERT_FALSE(stream->addStreamOutput(&rec, StreamOutputType::screen).has_value());
        const MaybeError e = awaitTask(stream->startCapture());
        ASSERT_FALSE(e.has_value()) << e->message.toStdString();
    }

    // The first frame delivered after the n-th (default: from now on), read back; fails when
    // none comes.
    QImage nextFrame(int n = -1) {
        const SampleBufferPtr b = rec.waitAfter(n < 0 ? rec.count() : n);
        EXPECT_TRUE(b) << "a frame arrives";
        if (b) {
            EXPECT_EQ(b->status, FrameStatus::complete);
        }
        return readSurface(*probe, b);
    }
    QImage latestFrame() {
        SampleBufferPtr b = rec.last();
        if (!b) b = rec.waitAfter(0);
        return readSurface(*probe, b);
    }

    std::unique_ptr<XProbe> probe;
    PidIdentity identity;
    X11CaptureService service{identity};
    FrameRecorder rec;
    std::shared_ptr<::CaptureStream> stream;
    ChildProcess red, green, blue, green2;
    std::map<ChildProcess*, uint32_t> ids;
};

TEST_F(CaptureStream, HiddenApplicationNeverShowsAndWhatIsBehindItDoes) {
    startStream(filterHiding({green.pid()}));
    const Placement g = placementOf(*probe, ids[&green]);
    const Placement r = placementOf(*probe, ids[&red]);
    ASSERT_GT(g.frame.height(), g.client.height()) << "openbox gave the window a title bar";

    // The red window's pixels under the hidden one count once it drew them for this capture
    // (it is asked to repaint); until then, and always, no green.
    QImage img;
    ASSERT_TRUE(pumpUntil(
        [&] {
            img = latestFrame();
            EXPECT_EQ(countColor(img, kGreen), 0);
            return countColor(img, kRed, r.client) == r.client.width() * r.client.height();
        },
        5000))
        << "red shows through";
    EXPECT_GT(countColor(img, kBlue), 0);
    // The hidden window's frame (title bar with its title) is not drawn: outside the red window
    // the desktop background shows there.
    const QRegion bare = QRegion(g.frame) - QRegion(r.frame);
    for (const QRect& rect : bare)
        EXPECT_EQ(countColor(img, 0x000000, rect), rect.width() * rect.height())
            << "frame area " << rect.x() << "," << rect.y();

    // An override-redirect popup of the hidden process, over the blue window. Nothing visible
    // changes, so no frame need come: the blue window repaints in another shade after the popup
    // is shown, and the frame that shows the new shade was composed knowing of the popup.
    ASSERT_TRUE(green.command("popup 150 150 200 100 00ff00"));
    ASSERT_TRUE(blue.command("color 0000fe"));
    const Placement b = placementOf(*probe, ids[&blue]);
    ASSERT_TRUE(pumpUntil(
        [&] {
            img = latestFrame();
            EXPECT_EQ(countColor(img, kGreen), 0);
            return countColor(img, 0x0000fe, b.client) == b.client.width() * b.client.height();
        },
        5000))
        << "blue shows under the popup";

    // The hidden window moves about; no frame ever shows green.
    ASSERT_TRUE(green.command("wander 7 3 10 40"));
    const int before = rec.count();
    QElapsedTimer t;
    t.start();
    int checked = 0;
    while (t.elapsed() < 1500) {
        img = nextFrame();
        if (img.isNull()) break;
        ++checked;
        ASSERT_EQ(countColor(img, kGreen), 0) << "frame " << checked;
    }
    EXPECT_GT(rec.count() - before, 5) << "moving windows produce frames";
    ASSERT_TRUE(green.command("wander 0 0 10 0"));
}

TEST_F(CaptureStream, WindowsComingAndGoingFastAreHandled) {
    startStream(filterHiding({green.pid()}));
    ASSERT_TRUE(rec.waitAfter(0));
    // Popups of the hidden and of a shown process appear and vanish while frames are composed;
    // requests about vanished windows fail on the server and are skipped.
    for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(green.command(QStringLiteral("popup %1 700 120 80 00ff00").arg(100 + i * 20)));
        const QString greenPopup = green.lastLine().section(QLatin1Char(' '), 1, 1);
        ASSERT_TRUE(blue.command(QStringLiteral("popup %1 850 120 80 ffff00").arg(100 + i * 20)));
        const QString bluePopup = blue.lastLine().section(QLatin1Char(' '), 1, 1);
        ASSERT_TRUE(blue.command(QStringLiteral("move %1 100").arg(100 + (i % 5) * 10)));
        if (i % 2) {
            ASSERT_TRUE(green.command(QStringLiteral("destroy ") + greenPopup));
            ASSERT_TRUE(blue.command(QStringLiteral("destroy ") + bluePopup));
        }
        const QImage img = latestFrame();
        ASSERT_FALSE(img.isNull());
        ASSERT_EQ(countColor(img, kGreen), 0) << "round " << i;
    }
    // The processes exit with their windows; the stream goes on.
    // Counted before the exit, so the frame that shows it cannot slip by uncounted.
    const int n = rec.count();
    blue.stop();
    EXPECT_TRUE(rec.waitAfter(n)) << "frames go on";
    EXPECT_TRUE(pumpUntil([&] { return countColor(latestFrame(), kBlue) == 0; }, 5000));
    EXPECT_EQ(countColor(latestFrame(), kGreen), 0);
}

TEST_F(CaptureStream, NewWindowOverHiddenOneNeverShowsItsCopiedPixels) {
    // A window without background that paints only after a while, mapped over the hidden one:
    // its fresh pixmap holds what the screen showed there (the hidden window) until it paints.
    startStream(filterHiding({green.pid()}));
    ASSERT_TRUE(rec.waitAfter(0));
    ChildProcess late;
    ASSERT_TRUE(late.start(colorwinPath(), {"--color", "ffffff", "--geometry", "300x200+750+300", "--override-redirect",
                                            "--background-none", "--paint-delay", "600"}));
    ASSERT_TRUE(late.waitFor("ready"));
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 500) {
        const QImage img = nextFrame();
        if (img.isNull()) {
            QThread::msleep(20);
            continue;
        }
        ASSERT_EQ(countColor(img, kGreen), 0) << "at " << t.elapsed() << " ms";
        QThread::msleep(20);
    }
    ASSERT_TRUE(late.waitFor("painted"));
    // Once it painted, it shows.
    ASSERT_TRUE(
        pumpUntil([&] { return countColor(latestFrame(), 0xffffff, QRect(750, 300, 300, 200)) == 300 * 200; }, 5000));
    EXPECT_EQ(countColor(latestFrame(), kGreen), 0);
}

// A frame that cannot be settled within its budget under the grab is not drawn: with a budget
// of nothing, no frame comes while the hidden window wanders over the others and a shown pop-up
// opens, and the last frame stays as it was, without a hidden pixel; with the budget back, frames
// come again and show what changed.
TEST_F(CaptureStream, FrameOverItsGrabBudgetIsNotDrawn) {
    startStream(filterHiding({green.pid()}));
    auto* xs = dynamic_cast<X11CaptureStream*>(stream.get());
    ASSERT_TRUE(xs);
    const Placement r = placementOf(*probe, ids[&red]);
    ASSERT_TRUE(pumpUntil(
        [&] { return countColor(latestFrame(), kRed, r.client) == r.client.width() * r.client.height(); }, 5000))
        << "red shows through";

    X11CaptureStream::setGrabBudgetForTesting(std::chrono::microseconds(0));
    const int failedBefore = xs->framesFailedClosed();
    ASSERT_TRUE(green.command("wander 9 4 10 30"));
    // A frame composed as the budget changed may still come; none after the first given up.
    ASSERT_TRUE(pumpUntil([&] { return xs->framesFailedClosed() > failedBefore; }, 5000));
    const int delivered = rec.count();
    const int failed = xs->framesFailedClosed();
    const QImage before = latestFrame();
    ASSERT_TRUE(blue.command("popup 300 600 200 120 ffff00"));
    ASSERT_TRUE(blue.command("move 130 120"));
    EXPECT_TRUE(pumpUntil([&] { return xs->framesFailedClosed() >= failed + 10; }, 5000))
        << "frames were given up: " << xs->framesFailedClosed() - failed;
    EXPECT_EQ(rec.count(), delivered) << "no frame drawn over its budget";
    const QImage kept = latestFrame();
    EXPECT_TRUE(kept == before) << "the last frame stays as it was";
    EXPECT_EQ(countColor(kept, kGreen), 0);

    X11CaptureStream::setGrabBudgetForTesting(std::chrono::microseconds(-1));
    EXPECT_TRUE(
        pumpUntil([&] { return countColor(latestFrame(), 0xffff00, QRect(300, 600, 200, 120)) == 200 * 120; }, 5000))
        << "frames come again, the pop-up in them";
    ASSERT_TRUE(green.command("wander 0 0 10 0"));
    EXPECT_EQ(countColor(latestFrame(), kGreen), 0);
}

TEST_F(CaptureStream, UnfilteredStreamShowsEverything) {
    startStream(ContentFilter::display(CaptureDisplay{0, 1920, 1080}, {}));
    const Placement g = placementOf(*probe, ids[&green]);
    const QImage img = latestFrame();
    EXPECT_EQ(countColor(img, kGreen, g.client), g.client.width() * g.client.height());
}

TEST_F(CaptureStream, FilterUpdateHidesNewlyLaunchedProcess) {
    startStream(filterHiding({green.pid()}));
    ASSERT_TRUE(start(green2, {"--color", "00ff00", "--geometry", "300x200+200+600", "--title", "Hidden Green 2"}));
    const Placement g2 = placementOf(*probe, ids[&green2]);
    // Not hidden yet: the filter names only the first process.
    QImage img;
    ASSERT_TRUE(pumpUntil(
        [&] {
            img = latestFrame();
            return countColor(img, kGreen, g2.client) == g2.client.width() * g2.client.height();
        },
        5000));
    const ContentFilter both = filterHiding({green.pid(), green2.pid()});
    const MaybeError e = awaitTask(stream->updateContentFilter(both));
    ASSERT_FALSE(e.has_value());
    // Every frame delivered after the update's completion lacks both. Counted from then (frames
    // delivered while the update waited were composed with the old filter), with a change after
    // it so that a frame follows for certain.
    int n = rec.count();
    ASSERT_TRUE(blue.command("color 0000fd"));
    img = nextFrame(n);
    EXPECT_EQ(countColor(img, kGreen), 0);
    n = rec.count();
    ASSERT_TRUE(green2.command("move 260 640"));
    ASSERT_TRUE(blue.command("color 0000fe"));
    img = nextFrame(n);
    EXPECT_EQ(countColor(img, kGreen), 0);
    // And un-hiding shows the first window again.
    const ContentFilter second = filterHiding({green2.pid()});
    ASSERT_FALSE(awaitTask(stream->updateContentFilter(second)).has_value());
    const Placement g = placementOf(*probe, ids[&green]);
    EXPECT_TRUE(pumpUntil(
        [&] { return countColor(latestFrame(), kGreen, g.client) == g.client.width() * g.client.height(); }, 5000));
}

TEST_F(CaptureStream, FramesAreSpacedAndStopWhenNothingChanges) {
    startStream(filterHiding({green.pid()}));
    ASSERT_TRUE(rec.waitAfter(0));
    // Something changes every 5 ms: frames keep coming, and however late one of them comes (a
    // loaded machine), no two are delivered closer than the minimum frame interval (1/30 s).
    ASSERT_TRUE(blue.command("wander 3 0 5 50"));
    const int n0 = rec.count();
    QThread::msleep(2000);
    EXPECT_GE(rec.count() - n0, 5) << "frames while the window moves";
    const auto interval = std::chrono::microseconds(1000000 / 30);
    {
        std::lock_guard<std::mutex> lock(rec.m);
        auto closest = std::chrono::steady_clock::duration::max();
        for (size_t i = 1; i < rec.times.size(); ++i) closest = std::min(closest, rec.times[i] - rec.times[i - 1]);
        EXPECT_GE(closest, interval) << "closest deliveries "
                                     << std::chrono::duration_cast<std::chrono::microseconds>(closest).count()
                                     << " us apart, of " << rec.times.size();
    }
    // Nothing changes: once the last move's frame is in (no frame for 300 ms), none for a while.
    ASSERT_TRUE(blue.command("wander 0 0 5 0"));
    int idle0 = rec.count();
    QElapsedTimer settling;
    settling.start();
    for (int quiet = 0; quiet < 3 && settling.elapsed() < 5000;) {
        QThread::msleep(100);
        const int now = rec.count();
        quiet = now == idle0 ? quiet + 1 : 0;
        idle0 = now;
    }
    QThread::msleep(700);
    EXPECT_EQ(rec.count(), idle0) << "no frames while nothing changes";
    // The hidden application repaints all it likes: nothing visible changes, no frame. The
    // blue window repaints in another shade after those repaints: the first frame since then
    // is the one that shows it.
    const Placement b = placementOf(*probe, ids[&blue]);
    XProbe look(server->display());    // read on the stream's thread: a connection of its own
    std::vector<uint32_t> blueShades;  // at the blue window's centre, of each frame from now on
    {
        std::lock_guard<std::mutex> lock(rec.m);
        rec.inspect = [&](const SampleBufferPtr& frame) {
            auto* surface = dynamic_cast<const X11Surface*>(frame->surface.get());
            const QImage dot =
                surface ? look.image(surface->pixmap(), QRect(b.client.center(), QSize(1, 1))) : QImage();
            std::lock_guard<std::mutex> lock(rec.m);
            blueShades.push_back(dot.isNull() ? 0xdeadbeef : pixel(dot, 0, 0));
        };
    }
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(green.command(i % 2 ? "color 00ff00" : "color 00ee00"));
    QThread::msleep(100);
    ASSERT_TRUE(blue.command("color 0000fe"));
    EXPECT_TRUE(rec.waitAfter(idle0)) << "the visible change brings a frame";
    {
        std::lock_guard<std::mutex> lock(rec.m);
        rec.inspect = nullptr;
        ASSERT_FALSE(blueShades.empty());
        EXPECT_EQ(blueShades.front(), 0x0000feu) << "a frame came for the hidden window's repaints alone";
    }

    const MaybeError e = awaitTask(stream->stopCapture());
    EXPECT_FALSE(e.has_value());
    const int stopped = rec.count();
    ASSERT_TRUE(blue.command("color 0000ff"));
    QThread::msleep(300);
    EXPECT_EQ(rec.count(), stopped) << "no frames after stop";
    EXPECT_FALSE(rec.stopped) << "a requested stop is not reported as an error";
}

TEST_F(CaptureStream, FilterRequestsAreAnsweredWhateverTheThreadDoes) {
    // Every filter update is answered: applied (then every frame after follows it), or failed
    // because the capture ended before it was applied; none is reported as applied that was not,
    // and none is left waiting.
    StreamConfiguration config;
    config.width = 1920;
    config.height = 1080;
    config.showsCursor = false;
    auto make = [&](ContentFilter filter, FrameRecorder& to) {
        auto s = std::dynamic_pointer_cast<X11CaptureStream>(service.makeStream(std::move(filter), config, &to));
        EXPECT_TRUE(s);
        EXPECT_FALSE(s->addStreamOutput(&to, StreamOutputType::screen).has_value());
        return s;
    };
    ASSERT_TRUE(start(green2, {"--color", "00ff00", "--geometry", "300x200+200+600", "--title", "Hidden Green 2"}));
    const ContentFilter hideGreen = filterHiding({green.pid()});
    const ContentFilter hideBoth = filterHiding({green.pid(), green2.pid()});

    {
        SCOPED_TRACE("a start that fails (no such display), updated meanwhile");
        ContentFilter nowhere = hideGreen;
        nowhere.displayID = 0x7ffffff0;
        auto s = make(nowhere, rec);
        auto starting = s->startCapture();
        auto updating = s->updateContentFilter(hideBoth);
        EXPECT_TRUE(awaitTask(std::move(starting)).has_value());
        const auto answer = awaitTaskFor(std::move(updating), 5000);
        ASSERT_TRUE(answer) << "answered";
        EXPECT_TRUE(answer->has_value()) << "not reported as applied";
        EXPECT_FALSE(s->hasThread());
    }

    {
        SCOPED_TRACE("updated while the thread starts");
        auto s = make(hideGreen, rec);
        const int before = rec.count();
        auto starting = s->startCapture();
        auto updating = s->updateContentFilter(hideBoth);
        ASSERT_FALSE(awaitTask(std::move(starting)).has_value());
        const auto answer = awaitTaskFor(std::move(updating), 5000);
        ASSERT_TRUE(answer) << "answered";
        EXPECT_FALSE(answer->has_value()) << answer->value_or(Error{}).message.toStdString();
        const QImage first = readSurface(*probe, rec.waitAfter(before));
        ASSERT_FALSE(first.isNull());
        EXPECT_EQ(countColor(first, kGreen), 0) << "the first frame already follows it";
        s->stopAndWait();
        EXPECT_FALSE(s->hasThread());
    }

    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("updates beside a stop");
        auto s = make(hideGreen, rec);
        ASSERT_FALSE(awaitTask(s->startCapture()).has_value());
        auto updating = s->updateContentFilter(hideBoth);
        auto stopping = s->stopCapture();
        auto afterStop = s->updateContentFilter(hideBoth);
        const auto answer = awaitTaskFor(std::move(updating), 5000);
        EXPECT_TRUE(answer) << "round " << round << ": answered, applied or not";
        const auto late = awaitTaskFor(std::move(afterStop), 5000);
        ASSERT_TRUE(late);
        EXPECT_TRUE(late->has_value()) << "asked after the stop: fails";
        EXPECT_FALSE(awaitTask(std::move(stopping)).has_value());
        EXPECT_FALSE(s->hasThread());
        const auto stopped = awaitTaskFor(s->updateContentFilter(hideBoth), 5000);
        ASSERT_TRUE(stopped);
        EXPECT_TRUE(stopped->has_value());
    }

    {
        SCOPED_TRACE("an update in flight when the owner goes");
        auto s = make(hideGreen, rec);
        ASSERT_FALSE(awaitTask(s->startCapture()).has_value());
        auto updating = s->updateContentFilter(hideBoth);
        s->stopAndWait();
        EXPECT_FALSE(s->hasThread()) << "joined";
        EXPECT_TRUE(awaitTaskFor(std::move(updating), 5000)) << "answered";
    }

    {
        SCOPED_TRACE("the capture ends by itself: its display goes away");
        ASSERT_EQ(server->run(QStringLiteral("xrandr"), {"--setmonitor", "SIDE", "400/100x300/80+0+0", "none"}), 0);
        struct Cleanup {
            ~Cleanup() { server->run(QStringLiteral("xrandr"), {"--delmonitor", "SIDE"}); }
        } cleanup;
        const auto content = awaitTask(service.shareableContent(false, false));
        ASSERT_TRUE(content.ok());
        std::optional<CaptureDisplay> side;
        for (const CaptureDisplay& d : content->displays)
            if (d.width == 400 && d.height == 300) side = d;
        ASSERT_TRUE(side) << "the monitor is listed";
        FrameRecorder sideRec;
        auto s = make(ContentFilter::display(*side, {}), sideRec);
        ASSERT_FALSE(awaitTask(s->startCapture()).has_value());
        ASSERT_EQ(server->run(QStringLiteral("xrandr"), {"--delmonitor", "SIDE"}), 0);
        ASSERT_TRUE(sideRec.waitStopped(8000)) << "the stream reports its end";
        EXPECT_EQ(sideRec.stopError.message, "The display is no longer connected");
        const auto answer = awaitTaskFor(s->updateContentFilter(hideGreen), 5000);
        ASSERT_TRUE(answer) << "answered";
        EXPECT_TRUE(answer->has_value()) << "not reported as applied";
        EXPECT_FALSE(awaitTask(s->stopCapture()).has_value());
    }
}

TEST_F(CaptureStream, FramesTellWhatChangedSinceAnOlderFrame) {
    startStream(filterHiding({green.pid()}));
    const Placement blueAt = placementOf(*probe, ids[&blue]);
    const Placement redAt = placementOf(*probe, ids[&red]);
    auto full = [](const QRect& r) { return r.width() * r.height(); };
    // The older frame: one that shows both windows in full (the first frames may come before
    // the windows repainted for the capture, a loaded machine being slow to), and after which
    // nothing changed for a while (the repaints the capture asked for are over).
    SampleBufferPtr first;
    QElapsedTimer quiet;
    ASSERT_TRUE(pumpUntil(
        [&] {
            if (rec.last() != first) {
                first = rec.last();
                quiet.start();
            }
            const QImage img = readSurface(*probe, first);
            return !img.isNull() && countColor(img, kRed, redAt.client) == full(redAt.client) &&
                   countColor(img, kBlue, blueAt.client) == full(blueAt.client) && quiet.elapsed() >= 300;
        },
        5000))
        << "a frame shows both windows";
    ASSERT_TRUE(blue.command("color 0000fe"));
    // The newer: the first one seen that shows the repaint.
    SampleBufferPtr second;
    ASSERT_TRUE(pumpUntil(
        [&] {
            second = rec.last();
            return second != first &&
                   countColor(readSurface(*probe, second), 0x0000fe, blueAt.client) == full(blueAt.client);
        },
        5000))
        << "a frame shows the repaint";
    auto* a = dynamic_cast<const X11Surface*>(first->surface.get());
    auto* b = dynamic_cast<const X11Surface*>(second->surface.get());
    ASSERT_TRUE(a && b);
    const QRegion changed = b->changedSince(*a);
    EXPECT_TRUE(changed.contains(blueAt.client)) << "the repainted window is in the change";
    EXPECT_FALSE(changed.intersects(redAt.client)) << "an untouched window is not";
    // The pixels outside the change are the same in both frames.
    const QImage ia = readSurface(*probe, first), ib = readSurface(*probe, second);
    const QRegion same = QRegion(ia.rect()) - changed;
    int differing = 0;
    for (const QRect& r : same)
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                if (ia.pixel(x, y) != ib.pixel(x, y)) ++differing;
    EXPECT_EQ(differing, 0);
    EXPECT_EQ(countColor(ib, 0x0000fe, blueAt.client), blueAt.client.width() * blueAt.client.height());
    // Asked the other way round, or against a surface of another kind: everything.
    EXPECT_EQ(a->changedSince(*b), QRegion(ia.rect()));
}

TEST_F(CaptureStream, ScaledFrameKeepsExclusion) {
    StreamConfiguration config;
    config.width = 960;
    config.height = 540;
    config.showsCursor = true;
    stream = service.makeStream(filterHiding({green.pid()}), config, &rec);
    ASSERT_FALSE(stream->addStreamOutput(&rec, StreamOutputType::screen).has_value());
    ASSERT_FALSE(awaitTask(stream->startCapture()).has_value());
    const Placement r = placementOf(*probe, ids[&red]);
    const Placement b = placementOf(*probe, ids[&blue]);
    QImage img;
    ASSERT_TRUE(pumpUntil(
        [&] {
            img = latestFrame();
            return img.size() == QSize(960, 540) &&
                   pixel(img, r.client.center().x() / 2, r.client.center().y() / 2) == kRed;
        },
        5000));
    EXPECT_EQ(pixel(img, b.client.center().x() / 2, b.client.center().y() / 2), kBlue);
    // No pixel where green dominates.
    int greenish = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QRgb p = img.pixel(x, y);
            if (qGreen(p) > 128 && qRed(p) < 64 && qBlue(p) < 64) ++greenish;
        }
    EXPECT_EQ(greenish, 0);
}

TEST_F(CaptureStream, ScreenshotOfCoveredWindowGivesItsOwnContent) {
    // The red window lies under the green one.
    auto shot = awaitTask(service.screenshot(ContentFilter::window(ids[&red]), 400, 300));
    ASSERT_TRUE(shot.ok()) << shot.error().message.toStdString();
    EXPECT_EQ(shot->size(), QSize(400, 300));
    EXPECT_EQ(countColor(*shot, kRed), 400 * 300);
    auto half = awaitTask(service.screenshot(ContentFilter::window(ids[&blue]), 200, 150));
    ASSERT_TRUE(half.ok());
    EXPECT_EQ(half->size(), QSize(200, 150));
    EXPECT_EQ(pixel(*half, 100, 75), kBlue);
    // A display screenshot leaves out the hidden application too.
    auto display = awaitTask(service.screenshot(filterHiding({green.pid()}), 1920, 1080));
    ASSERT_TRUE(display.ok());
    EXPECT_EQ(countColor(*display, kGreen), 0);
    EXPECT_GT(countColor(*display, kRed), 0);
    auto gone = awaitTask(service.screenshot(ContentFilter::window(0x7fffff), 10, 10));
    EXPECT_FALSE(gone.ok());
}

TEST_F(CaptureStream, ShareableContentListsWindowsAndTheirProcesses) {
    auto content = awaitTask(service.shareableContent(false, true));
    ASSERT_TRUE(content.ok());
    ASSERT_EQ(content->displays.size(), 1u);
    EXPECT_EQ(content->displays[0].width, 1920);
    EXPECT_EQ(content->displays[0].height, 1080);
    for (ChildProcess* p : {&red, &green, &blue}) {
        bool window = false, app = false;
        for (const CaptureWindow& w : content->windows)
            if (w.windowID == ids[p]) window = w.ownerPID == p->pid();
        for (const CaptureApplication& a : content->applications)
            if (a.processID == p->pid()) app = a.bundleIdentifier == QStringLiteral("test.app%1").arg(p->pid());
        EXPECT_TRUE(window) << "window of " << p->pid();
        EXPECT_TRUE(app) << "application " << p->pid();
    }
    // The process of an unmanaged popup (no _NET_WM_PID) is known by its X client.
    ASSERT_TRUE(blue.command("popup 50 900 100 50 ffff00"));
    content = awaitTask(service.shareableContent(false, true));
    int popups = 0;
    for (const CaptureWindow& w : content->windows)
        if (w.ownerPID == blue.pid()) ++popups;
    EXPECT_EQ(popups, 2);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
