// Time per commit of the mirror window's presentation on Xvfb (server work included: each step
// ends with a round trip), against a baseline of one plain copy of a full-window pixmap.
#include <xcb/xcb.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <cstdio>
#include <memory>

#include "Layer.h"
#include "X11Display.h"
#include "X11MirrorWindow.h"
#include "X11Screens.h"
#include "support/XServer.h"
#include "window_support.h"

namespace {

void roundTrip(xcb_connection_t* c) { free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

template <typename F>
double msPer(int n, xcb_connection_t* c, F step) {
    for (int i = 0; i < 10; ++i) step(i);  // warm-up
    roundTrip(c);
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < n; ++i) {
        step(i);
        roundTrip(c);
    }
    return t.nsecsElapsed() / 1e6 / n;
}

}  // namespace

int main(int argc, char** argv) {
    XServer server;
    if (!server.ok()) {
        fprintf(stderr, "X server: %s\n", qPrintable(server.error()));
        return 1;
    }
    QGuiApplication app(argc, argv);
    X11Display x;
    X11Screens screens(x);
    X11WindowSystem system(x, screens);
    XProbe capture;  // stands in for the capture's connection that owns the frame pixmaps
    xcb_connection_t* c = x.xcb();
    const int n = 200;

    WindowSetup setup;
    setup.title = QStringLiteral("Full screen (private)");
    auto window = system.makeWindow(setup);
    auto content = Layer::make();
    window->setFrame(QRectF(0, 0, 1920, 1080));
    {
        LayerTransaction tx;
        content->setFrame(QRectF(0, 0, 1920, 1080));
        content->setBackgroundColor(QColor(Qt::black));
    }
    window->setContentLayer(content);
    window->setAlphaValue(1);
    window->orderBack();
    capture.redirect(window->windowNumber());
    pumpFor(100);

    std::shared_ptr<TestSurface> frames[2] = {
        std::make_shared<TestSurface>(capture, QSize(1920, 1080), std::vector<uint32_t>{0xff0000, 0x0000ff}),
        std::make_shared<TestSurface>(capture, QSize(1920, 1080), std::vector<uint32_t>{0x00ff00, 0xffffff}),
    };

    // Baseline: one copy of a full-window pixmap into the window.
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, window->windowNumber(), 0, nullptr);
    const double copyMs = msPer(n, c, [&](int i) {
        xcb_copy_area(c, frames[i % 2]->pixmap(), window->windowNumber(), gc, 0, 0, 0, 0, 1920, 1080);
    });

    auto showFrame = [&](int i) {
        LayerTransaction tx;
        content->setContents(SurfacePtr(frames[i % 2]));
    };
    const double frameMs = msPer(n, c, showFrame);
    // The same at the corner placement: the window off the screen but for one pixel, so the
    // server has (almost) nothing of it to put on the screen.
    window->setFrame(QRectF(-1919, 1079, 1920, 1080));
    pumpFor(50);
    const double frameCornerMs = msPer(n, c, showFrame);
    window->setFrame(QRectF(0, 0, 1920, 1080));
    pumpFor(50);

    // Five cards with masks and rounded corners over the picture.
    QImage cardImage(400, 300, QImage::Format_ARGB32_Premultiplied);
    cardImage.fill(QColor(30, 30, 60, 230));
    std::vector<std::shared_ptr<Layer>> cards;
    {
        LayerTransaction tx;
        for (int k = 0; k < 5; ++k) {
            auto card = Layer::make();
            card->setFrame(QRectF(100 + k * 300, 100 + k * 100, 400, 300));
            card->setContents(cardImage);
            card->setCornerRadius(12);
            card->setMask(std::vector<QRectF>{QRectF(0, 0, 400, 150), QRectF(0, 150, 200, 150)});
            content->addSublayer(card);
            cards.push_back(card);
        }
    }
    const double frameCardsMs = msPer(n, c, showFrame);
    const double cardMoveMs = msPer(n, c, [&](int i) {
        LayerTransaction tx;
        cards[0]->setFrame(QRectF(100 + (i % 50), 100, 400, 300));
    });

    // The pick tile's window: the whole frame scaled down into 340 x 220.
    window->setFrame(QRectF(1564, 844, 340, 220));
    {
        LayerTransaction tx;
        content->setFrame(QRectF(0, 0, 340, 220));
        for (auto& card : cards) card->removeFromSuperlayer();
    }
    const double tileMs = msPer(n, c, showFrame);

    printf("bench_window_present (Xvfb 1920x1080, ms per commit incl. server, %d commits)\n", n);
    printf("  baseline: copy one 1920x1080 pixmap to the window   %.3f ms\n", copyMs);
    printf("  new frame, no cards (behind: on the screen)        %.3f ms\n", frameMs);
    printf("  new frame, no cards (corner: off the screen)       %.3f ms  (behind / corner %.2f)\n", frameCornerMs,
           frameCornerMs > 0 ? frameMs / frameCornerMs : 0.0);
    printf("  new frame, 5 masked rounded cards                  %.3f ms\n", frameCardsMs);
    printf("  one card moved (frame unchanged)                   %.3f ms\n", cardMoveMs);
    printf("  new frame scaled into the 340x220 pick window      %.3f ms\n", tileMs);
    return 0;
}
