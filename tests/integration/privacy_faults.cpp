// The mirror's privacy against the windows that break naive captures: a hidden process's window
// embedded in a shown window (managed, override-redirect, the mirror window itself); a hidden
// pop-up blinking under a shown window that maps without a background and paints late; a shown
// window that paints only its outline over a hidden one; a hidden client closed inside its frame
// while the window manager is busy; a hidden window without _NET_WM_PID at the bottom of the
// stack; the hidden application's own cursor; the desktop wallpaper; the mirror window unmapped,
// remapped and resized by another client, and read from the moment it is mapped. Each runs under
// openbox (managed frames) and fluxbox (override-redirect frames), with the mirror window read
// back through Composite in every sample.
#include "privacy_support.h"

#include <csignal>
#include <functional>
#include <tuple>

using namespace privacy;

namespace {

constexpr uint32_t kHiddenCursor = 0x6ee76e;  // the hidden application's own cursor
constexpr uint32_t kShownCursor = 0x28d8d8;   // a shown application's own cursor
constexpr uint32_t kWallpaper = 0x6a3d9a;

const std::set<uint32_t> kAllHidden{kHidden, kHiddenPopup, kHidden2, kHiddenLate, kHiddenChild, kHiddenCursor};

const auto kWindowManagers = ::testing::Values(WM::openbox, WM::fluxbox);

// One harness per test; the pointer stays away from what is checked unless a test moves it.
template <class Param>
class PrivacyTest : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        h = std::make_unique<Harness>(wm());
        ASSERT_TRUE(h->ok()) << h->error();
    }
    void TearDown() override { h.reset(); }
    virtual WM wm() const = 0;

    // Samples for ms milliseconds under the given checks; returns that run's figures.
    SampleStats sampleFor(int ms, Checks checks) {
        h->sampler.setChecks(std::move(checks));
        h->sampler.reset();
        pumpFor(ms);
        return h->sampler.reset();
    }
    static Checks colours() {
        Checks c;
        c.forbidden = kAllHidden;
        return c;
    }
    static int full(QRect r) { return r.width() * r.height(); }

    std::unique_ptr<Harness> h;
};

class PrivacyFaults : public PrivacyTest<WM> {
protected:
    WM wm() const override { return GetParam(); }
};

// Expects no sample with a hidden pixel and enough samples to mean something.
#define EXPECT_NO_HIDDEN_PIXEL(stats, what)                                                    \
    do {                                                                                       \
        const SampleStats& s_ = (stats);                                                       \
        EXPECT_EQ(s_.worstHidden, 0) << what << ": " << s_.describe();                         \
        EXPECT_GT(s_.samples, 5) << what << ": the mirror window was read: " << s_.describe(); \
        std::cout << "[ samples  ] " << what << ": " << s_.describe() << std::endl;            \
    } while (0)

// ---- Embedding ----

enum class Host { managedWindow, overrideRedirectWindow, mirrorWindow };

std::string hostName(Host h) {
    switch (h) {
    case Host::managedWindow: return "InManagedWindow";
    case Host::overrideRedirectWindow: return "InOverrideRedirectWindow";
    case Host::mirrorWindow: return "InTheMirrorWindow";
    }
    return "?";
}

class EmbeddedHiddenWindow : public PrivacyTest<std::tuple<Host, WM>> {
protected:
    WM wm() const override { return std::get<1>(GetParam()); }
};

}  // namespace

