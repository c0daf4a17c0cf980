// Real applications from Debian, started as desktops start them, against the real mirror and the
// real "Apps to Hide" listing: each is chosen by its desktop entry ID, as a user chooses it, and
// then its window and a menu or dialog it opens show none of their pixels in any sample of the
// mirror window read through Composite; not chosen, it is whole in the mirror; and the listing of
// running applications names it by its entry's Name while it runs.
//
// Launched plainly (no GIO launch variables, no systemd scope: a panel launcher), through
// `gio launch` with the entry's file, or from a terminal. Each application runs with a home, configuration,
// cache and runtime folder of the test's own, under xfwm4 on a private Xvfb.
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>
#include <iostream>

#include "WindowedApplications.h"
#include "X11WindowList.h"
#include "privacy_support.h"

using namespace privacy;

namespace {

// plain: as a panel launcher starts it; gio: `gio launch` with its entry's file; terminal: from a
// terminal (XTerm runs it, itself an application that stays shown).
enum class Launch { plain, gio, terminal };

struct RealApp {
    const char* test;     // the CTest and gtest name
    QString entryId;      // the desktop entry ID a user chooses
    QString entryName;    // the entry's Name, as "Apps to Hide" lists it
    QString wmClass;      // WM_CLASS class of its main window, to find it
    QStringList command;  // what a desktop runs (the entry's Exec), chromium's run flags added below
    Launch launch;
    // xdotool commands that open a menu or dialog of it, and that close it again; none: its window
    // alone is checked.
    QStringList open, close;
};

// Runs as a desktop runs it, with what it needs to run under Xvfb: chromium without its sandbox
// only as root (it refuses to start as root otherwise), without GPU, network chatter or first-run
// pages, with a profile of the test's own.
QStringList chromiumCommand(const QString& profile) {
    QStringList c{QStringLiteral("chromium")};
    if (geteuid() == 0) c << QStringLiteral("--no-sandbox");
    c << QStringLiteral("--disable-gpu") << QStringLiteral("--no-first-run")
      << QStringLiteral("--disable-background-networking") << QStringLiteral("--disable-component-update")
      << QStringLiteral("--disable-sync") << QStringLiteral("--user-data-dir=") + profile
      << QStringLiteral("about:blank");
    return c;
}

// The program folders of a Debian desktop session.
const QStringList kSessionPath{QStringLiteral("/usr/local/bin"), QStringLiteral("/usr/bin"), QStringLiteral("/bin"),
                               QStringLiteral("/usr/games")};

const QStringList kEscape{QStringLiteral("key"), QStringLiteral("Escape")};
// A click on the calculator's mode button ("Basic") in its header bar, the pointer coming from
// outside (a new enter) and leaving at once (no tooltip over the pop-over).
const QStringList kModeButton{"mousemove", "1276",  "796", "mousemove", "%L+148", "%T+28", "click",
                              "1",         "sleep", "0.2", "mousemove", "1276",   "796"};

const std::vector<RealApp>& realApps() {
    static const std::vector<RealApp> apps{
        {"mousepad", "org.xfce.mousepad", "Mousepad", "Mousepad", {"mousepad"}, Launch::plain, {"key", "F10"}, kEscape},
        {"mousepad_gio", "org.xfce.mousepad", "Mousepad", "Mousepad", {}, Launch::gio, {"key", "F10"}, kEscape},
        {"mousepad_terminal",
         "org.xfce.mousepad",
         "Mousepad",
         "Mousepad",
         {"mousepad"},
         Launch::terminal,
         {"key", "F10"},
         kEscape},
        // GTK 4: the pop-over of the mode button in its header bar.
        {"calculator",
         "org.gnome.Calculator",
         "Calculator",
         "gnome-calculator",
         {"gnome-calculator"},
         Launch::plain,
         kModeButton,
         kEscape},
        {"calculator_gio",
         "org.gnome.Calculator",
         "Calculator",
         "gnome-calculator",
         {},
         Launch::gio,
         kModeButton,
         kEscape},
        // Qt 6: its "Game" menu.
        {"cutemaze", "cutemaze", "CuteMaze", "CuteMaze", {"cutemaze"}, Launch::plain, {"key", "alt+g"}, kEscape},
        // Its main menu opens while Control and the first button are held; the button is let go away
        // from the menu, so that no entry is chosen.
        {"xterm",
         "debian-xterm",
         "XTerm",
         "XTerm",
         {"xterm"},
         Launch::plain,
         {"mousemove", "--window", "%W", "60", "60", "keydown", "ctrl", "mousedown", "1", "keyup", "ctrl"},
         {"mousemove", "1276", "796", "mouseup", "1"}},
        {"chromium",
         "chromium",
         "Chromium Web Browser",
         "Chromium",
         {"chromium"},
         Launch::plain,
         {"key", "alt+e"},
         kEscape},
        // A Python program (Tk, run by python3 from its script, named by its entry's Exec; its windows
        // carry no _NET_WM_PID, and its X client has windows of two classes, "Toplevel" and "Menu"):
        // its "File" menu.
        {"idle", "idle", "IDLE", "Toplevel", {"/usr/bin/idle"}, Launch::plain, {"key", "F10"}, kEscape},
    };
    return apps;
}

void PrintTo(const RealApp& app, std::ostream* os) { *os << app.test; }

std::string caseName(const ::testing::TestParamInfo<RealApp>& info) { return info.param.test; }

// How many pixels of a equal the same pixel of b or of c (all the same size).
int equalToEither(const QImage& a, const QImage& b, const QImage& c) {
    if (a.isNull() || a.size() != b.size() || a.size() != c.size()) return 0;
    int n = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto* p = reinterpret_cast<const uint32_t*>(a.constScanLine(y));
        const auto* q = reinterpret_cast<const uint32_t*>(b.constScanLine(y));
        const auto* r = reinterpret_cast<const uint32_t*>(c.constScanLine(y));
        for (int x = 0; x < a.width(); ++x)
            n += (p[x] & 0xffffff) == (q[x] & 0xffffff) || (p[x] & 0xffffff) == (r[x] & 0xffffff);
    }
    return n;
}

