// The window list against a real Xvfb with openbox: front-to-back order, client window numbers,
// owners (also of popups without _NET_WM_PID), frame bounds, layers and alpha; and the rule that
// decides which windows a filtered capture draws.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>

#include "AppIdentityResolver.h"
#include "X11CaptureCompositor.h"
#include "X11CaptureScene.h"
#include "X11CaptureService.h"
#include "X11Connection.h"
#include "X11WindowList.h"
#include "capture_support.h"
#include "support/XServer.h"

namespace {

// The server shared by the whole suite: it is set before the first test and cleared after the
// last. Windows of one test live on the same screen as those of the next, so each test keeps its
// clients in local ChildProcess objects.
XServer* server = nullptr;

// Starts a test window and reads its first output line, which must be "ready" followed by the
// window number in decimal: "ready 4194305" sets id to 4194305. If the start fails, id is left
// unset, so callers assert the result before they use it.
bool launch(ChildProcess& p, const QStringList& args, uint32_t& id) {
    if (!p.start(colorwinPath(), args)) return false;
    const QString line = p.readLine();
    id = line.section(QLatin1Char(' '), 1, 1).toUInt();
    return line.startsWith(QStringLiteral("ready"));
}

// Position in the front-to-back list, so a smaller index means nearer the front. An absent window
// gives -1, which would compare as in front of everything; check for it before comparing or
// indexing.
int indexOf(const std::vector<WindowInfo>& list, uint32_t number) {
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].number == number) return int(i);
    return -1;
}

class WindowListTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new XServer();
        ASSERT_TRUE(server->ok()) << server->error().toStdString();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
};

TEST_F(WindowListTest, ListsWindowsFrontFirstWithOwnersBoundsLayersAndAlpha) {
    ChildProcess normal, above, dock, faded;
    uint32_t normalId, aboveId, dockId, fadedId;
    ASSERT_TRUE(launch(normal, {"--geometry", "300x200+100+100", "--class", "normal,Normal"}, normalId));
    ASSERT_TRUE(launch(above, {"--geometry", "200x100+600+100", "--above"}, aboveId));
    ASSERT_TRUE(launch(dock, {"--geometry", "400x40+800+1000", "--type", "dock"}, dockId));
    ASSERT_TRUE(launch(faded, {"--geometry", "300x200+200+150", "--opacity", "0.5"}, fadedId));
    // An unmanaged window that poses as a normal application window (as the mirror window does).
    ChildProcess posing;
    uint32_t posingId;
    ASSERT_TRUE(launch(
        posing, {"--geometry", "200x100+1500+100", "--override-redirect", "--wm-state", "--type", "normal"}, posingId));
    // The numbers are x, y, width and height, then the colour. This comes after all the launches
    // because the checks on windows[0] below need the popup to be the newest window on top.
    ASSERT_TRUE(normal.command("popup 50 900 100 50 ffff00"));

    PidIdentity identity;
    X11WindowList list(identity);
    // One snapshot serves all checks up to the raise below; the indexes taken from it fit no other
    // list.
    auto windows = list.windows(WindowList::kOnScreenOnly);
    const int iNormal = indexOf(windows, normalId), iAbove = indexOf(windows, aboveId),
              iDock = indexOf(windows, dockId), iFaded = indexOf(windows, fadedId);
    // These stop the test when a window is missing. A -1 would otherwise satisfy the order checks
    // or be cast to a huge index in the loop below.
    ASSERT_GE(iNormal, 0);
    ASSERT_GE(iAbove, 0);
    ASSERT_GE(iDock, 0);
    ASSERT_GE(iFaded, 0);
    // The popup was mapped last and is unmanaged: frontmost, owned by the normal window's process.
    ASSERT_FALSE(windows.empty());
    EXPECT_EQ(windows[0].ownerPID, normal.pid()) << "popup owner from the X client, not _NET_WM_PID";
    EXPECT_EQ(windows[0].layer, 101);
    EXPECT_EQ(windows[0].bounds, QRectF(50, 900, 100, 50));
    // Later windows are in front of earlier ones; the above-state window is in front of both.
    EXPECT_LT(iFaded, iNormal);
    EXPECT_LT(iAbove, iNormal);
    EXPECT_LT(iAbove, iFaded);

    XProbe probe(server->display());
    struct Expect {
        int index;
        ChildProcess* p;
        uint32_t id;
        int layer;
        double alpha;
    };
    // Expected layers rise from 0 for ordinary windows to 3 for one kept above and 20 for a dock;
    // the popup above has 101. Only the faded window differs in alpha.
    const Expect expected[] = {{iNormal, &normal, normalId, 0, 1.0},
                               {iAbove, &above, aboveId, 3, 1.0},
                               {iDock, &dock, dockId, 20, 1.0},
                               {iFaded, &faded, fadedId, 0, 0.5}};
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.id);
        const WindowInfo& w = windows[size_t(e.index)];
        EXPECT_EQ(w.ownerPID, e.p->pid());
        EXPECT_EQ(w.layer, e.layer);
        ASSERT_TRUE(w.alpha);
        EXPECT_NEAR(*w.alpha, e.alpha, 0.001);
        ASSERT_TRUE(w.bounds);
        // The expected rectangle comes from the probe, which finds the client's top-level window
        // itself, so the list is not compared with its own reading.
        const Placement pl = placementOf(probe, e.id);
        EXPECT_EQ(w.bounds->toRect(), pl.frame) << "bounds are the frame's, title bar included";
        EXPECT_TRUE(pl.frame.contains(pl.client));
    }
    // PidIdentity returns the class hint as the name when there is one and "pid N" otherwise.
    // "Normal" therefore shows that the second half of "normal,Normal" reached the resolver.
    EXPECT_EQ(windows[size_t(iNormal)].ownerName, QStringLiteral("Normal"));
    const int iPosing = indexOf(windows, posingId);
    ASSERT_GE(iPosing, 0);
    EXPECT_EQ(windows[size_t(iPosing)].layer, 0) << "an unmanaged window with WM_STATE and the normal type";
    // With no frame around it, the bounds are exactly the geometry asked for at launch.
    EXPECT_EQ(windows[size_t(iPosing)].bounds, QRectF(1500, 100, 200, 100));

    // Raising brings a window to the front; unmapping takes it off the on-screen list only.
    ASSERT_TRUE(normal.command("raise"));
    // The window manager acts on the request in its own time, so the list is read again until the
    // order changes. This replaces the snapshot: iNormal and the other indexes are stale from here
    // on.
    ASSERT_TRUE(pumpUntil(
        [&] {
            windows = list.windows(WindowList::kOnScreenOnly);
            return indexOf(windows, normalId) < indexOf(windows, fadedId);
        },
        5000));
    ASSERT_TRUE(faded.command("unmap"));
    ASSERT_TRUE(pumpUntil([&] { return indexOf(list.windows(WindowList::kOnScreenOnly), fadedId) < 0; }, 5000));
    EXPECT_GE(indexOf(list.windows(0), fadedId), 0) << "unmapped windows stay in the full list";
    // A window that goes away leaves the list.
    dock.stop();
    // Looks in the full list, since an unmapped window would leave the on-screen list too; only
    // absence here shows that the window is gone.
    ASSERT_TRUE(pumpUntil([&] { return indexOf(list.windows(0), dockId) < 0; }, 5000));
    // A moved window's bounds follow.
    ASSERT_TRUE(above.command("move 700 300"));
    ASSERT_TRUE(pumpUntil(
        [&] {
            windows = list.windows(WindowList::kOnScreenOnly);
            const int i = indexOf(windows, aboveId);
            // Both sides are read afresh in each round, and the index is checked first because the
            // bounds of a missing window cannot be read.
            return i >= 0 && windows[size_t(i)].bounds->toRect() == placementOf(probe, aboveId).frame;
        },
        5000));
}

