// What judging a new window's pixels costs: on a private Xvfb (no window manager), a window
// without a background is mapped over a window of a hidden application again and again, and the
// capture's judge of the new pixmap (its pixels and the hidden window's read with the server
// grabbed, compared, the pixels in doubt kept) is timed, for a few sizes of the overlap. Baseline,
// measured in the same run: the same map and unmap with the hidden window off to the side, where
// nothing is judged (the cost of taking the map in at all). Prints, per size: the time per map
// with and without the overlap (median of the runs), their ratio, the pixels read per judge and
// the memory kept for a window that never paints (its pixels in doubt).
//
//   bench_copied_pixels [--runs N]
#include <xcb/composite.h>
#include <xcb/xcb.h>
#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "X11CaptureLayout.h"
#include "X11CaptureScene.h"
#include "X11Connection.h"
#include "X11CopiedPixels.h"
#include "support/XServer.h"

namespace {

using Clock = std::chrono::steady_clock;

class NoRequests : public LayoutRequests {
public:
    bool namePixmap(uint32_t, bool* opaque) override {
        *opaque = true;
        return false;
    }
    void releasePixmap(uint32_t, bool) override {}
    uint32_t requestRepaint(uint32_t, const QRegion&) override { return 0; }
    uint32_t nextSequence() override { return 0; }
    bool exists(uint32_t) override { return true; }
};

xcb_window_t makeWindow(xcb_connection_t* c, xcb_screen_t* s, QRect r, uint32_t color, bool backgroundNone) {
    const xcb_window_t w = xcb_generate_id(c);
    const uint32_t mask =
        backgroundNone ? XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT : XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT;
    const uint32_t values[] = {backgroundNone ? uint32_t(XCB_BACK_PIXMAP_NONE) : color, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, int16_t(r.x()), int16_t(r.y()), uint16_t(r.width()),
                      uint16_t(r.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, mask, values);
    return w;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int runs = 40;
    for (int i = 1; i + 1 < argc; i += 2)
        if (QByteArray(argv[i]) == "--runs") runs = std::max(1, atoi(argv[i + 1]));
    XServer::Options o;
    o.windowManager = XServer::WindowManager::none;
    o.screen = QStringLiteral("1920x1080x24");
    XServer server(o);
    if (!server.ok()) {
        fprintf(stderr, "X server: %s\n", qPrintable(server.error()));
        return 2;
    }
    // The applications' connection, and the capture's own.
    xcb_connection_t* apps = xcb_connect(server.display().toLocal8Bit().constData(), nullptr);
    std::shared_ptr<X11Connection> conn = X11Connection::open(server.display().toLocal8Bit().constData());
    if (xcb_connection_has_error(apps) || !conn) return 2;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(apps)).data;

    printf("judging a new window's pixels over a hidden one (Xvfb 1920x1080, %d maps per figure)\n", runs);
    printf("  %-11s %12s %12s %7s %14s %12s\n", "overlap", "judged (us)", "apart (us)", "ratio", "pixels read",
           "kept (KiB)");
    for (const QSize size : {QSize(200, 150), QSize(600, 400), QSize(1200, 800)}) {
        const QRect hiddenAt(100, 100, size.width(), size.height());
        const xcb_window_t hidden = makeWindow(apps, screen, hiddenAt, 0x1ee71e, false);
        xcb_map_window(apps, hidden);
        free(xcb_get_input_focus_reply(apps, xcb_get_input_focus(apps), nullptr));

        X11Scene scene(*conn, false);
        scene.start();
        NoRequests requests;
        CaptureLayout layout(requests);
        layout.setOutput(conn->rootRect(), 1);
        X11CopiedPixels copied(*conn, scene, layout, [](xcb_window_t) { return X11CopiedPixels::NamedPixmap{}; });
        copied.redirect();
        // The hidden window is left out (not drawn): a copy of it is what must not show.
        auto relayout = [&] {
            scene.refresh();
            std::vector<TopLevelInput> table;
            for (const X11SceneWindow& w : scene.windows()) {
                TopLevelInput in;
                in.id = w.id;
                in.rect = w.rect;
                in.mapped = w.mapped;
                in.drawable = w.mapped && w.attrsKnown;
                in.freshPixmap = true;
                in.tree.push_back(TreeWindow{w.id, 0, w.rect, w.id == hidden, false, false, true});
                table.push_back(in);
            }
            layout.update(table, 0);
            layout.updateVisible();
        };
        relayout();

        // Maps the painter (which never paints) at r and waits until the capture has taken the
        // map in; returns the microseconds spent taking the events in.
        auto mapOnce = [&](QRect r) {
            const xcb_window_t w = makeWindow(apps, screen, r, 0, true);
            xcb_map_window(apps, w);
            free(xcb_get_input_focus_reply(apps, xcb_get_input_focus(apps), nullptr));
            conn->roundTrip();
            double us = 0;
            bool mapped = false;
            while (!mapped) {
                xcb_generic_event_t* e = xcb_wait_for_event(conn->get());
                if (!e) break;
                const auto t0 = Clock::now();
                copied.beforeEvent(e);
                scene.handleEvent(e);
                copied.afterEvent(e);
                us += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
                mapped = (e->response_type & 0x7f) == XCB_MAP_NOTIFY &&
                         reinterpret_cast<xcb_map_notify_event_t*>(e)->window == w;
                free(e);
            }
            return std::make_pair(w, us);
        };
        std::vector<double> over, apart;
        size_t kept = 0;
        uint64_t comparedBefore = copied.figures().compared;
        for (int k = 0; k < runs; ++k) {
            auto [w, us] = mapOnce(hiddenAt);
            over.push_back(us);
            kept = copied.figures().keptPixels;
            xcb_destroy_window(apps, w);
            auto [w2, us2] = mapOnce(QRect(QPoint(hiddenAt.right() + 20, 100), size).intersected(conn->rootRect()));
            apart.push_back(us2);
            xcb_destroy_window(apps, w2);
            free(xcb_get_input_focus_reply(apps, xcb_get_input_focus(apps), nullptr));
            // Take the destruction in too, and let the changes age (the screen shows them).
            conn->roundTrip();
            while (xcb_generic_event_t* e = xcb_poll_for_event(conn->get())) {
                copied.beforeEvent(e);
                scene.handleEvent(e);
                copied.afterEvent(e);
                free(e);
            }
            relayout();
            std::this_thread::sleep_for(std::chrono::milliseconds(260));
        }
        const double pixels = double(copied.figures().compared - comparedBefore) / runs;
        const double j = median(over), a = median(apart);
        printf("  %4dx%-6d %12.0f %12.0f %7.1f %14.0f %12.0f\n", size.width(), size.height(), j, a, a > 0 ? j / a : 0,
               pixels, double(kept) * 4 / 1024);
        xcb_destroy_window(apps, hidden);
        free(xcb_get_input_focus_reply(apps, xcb_get_input_focus(apps), nullptr));
        xcb_composite_unredirect_subwindows(conn->get(), conn->root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        conn->roundTrip();
    }
    xcb_disconnect(apps);
    return 0;
}
