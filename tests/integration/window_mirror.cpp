// The mirror window on a real X server with openbox: what window pickers see of it, where it
// lies, how it stacks, and what its contents show when read back the way a capturer reads them.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/shape.h>

#include <QGuiApplication>
#include <QImage>
#include <atomic>
#include <memory>
#include <functional>
#include <optional>
#include <thread>

#include "Layer.h"
#include "X11CaptureCompositor.h"
#include "X11Connection.h"
#include "X11Display.h"
#include "X11MirrorWindow.h"
#include "X11Presenter.h"
#include "X11CaptureService.h"
#include "X11Screens.h"
#include "capture_support.h"
#include "support/XServer.h"
#include "window_support.h"

namespace {

XServer* g_server = nullptr;

constexpr uint32_t kRed = 0xff0000, kBlue = 0x0000ff, kGreen = 0x00ff00, kYellow = 0xffff00, kWhite = 0xffffff,
                   kBlack = 0x000000;

class MirrorWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_server && g_server->ok());
        ASSERT_TRUE(x.isConnected());
        ASSERT_TRUE(obs.ok());
        WindowSetup setup;
        setup.contentRect = QRectF(0, 0, 100, 100);
        setup.title = QStringLiteral("Full screen (private)");
        window = system.makeWindow(setup);
        win = static_cast<X11MirrorWindow*>(window.get());
        ASSERT_NE(window->windowNumber(), 0u);
    }

    // The window's requests are carried out once a round trip on its own connection returns;
    // then the observer's own round trip, so that its later reads see them.
    void settle() {
        own(xcb_get_input_focus_reply(x.xcb(), xcb_get_input_focus(x.xcb()), nullptr));
        obs.sync();
    }

    // Everything the window asked of the server so far has been carried out: a title set now,
    // after it, has reached the observer.
    bool requestsArrived() {
        const QString marker = QStringLiteral("marker %1").arg(++m_markers);
        window->setTitle(marker);
        return pumpUntil([&] { return obs.property(window->windowNumber(), "_NET_WM_NAME") == marker.toUtf8(); });
    }
    int m_markers = 0;

    // A content layer of the window's size, as the mirror keeps it.
    void showContent(const QRectF& frame) {
        window->setFrame(frame);
        LayerTransaction tx;
        content->setFrame(QRectF(0, 0, frame.width(), frame.height()));
        content->setBackgroundColor(QColor(Qt::black));
        window->setContentLayer(content);
    }

    // Waits until every listed window pixel has its colour; returns the pixels last read.
    std::vector<uint32_t> waitForPixels(const std::vector<QPoint>& points, const std::vector<uint32_t>& want) {
        std::vector<uint32_t> got;
        pumpUntil([&] {
            got = obs.windowPixels(window->windowNumber(), points);
            return got == want;
        });
        return got;
    }

    X11Display x;
    X11Screens screens{x};
    X11WindowSystem system{x, screens};
    XProbe obs;
    std::unique_ptr<PlatformWindow> window;
    X11MirrorWindow* win = nullptr;
    std::shared_ptr<Layer> content = Layer::make();
};

std::string hex(const std::vector<uint32_t>& v) {
    QStringList s;
    for (uint32_t p : v) s << QString::number(p, 16);
    return s.join(' ').toStdString();
}

}  // namespace

TEST_F(MirrorWindowTest, IsListedAsAnOrdinaryApplicationWindowThatTakesNoInput) {
    const xcb_window_t w = window->windowNumber();
    window->orderBack();
    ASSERT_TRUE(pumpUntil([&] { return obs.isViewable(w); }));
    ASSERT_TRUE(windowManagerCaughtUp(obs)) << "openbox has had its chance to (wrongly) manage it";

    EXPECT_EQ(obs.parent(w), obs.root()) << "the window manager must not frame the window";
    EXPECT_EQ(obs.property32(w, "WM_STATE"), (std::vector<uint32_t>{1, 0})) << "Normal state, as pickers require";
    EXPECT_EQ(obs.property(w, "WM_NAME"), QByteArray("Full screen (private)"));
    xcb_atom_t type = 0;
    EXPECT_EQ(obs.property(w, "_NET_WM_NAME", &type), QByteArray("Full screen (private)"));
    EXPECT_EQ(type, obs.atom("UTF8_STRING"));
    EXPECT_EQ(obs.property(w, "WM_CLASS"), QByteArray("umbraline\0Umbraline\0", 20));
    EXPECT_EQ(obs.property32(w, "_NET_WM_PID"), (std::vector<uint32_t>{uint32_t(getpid())}));
    const auto hints = obs.property32(w, "WM_HINTS");
    ASSERT_GE(hints.size(), 2u);
    EXPECT_TRUE(hints[0] & 1) << "input hint present";
    EXPECT_EQ(hints[1], 0u) << "never takes focus";
    EXPECT_TRUE(obs.property(w, "WM_PROTOCOLS").isEmpty()) << "no WM_TAKE_FOCUS";
    const auto states = obs.property32(w, "_NET_WM_STATE");
    EXPECT_NE(std::find(states.begin(), states.end(), obs.atom("_NET_WM_STATE_SKIP_TASKBAR")), states.end());
    EXPECT_NE(std::find(states.begin(), states.end(), obs.atom("_NET_WM_STATE_SKIP_PAGER")), states.end());

    // Clicks pass through: the input shape is empty.
    const auto input = own(xcb_shape_get_rectangles_reply(
        obs.connection(), xcb_shape_get_rectangles(obs.connection(), w, XCB_SHAPE_SK_INPUT), nullptr));
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->rectangles_len, 0u);

    // A title set later is what pickers show.
    window->setTitle(QStringLiteral("Mirror – 2"));
    settle();
    EXPECT_EQ(obs.property(w, "_NET_WM_NAME"), QStringLiteral("Mirror – 2").toUtf8());

    // Hidden: not viewable and no longer in the Normal state, so pickers drop it.
    window->orderOut();
    EXPECT_FALSE(window->isVisible());
    ASSERT_TRUE(pumpUntil([&] { return !obs.isViewable(w); }));
    EXPECT_TRUE(obs.property32(w, "WM_STATE").empty());
}

