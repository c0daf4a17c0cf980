#pragma once
// Where the privacy cards go: the hidden windows' parts that lie on the captured display and that
// no window in front covers, worked out from the on-screen window list. Plain code: the mirror
// turns the regions into card layers.
#include <QRectF>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "WindowList.h"

// One hidden window found in a pass. Rectangles are in global display coordinates.
struct HiddenRegion {
    uint32_t id = 0;              // the window number (0: the test rectangle, or none reported)
    QRectF frame;                 // the whole window, also where it extends beyond the display
    std::vector<QRectF> visible;  // its uncovered parts on the display; never empty

    bool operator==(const HiddenRegion&) const = default;
};

// Rectangle arithmetic with null (no intersection) and empty rectangles told apart.
struct OverlayRect {
    // The intersection, none when the two do not meet.
    static std::optional<QRectF> intersection(const QRectF& a, const QRectF& b);
    static bool isEmpty(const std::optional<QRectF>& r) { return !r || r->width() <= 0 || r->height() <= 0; }
};

// What rects cover outside cut: each rectangle that meets cut is replaced by up to four pieces
// (the full-width bands before and after the cut along y, then the parts beside it on the low-x
// and high-x sides, only as tall as the cut). Nothing is merged.
std::vector<QRectF> subtractRect(const std::vector<QRectF>& rects, const QRectF& cut);

struct OverlayInput {
    QRectF displayBounds;
    int32_t ownPID = 0;
    std::optional<QRectF> fakeHiddenRect;  // display-local; a hidden window in front of all
    // Whether the entry belongs to a hidden application (asked of normal-level windows and of
    // those above level 19).
    std::function<bool(const WindowInfo&)> isHidden;
};

// The regions of one pass, front first. Entries of the program itself, of negative levels,
// without a process or bounds, or nearly transparent (alpha below 0.05) are ignored, and so are
// hidden windows above level 19 (pop-ups the picture leaves out); every other entry on the display
// covers what lies behind it, pop-ups and docks included; only normal-level (0) hidden windows get
// regions.
std::vector<HiddenRegion> hiddenRegions(const std::vector<WindowInfo>& frontFirst, const OverlayInput& input);