int pixels(QRect r) { return r.width() * r.height(); }

constexpr uint32_t kWallpaper = 0x3c7d5a;

// Pixels of a hidden window that the mirror may show equal to it by chance (the pointer drawn into
// the mirror, a colour the window shares with what the mirror shows there): a small share of its
// rectangle.
int chanceAllowance(QRect r) { return pixels(r) / 50; }

class RealApplications : public ::testing::TestWithParam<RealApp> {
protected:
    void SetUp() override {
        h = std::make_unique<Harness>(WM::xfwm4);
        ASSERT_TRUE(h->ok()) << h->error();
        // A wallpaper of a colour no application here draws, so that what the mirror shows where a
        // hidden window stands is never the window's own colour by chance (the bare root is black,
        // as text is). Its small window stands in a corner, clear of the applications.
        App& setter = h->launch(kBlue, {1240, 770, 30, 20}, false, {"--title", "Wallpaper"});
        ASSERT_TRUE(setter.command("wallpaper " + hex(kWallpaper)));
        const QString home = h->dir.path() + QStringLiteral("/home");
        const QString runtime = h->dir.path() + QStringLiteral("/runtime");
        QDir().mkpath(home);
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // What a desktop session hands its launchers: no launch variables (a panel launcher or a
        // terminal sets none), the system's program folders, the X11 toolkit backends (the test's
        // own process runs Qt offscreen), and the test's own folders.
        env = {QStringLiteral("GIO_LAUNCHED_DESKTOP_FILE"), QStringLiteral("GIO_LAUNCHED_DESKTOP_FILE_PID"),
               QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("PATH=") + kSessionPath.join(QLatin1Char(':')),
               QStringLiteral("LANG=C.UTF-8"), QStringLiteral("LC_ALL"), QStringLiteral("HOME=") + home,
               QStringLiteral("XDG_CONFIG_HOME=") + home + QStringLiteral("/.config"),
               QStringLiteral("XDG_CACHE_HOME=") + home + QStringLiteral("/.cache"),
               QStringLiteral("XDG_RUNTIME_DIR=") + runtime,
               // No accessibility bus to wait for.
               QStringLiteral("NO_AT_BRIDGE=1"), QStringLiteral("GTK_A11Y=none")};
    }
    void TearDown() override {
        // Stopped by their PIDs before the X server goes; one started by gio has no parent here.
        for (pid_t pid : detached)
            if (pid > 0) kill(pid, SIGTERM);
        if (h) h->apps.clear();
        h.reset();
    }