// A window of a hidden process put into another client's window (as an embedder does) is left
// out: its area shows the host's background or black, never its pixels; the host shows.
TEST_P(EmbeddedHiddenWindow, NeverShows) {
    const Host host = std::get<0>(GetParam());
    App& shown = h->launch(kUnder, {200, 150, 600, 400}, false, {"--title", "Host"});
    App& hidden = h->launch(kHidden, {950, 500, 200, 150}, true, {"--title", "Secret chat"});
    ASSERT_TRUE(hidden.command("warp 1270 790"));
    ASSERT_TRUE(h->startMirror());

    uint32_t parent = shown.window;
    QRect hostRect;
    if (host == Host::overrideRedirectWindow) {
        ASSERT_TRUE(shown.command(QString("popup 150 120 500 350 %1").arg(hex(kUnder))));
        parent = shown.answerId();
    } else if (host == Host::mirrorWindow) {
        parent = h->mirror->window()->windowNumber();
    }
    hostRect = h->clientRect(parent);
    ASSERT_TRUE(h->settle([&](const QImage& s) { return countColor(s, kHidden) == 0 && !s.isNull(); }));

    // The hidden process embeds a window into the host while the mirror runs.
    ASSERT_TRUE(hidden.command(QString("embed %1 60 70 240 160 %2").arg(parent).arg(hex(kHiddenChild))));
    const uint32_t child = hidden.answerId();
    const QRect childRect = h->clientRect(child);
    if (host != Host::mirrorWindow) {
        ASSERT_TRUE(hostRect.contains(childRect));
        EXPECT_GT(countColor(h->screenImage(), kHiddenChild), 0) << "the embedded window is on the screen";
    }
    Checks checks = colours();
    // The embedded window's area shows what lies behind the host (the desktop, which a window
    // manager may paint with a pattern) or black, never the embedded window's own colour.
    if (host == Host::mirrorWindow) {
        // An override-redirect window made inside the mirror window is drawn there (its map
        // request cannot be intercepted) until the mirror window's guard moves it out, well under
        // a millisecond later: a known limit, held to the first moments.
        const SampleStats first = sampleFor(100, checks);
        EXPECT_LE(first.samplesWithHidden, 3) << first.describe();
    }
    SampleStats stats = sampleFor(host == Host::mirrorWindow ? 1400 : 1500, checks);
    EXPECT_NO_HIDDEN_PIXEL(stats, "embedded " + hostName(host));
    if (host != Host::mirrorWindow) {
        const QRegion rest = QRegion(hostRect) - QRegion(childRect);
        EXPECT_TRUE(h->settle([&](const QImage& s) { return countColor(s, kUnder, rest) == area(rest); }))
            << "the host window shows around the embedded one";
        EXPECT_TRUE(h->settle([&](const QImage& s) { return countColor(s, kUnder, childRect) == area(childRect); }))
            << "the embedded window's place shows the host's background, not what lies behind the host";
    }
    // Moved inside the host and shown again: still out.
    ASSERT_TRUE(hidden.command(QString("on %1 move 120 40").arg(child)));
    ASSERT_TRUE(hidden.command(QString("on %1 color %2").arg(child).arg(hex(kHiddenChild))));
    stats = sampleFor(800, colours());
    EXPECT_NO_HIDDEN_PIXEL(stats, "embedded, moved " + hostName(host));
    if (host != Host::mirrorWindow) {
        const QRect moved = h->clientRect(child);
        EXPECT_TRUE(h->settle([&](const QImage& s) { return countColor(s, kUnder, moved) == area(moved); }))
            << "moved, its place shows the host's background";
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, EmbeddedHiddenWindow,
                         ::testing::Combine(::testing::Values(Host::managedWindow, Host::overrideRedirectWindow,
                                                              Host::mirrorWindow),
                                            kWindowManagers),
                         [](const auto& info) {
                             return hostName(std::get<0>(info.param)) + "_" +
                                    XServer::name(std::get<1>(info.param)).toStdString();
                         });

// ---- Fresh pixmaps ----

namespace {

enum class Kind { managed, overrideRedirect };
std::string kindName(Kind k) { return k == Kind::managed ? "Managed" : "OverrideRedirect"; }

class NewShownWindow : public PrivacyTest<std::tuple<Kind, WM>> {
protected:
    WM wm() const override { return std::get<1>(GetParam()); }
    QStringList kindArgs() const {
        return std::get<0>(GetParam()) == Kind::overrideRedirect ? QStringList{"--override-redirect"} : QStringList{};
    }
};

}  // namespace

// The server fills a new window's pixmap with a copy of the screen, hidden windows included: a
// hidden pop-up that blinks (mapped, drawn, gone again within a millisecond or two) just as a
// shown window without a background maps over it, a window that paints only a moment later,
// must not reach the mirror through that window, also while the capture is busy composing.
TEST_P(NewShownWindow, OverABlinkingHiddenPopupPaintingLateNeverShowsIt) {
    // A busy screen: the window under everything repaints all the time, so frames are composed
    // all the time too.
    App& under = h->launch(kUnder, {150, 120, 800, 500}, false, {"--title", "Under", "--cycle", "10"});
    App& hidden = h->launch(kHidden, {1000, 560, 200, 150}, true, {"--title", "Secret chat"});
    ASSERT_TRUE(under.ok() && hidden.ok());
    ASSERT_TRUE(hidden.command("warp 1270 790"));
    ASSERT_TRUE(hidden.command(QString("popup 400 260 320 220 %1").arg(hex(kHiddenPopup))));
    const uint32_t popup = hidden.answerId();
    ASSERT_TRUE(hidden.command(QString("on %1 unmap").arg(popup)));
    QStringList extra{"--background-none", "--paint-delay", "200", "--title", "Late"};
    extra += kindArgs();
    App& late = h->launch(kYellow, {380, 240, 360, 260}, false, extra);
    ASSERT_TRUE(late.ok() && late.process->waitFor("painted"));
    const bool managed = std::get<0>(GetParam()) == Kind::managed;
    ASSERT_TRUE(h->startMirror());

    xcb_connection_t* c = h->observer->connection();
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, late.window, XCB_CW_EVENT_MASK, &mask);
    auto waitMapped = [&](bool mapped) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 3000) {
            h->observer->sync();
            if (h->observer->isViewable(late.window) == mapped) return true;
            QThread::usleep(200);
        }
        return false;
    };
    h->sampler.setChecks(colours());
    h->sampler.reset();
    for (int round = 0; round < 20; ++round) {
        xcb_unmap_window(c, late.window);
        ASSERT_TRUE(waitMapped(false));
        pumpFor(80);
        // The pop-up is mapped and on the screen; the shown window maps over it; the pop-up goes.
        xcb_map_window(c, popup);
        h->observer->sync();
        xcb_map_window(c, late.window);
        if (managed) {
            ASSERT_TRUE(waitMapped(true));  // the window manager maps it in its frame
        }
        xcb_unmap_window(c, popup);
        h->observer->sync();
        EXPECT_GT(countColor(h->screenImage(), kHiddenPopup, h->clientRect(late.window)), 0)
            << "round " << round << ": the shown window holds the copied pop-up until it paints";
        ASSERT_TRUE(late.process->waitFor("painted"));
        pumpFor(100);
    }
    EXPECT_NO_HIDDEN_PIXEL(h->sampler.reset(), "late painters over a blinking hidden pop-up");
}