TEST_F(MirrorWindowTest, TakesExactlyTheRequestedFrameAlsoAlmostEntirelyOffScreen) {
    // 1920 x 1080 primary screen; frames in global screen coordinates (y up), expected X root
    // geometry (y down).
    struct Case {
        QRectF frame;
        QRect root;
    } cases[] = {
        {QRectF(0, 0, 1920, 1080), QRect(0, 0, 1920, 1080)},
        {QRectF(-1919, 1079, 1920, 1080), QRect(-1919, -1079, 1920, 1080)},  // one pixel at the top-left
        {QRectF(1919, 1079, 1920, 1080), QRect(1919, -1079, 1920, 1080)},    // top-right
        {QRectF(-1919, -1079, 1920, 1080), QRect(-1919, 1079, 1920, 1080)},  // bottom-left
        {QRectF(-1916, 1076, 1920, 1080), QRect(-1916, -1076, 1920, 1080)},  // a 4-point square
        {QRectF(1524, 844, 340, 220), QRect(1524, 16, 340, 220)},            // the pick tile
    };
    const xcb_window_t w = window->windowNumber();
    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("frame %1,%2").arg(c.frame.x()).arg(c.frame.y()).toStdString());
        window->setFrame(c.frame);
        window->orderBack();
        EXPECT_EQ(window->frame(), c.frame);
        EXPECT_TRUE(pumpUntil([&] { return obs.rootGeometry(w) == c.root; }));
        // A browser that starts sharing activates the shared window; nothing may move it.
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = w;
        ev.type = obs.atom("_NET_ACTIVE_WINDOW");
        ev.data.data32[0] = 2;  // from a pager/tool
        xcb_send_event(obs.connection(), 0, obs.root(),
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&ev));
        xcb_configure_window(obs.connection(), w, XCB_CONFIG_WINDOW_STACK_MODE,
                             (const uint32_t[]){XCB_STACK_MODE_ABOVE});
        settle();
        ASSERT_TRUE(windowManagerCaughtUp(obs)) << "openbox has read the activation and the restack";
        EXPECT_EQ(obs.rootGeometry(w), c.root);
    }
}

TEST_F(MirrorWindowTest, CornerPlacementLeavesOnlyTheCornerPixelOnTheScreen) {
    // The window shows one colour; on the root, only the screen's top-left pixel may have it.
    const uint32_t colour = 0x12ab34;
    auto surface = std::make_shared<TestSurface>(obs, QSize(64, 36), std::vector<uint32_t>{colour});
    showContent(QRectF(-1919, 1079, 1920, 1080));
    {
        LayerTransaction tx;
        content->setContents(SurfacePtr(surface));
    }
    window->setAlphaValue(1);
    window->orderBack();
    ASSERT_TRUE(pumpUntil([&] { return obs.pixel(obs.root(), 0, 0) == colour; }))
        << std::hex << obs.pixel(obs.root(), 0, 0);
    EXPECT_NE(obs.pixel(obs.root(), 1, 0), colour);
    EXPECT_NE(obs.pixel(obs.root(), 0, 1), colour);
    EXPECT_NE(obs.pixel(obs.root(), 1, 1), colour);
    // The whole picture is still in the window, for a capturer to read.
    obs.redirect(window->windowNumber());
    const std::vector<QPoint> pts{{0, 0}, {960, 540}, {1919, 1079}};
    EXPECT_EQ(hex(waitForPixels(pts, {colour, colour, colour})), hex({colour, colour, colour}));

    // Someone spoils the window's pixels and asks for a redraw (as a capturer does when it
    // starts): the whole picture comes back.
    const xcb_window_t w = window->windowNumber();
    const xcb_gcontext_t gc = xcb_generate_id(obs.connection());
    const uint32_t magenta = 0xff00ff;
    xcb_create_gc(obs.connection(), gc, w, XCB_GC_FOREGROUND, &magenta);
    const xcb_rectangle_t all{0, 0, 1920, 1080};
    xcb_poly_fill_rectangle(obs.connection(), w, gc, 1, &all);
    xcb_free_gc(obs.connection(), gc);
    EXPECT_EQ(hex(obs.windowPixels(w, pts)), hex({magenta, magenta, magenta}));
    xcb_clear_area(obs.connection(), 1, w, 0, 0, 0, 0);  // whole window, with exposures
    settle();
    EXPECT_EQ(hex(waitForPixels(pts, {colour, colour, colour})), hex({colour, colour, colour}));
}