    // Starts the application as its case says; its main window once it is managed and drawn.
    uint32_t start(const RealApp& app) {
        auto p = std::make_unique<ChildProcess>();
        QStringList command = app.command;
        if (command.value(0) == QLatin1String("chromium")) command = chromiumCommand(h->dir.path() + "/chromium");
        if (app.launch == Launch::gio) {
            const QString entry = QStringLiteral("/usr/share/applications/") + app.entryId + ".desktop";
            command = {QStringLiteral("gio"), QStringLiteral("launch"), entry};
        }
        // The terminal stands clear of the application's window, so that neither lies behind the other.
        if (app.launch == Launch::terminal)
            command = QStringList{"xterm", "-geometry", "80x24+700+380", "-e"} + command;
        // Found on the session's PATH, as the launcher finds it (execvpe searches the test's own).
        const QString program = QStandardPaths::findExecutable(command.first(), kSessionPath);
        EXPECT_FALSE(program.isEmpty()) << command.first().toStdString() << " is not installed";
        EXPECT_TRUE(p->start(program, command.mid(1), env)) << command.join(' ').toStdString();
        App a;
        a.process = std::move(p);
        h->apps.push_back(std::move(a));

        uint32_t window = 0;
        pumpUntil(
            [&] {
                window = clientOfClass(app.wmClass);
                return window != 0;
            },
            45000, 50);
        if (!window) return 0;
        h->waitManaged(window);
        if (app.launch == Launch::gio) {
            const std::vector<uint32_t> pid = h->observer->property32(window, "_NET_WM_PID");
            if (!pid.empty()) detached.push_back(pid_t(pid[0]));
        }
        // Drawn: its rectangle on the screen holds more than one colour and stays the same.
        const QRect r = h->frameRect(window);
        QImage last;
        pumpUntil(
            [&] {
                const QImage now = h->observer->image(h->observer->root(), r & screenRect());
                const bool drawn =
                    !now.isNull() && countColor(now, now.pixel(0, 0) & 0xffffff) < pixels(now.rect()) && now == last;
                last = now;
                return drawn;
            },
            15000, 300);
        return window;
    }

    QRect screenRect() const { return QRect(QPoint(0, 0), h->observer->screenSize()); }

    // The managed client window whose WM_CLASS class is this one.
    uint32_t clientOfClass(const QString& wmClass) {
        for (uint32_t w : h->observer->property32(h->observer->root(), "_NET_CLIENT_LIST")) {
            const QList<QByteArray> parts = h->observer->property(w, "WM_CLASS").split('\0');
            if (parts.size() >= 2 && QString::fromUtf8(parts[1]).compare(wmClass, Qt::CaseInsensitive) == 0 &&
                h->observer->isViewable(w))
                return w;
        }
        return 0;
    }

    // The viewable top-levels (children of the root) of some size.
    QSet<uint32_t> topLevels() {
        QSet<uint32_t> out;
        for (uint32_t w : h->observer->stacking()) {
            if (!h->observer->isViewable(w)) continue;
            const QRect r = h->observer->outerGeometry(w);
            if (r.width() >= 16 && r.height() >= 16) out.insert(w);
        }
        return out;
    }

    // "%W" stands for the window, "%L+N" and "%T+N" for a point N pixels right of its visible
    // part's left edge and below its top edge.
    bool xdotool(const QStringList& args, uint32_t window) {
        const QRect visible = visibleRect(h->observer->topLevel(window));
        QStringList a;
        for (const QString& arg : args) {
            if (arg == QLatin1String("%W"))
                a << QString::number(window);
            else if (arg.startsWith(QLatin1String("%L+")))
                a << QString::number(visible.left() + arg.mid(3).toInt());
            else if (arg.startsWith(QLatin1String("%T+")))
                a << QString::number(visible.top() + arg.mid(3).toInt());
            else
                a << arg;
        }
        return h->server->run(QStringLiteral("xdotool"), a) == 0;
    }