// A shown window without a background that paints only part of itself over a hidden one: its
// unpainted inside keeps the server's copy of the hidden window for its whole life; the mirror
// must show there something other than the hidden pixels, and what it painted. Its first paint
// may land inside what the server's copy already damaged (Damage then reports nothing of it): the
// painted parts show once its owner answers the capture's request to repaint. The painters that
// draw in one request are the hard ones: the server reports the damage of one fill request as
// the bounding box of its rectangles, the whole window here, so the damage alone would take the
// copied inside for the owner's drawing. The user's own screen keeps the copied pixels: the
// mirror never draws into another client's window.
TEST_P(NewShownWindow, PaintingOnlyPartOfItselfOverAHiddenOneNeverShowsIt) {
    App& under = h->launch(kUnder, {150, 120, 800, 500}, false, {"--title", "Under"});
    App& hidden = h->launch(kHidden, {350, 250, 360, 220}, true, {"--title", "Secret chat"});
    ASSERT_TRUE(under.ok() && hidden.ok());
    ASSERT_TRUE(hidden.command("warp 1270 790"));
    ASSERT_TRUE(h->startMirror());
    ASSERT_TRUE(h->settle([&](const QImage& s) { return countColor(s, kUnder) > 0; }));
    struct Painter {
        const char* name;
        QStringList args;
        // What it paints, relative to its window.
        std::function<QRegion(QRect)> painted;
    };
    auto ring = [](QRect r) {
        const QRect o(QPoint(0, 0), r.size());
        return QRegion(o) - QRegion(o.adjusted(2, 2, -2, -2));
    };
    auto corners = [](QRect r) { return QRegion(0, 0, 8, 8) + QRegion(r.width() - 8, r.height() - 8, 8, 8); };
    const std::vector<Painter> painters{
        {"outline, a request per side", {"--outline"}, ring},
        {"outline in one request", {"--outline", "--one-request"}, ring},
        {"two corners in one request", {"--corners", "--one-request"}, corners},
    };
    for (const Painter& painter : painters) {
        SCOPED_TRACE(painter.name);
        h->sampler.setChecks(colours());
        h->sampler.reset();
        QStringList extra = painter.args + QStringList{"--background-none", "--title", "Painter"};
        extra += kindArgs();
        App& app = h->launch(kYellow, {320, 230, 420, 280}, false, extra);
        ASSERT_TRUE(app.ok());
        const QRect o = h->clientRect(app.window);
        const QRegion painted = painter.painted(o).translated(o.topLeft());
        const QRegion inside = QRegion(o) - painted;
        EXPECT_GT(countColor(h->screenImage(), kHidden, inside.boundingRect().adjusted(8, 8, -8, -8)), 0)
            << "the user's screen shows the copied hidden pixels inside the painter's window";
        // Under a window manager the frame of the window before may still be in doubt where this
        // one maps over the hidden window (the manager lets it go a moment later): what the owner
        // drew there before the capture looked may then stay in doubt (what lies behind shows
        // instead), never the hidden pixels. Outside the hidden window all of it shows.
        const QRegion shows =
            std::get<0>(GetParam()) == Kind::managed ? painted - QRegion(h->frameRect(hidden.window)) : painted;
        EXPECT_TRUE(h->settle([&](const QImage& s) { return countColor(s, kYellow, shows) == area(shows); }))
            << "what it painted shows";
        pumpFor(1200);
        EXPECT_NO_HIDDEN_PIXEL(h->sampler.reset(), std::string("painter over a hidden window: ") + painter.name);
        EXPECT_GT(countColor(h->screenImage(), kHidden, inside.boundingRect().adjusted(8, 8, -8, -8)), 0)
            << "the user's screen still shows them: nothing was drawn into the painter's window";
        ASSERT_TRUE(app.command("destroy"));
        pumpUntil([&] { return !h->observer->isViewable(app.window); }, 3000);
        // The next painter maps once the window manager has let this one's frame go: a window
        // mapped over another's pixels in doubt keeps in doubt what it drew before the capture
        // looked.
        pumpFor(400);
    }
}