TEST_F(MirrorWindowTest, ShowsTheSurfaceScaledAndCardsAtTheirFramesWithMasks) {
    // Off screen, as the corner placement puts it; read back as a capturer would.
    showContent(QRectF(-1919, 1079, 1920, 1080));
    auto frame = std::make_shared<TestSurface>(obs, QSize(192, 108), std::vector<uint32_t>{kRed, kBlue});
    QImage green(400, 300, QImage::Format_ARGB32_Premultiplied);
    green.fill(QColor(0, 255, 0));
    QImage yellow(100, 100, QImage::Format_ARGB32_Premultiplied);
    yellow.fill(QColor(255, 255, 0));
    auto overlay = Layer::make();
    auto card = Layer::make();
    auto front = Layer::make();
    {
        LayerTransaction tx;
        content->setContents(SurfacePtr(frame));
        overlay->setFrame(content->bounds());
        content->addSublayer(overlay);
        // Layer coordinates are y up: (100, 100) is 100 pixels above the window's bottom edge.
        front->setFrame(QRectF(150, 150, 100, 100));
        front->setContents(yellow);
        front->setZPosition(10);  // added first, painted last
        overlay->addSublayer(front);
        card->setFrame(QRectF(100, 100, 400, 300));
        card->setContents(green);
        card->setCornerRadius(12);
        card->setMask(std::vector<QRectF>{QRectF(0, 0, 200, 300)});  // only the left half shows
        overlay->addSublayer(card);
    }
    window->setAlphaValue(1);
    window->orderBack();
    obs.redirect(window->windowNumber());

    // Window pixels, y down: the card spans x 100..499, y 680..979.
    const std::vector<QPoint> pts{
        {10, 10},    // surface top band, scaled ×10
        {960, 530},  // still the top band
        {960, 550},  // bottom band
        {10, 1070},  // bottom band
        {150, 700},  // card, left half
        {400, 800},  // card's right half is masked: the surface shows
        {101, 681},  // rounded corner: outside the radius
        {120, 900},  // card
        {200, 880},  // the front card, above the other by z (layer y 150..250 -> rows 830..929)
        {520, 800},  // beside the card
    };
    const std::vector<uint32_t> want{kRed, kRed, kBlue, kBlue, kGreen, kBlue, kBlue, kGreen, kYellow, kBlue};
    EXPECT_EQ(hex(waitForPixels(pts, want)), hex(want));

    // A new frame replaces the picture; the one before is given back, cards stay.
    std::weak_ptr<TestSurface> oldFrame = frame;
    auto next = std::make_shared<TestSurface>(obs, QSize(192, 108), std::vector<uint32_t>{kWhite});
    {
        LayerTransaction tx;
        content->setContents(SurfacePtr(next));
    }
    frame.reset();
    const std::vector<uint32_t> want2{kWhite, kWhite, kWhite, kWhite, kGreen, kWhite, kWhite, kGreen, kYellow, kWhite};
    EXPECT_EQ(hex(waitForPixels(pts, want2)), hex(want2));
    EXPECT_TRUE(pumpUntil([&] { return oldFrame.expired(); })) << "the replaced surface must be released";

    // Hiding the front card and dropping the mask repaint only the cards' area.
    const int paints = win->presenter()->paintCount();
    {
        LayerTransaction tx;
        front->setHidden(true);
        card->setMask(std::nullopt);
    }
    const std::vector<uint32_t> want3{kWhite, kWhite, kWhite, kWhite, kGreen, kGreen, kWhite, kGreen, kGreen, kWhite};
    EXPECT_EQ(hex(waitForPixels(pts, want3)), hex(want3));
    EXPECT_EQ(win->presenter()->paintCount(), paints + 1);
    EXPECT_EQ(win->presenter()->lastRepaintBounds(), QRect(100, 680, 400, 300));

    // A commit that changes nothing paints nothing: the next commit that changes something (a
    // card added away from the one the empty commit touched) is the one paint after it, and
    // repaints only its own area.
    {
        LayerTransaction tx;
        card->setFrame(QRectF(100, 100, 400, 300));
        card->setContents(green);
    }
    auto marker = Layer::make();
    {
        LayerTransaction tx;
        marker->setFrame(QRectF(1500, 700, 100, 100));
        marker->setContents(yellow);
        overlay->addSublayer(marker);
    }
    EXPECT_EQ(hex(waitForPixels({{1550, 330}}, {kYellow})), hex({kYellow}));
    EXPECT_EQ(win->presenter()->paintCount(), paints + 2);
    EXPECT_EQ(win->presenter()->lastRepaintBounds(), QRect(1500, 280, 100, 100));
}

// A newer frame of the same capture: the base colour with one rectangle painted over, and a
// scripted answer to what changed since the frame before (that rectangle).
class ChangedRectSurface : public TestSurface {
public:
    ChangedRectSurface(XProbe& o, QSize size, uint32_t base, QRect changed, uint32_t colour)
        : TestSurface(o, size, {base}), m_changed(changed) {
        const xcb_gcontext_t gc = xcb_generate_id(o.connection());
        xcb_create_gc(o.connection(), gc, pixmap(), XCB_GC_FOREGROUND, &colour);
        const xcb_rectangle_t r{int16_t(changed.x()), int16_t(changed.y()), uint16_t(changed.width()),
                                uint16_t(changed.height())};
        xcb_poly_fill_rectangle(o.connection(), pixmap(), gc, 1, &r);
        xcb_free_gc(o.connection(), gc);
        o.sync();
    }
    QRegion changedSince(const X11Surface&) const override { return m_changed; }

private:
    QRegion m_changed;
};