    // Opens the application's menu or dialog (the window focused first); the new top-level it
    // shows, once drawn, with its visible rectangle. 0 when none appears.
    uint32_t openPopup(const RealApp& app, uint32_t window, const QSet<uint32_t>& ignore, QRect* rect) {
        const QSet<uint32_t> before = topLevels() + ignore;
        EXPECT_TRUE(
            xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(window)}, window));
        pumpUntil(
            [&] {
                return h->observer->property32(h->observer->root(), "_NET_ACTIVE_WINDOW") ==
                       std::vector<uint32_t>{window};
            },
            3000);
        EXPECT_TRUE(xdotool(app.open, window));
        // The largest new one (a button's tooltip may come with a pop-over).
        uint32_t popup = 0;
        pumpUntil(
            [&] {
                int largest = 0;
                for (uint32_t w : topLevels()) {
                    const int size = pixels(h->observer->outerGeometry(w));
                    if (!before.contains(w) && size > largest) popup = w, largest = size;
                }
                return popup != 0;
            },
            10000, 50);
        if (!popup) return 0;
        QImage last;
        pumpUntil(
            [&] {
                *rect = visibleRect(popup);
                const QImage now = h->observer->image(h->observer->root(), *rect);
                const bool same = !now.isNull() && now == last;
                last = now;
                return same;
            },
            5000, 200);
        return popup;
    }

    bool closePopup(const RealApp& app, uint32_t window, uint32_t popup) {
        EXPECT_TRUE(xdotool(app.close, window));
        return pumpUntil([&] { return !h->observer->isViewable(popup); }, 5000, 50);
    }

    // A top-level's visible part on the screen: its rectangle less the shadow margins that a
    // client-side decorated window draws around itself (_GTK_FRAME_EXTENTS: left, right, top,
    // bottom, on it or on the client window a frame holds).
    QRect visibleRect(uint32_t top) {
        QRect r = h->observer->outerGeometry(top);
        std::vector<uint32_t> shadow = h->observer->property32(top, "_GTK_FRAME_EXTENTS");
        for (uint32_t child : h->observer->children(top))
            if (shadow.size() != 4) shadow = h->observer->property32(child, "_GTK_FRAME_EXTENTS");
        if (shadow.size() == 4) r.adjust(int(shadow[0]), int(shadow[2]), -int(shadow[1]), -int(shadow[3]));
        return r & screenRect();
    }

    // What a top-level itself shows in r (root coordinates): its own pixmap, whatever a
    // compositing manager has painted on the screen so far.
    QImage ownAt(uint32_t top, QRect r) {
        return h->windowImage(top).copy(r.translated(-h->observer->outerGeometry(top).topLeft()));
    }

    QImage screenAt(QRect r) { return h->observer->image(h->observer->root(), r); }

    std::unique_ptr<Harness> h;
    QStringList env;
    std::vector<pid_t> detached;
};

}  // namespace

