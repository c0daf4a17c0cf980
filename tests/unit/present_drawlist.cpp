// The presenter's draw list without an X server: a layer tree flattened into drawing steps in
// window pixels, and which window pixels a commit must paint again.
#include <gtest/gtest.h>

#include <memory>

#include "Layer.h"
#include "X11DrawList.h"
#include "X11Surface.h"

namespace {

// A captured frame that says what changed since an older frame of the same capture.
class FakeFrame : public X11Surface {
public:
    // Depth 24 stands for a frame without alpha; the tests pass 32 where the frame must not count
    // as opaque.
    FakeFrame(QSize size, uint8_t depth = 24) : size_(size), depth_(depth) {}
    QSize pixelSize() const override { return size_; }
    uint32_t pixmap() const override { return 1; }
    uint8_t depth() const override { return depth_; }
    // Answers from the script only when asked about the one frame in previous. For another older
    // surface the base class decides, which is how the resized frame in the tests gets its answer.
    QRegion changedSince(const X11Surface& older) const override {
        return &older == previous ? changed : X11Surface::changedSince(older);
    }
    // Compared by address and not dereferenced here. Null matches nothing, because the address of
    // a reference is not null.
    const X11Surface* previous = nullptr;
    QRegion changed;

private:
    QSize size_;
    uint8_t depth_;
};

std::shared_ptr<Layer> layer(QRectF frame) {
    auto l = Layer::make();
    l->setFrame(frame);
    return l;
}

// A root of 1000x500 points with a full-size content layer; shown in a window of windowSize.
struct Tree {
    std::shared_ptr<Layer> root = layer(QRectF(0, 0, 1000, 500));
    std::shared_ptr<Layer> content = layer(QRectF(0, 0, 1000, 500));
    std::shared_ptr<Layer> card = layer(QRectF(100, 50, 200, 100));  // bottom-left at (100, 50), y up
    // Content goes in first so that the card is painted above it. The card starts hidden, so a
    // test that does not show it sees the content layer alone.
    Tree() {
        LayerTransaction tx;
        root->addSublayer(content);
        root->addSublayer(card);
        card->setBackgroundColor(QColor(255, 255, 255));
        card->setHidden(true);
    }
};

TEST(DrawList, FlattensLayersIntoWindowPixelsInPaintingOrder) {
    Tree t;
    auto frame = std::make_shared<FakeFrame>(QSize(1000, 500));
    {
        // The block ends the transaction before the tree is flattened; the other tests scope their
        // edits in the same way.
        LayerTransaction tx;
        t.content->setContents(SurfacePtr(frame));
        t.card->setHidden(false);
    }
    const std::vector<DrawOp> ops = flattenLayers(*t.root, QSize(500, 250));
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].kind, DrawOp::Kind::surface);
    EXPECT_EQ(ops[0].dest, QRect(0, 0, 500, 250));
    EXPECT_EQ(ops[1].kind, DrawOp::Kind::fill);
    // Points scaled by a half, y flipped: the card (y 50..150 points of 500) is at 175..225.
    EXPECT_EQ(ops[1].dest, QRect(50, 175, 100, 50));
    // The frame has depth 24 and fills the window, so nothing painted before it can show through.
    EXPECT_TRUE(ops[0].coversOpaquely(QRegion(0, 0, 500, 250)));

    // A rounded card clips what is inside it to its bounds and covers nothing opaquely.
    auto inner = layer(QRectF(-50, 0, 400, 50));
    {
        LayerTransaction tx;
        t.card->setCornerRadius(10);
        t.card->addSublayer(inner);
        inner->setBackgroundColor(QColor(0, 0, 255));
    }
    const std::vector<DrawOp> rounded = flattenLayers(*t.root, QSize(500, 250));
    ASSERT_EQ(rounded.size(), 3u);
    // The radius is scaled like the frames: 10 points at one half are 5 pixels.
    EXPECT_EQ(rounded[1].radius, 5);
    // The fill colour is opaque, but the pixels outside the rounded corners still show what lies
    // below, so the step must not be taken as a full cover even for its own extent.
    EXPECT_FALSE(rounded[1].coversOpaquely(rounded[1].extent()));
    EXPECT_EQ(rounded[2].extent(), QRegion(QRect(50, 200, 100, 25))) << "clipped to the card";
}