TEST_F(MirrorWindowTest, ANewerFrameRepaintsOnlyWhatChanged) {
    // The window's pixels are spoiled from another connection (no Expose); a newer frame that
    // changed only a rectangle must repaint that rectangle, with what lies above it, and leave
    // the spoiled pixels elsewhere alone. An Expose then brings the whole true picture back.
    constexpr uint32_t kSpoiled = 0xff00ff;
    struct Point {
        QPoint at;  // window pixels, y down
        uint32_t afterChange, afterExpose;
    };
    struct Case {
        const char* name;
        QSize surfaceSize;
        QRect changed;              // in surface pixels
        std::optional<QRect> card;  // a rounded green card above the frame, in window pixels
        QRect repainted;            // in window pixels
        bool direct;                // straight from the frame to the window
        std::vector<Point> points;
    } cases[] = {
        {"unscaled frame alone",
         QSize(1920, 1080),
         QRect(400, 300, 200, 100),
         std::nullopt,
         QRect(400, 300, 200, 100),
         true,
         {{{500, 350}, kBlue, kBlue},
          {{401, 301}, kBlue, kBlue},
          {{395, 350}, kSpoiled, kRed},
          {{605, 350}, kSpoiled, kRed},
          {{500, 295}, kSpoiled, kRed},
          {{10, 10}, kSpoiled, kRed},
          {{1900, 1070}, kSpoiled, kRed}}},
        {"scaled frame, with the filter's reach",
         QSize(192, 108),
         QRect(40, 30, 20, 10),
         std::nullopt,
         QRect(390, 290, 220, 120),
         false,
         {{{500, 350}, kBlue, kBlue},
          {{385, 350}, kSpoiled, kRed},
          {{615, 350}, kSpoiled, kRed},
          {{500, 285}, kSpoiled, kRed},
          {{10, 10}, kSpoiled, kRed}}},
        {"card above part of the change",
         QSize(1920, 1080),
         QRect(400, 300, 200, 100),
         QRect(450, 250, 200, 200),
         QRect(400, 300, 200, 100),
         false,
         {{{420, 350}, kBlue, kBlue},
          {{550, 350}, kGreen, kGreen},
          {{550, 270}, kSpoiled, kGreen},
          {{630, 420}, kSpoiled, kGreen},
          {{395, 350}, kSpoiled, kRed},
          {{10, 10}, kSpoiled, kRed}}},
    };
    showContent(QRectF(-1919, 1079, 1920, 1080));
    window->setAlphaValue(1);
    window->orderBack();
    const xcb_window_t w = window->windowNumber();
    obs.redirect(w);
    auto card = Layer::make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<QPoint> pts;
        std::vector<uint32_t> changed, exposed;
        for (const Point& p : c.points) {
            pts.push_back(p.at);
            changed.push_back(p.afterChange);
            exposed.push_back(p.afterExpose);
        }
        auto first = std::make_shared<TestSurface>(obs, c.surfaceSize, std::vector<uint32_t>{kRed});
        {
            LayerTransaction tx;
            card->removeFromSuperlayer();
            content->setContents(SurfacePtr(first));
        }
        if (c.card) {
            // Added over a frame already shown.
            ASSERT_TRUE(pumpUntil([&] { return obs.windowPixels(w, {{10, 10}}) == std::vector<uint32_t>{kRed}; }));
            QImage green(c.card->size(), QImage::Format_ARGB32_Premultiplied);
            green.fill(QColor(0, 255, 0));
            LayerTransaction tx;
            card->setFrame(
                QRectF(c.card->x(), 1080 - c.card->y() - c.card->height(), c.card->width(), c.card->height()));
            card->setContents(green);
            card->setCornerRadius(12);
            content->addSublayer(card);
        }
        std::vector<uint32_t> before;
        for (const Point& p : c.points) before.push_back(p.afterExpose == kBlue ? kRed : p.afterExpose);
        ASSERT_EQ(hex(waitForPixels(pts, before)), hex(before));
        pumpFor(50);

        const xcb_gcontext_t gc = xcb_generate_id(obs.connection());
        xcb_create_gc(obs.connection(), gc, w, XCB_GC_FOREGROUND, &kSpoiled);
        const xcb_rectangle_t all{0, 0, 1920, 1080};
        xcb_poly_fill_rectangle(obs.connection(), w, gc, 1, &all);
        xcb_free_gc(obs.connection(), gc);
        settle();

        const int paints = win->presenter()->paintCount();
        std::weak_ptr<TestSurface> older = first;
        {
            LayerTransaction tx;
            content->setContents(
                SurfacePtr(std::make_shared<ChangedRectSurface>(obs, c.surfaceSize, kRed, c.changed, kBlue)));
        }
        first.reset();
        EXPECT_EQ(hex(waitForPixels(pts, changed)), hex(changed));
        EXPECT_EQ(win->presenter()->paintCount(), paints + 1);
        EXPECT_EQ(win->presenter()->lastRepaint(), QRegion(c.repainted));
        EXPECT_EQ(win->presenter()->lastDirectRepaint(), c.direct ? QRegion(c.repainted) : QRegion());
        EXPECT_TRUE(pumpUntil([&] { return older.expired(); })) << "the replaced surface must be released";

        xcb_clear_area(obs.connection(), 1, w, 0, 0, 0, 0);  // the whole window, with exposures
        settle();
        EXPECT_EQ(hex(waitForPixels(pts, exposed)), hex(exposed));
    }
}