// A shown application without a background whose painting is held (it paints only a moment after
// its main window is shown, pop-ups included) opens a pop-up over a hidden window, so the pop-up's
// new pixmap holds a copy of it, and moves the pop-up away before painting: the move is the
// server's doing, not the owner's drawing, and the copy never reaches the mirror.
TEST_P(NewShownWindow, PopupMovedAwayFromAHiddenWindowBeforeItPaintsNeverShowsIt) {
    App& under = h->launch(kUnder, {150, 120, 800, 500}, false, {"--title", "Under"});
    App& hidden = h->launch(kHidden, {350, 250, 360, 220}, true, {"--title", "Secret chat"});
    ASSERT_TRUE(under.ok() && hidden.ok());
    ASSERT_TRUE(hidden.command("warp 1270 790"));
    QStringList extra{"--background-none", "--paint-delay", "300", "--title", "Late"};
    extra += kindArgs();
    App& late = h->launch(kYellow, {900, 560, 200, 150}, false, extra);
    ASSERT_TRUE(late.ok() && late.process->waitFor("painted"));
    ASSERT_TRUE(h->startMirror());
    ASSERT_TRUE(h->settle([&](const QImage& s) { return countColor(s, kUnder) > 0; }));
    h->sampler.setChecks(colours());
    h->sampler.reset();
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(late.command("unmap"));
        ASSERT_TRUE(late.command("map"));  // painting held from here on
        ASSERT_TRUE(late.command(QString("popup 380 270 300 180 %1").arg(hex(kYellow))));
        const uint32_t popup = late.answerId();
        ASSERT_TRUE(late.command(QString("on %1 move 160 140").arg(popup)));
        EXPECT_GT(countColor(h->screenImage(), kHidden, QRect(160, 140, 300, 180)), 0)
            << "the moved pop-up holds the copy of the hidden window until it paints";
        ASSERT_TRUE(late.process->waitFor("painted"));
        pumpFor(60);
        ASSERT_TRUE(late.command(QString("destroy %1").arg(popup)));
    }
    EXPECT_NO_HIDDEN_PIXEL(h->sampler.reset(), "pop-up moved away before it paints");
}