TEST(DrawList, ChangesAreThePixelsOfChangedSteps) {
    const QRect window(0, 0, 1000, 500);
    auto older = std::make_shared<FakeFrame>(QSize(1000, 500));
    auto newer = std::make_shared<FakeFrame>(QSize(1000, 500));
    // Links the two frames, so that newer can name its own small change instead of falling back to
    // the base class.
    newer->previous = older.get();
    newer->changed = QRegion(10, 10, 20, 20);
    // Has no previous frame set and another pixel size. It is stretched over the same 1000 x 500
    // window, so each window pixel may differ.
    auto resized = std::make_shared<FakeFrame>(QSize(800, 400));

    struct Case {
        const char* name;
        std::function<void(Tree&)> edit;  // after the first commit
        QRegion repaint;
    };
    // Expected regions are in window pixels with y down. The card at 50..150 points above the
    // bottom of 500 covers rows 350..450. Content that shrinks to the left half still repaints the
    // whole window, because the right half it leaves must be painted over as well.
    const Case cases[] = {
        {"nothing changed", [](Tree&) {}, QRegion()},
        {"a newer frame of the same capture: what it says changed",
         [&](Tree& t) { t.content->setContents(SurfacePtr(newer)); }, QRegion(10, 10, 20, 20)},
        {"a frame of another size: all of it", [&](Tree& t) { t.content->setContents(SurfacePtr(resized)); },
         QRegion(window)},
        {"a card shown: its pixels", [](Tree& t) { t.card->setHidden(false); }, QRegion(100, 350, 200, 100)},
        {"the content moved: where it was and where it is",
         [](Tree& t) { t.content->setFrame(QRectF(0, 0, 500, 500)); }, QRegion(window)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh tree for each case keeps one edit from leaking into the next comparison.
        Tree t;
        {
            LayerTransaction tx;
            t.content->setContents(SurfacePtr(older));
        }
        // Taken before the edit: the comparison needs the steps that are on screen as well as the
        // new ones.
        const std::vector<DrawOp> shown = flattenLayers(*t.root, window.size());
        {
            LayerTransaction tx;
            c.edit(t);
        }
        const std::vector<DrawOp> next = flattenLayers(*t.root, window.size());
        EXPECT_EQ(drawListChanges(shown, next, window), c.repaint);
    }
}

TEST(DrawList, ANewerScaledFrameRepaintsItsChangeWidenedForTheFilter) {
    auto older = std::make_shared<FakeFrame>(QSize(1000, 500));
    auto newer = std::make_shared<FakeFrame>(QSize(1000, 500));
    newer->previous = older.get();
    // Pixels 100 to 109 change. One more on each side, for the filter that blends neighbours,
    // gives the span from 99 up to 111. Halved, that is 49.5 to 55.5, and rounding outwards gives
    // 49 up to 56, so 7 pixels.
    newer->changed = QRegion(100, 100, 10, 10);
    DrawOp a;
    a.kind = DrawOp::Kind::surface;
    // The step is built by hand rather than by flattenLayers, so destination, bounds and clip have
    // to be set here and agree with each other.
    a.dest = a.bounds = QRect(0, 0, 500, 250);
    a.clip = QRegion(a.dest);
    a.surface = older;
    // Copying keeps the geometry equal, so the surface is the only difference between the two
    // steps.
    DrawOp b = a;
    b.surface = newer;
    // Half size: source pixels 99..110 land on 49..55.
    EXPECT_EQ(surfaceChange(a, b), QRegion(QRect(49, 49, 7, 7)));
}

TEST(DrawList, DirectSourceOnlyWhenAnOpaqueUnscaledFrameAloneShows) {
    Tree t;
    auto frame = std::make_shared<FakeFrame>(QSize(1000, 500));
    auto alpha = std::make_shared<FakeFrame>(QSize(1000, 500), 32);
    {
        LayerTransaction tx;
        t.content->setContents(SurfacePtr(frame));
    }
    const QSize full(1000, 500);
    std::vector<DrawOp> ops = flattenLayers(*t.root, full);
    // The result points into ops, so the list must stay unchanged while the pointer is used.
    EXPECT_EQ(directSource(ops, QRegion(0, 0, 50, 50)), &ops[0]);
    // An index of 0 means painting can begin with the first step: it hides whatever was there
    // before.
    EXPECT_EQ(opaqueBase(ops, QRegion(0, 0, 50, 50)), std::optional<size_t>(0));

    {
        LayerTransaction tx;
        t.card->setHidden(false);
    }
    ops = flattenLayers(*t.root, full);
    EXPECT_EQ(directSource(ops, QRegion(150, 400, 10, 10)), nullptr) << "the card shows there";
    EXPECT_EQ(directSource(ops, QRegion(600, 10, 10, 10)), &ops[0]) << "the frame alone shows there";
    // This region lies inside the card's rectangle (100, 350, 200, 100). The opaque card hides the
    // frame there, so painting can begin at step 1 and skip the frame.
    EXPECT_EQ(opaqueBase(ops, QRegion(150, 400, 10, 10)), std::optional<size_t>(1));

    // At half size the frame's pixels do not match the window's one to one, so they cannot be
    // taken over directly even though the frame is opaque and alone.
    EXPECT_EQ(directSource(flattenLayers(*t.root, QSize(500, 250)), QRegion(0, 0, 10, 10)), nullptr) << "scaled";
    {
        LayerTransaction tx;
        t.content->setContents(SurfacePtr(alpha));
    }
    ops = flattenLayers(*t.root, full);
    EXPECT_EQ(directSource(ops, QRegion(600, 10, 10, 10)), nullptr) << "with alpha";
    // With no opaque step under the region there is no index to start from, which is a different
    // answer from index 0.
    EXPECT_EQ(opaqueBase(ops, QRegion(600, 10, 10, 10)), std::nullopt) << "black first, then every step";
}

TEST(DrawList, TheFrameOnTopIsWhereItAloneShows) {
    Tree t;
    auto frame = std::make_shared<FakeFrame>(QSize(1000, 500));
    auto alpha = std::make_shared<FakeFrame>(QSize(1000, 500), 32);
    // With the card up, the frame shows alone everywhere except in these 200 x 100 pixels, so the
    // expected region is a difference and not a plain rectangle.
    const QRegion window(0, 0, 1000, 500), card(100, 350, 200, 100);  // the card in window pixels
    struct Case {
        const char* name;
        SurfacePtr contents;
        bool cardShown;
        QSize windowSize;
        bool found;
        QRegion where;
    } cases[] = {
        {"the frame alone", frame, false, QSize(1000, 500), true, window},
        {"a card above it", frame, true, QSize(1000, 500), true, window - card},
        {"scaled", frame, false, QSize(500, 250), false, {}},
        {"with alpha", alpha, false, QSize(1000, 500), false, {}},
        {"no frame, only the card", nullptr, true, QSize(1000, 500), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            LayerTransaction tx;
            // Having no contents is set through the variant's empty alternative, not by passing a
            // null surface pointer.
            if (c.contents) {
                t.content->setContents(c.contents);
            } else {
                t.content->setContents(std::monostate{});
            }
            t.card->setHidden(!c.cardShown);
        }
        const std::vector<DrawOp> ops = flattenLayers(*t.root, c.windowSize);
        QRegion where;
        const DrawOp* op = frameOnTop(ops, &where);
        EXPECT_EQ(op != nullptr, c.found);
        // The region is compared only when a step was found; without one the test makes no demand
        // on it.
        if (op) {
            EXPECT_EQ(where, c.where);
        }
    }
}

TEST(DirectTarget, OnePresenterHoldsItAndRepaintRequestsAddUpAndWake) {
    X11DirectTarget target;
    int wakes = 0;
    target.setWake([&] { ++wakes; });
    // The values are equal on purpose: only the two addresses tell the holders apart.
    const int a = 0, b = 0;  // two presenters, by address
    X11DirectTarget::State shown;
    shown.window = 42;
    shown.region = QRegion(0, 0, 100, 100);
    // The third argument is a region to repaint at once. It joins the pending repaint just as a
    // later request does.
    EXPECT_TRUE(target.publish(&a, shown, QRegion(0, 0, 10, 10)));
    EXPECT_FALSE(target.publish(&b, shown, QRegion(50, 50, 10, 10))) << "held by the first";
    target.withdraw(&b);  // not the holder's: changes nothing
    target.requestRepaint(QRegion(20, 0, 10, 10));
    target.requestRepaint(QRegion());
    // The two wakes come from the accepted publish and the first request. The refused publish, the
    // withdrawal by the other presenter and the empty request add none.
    EXPECT_EQ(wakes, 2) << "woken for each request that asks for pixels";
    {
        // The lock gets a scope of its own and is released before withdraw and publish are called
        // again.
        auto lock = target.lock();
        EXPECT_EQ(target.state().window, 42u);
        // The refused presenter's region at (50, 50) is absent: a failed publish must leave no
        // trace in the holder's state.
        EXPECT_EQ(target.takeRepaint(), QRegion(0, 0, 10, 10) + QRegion(20, 0, 10, 10));
        // Taking the repaint also clears it, so the same pixels are not handed out twice.
        EXPECT_TRUE(target.takeRepaint().isEmpty());
    }
    target.withdraw(&a);
    EXPECT_TRUE(target.publish(&b, shown, QRegion())) << "free again once withdrawn";
    auto lock = target.lock();
    EXPECT_EQ(target.state().region, shown.region);
}

TEST(DrawList, SurfacesLeavingThePictureAreEachDroppedOnce) {
    auto a = std::make_shared<FakeFrame>(QSize(10, 10));
    auto b = std::make_shared<FakeFrame>(QSize(10, 10));
    DrawOp withA;
    withA.kind = DrawOp::Kind::surface;
    withA.surface = a;
    DrawOp withB = withA;
    withB.surface = b;
    const std::vector<DrawOp> shown{withA, withA, withB};
    // Surface a is used by two steps yet is reported once, so a caller that lets go of each entry
    // does so a single time. Surface b is still in the new list and is not reported.
    EXPECT_EQ(droppedSurfaces(shown, {withB}), std::vector<SurfacePtr>{a});
    EXPECT_TRUE(droppedSurfaces(shown, shown).empty());
}

}  // namespace