TEST_F(MirrorWindowTest, FramesOfAPoolSlotAreReadFreshAndAnotherPoolIsNotTakenForIt) {
    // The capture's pools, on a connection of their own: every new frame in a slot must show its
    // own pixels (the slot's picture reads the pixmap as it is now), at the scale of the layer it is
    // shown in, and a slot of another pool (same slot number, another pixmap) never shows the first
    // pool's pixels.
    auto conn = X11Connection::open();
    ASSERT_TRUE(conn && conn->isOpen());
    auto poolA = std::make_shared<X11FramePool>(conn, QSize(1920, 1080), 24, 2);
    auto poolB = std::make_shared<X11FramePool>(conn, QSize(1920, 1080), 24, 2);
    auto small = std::make_shared<X11FramePool>(conn, QSize(192, 108), 24, 2);
    auto fill = [&](X11FramePool& pool, int slot, uint32_t colour) {
        xcb_connection_t* c = conn->get();
        XGc gc = conn->make<XGc>();
        xcb_create_gc(c, gc.get(), pool.pixmap(slot), XCB_GC_FOREGROUND, &colour);
        const xcb_rectangle_t r{0, 0, uint16_t(pool.size().width()), uint16_t(pool.size().height())};
        xcb_poly_fill_rectangle(c, pool.pixmap(slot), gc.get(), 1, &r);
        gc.reset();
        conn->roundTrip();  // drawn before it is handed out, as the capture does
    };
    struct Step {
        const char* name;
        X11FramePool* pool;
        int slot;
        uint32_t colour;
        QRectF frame;  // of the layer showing it, in window points (y up)
        QPoint inside, outside;
    } steps[] = {
        {"pool A slot 0, the whole window", poolA.get(), 0, kRed, QRectF(0, 0, 1920, 1080), {100, 100}, {1900, 1070}},
        {"the same slot drawn anew", poolA.get(), 0, kBlue, QRectF(0, 0, 1920, 1080), {100, 100}, {1900, 1070}},
        {"the same slot in a smaller layer", poolA.get(), 0, kYellow, QRectF(0, 540, 960, 540), {100, 100},
         {1500, 900}},
        {"another pool's slot 0", poolB.get(), 0, kGreen, QRectF(0, 540, 960, 540), {100, 100}, {1500, 900}},
        {"a scaled pool's slot 0", small.get(), 0, kWhite, QRectF(0, 0, 1920, 1080), {100, 100}, {1900, 1070}},
        {"pool A slot 0 again, the whole window", poolA.get(), 0, kRed, QRectF(0, 0, 1920, 1080), {100, 100},
         {1900, 1070}},
    };
    showContent(QRectF(-1919, 1079, 1920, 1080));
    window->setAlphaValue(1);
    window->orderBack();
    obs.redirect(window->windowNumber());
    auto frameLayer = Layer::make();
    {
        LayerTransaction tx;
        content->addSublayer(frameLayer);
    }
    SurfacePtr shown;
    auto show = [&](X11FramePool& pool, int slot, uint32_t colour, const QRectF& frame) {
        shown.reset();  // a slot is free again once the presenter has given it back
        if (!pumpUntil([&] { return !pool.busy(slot); })) return false;
        fill(pool, slot, colour);
        shown = pool.take(slot, QRegion(QRect(QPoint(0, 0), pool.size())), QRegion());
        LayerTransaction tx;
        frameLayer->setFrame(frame);
        frameLayer->setContents(shown);
        return true;
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        // A slot on show is not drawn into (as in the capture): the pool's other slot meanwhile.
        if (st.pool->busy(st.slot)) {
            ASSERT_TRUE(show(*st.pool, 1 - st.slot, kBlack, st.frame));
            ASSERT_EQ(hex(waitForPixels({st.inside}, {kBlack})), hex({kBlack}));
        }
        ASSERT_TRUE(show(*st.pool, st.slot, st.colour, st.frame));
        const bool fillsWindow = st.frame.size() == QSizeF(1920, 1080);
        EXPECT_EQ(hex(waitForPixels({st.inside, st.outside}, {st.colour, fillsWindow ? st.colour : kBlack})),
                  hex({st.colour, fillsWindow ? st.colour : kBlack}));
    }
    {
        LayerTransaction tx;
        frameLayer->setContents(std::monostate{});
    }
    shown.reset();
    EXPECT_TRUE(pumpUntil([&] { return !poolA->busy(0) && !poolB->busy(0) && !small->busy(0); }));
}

// Shows a real capture's frames in a layer, on the main thread, as the mirror does.
class FrameToLayer : public QObject, public StreamOutput {
public:
    explicit FrameToLayer(std::shared_ptr<Layer> layer) : layer_(std::move(layer)) {}
    void streamDidOutput(CaptureStream*, SampleBufferPtr buffer, StreamOutputType) override {
        if (!buffer || !buffer->surface) return;
        QPointer<FrameToLayer> self(this);
        QMetaObject::invokeMethod(
            this,
            [self, buffer] {
                if (!self) return;
                LayerTransaction tx;
                self->layer_->setContents(buffer->surface);
                self->shown_ = buffer;
            },
            Qt::QueuedConnection);
    }
    void drop() {
        LayerTransaction tx;
        layer_->setContents(std::monostate{});
        shown_.reset();
    }

private:
    std::shared_ptr<Layer> layer_;
    SampleBufferPtr shown_;
};