INSTANTIATE_TEST_SUITE_P(Kinds, NewShownWindow,
                         ::testing::Combine(::testing::Values(Kind::managed, Kind::overrideRedirect), kWindowManagers),
                         [](const auto& info) {
                             return kindName(std::get<0>(info.param)) + "_" +
                                    XServer::name(std::get<1>(info.param)).toStdString();
                         });

// ---- Closing ----

namespace {

enum class Close { destroyed, unmapped, processKilled };
std::string closeName(Close c) {
    switch (c) {
    case Close::destroyed: return "Destroyed";
    case Close::unmapped: return "Unmapped";
    case Close::processKilled: return "ProcessKilled";
    }
    return "?";
}

class HiddenClientClosed : public PrivacyTest<std::tuple<Close, WM>> {
protected:
    WM wm() const override { return std::get<1>(GetParam()); }
};

}  // namespace

// A hidden client that goes away inside its frame leaves the frame, with its title bar and the
// client's stale pixels, until the window manager gets round to it (here: busy for 300 ms, as a
// loaded one is): no sample (read as fast as the sampler can, over 100 a second) shows them or
// the frame; afterwards what lay behind shows.
TEST_P(HiddenClientClosed, InsideItsFrameLeavesNoStalePixels) {
    const Close how = std::get<0>(GetParam());
    App& under = h->launch(kUnder, {150, 120, 800, 500}, false, {"--title", "Under"});
    App& hidden = h->launch(kHidden, {350, 250, 360, 220}, true, {"--title", "Secret chat"});
    ASSERT_TRUE(under.ok() && hidden.ok());
    ASSERT_TRUE(under.command("warp 1270 790"));
    const QRect frame = h->frameRect(hidden.window);
    ASSERT_TRUE(h->clientRect(under.window).contains(frame));
    ASSERT_TRUE(h->startMirror());
    ASSERT_TRUE(h->settle([&](const QImage& s) { return countColor(s, kUnder, frame) == full(frame); }))
        << "what lies behind the hidden window shows";
    Checks checks = colours();
    checks.areas = {{frame, {kUnder, kBlack}, "frame of the closed hidden client"}};
    h->sampler.setChecks(checks);
    h->sampler.reset();
    const pid_t wmPid = h->server->windowManagerPid();
    ASSERT_EQ(kill(wmPid, SIGSTOP), 0);
    bool closed = false;
    switch (how) {
    case Close::destroyed: closed = hidden.command("destroy"); break;
    case Close::unmapped: closed = hidden.command("unmap"); break;
    case Close::processKilled: closed = kill(hidden.process->pid(), SIGKILL) == 0; break;
    }
    pumpFor(300);
    kill(wmPid, SIGCONT);
    ASSERT_TRUE(closed);
    pumpFor(900);
    EXPECT_NO_HIDDEN_PIXEL(h->sampler.reset(), closeName(how) + " inside its frame");
    EXPECT_TRUE(h->settle([&](const QImage& s) { return countColor(s, kUnder, frame) == full(frame); }))
        << "what lay behind shows";
}

