/*
 * Builds a MirrorController on fakes with one screen and gives tests the pieces to watch its
 * overlay cards. SetUp fills the fakes first, creates the controller, then hands it a window list,
 * an identity lookup and a card renderer that notes the requested size and returns plain red. A
 * test scripts windowList, calls start(), and inspects the outcome through window() and card().
 */
#pragma once
// A running mirror on a 1440 x 900 display at scale 2, with a scripted window list.
#include <gtest/gtest.h>

#include "Layer.h"
#include "MirrorController.h"
#include "core/Settings.h"
#include "fakes/Fakes.h"

constexpr int32_t kOwnPID = 500;
constexpr int32_t kHiddenPID = 600;
constexpr int32_t kOtherPID = 601;

inline WindowInfo win(uint32_t number, int32_t pid, QRectF bounds, int layer = 0, std::optional<double> alpha = 1.0) {
    WindowInfo w;
    w.number = number;
    w.ownerPID = pid;
    w.layer = layer;
    w.bounds = bounds;
    w.alpha = alpha;
    return w;
}

class RunningMirror : public ::testing::Test {
protected:
    FakeDefaultsStore store;
    Settings settings{store};
    FakeCaptureService capture;
    FakeScreens screens;
    FakePermission permission;
    FakeWindowSystem windows;
    FakeClock clock;
    FakeLog log;
    FakeWindowList windowList;
    FakeAppIdentity identity;
    std::vector<QSizeF> cardRequests;
    // Declared last, so it is destroyed before the fakes that were handed to it.
    std::unique_ptr<MirrorController> mirror;

    void SetUp() override {
        screens.list = {FakeScreens::make(1, QRectF(0, 0, 1440, 900), 2.0)};
        screens.list[0].visibleFrame = QRectF(0, 0, 1440, 875);
        screens.mainID = 1;
        capture.content.displays = {{1, 1440, 900}};
        identity.ids = {{kHiddenPID, "net.whatsapp.WhatsApp"}, {kOtherPID, "org.example.Editor"}};
        settings.setHiddenBundleIDs({"net.whatsapp.WhatsApp"});
        mirror = std::make_unique<MirrorController>(
            MirrorServices{settings, capture, screens, permission, windows, clock, log, nullptr, kOwnPID});
        mirror->setOverlaySources(OverlaySources{&windowList, &identity, [this](QSizeF size, double scale) {
                                                     // The size is recorded in points but the image is
                                                     // made in pixels: a 200 x 100 card at scale 2 gives
                                                     // 400 x 200.
                                                     cardRequests.push_back(size);
                                                     QImage image(
                                                         QSize(int(size.width() * scale), int(size.height() * scale)),
                                                         QImage::Format_RGBA8888_Premultiplied);
                                                     image.fill(Qt::red);
                                                     return std::optional<QImage>(image);
                                                 }});
    }
    // An ASSERT in a helper leaves only the helper; after a failed start the calling test still
    // goes on.
    void start() {
        (void)mirror->start();
        drainEvents();
        ASSERT_TRUE(mirror->isRunning());
    }
    FakeWindow* window() { return windows.windows.empty() ? nullptr : windows.windows.front(); }
    // Null means there is no card for that window number.
    std::shared_ptr<Layer> card(uint32_t id) {
        auto it = mirror->cardLayers().find(id);
        return it == mirror->cardLayers().end() ? nullptr : it->second;
    }
};