// Reads window pixels without pause from a thread and connection of its own, as a share dialog
// reads, and counts the reads in which a pixel is not what it must be.
class PixelWatch {
public:
    // wrong(i, pixel): whether pixel, read at points[i], is wrong.
    PixelWatch(xcb_window_t window, std::vector<QPoint> points, std::function<bool(size_t, uint32_t)> wrong)
        : thread_([this, window, points = std::move(points), wrong = std::move(wrong)] {
              XProbe own;
              own.redirect(window);
              while (running_) {
                  const std::vector<uint32_t> px = own.windowPixels(window, points);
                  bool bad = false;
                  for (size_t i = 0; i < px.size(); ++i) bad = bad || wrong(i, px[i]);
                  wrongReads_ += bad;
                  ++reads_;
              }
          }) {}
    ~PixelWatch() { stop(); }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    int reads() const { return reads_; }
    int wrongReads() const { return wrongReads_; }

private:
    std::atomic<bool> running_{true};
    std::atomic<int> reads_{0}, wrongReads_{0};
    std::thread thread_;
};

TEST_F(MirrorWindowTest, TheCaptureDrawsStraightWhereOnlyItsFrameShowsAndNeverOverACard) {
    // A real capture shown unscaled with a card over part of a window that changes colour: the
    // capture draws its frames straight into the mirror window wherever the frame alone shows,
    // and never where the card lies; as the card moves, goes and comes back, and as the window is
    // hidden and shown again, the window keeps showing the frame's latest pixels around the card
    // (also at its rounded corners) and the card itself in every read.
    ChildProcess painter;
    ASSERT_TRUE(painter.start(colorwinPath(), {"--color", "ff0000", "--geometry", "600x400+200+200",
                                               "--override-redirect", "--title", "Painter"}));
    ASSERT_TRUE(painter.waitFor(QStringLiteral("ready")));
    showContent(QRectF(-1919, 1079, 1920, 1080));
    auto card = Layer::make();
    QImage green(200, 100, QImage::Format_ARGB32_Premultiplied);
    green.fill(QColor(0, 255, 0));
    // Window pixels (y down) of a layer frame in layer points (y up).
    auto windowRect = [](const QRectF& f) { return QRect(int(f.x()), int(1080 - f.y() - f.height()), int(f.width()), int(f.height())); };
    const QRectF firstPlace(300, 580, 200, 100), secondPlace(450, 500, 200, 100);  // rows 400..499, 480..579
    {
        LayerTransaction tx;
        card->setFrame(firstPlace);
        card->setContents(green);
        card->setCornerRadius(12);
        content->addSublayer(card);
    }
    window->setAlphaValue(1);
    window->orderBack();
    obs.redirect(window->windowNumber());

    PidIdentity identity;
    X11CaptureService service(identity);
    auto shareable = awaitTask(service.shareableContent(false, false));
    ASSERT_TRUE(shareable.ok() && !shareable->displays.empty());
    StreamConfiguration config;
    config.width = 1920;
    config.height = 1080;
    FrameToLayer output(content);
    auto stream = service.makeStream(ContentFilter::display(shareable->displays.front(), {}), config, nullptr);
    ASSERT_FALSE(stream->addStreamOutput(&output, StreamOutputType::screen).has_value());
    const MaybeError started = awaitTask(stream->startCapture());
    ASSERT_FALSE(started.has_value()) << started->message.toStdString();

    const QPoint frameOnly(700, 300), corner(301, 401);  // the corner: outside the card's radius
    auto cardAt = [&](const QRectF& place) { return windowRect(place).center(); };
    const QRegion whole(0, 0, 1920, 1080);
    EXPECT_TRUE(pumpUntil([&] { return win->presenter()->captureDrawnRegion() == whole - windowRect(firstPlace); }))
        << "the capture draws everywhere but under the card";

    // Recolouring: the frame's pixels follow, the card's never change (read meanwhile without a
    // pause from a thread and connection of its own, as a share dialog reads), its corners show
    // the frame.
    PixelWatch cardWatch(window->windowNumber(), {cardAt(firstPlace)}, [](size_t, uint32_t p) { return p != kGreen; });
    const uint32_t colours[] = {kBlue, kYellow, kRed, kWhite, kBlue};
    for (uint32_t colour : colours) {
        SCOPED_TRACE(QString::number(colour, 16).toStdString());
        ASSERT_TRUE(painter.command(QStringLiteral("color %1").arg(colour, 6, 16, QLatin1Char('0'))));
        const bool shown = pumpUntil([&] {
            const auto px = obs.windowPixels(window->windowNumber(), {frameOnly, corner});
            return px[0] == colour && px[1] == colour;
        });
        EXPECT_TRUE(shown) << "the frame and the card's corner show the new colour";
    }
    cardWatch.stop();
    EXPECT_GT(cardWatch.reads(), 10);
    EXPECT_EQ(cardWatch.wrongReads(), 0) << "of " << cardWatch.reads() << " reads, the card did not show";

    struct Step {
        const char* name;
        std::optional<QRectF> place;  // the card's, or none
        bool hideWindowFirst;
    } steps[] = {
        {"the card moved", secondPlace, false},
        {"the card gone", std::nullopt, false},
        {"the card back at its first place", firstPlace, false},
        {"the window hidden and shown again", firstPlace, true},
    };
    std::optional<QRectF> was = firstPlace;
    uint32_t colour = kBlue;
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        if (st.hideWindowFirst) {
            window->setAlphaValue(0);
            EXPECT_TRUE(pumpUntil([&] { return win->presenter()->captureDrawnRegion().isEmpty(); }));
            pumpFor(100);
            window->setAlphaValue(1);
        }
        // The rounded corner of the card's new place shows the frame all along, never black (the
        // frame on show lacks the pixels the capture drew there).
        std::optional<PixelWatch> cornerWatch;
        if (st.place && st.place != was && !st.hideWindowFirst)
            cornerWatch.emplace(window->windowNumber(), std::vector<QPoint>{windowRect(*st.place).topLeft() + QPoint(1, 1)},
                                [](size_t, uint32_t p) { return p == kBlack; });
        {
            LayerTransaction tx;
            card->setHidden(!st.place);
            if (st.place) card->setFrame(*st.place);
        }
        const QRegion expected = st.place ? whole - windowRect(*st.place) : whole;
        EXPECT_TRUE(pumpUntil([&] { return win->presenter()->captureDrawnRegion() == expected; }));
        if (cornerWatch) {
            pumpFor(200);
            cornerWatch->stop();
            EXPECT_GT(cornerWatch->reads(), 10);
            EXPECT_EQ(cornerWatch->wrongReads(), 0) << "of " << cornerWatch->reads() << " reads, the corner was black";
        }
        // Where the card was the frame shows, where it is the card does; then a change of colour
        // reaches every part of the frame, the newly handed over ones included.
        for (uint32_t next : {colour, colour == kBlue ? kYellow : kBlue}) {
            if (next != colour) {
                ASSERT_TRUE(painter.command(QStringLiteral("color %1").arg(next, 6, 16, QLatin1Char('0'))));
                colour = next;
            }
            std::vector<QPoint> points{frameOnly};
            std::vector<uint32_t> want{colour};
            if (was && was != st.place) {
                points.push_back(cardAt(*was));
                want.push_back(colour);
            }
            if (st.place) {
                points.push_back(cardAt(*st.place));
                want.push_back(kGreen);
            }
            EXPECT_EQ(hex(waitForPixels(points, want)), hex(want));
        }
        was = st.place;
    }
    awaitTask(stream->stopCapture());
    output.drop();
}