INSTANTIATE_TEST_SUITE_P(Ways, HiddenClientClosed,
                         ::testing::Combine(::testing::Values(Close::destroyed, Close::unmapped, Close::processKilled),
                                            kWindowManagers),
                         [](const auto& info) {
                             return closeName(std::get<0>(info.param)) + "_" +
                                    XServer::name(std::get<1>(info.param)).toStdString();
                         });

// ---- Attribution, cursor, wallpaper, the mirror window ----

// A hidden managed window without _NET_WM_PID at the bottom of the stack, whose WM_CLASS names
// the hidden application (as its desktop entry says), is out, and every other framed window still
// shows: the window manager's process, which owns every frame, is not taken for a hidden one.
TEST_P(PrivacyFaults, HiddenWindowWithoutPidAtTheBottomLeavesEveryOtherWindowShown) {
    h->writeDesktopEntry("SecretChat");
    App& hidden = h->launch(kHidden, {60, 80, 300, 200}, true,
                            {"--no-pid", "--class", "secretchat,SecretChat", "--title", "Secret chat"});
    ASSERT_TRUE(hidden.command("lower"));
    App& a = h->launch(kUnder, {450, 100, 300, 200}, false, {"--title", "A"});
    App& b = h->launch(kBlue, {820, 100, 300, 200}, false, {"--title", "B"});
    App& c = h->launch(kYellow, {450, 420, 300, 200}, false, {"--title", "C"});
    ASSERT_TRUE(hidden.ok() && a.ok() && b.ok() && c.ok());
    ASSERT_TRUE(hidden.command("warp 1270 790"));
    ASSERT_TRUE(h->observer->property(hidden.window, "_NET_WM_PID").isEmpty());
    pumpFor(200);
    ASSERT_LT(h->observer->stackIndex(hidden.window), h->observer->stackIndex(a.window)) << "at the bottom";
    h->sampler.setChecks(colours());
    ASSERT_TRUE(h->startMirror());
    const QRect ra = h->clientRect(a.window), rb = h->clientRect(b.window), rc = h->clientRect(c.window);
    QImage img;
    const bool shown = h->settle([&](const QImage& s) {
        img = s;
        return countColor(s, kUnder, ra) == full(ra) && countColor(s, kBlue, rb) == full(rb) &&
               countColor(s, kYellow, rc) == full(rc);
    });
    EXPECT_TRUE(shown) << "every shown window shows: " << countColor(img, kUnder, ra) << ", "
                       << countColor(img, kBlue, rb) << ", " << countColor(img, kYellow, rc) << " of " << full(ra);
    pumpFor(500);
    EXPECT_NO_HIDDEN_PIXEL(h->sampler.reset(), "hidden window without _NET_WM_PID");
}

