// Time of one overlay pass of a running mirror (window list read, regions worked out, card layers
// placed and masked, the transaction committed), with 10 and 50 windows of which 5 are hidden and
// overlap the others. The windows move a little every pass, so masks are rebuilt each time.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <cstdio>

#include "MirrorController.h"
#include "core/Settings.h"
#include "fakes/Fakes.h"

namespace {

double msPerPass(int windowCount) {
    FakeDefaultsStore store;
    Settings settings{store};
    settings.setHiddenBundleIDs({QStringLiteral("org.example.Hidden")});
    FakeCaptureService capture;
    FakeScreens screens;
    screens.list = {FakeScreens::make(1, QRectF(0, 0, 2560, 1440), 2.0)};
    screens.mainID = 1;
    capture.content.displays = {{1, 2560, 1440}};
    FakePermission permission;
    FakeWindowSystem windows;
    FakeClock clock;
    FakeLog log;
    FakeWindowList list;
    FakeAppIdentity identity;
    identity.ids = {{100, QStringLiteral("org.example.Hidden")}, {200, QStringLiteral("org.example.Shown")}};
    MirrorController mirror(MirrorServices{settings, capture, screens, permission, windows, clock, log, nullptr, 1});
    mirror.setOverlaySources(OverlaySources{&list, &identity, [](QSizeF size, double scale) {
                                                QImage image(QSize(int(size.width() * scale) / 8 + 1, 1),
                                                             QImage::Format_RGBA8888_Premultiplied);
                                                return std::optional<QImage>(image);
                                            }});
    (void)mirror.start();
    drainEvents();
    auto fill = [&](int shift) {
        list.list.clear();
        for (int i = 0; i < windowCount; ++i) {
            const bool hidden = i % (windowCount / 5) == 1;  // 5 hidden, spread through the stack
            WindowInfo w;
            w.number = uint32_t(i + 1);
            w.ownerPID = hidden ? 100 : 200;
            w.layer = 0;
            w.alpha = 1.0;
            w.bounds = QRectF((i * 97 + shift) % 2000, (i * 53) % 1000, 500, 380);
            list.list.push_back(w);
        }
    };
    for (int i = 0; i < 50; ++i) {  // warm-up
        fill(i);
        mirror.updateOverlay();
    }
    const int n = 2000;
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < n; ++i) {
        fill(i % 7);
        mirror.updateOverlay();
    }
    const double ms = t.nsecsElapsed() / 1e6 / n;
    (void)mirror.stop();
    drainEvents();
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    for (const int count : {10, 50}) {
        const double ms = msPerPass(count);
        std::printf("overlay pass, %d windows (5 hidden): %.4f ms (goal at 50: <= 0.5 ms)\n", count, ms);
    }
    return 0;
}