TEST_F(MirrorWindowTest, AHiddenWindowHoldsNoSurface) {
    // After the mirror stops (window ordered out, contents cleared) the capture's pool gets its
    // pixmap back.
    auto surface = std::make_shared<TestSurface>(obs, QSize(32, 32), std::vector<uint32_t>{kRed});
    std::weak_ptr<TestSurface> weak = surface;
    showContent(QRectF(0, 0, 640, 480));
    {
        LayerTransaction tx;
        content->setContents(SurfacePtr(surface));
    }
    surface.reset();
    window->setAlphaValue(1);
    window->orderBack();
    obs.redirect(window->windowNumber());
    EXPECT_EQ(hex(waitForPixels({{5, 5}}, {kRed})), hex({kRed}));
    window->orderOut();
    {
        LayerTransaction tx;
        content->setContents(std::monostate{});
    }
    EXPECT_TRUE(pumpUntil([&] { return weak.expired(); }));
    // Shown again, it paints the tree as it is now.
    auto next = std::make_shared<TestSurface>(obs, QSize(32, 32), std::vector<uint32_t>{kBlue});
    {
        LayerTransaction tx;
        content->setContents(SurfacePtr(next));
    }
    window->orderBack();
    EXPECT_EQ(hex(waitForPixels({{5, 5}}, {kBlue})), hex({kBlue}));
}

TEST_F(MirrorWindowTest, AlphaZeroShowsNothingUntilAlphaOne) {
    // Alpha 0 keeps the window out of the server's tree of shown windows (an invisible mapped
    // window would keep the screen's pixels in its pixmap); ordered in, it appears at alpha 1.
    auto surface = std::make_shared<TestSurface>(obs, QSize(32, 32), std::vector<uint32_t>{kYellow});
    showContent(QRectF(0, 0, 1920, 1080));
    {
        LayerTransaction tx;
        content->setContents(SurfacePtr(surface));
    }
    window->setAlphaValue(0);
    window->orderFront();
    const xcb_window_t w = window->windowNumber();
    EXPECT_TRUE(window->isVisible()) << "ordered in, whatever its alpha";
    ASSERT_TRUE(requestsArrived());
    EXPECT_FALSE(obs.isViewable(w));
    EXPECT_NE(obs.pixel(obs.root(), 500, 500), kYellow) << "an alpha-0 window must not show";
    EXPECT_TRUE(obs.property32(w, "WM_STATE").empty()) << "not listed while it shows nothing";

    window->setAlphaValue(0.5);
    EXPECT_TRUE(pumpUntil([&] { return obs.isViewable(w); }));
    EXPECT_EQ(obs.property32(w, "_NET_WM_WINDOW_OPACITY"), (std::vector<uint32_t>{0x80000000}));
    EXPECT_EQ(obs.property32(w, "WM_STATE"), (std::vector<uint32_t>{1, 0}));
    window->setAlphaValue(1);
    settle();
    EXPECT_TRUE(pumpUntil([&] { return obs.pixel(obs.root(), 500, 500) == kYellow; }));
    EXPECT_TRUE(obs.property(w, "_NET_WM_WINDOW_OPACITY").isEmpty());

    // Back to 0 and ordered out: gone; alpha 1 while ordered out does not show it either.
    window->setAlphaValue(0);
    EXPECT_TRUE(pumpUntil([&] { return !obs.isViewable(w); }));
    window->orderOut();
    window->setAlphaValue(1);
    ASSERT_TRUE(requestsArrived());
    EXPECT_FALSE(obs.isViewable(w));
    EXPECT_FALSE(window->isVisible());
}