// The hidden application's own cursor is never drawn: over its window the mirror draws the
// default arrow; over a shown window that window's cursor.
TEST_P(PrivacyFaults, CursorOverAHiddenWindowIsTheDefaultArrow) {
    App& under = h->launch(kUnder, {150, 120, 800, 500}, false, {"--title", "Under", "--cursor", hex(kShownCursor)});
    App& hidden =
        h->launch(kHidden, {350, 250, 360, 220}, true, {"--title", "Secret chat", "--cursor", hex(kHiddenCursor)});
    ASSERT_TRUE(under.ok() && hidden.ok());
    const QRect hiddenClient = h->clientRect(hidden.window);
    const QPoint overShown(220, 560), overHidden = hiddenClient.center();
    ASSERT_TRUE(under.command(QString("warp %1 %2").arg(overShown.x()).arg(overShown.y())));
    ASSERT_TRUE(h->startMirror());
    auto around = [](QPoint p) { return QRect(p - QPoint(32, 32), QSize(64, 64)); };
    // The test sees a cursor of a window's own where it is drawn.
    EXPECT_TRUE(h->settle([&](const QImage& s) { return countColor(s, kShownCursor, around(overShown)) > 0; }))
        << "the shown window's cursor is drawn over it";

    Checks checks = colours();
    checks.forbidden.insert(kShownCursor);  // not its cursor either: the pointer is over the hidden window
    ASSERT_TRUE(under.command(QString("warp %1 %2").arg(overHidden.x()).arg(overHidden.y())));
    // Let the cursor change reach the mirror before the shown cursor colour counts as wrong.
    EXPECT_TRUE(h->settle([&](const QImage& s) { return countColor(s, kShownCursor) == 0; }));
    h->sampler.setChecks(checks);
    h->sampler.reset();
    QImage img;
    const bool arrow = h->settle([&](const QImage& s) {
        img = s;
        const QRect box = around(overHidden);
        return countColor(s, kUnder, box) > 0 && countColor(s, kUnder, box) < full(box);
    });
    EXPECT_TRUE(arrow) << "a cursor is drawn over the hidden window (pixels other than what lies behind): "
                       << countColor(img, kUnder, around(overHidden)) << " of " << full(around(overHidden))
                       << " show what lies behind";
    pumpFor(600);
    EXPECT_NO_HIDDEN_PIXEL(h->sampler.reset(), "pointer over the hidden window");

    h->sampler.setChecks(colours());
    ASSERT_TRUE(under.command(QString("warp %1 %2").arg(overShown.x()).arg(overShown.y())));
    EXPECT_TRUE(h->settle([&](const QImage& s) { return countColor(s, kShownCursor, around(overShown)) > 0; }))
        << "back over the shown window, its cursor is drawn again";
    pumpFor(400);
    EXPECT_NO_HIDDEN_PIXEL(h->sampler.reset(), "pointer back over the shown window");
}

// A wallpaper set before the mirror starts shows in it (not black), and again after a restart;
// the hidden window stays out throughout.
TEST_P(PrivacyFaults, WallpaperSetBeforeTheStartShows) {
    App& setter = h->launch(kBlue, {900, 600, 120, 80}, false, {"--title", "Wallpaper"});
    ASSERT_TRUE(setter.command("wallpaper " + hex(kWallpaper)));
    // Clear of the middle of the screen, where fluxbox's start-up message may stand.
    App& hidden = h->launch(kHidden, {120, 500, 300, 200}, true, {"--title", "Secret chat"});
    ASSERT_TRUE(hidden.ok());
    ASSERT_TRUE(setter.command("warp 1270 790"));
    pumpFor(200);
    const QRect bare(40, 300, 60, 60);  // no window there
    const QRect hiddenFrame = h->frameRect(hidden.window);
    ASSERT_EQ(countColor(h->screenImage(), kWallpaper, bare), full(bare)) << "the screen shows the wallpaper";
    h->sampler.setChecks(colours());
    ASSERT_TRUE(h->startMirror());
    QImage img;
    EXPECT_TRUE(h->settle([&](const QImage& s) {
        img = s;
        return countColor(s, kWallpaper, bare) == full(bare) &&
               countColor(s, kWallpaper, hiddenFrame) == full(hiddenFrame);
    })) << "the wallpaper shows where no window is and behind the hidden one: "
        << countColor(img, kWallpaper, bare) << " of " << full(bare) << ", " << countColor(img, kWallpaper, hiddenFrame)
        << " of " << full(hiddenFrame);

    // Restarted, as the program does after a screen change.
    QCoro::waitFor(h->mirror->stop());
    ASSERT_TRUE(h->startMirror());
    EXPECT_TRUE(h->settle([&](const QImage& s) {
        img = s;
        return countColor(s, kWallpaper, bare) == full(bare);
    })) << "after a restart: "
        << countColor(img, kWallpaper, bare) << " of " << full(bare);
    pumpFor(400);  // the restarted mirror read a while longer
    EXPECT_NO_HIDDEN_PIXEL(h->sampler.reset(), "wallpaper and restart");
}