// What a client's window says of its application (WM_CLASS, _GTK_APPLICATION_ID,
// _KDE_NET_WM_DESKTOP_FILE) is read from the server into the window list and names the
// application there and in a capture that hides it by ID; a changed property is read again.
TEST_F(WindowListTest, WindowHintsFromTheServerNameTheApplication) {
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    QDir().mkpath(data.path() + "/applications");
    // Each pair is a desktop ID, used as the file name without ".desktop", and the lines that
    // follow the common header.
    const char* entries[][2] = {
        {"org.example.Pad", "Name=Pad Editor\nExec=ul_example_pad %F\n"},
        {"org.example.Kde", "Name=Kde Tool\nExec=ul_example_kde\n"},
        {"org.example.scribble", "Name=Scribble\nExec=ul_example_scribble\n"},
    };
    for (const auto& e : entries) {
        // The file closes at the end of each round, which writes its contents out before the
        // resolver is made.
        QFile f(data.path() + "/applications/" + e[0] + ".desktop");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("[Desktop Entry]\nType=Application\n") + e[1]);
    }
    AppIdentityResolver identity(QStringLiteral("/proc"), {data.path()}, QStringLiteral("C"));
    X11WindowList list(identity);

    ChildProcess gtk, kde, scribble, strange;
    uint32_t gtkId, kdeId, scribbleId, strangeId;
    // The four windows are 200 wide and start 300 apart (x = 100, 400, 700, 1000), so none covers
    // another's centre, where the screenshot is sampled later.
    ASSERT_TRUE(launch(gtk, {"--geometry", "200x200+100+100", "--prop", "_GTK_APPLICATION_ID=org.example.Pad"}, gtkId));
    ASSERT_TRUE(launch(kde,
                       {"--geometry", "200x200+400+100", "--color", "00ff00", "--prop",
                        "_KDE_NET_WM_DESKTOP_FILE=org.example.Kde.desktop"},
                       kdeId));
    ASSERT_TRUE(launch(scribble, {"--geometry", "200x200+700+100", "--color", "0000ff", "--class", "scribble,Scribble"},
                       scribbleId));
    ASSERT_TRUE(launch(strange, {"--geometry", "200x200+1000+100", "--color", "ffff00", "--class", "strange,Strange"},
                       strangeId));

    // Returns a copy, because the list it was found in ends with the call.
    auto find = [&](uint32_t number) -> std::optional<WindowInfo> {
        const auto windows = list.windows(WindowList::kOnScreenOnly);
        const int i = indexOf(windows, number);
        return i < 0 ? std::nullopt : std::optional<WindowInfo>(windows[size_t(i)]);
    };
    // The four strings after the process are the hints expected from the server, the last two the
    // ID and name they must resolve to. Windows started without --class report ul_colorwin and
    // UlColorwin, so the first two rows also show that an application property wins over the
    // class. In the third, class Scribble finds org.example.scribble; in the last, no entry
    // matches and the class serves as both ID and name.
    const struct {
        const char* what;
        uint32_t number;
        ChildProcess* p;
        const char *instance, *cls, *gtkId, *kdeFile, *id, *name;
    } cases[] = {
        {"by _GTK_APPLICATION_ID", gtkId, &gtk, "ul_colorwin", "UlColorwin", "org.example.Pad", "", "org.example.Pad",
         "Pad Editor"},
        {"by _KDE_NET_WM_DESKTOP_FILE", kdeId, &kde, "ul_colorwin", "UlColorwin", "", "org.example.Kde.desktop",
         "org.example.Kde", "Kde Tool"},
        {"by its class", scribbleId, &scribble, "scribble", "Scribble", "", "", "org.example.scribble", "Scribble"},
        {"by nothing: its class", strangeId, &strange, "strange", "Strange", "", "", "Strange", "Strange"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<WindowInfo> w;
        // The assignment inside the condition keeps the window found by the last round for the
        // checks below.
        ASSERT_TRUE(pumpUntil([&] { return (w = find(c.number)).has_value(); }, 5000));
        EXPECT_EQ(w->ownerPID, c.p->pid());
        const WindowHints hints = ownerHints(*w);
        EXPECT_EQ(hints, (WindowHints{c.instance, c.cls, c.gtkId, c.kdeFile}));
        EXPECT_EQ(w->ownerName, QString(c.name));
        EXPECT_EQ(identity.resolveWindow(pid_t(*w->ownerPID), hints).id, QString(c.id));
    }

    // A capture that hides one ID leaves out exactly the windows named by it. (Its worker thread
    // has a resolver of its own, which finds the entries in the data home.)
    const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
    // Set before the service is built and put back straight after, so the temporary folder does
    // not stay the data home for the rest of the process.
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    X11CaptureService service(identity);
    qputenv("XDG_DATA_HOME", dataHome);
    const auto content = service.shareableContentNow(true, true);
    ASSERT_TRUE(content.ok());
    ASSERT_FALSE(content->displays.empty());
    XProbe probe(server->display());
    // Uses a root coordinate directly as a shot coordinate, which holds only while the shot has
    // the display's own size, as requested below. The mask drops the alpha byte.
    auto shows = [&](const QImage& shot, uint32_t window, QRgb color) {
        const QPoint mid = placementOf(probe, window).client.center();
        return (shot.pixel(mid) & 0xffffff) == (color & 0xffffff);
    };
    ContentFilter filter = ContentFilter::display(content->displays.front(), {});
    // These must be resolved IDs as in the table above: one comes from a desktop entry, the other
    // is a bare class.
    filter.excludedBundleIDs = {"org.example.Pad", "Strange"};
    const auto shot = service.screenshotNow(filter, content->displays.front().width, content->displays.front().height);
    ASSERT_TRUE(shot.ok());
    EXPECT_FALSE(shows(*shot, gtkId, 0xff0000)) << "hidden by the ID its _GTK_APPLICATION_ID names";
    EXPECT_FALSE(shows(*shot, strangeId, 0xffff00)) << "hidden by its class";
    // The two windows left in also show that the shot has real content, which the two negative
    // checks alone would not.
    EXPECT_TRUE(shows(*shot, kdeId, 0x00ff00));
    EXPECT_TRUE(shows(*shot, scribbleId, 0x0000ff));

    // The property changes while the window is shown: the list follows it.
    ASSERT_TRUE(gtk.command("prop _GTK_APPLICATION_ID org.example.Kde"));
    // Waits for ID and name together, as both must follow the new property. The entry is the one
    // the second window already uses.
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto w = find(gtkId);
            return w && identity.resolveWindow(pid_t(*w->ownerPID), ownerHints(*w)).id == "org.example.Kde" &&
                   w->ownerName == "Kde Tool";
        },
        5000));
    // Without a value the command removes the property. No entry matches the remaining class, so
    // the ID falls back to UlColorwin.
    ASSERT_TRUE(gtk.command("prop _GTK_APPLICATION_ID"));
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto w = find(gtkId);
            return w && !w->ownerGtkApplicationId &&
                   identity.resolveWindow(pid_t(*w->ownerPID), ownerHints(*w)).id == "UlColorwin";
        },
        5000));
}

}  // namespace

int main(int argc, char** argv) {
    // Qt's event loop and timers need an application object, so it is made before any test runs
    // and outlives them all.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