TEST_F(MirrorWindowTest, BehindPlacementStaysBelowEveryNormalWindow) {
    const xcb_window_t w = window->windowNumber();
    showContent(QRectF(0, 0, 1920, 1080));
    window->setAlphaValue(1);
    window->setStaysBehind(true);
    window->orderBack();
    ASSERT_TRUE(pumpUntil([&] { return obs.isViewable(w); }));

    // A desktop window and a normal window mapped afterwards.
    ChildProcess desktop, normal;
    ASSERT_TRUE(
        desktop.start(colorwinPath(), {"--type", "desktop", "--geometry", "1920x1080+0+0", "--color", "333333"}));
    const QString desktopReady = desktop.readLine();
    ASSERT_TRUE(desktopReady.startsWith("ready")) << desktopReady.toStdString();
    ASSERT_TRUE(normal.start(colorwinPath(), {"--geometry", "300x300+200+200", "--color", "00ff00"}));
    const QString normalReady = normal.readLine();
    ASSERT_TRUE(normalReady.startsWith("ready")) << normalReady.toStdString();
    const xcb_window_t desktopWin = desktopReady.section(' ', 1, 1).toUInt(nullptr, 0);
    const xcb_window_t normalWin = normalReady.section(' ', 1, 1).toUInt(nullptr, 0);

    auto inPlace = [&] {
        const int me = obs.stackIndex(w), d = obs.stackIndex(desktopWin), n = obs.stackIndex(normalWin);
        return me >= 0 && d >= 0 && n >= 0 && d < me && me < n;
    };
    EXPECT_TRUE(pumpUntil(inPlace)) << "above the desktop, below the normal window";

    // Raised by someone else (a browser activating the shared window): back at once.
    for (int round = 0; round < 3; ++round) {
        const int before = win->restackCount();
        const uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(obs.connection(), w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        settle();
        EXPECT_TRUE(pumpUntil([&] { return win->restackCount() > before && inPlace(); }, 1000)) << "round " << round;
    }
    // The normal window lowered to the bottom by the window manager's rule ends up above us too.
    EXPECT_TRUE(normal.command("lower"));
    EXPECT_TRUE(pumpUntil(inPlace, 1000));
    EXPECT_EQ(obs.rootGeometry(w), QRect(0, 0, 1920, 1080));

    // The pick tile: in front, and it stays there while it is not asked to stay behind.
    window->setStaysBehind(false);
    window->orderFront();
    EXPECT_TRUE(pumpUntil([&] { return obs.stackIndex(w) > obs.stackIndex(normalWin); }));
    EXPECT_TRUE(normal.command("raise"));
    ASSERT_TRUE(windowManagerCaughtUp(obs)) << "openbox has dealt with the raise";
    // Never focused, whatever the stacking.
    const auto focus = own(xcb_get_input_focus_reply(obs.connection(), xcb_get_input_focus(obs.connection()), nullptr));
    ASSERT_NE(focus, nullptr);
    EXPECT_NE(focus->focus, w);
}

TEST_F(MirrorWindowTest, XErrorsOnForeignResourcesAreSkipped) {
    // A surface whose pixmap is gone (the capture freed it): the errors are trapped, and the
    // window keeps working.
    class GoneSurface : public X11Surface {
    public:
        QSize pixelSize() const override { return {64, 64}; }
        uint32_t pixmap() const override { return 0x7fffff0; }
        uint8_t depth() const override { return 24; }
    };
    showContent(QRectF(0, 0, 1920, 1080));
    window->setAlphaValue(1);
    window->orderBack();
    const int errors = x.errorCount();
    {
        LayerTransaction tx;
        content->setContents(SurfacePtr(std::make_shared<GoneSurface>()));
    }
    EXPECT_TRUE(pumpUntil([&] { return x.errorCount() > errors; }));
    EXPECT_TRUE(x.isConnected());

    auto good = std::make_shared<TestSurface>(obs, QSize(16, 16), std::vector<uint32_t>{kGreen});
    {
        LayerTransaction tx;
        content->setContents(SurfacePtr(good));
    }
    obs.redirect(window->windowNumber());
    EXPECT_EQ(hex(waitForPixels({{5, 5}}, {kGreen})), hex({kGreen}));
}

int main(int argc, char** argv) {
    XServer server;  // Xvfb 1920x1080 with openbox; sets DISPLAY
    g_server = &server;
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    if (!server.ok()) {
        fprintf(stderr, "X server: %s\n", qPrintable(server.error()));
        return 1;
    }
    return RUN_ALL_TESTS();
}