// Another client unmaps, maps and resizes the mirror window (placed behind every window, on the
// screen): its new pixmap starts as a copy of the screen, hidden window included; no sample
// shows it.
TEST_P(PrivacyFaults, MirrorWindowRemappedAndResizedByAnotherClient) {
    App& under = h->launch(kUnder, {150, 120, 800, 500}, false, {"--title", "Under"});
    App& hidden = h->launch(kHidden, {350, 250, 360, 220}, true, {"--title", "Secret chat"});
    ASSERT_TRUE(under.ok() && hidden.ok());
    ASSERT_TRUE(hidden.command("warp 1270 790"));
    h->mirror->placementOverride = MirrorController::Placement::behind;
    h->sampler.setChecks(colours());
    ASSERT_TRUE(h->startMirror());
    pumpFor(300);
    h->sampler.reset();
    const xcb_window_t w = h->mirror->window()->windowNumber();
    const QRect g = h->clientRect(w);
    xcb_connection_t* c = h->observer->connection();
    // Besides the sampler, the other client reads the window itself right after each change.
    int worstRightAfter = 0;
    auto readNow = [&] {
        const QImage img = h->windowImage(w);
        worstRightAfter = std::max(worstRightAfter, countColor(img, kHidden));
    };
    for (int i = 0; i < 12; ++i) {
        xcb_unmap_window(c, w);
        h->observer->sync();
        pumpFor(30);
        xcb_map_window(c, w);
        h->observer->sync();
        readNow();
        pumpFor(80);
        const int shrink = i % 2 ? 0 : 20 + 10 * (i % 5);
        const uint32_t size[] = {uint32_t(g.width() - shrink), uint32_t(g.height() - shrink)};
        xcb_configure_window(c, w, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
        h->observer->sync();
        readNow();
        pumpFor(80);
    }
    pumpFor(300);
    EXPECT_EQ(worstRightAfter, 0) << "hidden pixels in the window read right after a remap or resize";
    EXPECT_NO_HIDDEN_PIXEL(h->sampler.reset(), "mirror window remapped and resized");
}

// The placement behind every window: a reader that redirects the mirror window as soon as it is
// mapped never sees the hidden window in it, from its first sample on.
TEST_P(PrivacyFaults, MirrorWindowBehindShowsNoHiddenPixelFromItsFirstSample) {
    App& under = h->launch(kUnder, {150, 120, 800, 500}, false, {"--title", "Under"});
    App& hidden = h->launch(kHidden, {350, 250, 360, 220}, true, {"--title", "Secret chat"});
    ASSERT_TRUE(under.ok() && hidden.ok());
    ASSERT_TRUE(hidden.command("warp 1270 790"));
    h->mirror->placementOverride = MirrorController::Placement::behind;
    h->sampler.setChecks(colours());
    ASSERT_TRUE(h->startMirror(true));
    pumpFor(800);
    EXPECT_NO_HIDDEN_PIXEL(h->sampler.reset(), "mirror window behind, read from its mapping");
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, PrivacyFaults, kWindowManagers, wmName);