TEST_P(RealApplications, HiddenByItsEntryIdWithItsPopupsShownWholeOtherwiseAndListedByName) {
    const RealApp& app = GetParam();
    ASSERT_TRUE(QFileInfo::exists("/usr/share/applications/" + app.entryId + ".desktop"))
        << app.entryId.toStdString() << " is not installed (scripts/packages.txt installs it)";
    const uint32_t window = start(app);
    ASSERT_NE(window, 0u) << "no window of class " << app.wmClass.toStdString() << " appeared";
    const QRect frame = visibleRect(h->observer->topLevel(window));
    ASSERT_GT(pixels(frame), 10000) << "a window of some size";
    std::cout << "[ app      ] " << app.test << ": window " << window << " frame " << frame.width() << "x"
              << frame.height() << "+" << frame.x() << "+" << frame.y() << std::endl;

    int32_t appPid = 0;
    // "Apps to Hide" lists what runs: the real window list and resolver name it by its entry.
    {
        AppIdentityResolver identity;
        X11WindowList list(identity);
        WindowedApplications running(list, identity);
        QStringList names;
        const bool listed = pumpUntil(
            [&] {
                names.clear();
                for (const RunningApplication& a : running.list()) names << a.localizedName.value_or("(none)");
                return names.contains(app.entryName) &&
                       (app.launch != Launch::terminal || names.contains(QStringLiteral("XTerm")));
            },
            5000, 200);
        EXPECT_TRUE(listed) << "listed: " << names.join(", ").toStdString();
        for (const RunningApplication& a : running.list())
            if (a.localizedName == app.entryName) appPid = a.processID;
    }

    // Its menu or dialog as it stands on the screen, and the window once that is closed again.
    QRect popupRect;
    QImage popupRef;
    const bool withPopup = !app.open.isEmpty();
    if (withPopup) {
        const uint32_t popup = openPopup(app, window, {}, &popupRect);
        ASSERT_NE(popup, 0u) << "no menu or dialog opened";
        popupRef = screenAt(popupRect);
        ASSERT_TRUE(closePopup(app, window, popup));
    }
    pumpFor(300);
    const QImage frameRef = screenAt(frame);
    ASSERT_FALSE(frameRef.isNull());

    // Hidden by its entry ID: in every sample the mirror differs from the window's pixels, and from
    // the menu's or dialog's, which opens while the mirror runs.
    h->settings.setHiddenBundleIDs({app.entryId});
    Checks checks;
    checks.unlike = {{frame, frameRef, "its window"}};
    if (withPopup) checks.unlike.push_back({popupRect, popupRef, "its menu or dialog"});
    h->sampler.setChecks(checks);
    ASSERT_TRUE(h->startMirror());
    const uint32_t mirrorTop = h->observer->topLevel(h->mirror->window()->windowNumber());
    pumpFor(500);
    uint32_t again = 0;
    if (withPopup) {
        QRect againRect;
        again = openPopup(app, window, {mirrorTop}, &againRect);
        ASSERT_NE(again, 0u) << "no menu or dialog opened while the mirror runs";
        EXPECT_EQ(againRect, popupRect) << "the menu or dialog opens where it stood before (its pixels known)";
        int popupDrawn = 0;
        EXPECT_TRUE(pumpUntil(
            [&] {
                popupDrawn = equalToEither(popupRef, screenAt(popupRect), ownAt(again, popupRect));
                return popupDrawn > pixels(popupRect) * 3 / 4;
            },
            5000, 100))
            << "the menu or dialog shows what it showed before: " << popupDrawn << " of " << pixels(popupRect);
    }
    pumpFor(1000);
    const SampleStats hidden = h->sampler.reset();
    const int allowance = chanceAllowance(frame) + chanceAllowance(popupRect);
    const QList<QByteArray> wmClass = h->observer->property(window, "WM_CLASS").split('\0');
    AppIdentityResolver diagnosis;
    EXPECT_LE(hidden.worstHidden, allowance)
        << "pixels of the hidden application in the mirror (of " << pixels(frame) + pixels(popupRect)
        << "): " << hidden.describe() << "; its process " << appPid << " with the class "
        << wmClass.value(1).toStdString() << " resolves to \""
        << diagnosis.resolve(appPid, QString::fromUtf8(wmClass.value(1))).id.toStdString() << "\"";
    EXPECT_GT(hidden.samples, 10) << hidden.describe();
    std::cout << "[ hidden   ] " << app.test << ": at most " << hidden.worstHidden << " of "
              << pixels(frame) + pixels(popupRect) << " pixels of window and popup equal to them in the mirror, "
              << hidden.describe() << std::endl;
    if (app.launch == Launch::terminal) {
        // The terminal it was started from is another application: whole in the mirror.
        const uint32_t terminal = clientOfClass(QStringLiteral("XTerm"));
        ASSERT_NE(terminal, 0u);
        const uint32_t top = h->observer->topLevel(terminal);
        const QRect rect = visibleRect(top);
        ASSERT_FALSE(rect.intersects(frame)) << "the terminal stands clear of the application";
        int equal = 0;
        EXPECT_TRUE(h->settle(
            [&](const QImage& s) {
                equal = equalToEither(s.copy(rect), screenAt(rect), ownAt(top, rect));
                return equal >= pixels(rect) * 99 / 100;
            },
            8000))
            << "the terminal's window in the mirror: " << equal << " of " << pixels(rect) << " pixels";
    }
    if (withPopup) {
        ASSERT_TRUE(closePopup(app, window, again));
    }

    // Not chosen: the mirror shows the window as the screen does, or as the window itself is (its
    // top-level's own pixmap: where it is translucent the screen blends it, and a compositing
    // manager may lag behind).
    h->sampler.setChecks({});
    h->settings.setHiddenBundleIDs({QStringLiteral("org.example.Other")});
    QCoro::waitFor(h->mirror->refreshFilter());
    const uint32_t top = h->observer->topLevel(window);
    int equal = 0;
    const bool whole = h->settle(
        [&](const QImage& s) {
            equal = equalToEither(s.copy(frame), screenAt(frame), ownAt(top, frame));
            return equal >= pixels(frame) * 99 / 100;
        },
        8000);
    EXPECT_TRUE(whole) << "the mirror equals the window on " << equal << " of " << pixels(frame) << " pixels";
    std::cout << "[ shown    ] " << app.test << ": " << equal << " of " << pixels(frame)
              << " pixels of the window in the mirror equal to the screen or to its own pixmap" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Debian, RealApplications, ::testing::ValuesIn(realApps()), caseName);
