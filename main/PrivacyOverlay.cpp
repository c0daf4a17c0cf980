#include "PrivacyOverlay.h"

std::optional<QRectF> OverlayRect::intersection(const QRectF& a, const QRectF& b) {
    const double x0 = std::max(a.left(), b.left()), x1 = std::min(a.right(), b.right());
    const double y0 = std::max(a.top(), b.top()), y1 = std::min(a.bottom(), b.bottom());
    // Rectangles that only share an edge pass this test and give a zero-width or zero-height
    // result, which isEmpty then catches.
    if (x1 < x0 || y1 < y0) return std::nullopt;
    return QRectF(x0, y0, x1 - x0, y1 - y0);
}

std::vector<QRectF> subtractRect(const std::vector<QRectF>& rects, const QRectF& cut) {
    std::vector<QRectF> out;
    out.reserve(rects.size() + 3);
    for (const QRectF& r : rects) {
        const std::optional<QRectF> hit = OverlayRect::intersection(r, cut);
        if (OverlayRect::isEmpty(hit)) {
            out.push_back(r);
            continue;
        }
        // For r = (0, 0, 100, 100) and a cut of (20, 30, 40, 50), the bands are 30 and 20 high and
        // the side pieces 20 and 40 wide, both 50 high, so no pieces overlap.
        const QRectF& i = *hit;
        // y grows downward here: "top" is the low-y side.
        if (i.top() > r.top()) out.emplace_back(r.left(), r.top(), r.width(), i.top() - r.top());
        if (r.bottom() > i.bottom()) out.emplace_back(r.left(), i.bottom(), r.width(), r.bottom() - i.bottom());
        if (i.left() > r.left()) out.emplace_back(r.left(), i.top(), i.left() - r.left(), i.height());
        if (r.right() > i.right()) out.emplace_back(i.right(), i.top(), r.right() - i.right(), i.height());
    }
    return out;
}

std::vector<HiddenRegion> hiddenRegions(const std::vector<WindowInfo>& frontFirst, const OverlayInput& input) {
    std::vector<HiddenRegion> regions;
    std::vector<QRectF> covering;
    const QRectF& display = input.displayBounds;
    if (input.fakeHiddenRect) {
        const QRectF r = input.fakeHiddenRect->translated(display.topLeft());
        regions.push_back(HiddenRegion{0, r, {r}});
        covering.push_back(r);
    }
    for (const WindowInfo& w : frontFirst) {
        if (!w.ownerPID || *w.ownerPID == input.ownPID) continue;
        if (!w.layer || *w.layer < 0) continue;
        if (!w.bounds) continue;
        if (w.alpha && *w.alpha < 0.05) continue;
        const std::optional<QRectF> v = OverlayRect::intersection(*w.bounds, display);
        if (OverlayRect::isEmpty(v)) continue;
        // Above the normal levels (docks, notifications, menus and other pop-ups) a shown window is
        // drawn in the picture over whatever lies behind it, so it covers the cards there as a
        // normal window does; a hidden one is left out of the picture and covers nothing.
        if (*w.layer > 19) {
            if (input.isHidden && input.isHidden(w)) continue;
        } else if (*w.layer == 0 && input.isHidden && input.isHidden(w)) {
            std::vector<QRectF> pieces{*v};
            for (const QRectF& c : covering) {
                if (pieces.empty()) break;
                pieces = subtractRect(pieces, c);
            }
            if (!pieces.empty()) regions.push_back(HiddenRegion{w.number.value_or(0), *w.bounds, std::move(pieces)});
        }
        covering.push_back(*v);
    }
    return regions;
}
