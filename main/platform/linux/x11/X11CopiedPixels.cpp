#include "X11CopiedPixels.h"

#include <xcb/composite.h>
#include <algorithm>
#include <chrono>
#include <cstring>

#include "X11CaptureLayout.h"
#include "X11CaptureScene.h"
#include "X11Connection.h"
#include "X11ServerGrab.h"
#include "X11StructureEvent.h"

namespace {

// Beyond this many windows over a new one, its sources are not told apart: all of it that lies
// under any of them stays in doubt (bounded work within the frame's grab).
constexpr int kMaxSources = 48;
constexpr uint32_t kRgb = 0xffffff;
constexpr int kMaxPublishedRects = 128;
// How long a change may take to reach a compositing manager's picture of the screen (three of its
// frames at 60 Hz): a window's pixels that changed this recently may not be what a copy of the
// screen took from it.
constexpr std::chrono::milliseconds kScreenLag(50);

bool before(uint32_t sequence, uint32_t since) { return int32_t(sequence - since) < 0; }

uint32_t sequenceOf(const xcb_generic_event_t* e) { return e->full_sequence; }

}  // namespace

QRegion regionOfMask(const std::vector<uint8_t>& mask, int w, int h, QPoint origin) {
    // Bands of rows with the same runs, as QRegion::setRects wants them (y-x sorted, each band's
    // rectangles of one height, none touching side by side).
    std::vector<QRect> rects;
    std::vector<std::pair<int, int>> band, row;
    int bandTop = 0;
    auto flush = [&](int bottom) {
        for (const auto& [x0, x1] : band)
            rects.emplace_back(origin.x() + x0, origin.y() + bandTop, x1 - x0, bottom - bandTop);
    };
    for (int y = 0; y < h; ++y) {
        row.clear();
        const uint8_t* line = mask.data() + size_t(y) * size_t(w);
        for (int x = 0; x < w;) {
            if (!line[x]) {
                ++x;
                continue;
            }
            const int x0 = x;
            while (x < w && line[x]) ++x;
            row.emplace_back(x0, x);
        }
        if (row != band) {
            flush(y);
            band.swap(row);
            bandTop = y;
        }
    }
    flush(h);
    QRegion r;
    if (!rects.empty()) r.setRects(rects.data(), int(rects.size()));
    return r;
}

X11CopiedPixels::X11CopiedPixels(X11Connection& conn, X11Scene& scene, CaptureLayout& layout, PixmapOf pixmapOf)
    : m_conn(conn), m_scene(scene), m_layout(layout), m_pixmapOf(std::move(pixmapOf)) {
    m_swap = xcb_get_setup(conn.get())->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST;
}

QRect X11CopiedPixels::rootRectOf(xcb_window_t w) const {
    const X11Node* n = m_scene.node(w);
    if (!n) return {};
    QRect r = n->geometry;
    for (const X11Node* p = m_scene.node(n->parent); p && p->id != m_conn.root(); p = m_scene.node(p->parent))
        r.translate(p->geometry.topLeft() + QPoint(p->border, p->border));
    return r;
}

QRegion X11CopiedPixels::riskyPart(xcb_window_t top, const QRegion& root) const {
    const X11SceneWindow* presenter = m_presenter ? m_scene.topLevelOf(m_presenter) : nullptr;
    if (presenter && presenter->id == top) {
        // The capture's own frames; only windows of other clients put inside it may be hidden.
        const X11Node* own = m_scene.node(m_presenter);
        QRegion foreign;
        m_scene.forEachViewable(top, [&](const X11Node& n, const QRect&, const QRect& shown) {
            if (own && n.client != own->client) foreign += shown;
        });
        return root & foreign;
    }
    const LayoutWindow* l = m_layout.window(top);
    const X11Node* n = m_scene.node(top);
    if (!l || !l->drawn || !n) return root;
    const QPoint at = n->geometry.topLeft();
    // Left-out parts and pixels in doubt. (Pixels not yet repainted since a pixmap was made when the
    // mirror started are not counted: that pixmap was trusted to its repaint, see redirect().)
    return root & (l->holes + l->copied.translated(at));
}

void X11CopiedPixels::dropOldChanges() {
    const auto now = std::chrono::steady_clock::now();
    m_recent.erase(std::remove_if(m_recent.begin(), m_recent.end(),
                                  [&](const Change& change) { return now - change.at > kScreenLag; }),
                   m_recent.end());
}

QRegion X11CopiedPixels::recentChanges(xcb_window_t window) {
    // The server brings its picture of the screen up to date before it copies from it; a
    // compositing manager draws the screen at its own pace, a moment after a change.
    if (m_scene.compositingManagerClient() == 0) return QRegion();
    QRegion all;
    for (const Change& change : m_recent)
        if (change.window == 0 || change.window == window) all += change.region;
    return all;
}

void X11CopiedPixels::noteChange(xcb_window_t changed, const QRegion& root, uint32_t sequence, bool drawn) {
    if (root.isEmpty()) return;
    // Drawing counts where the window's pixels may be a hidden window's; a place left where the
    // window's pixels may be; a place taken anywhere (what was beneath may still be on the screen).
    const QRegion risky = drawn ? riskyPart(changed, root) : root;
    if (risky.isEmpty()) return;
    dropOldChanges();
    if (m_recent.size() > 256) {
        // Many changes: kept as one area.
        QRegion all;
        for (const Change& change : m_recent) all += change.region;
        m_recent.clear();
        m_recent.push_back({std::chrono::steady_clock::now(), 0, QRegion(all.boundingRect())});
    }
    m_recent.push_back({std::chrono::steady_clock::now(), drawn ? changed : 0, risky});
    for (auto& [top, rec] : m_records) {
        if (top == changed) continue;
        const X11Node* w = m_scene.node(top);
        if (!w || !risky.intersects(w->geometry)) continue;
        // Made when the capture started: judged against the screen and the places of then.
        if (!rec.judged) continue;
        if (before(sequence, rec.readUpTo) &&
            (!drawn || std::find(rec.sources.begin(), rec.sources.end(), changed) != rec.sources.end())) {
            // Changed before the pixels were read, but reported only now: no longer a sure source.
            const QRegion local = (risky.translated(-rec.origin) & rec.risky) - rec.doubtful;
            if (!local.isEmpty()) {
                rec.doubtful += local;
                publish(top, rec);
            }
        }
    }
}

void X11CopiedPixels::redirect() {
    // Every mapped window gets a new pixmap, filled from the screen while it already shows there:
    // those are left to the repaint the capture asks for (see the README's limits).
    xcb_composite_redirect_subwindows(m_conn.get(), m_conn.root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    for (const X11SceneWindow& w : m_scene.windows()) {
        if (!w.mapped || w.inputOnly) continue;
        Record rec;
        rec.judged = true;
        m_records[w.id] = std::move(rec);
    }
}

void X11CopiedPixels::pictureMade(xcb_window_t top) {
    auto it = m_records.find(top);
    if (it == m_records.end()) {
        // Named without its making seen (reparented to the root, say): judged now, against its
        // sources as they are.
        Record& rec = m_records[top];
        judge(top, rec, QRegion());
        return;
    }
    if (it->second.judged) publish(top, it->second);
}

void X11CopiedPixels::beforeEvent(const xcb_generic_event_t* e) {
    const X11StructureEvent se = structureEvent(e);
    const uint8_t type = se.type;
    if (type == 0 || type == XCB_MAP_NOTIFY) return;
    const xcb_window_t window = se.window, event = se.event;
    if (type == XCB_CONFIGURE_NOTIFY) {
        auto* ev = reinterpret_cast<const xcb_configure_notify_event_t*>(e);
        const X11Node* n = m_scene.node(window);
        if (n && n->parent == event && event == m_conn.root() && n->mapped) {
            const QRect r(ev->x, ev->y, ev->width + 2 * ev->border_width, ev->height + 2 * ev->border_width);
            if (r.size() != n->geometry.size()) {
                // A new pixmap: the old one's content where both lie, the screen's elsewhere;
                // judged once the scene has the new size. What was in doubt stays so.
                m_resizing = window;
                auto it = m_records.find(window);
                m_resizedDoubt = it != m_records.end() && it->second.judged ? it->second.doubtful : QRegion();
                if (it != m_records.end() && !it->second.judged)
                    m_resizedDoubt = QRegion(QRect(QPoint(0, 0), r.size()));
            }
        }
    }
    const X11Node* n = m_scene.node(window);
    if (!n || n->parent != event || !n->mapped) return;
    const X11SceneWindow* top = m_scene.topLevelOf(window);
    // The place it leaves may still show its pixels: they count where they may be a hidden
    // window's.
    const xcb_window_t changed = top ? top->id : window;
    noteChange(changed, riskyPart(changed, QRegion(rootRectOf(window))), sequenceOf(e), false);
    if (event == m_conn.root() &&
        (type == XCB_UNMAP_NOTIFY || type == XCB_DESTROY_NOTIFY || type == XCB_REPARENT_NOTIFY))
        m_records.erase(window);  // its pixmap goes
}

void X11CopiedPixels::afterEvent(const xcb_generic_event_t* e) {
    const X11StructureEvent se = structureEvent(e);
    const uint8_t type = se.type;
    if (type == 0 || type == XCB_DESTROY_NOTIFY || type == XCB_UNMAP_NOTIFY) return;
    const xcb_window_t window = se.window;
    const X11Node* n = m_scene.node(window);
    if (!n || !n->mapped) {
        if (window == m_resizing) m_resizing = 0;
        return;
    }
    const X11SceneWindow* top = m_scene.topLevelOf(window);
    const bool isTop = top && top->id == window;
    if (isTop && (type == XCB_MAP_NOTIFY || window == m_resizing)) {
        // A new pixmap, filled from the screen as the scene has it now: judged at once.
        const QRegion carried = window == m_resizing ? m_resizedDoubt : QRegion();
        m_resizing = 0;
        Record& rec = m_records[window];
        rec = Record();
        judge(window, rec, carried);
    }
    // Where it is now it covers what a later copy takes.
    noteChange(top ? top->id : window, QRegion(rootRectOf(window)), sequenceOf(e), false);
}

void X11CopiedPixels::damaged(xcb_window_t top, const QRect& local, uint32_t sequence) {
    auto it = m_records.find(top);
    if (it != m_records.end() && it->second.judged && it->second.doubtful.intersects(local)) {
        it->second.recheck += it->second.doubtful & QRegion(local);
        m_recheckPending = true;
    }
    if (const X11Node* w = m_scene.node(top))
        noteChange(top, QRegion(local.translated(w->geometry.topLeft())), sequence, true);
}

xcb_get_image_cookie_t X11CopiedPixels::requestImage(xcb_drawable_t d, const QRect& r) {
    return xcb_get_image(m_conn.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, d, int16_t(r.x()), int16_t(r.y()),
                         uint16_t(r.width()), uint16_t(r.height()), ~0u);
}

bool X11CopiedPixels::takeImage(xcb_get_image_cookie_t cookie, const QRect& r, std::vector<uint32_t>& out,
                                bool keepAlpha) {
    xcb_generic_error_t* err = nullptr;
    XReply<xcb_get_image_reply_t> img(xcb_get_image_reply(m_conn.get(), cookie, &err));
    free(err);
    const size_t n = size_t(r.width()) * size_t(r.height());
    if (!img || (img->depth != 24 && img->depth != 32) || size_t(xcb_get_image_data_length(img.get())) < n * 4)
        return false;
    out.resize(n);
    std::memcpy(out.data(), xcb_get_image_data(img.get()), n * 4);
    if (m_swap)
        for (uint32_t& v : out) v = __builtin_bswap32(v);
    if (!keepAlpha || img->depth != 32)
        for (uint32_t& v : out) v = (v & kRgb) | (keepAlpha ? 0xff000000u : 0u);
    m_figures.compared += n;
    return true;
}

void X11CopiedPixels::publish(xcb_window_t top, const Record& rec) {
    // The layout's work within the grab follows the number of rectangles: pixels in doubt scattered
    // in many pieces are left out as their bounding box (more is left out, never less).
    m_layout.setCopied(
        top, rec.doubtful.rectCount() > kMaxPublishedRects ? QRegion(rec.doubtful.boundingRect()) : rec.doubtful);
}

void X11CopiedPixels::judge(xcb_window_t top, Record& rec, const QRegion& carried) {
    const auto started = std::chrono::steady_clock::now();
    rec.judged = true;
    ++m_figures.judged;
    // The scene's nodes are up to date with every event read; its summaries only after a refresh.
    const X11Node* w = m_scene.node(top);
    if (!w || !m_scene.find(top)) return;
    xcb_connection_t* c = m_conn.get();
    struct Place {
        xcb_window_t id;
        QRect rect;
        uint8_t depth;
    };
    std::vector<Place> places;
    for (const X11SceneWindow& sw : m_scene.windows())
        if (const X11Node* n = m_scene.node(sw.id); n && n->mapped && !n->inputOnly)
            places.push_back({n->id, n->geometry, n->depth});
    const QRect R = w->geometry;
    const QPoint origin = R.topLeft();
    rec.origin = origin;
    // Top to bottom, what lay under the new window when the copy was taken: the parts where it
    // may have been a hidden window's, each with the window the copy came from.
    std::vector<Source> sources;
    QRegion inDoubt = carried.translated(origin) & QRegion(R), remaining(R);
    dropOldChanges();
    rec.sources.clear();
    int looked = 0;
    for (auto it = places.rbegin(); it != places.rend() && !remaining.isEmpty(); ++it) {
        const Place& x = *it;
        if (x.id == top || !x.rect.intersects(R)) continue;
        const QRegion part = remaining & QRegion(x.rect);
        if (part.isEmpty()) continue;
        if (++looked > kMaxSources) {
            inDoubt = QRegion(R);
            sources.clear();
            break;
        }
        const LayoutWindow* xl = m_layout.window(x.id);
        const bool opaque = xl && xl->drawn ? xl->opaque : x.depth != 32;
        const QRegion risky = riskyPart(x.id, part);
        if (!risky.isEmpty()) {
            const QRegion unsure = recentChanges(x.id);
            inDoubt += risky & unsure;
            const QRegion clear = risky - unsure;
            // A window with alpha: where its pixel is not opaque the screen held a blend, in doubt.
            if (!clear.isEmpty()) sources.push_back({x.id, clear, !opaque}), rec.sources.push_back(x.id);
        }
        remaining -= part;
    }
    QRegion all = inDoubt;
    for (const Source& s : sources) all += s.part;
    all &= QRegion(R);
    rec.risky = all.translated(-origin);
    rec.pixels.clear();
    rec.kept = QRect();
    if (all.isEmpty()) {
        rec.doubtful = QRegion();
        publish(top, rec);
        return;
    }
    // The new pixmap's pixels and its sources', read at one instant.
    const QRect box = rec.risky.boundingRect();
    NamedPixmap mine = m_pixmapOf(top);
    std::vector<XPixmap> named;
    auto name = [&](xcb_window_t id) -> xcb_pixmap_t {
        XPixmap p = m_conn.make<XPixmap>();
        if (!p) return 0;
        m_conn.tolerate(xcb_composite_name_window_pixmap(c, id, p.get()), X11Connection::windowGoneErrors());
        named.push_back(std::move(p));
        return named.back().get();
    };
    X11ServerGrab grab;
    if (!X11ServerGrab::heldOn(c)) grab = X11ServerGrab(c);
    const xcb_pixmap_t minePixmap = mine.pixmap ? mine.pixmap : name(top);
    const auto mineCookie = requestImage(minePixmap, box);
    std::vector<xcb_get_image_cookie_t> cookies;
    std::vector<QRect> boxes;  // in the source's own coordinates
    for (const Source& s : sources) {
        const X11Node* x = m_scene.node(s.id);
        const NamedPixmap theirs = m_pixmapOf(s.id);
        const xcb_pixmap_t p = theirs.pixmap ? theirs.pixmap : name(s.id);
        // A pixel beside each too (see markSame).
        const QRect around = s.part.boundingRect().adjusted(-1, -1, 1, 1) & x->geometry;
        boxes.push_back(around.translated(-x->geometry.topLeft()));
        cookies.push_back(requestImage(p, boxes.back()));
    }
    // Events of other clients' requests before these carry older sequence numbers.
    rec.readUpTo = xcb_no_operation(c).sequence;
    grab.release();
    xcb_flush(c);

    std::vector<uint32_t> px;
    std::vector<uint8_t> mask(size_t(box.width()) * size_t(box.height()), 0);
    auto markIn = [&](const QRegion& root) {
        for (const QRect& q : (root & QRegion(R)).translated(-origin - box.topLeft()))
            for (int y = q.top(); y <= q.bottom(); ++y)
                std::memset(mask.data() + size_t(y) * size_t(box.width()) + size_t(q.left()), 1, size_t(q.width()));
    };
    // In doubt where the new pixmap holds just what the source held there, or a pixel beside it:
    // a copy taken while the source's frame was being laid out anew can lie a pixel off.
    auto markSame = [&](const QRegion& part, const std::vector<uint32_t>& other, const QRect& otherRect, bool alpha) {
        auto raw = [&](int x, int y) {
            return other[size_t(y - otherRect.y()) * size_t(otherRect.width()) + size_t(x - otherRect.x())];
        };
        auto at = [&](int x, int y) { return raw(x, y) & kRgb; };
        for (const QRect& q : part)
            for (int y = q.top(); y <= q.bottom(); ++y) {
                const size_t row = size_t(y - origin.y() - box.y()) * size_t(box.width());
                for (int x = q.left(); x <= q.right(); ++x) {
                    const size_t i = row + size_t(x - origin.x() - box.x());
                    const uint32_t v = px[i];
                    if ((alpha && (raw(x, y) >> 24) != 0xff) || v == at(x, y) ||
                        (x > otherRect.left() && v == at(x - 1, y)) || (x < otherRect.right() && v == at(x + 1, y)) ||
                        (y > otherRect.top() && v == at(x, y - 1)) || (y < otherRect.bottom() && v == at(x, y + 1)))
                        mask[i] = 1;
                }
            }
    };
    const bool readable = takeImage(mineCookie, box, px);
    std::vector<uint32_t> other;
    for (size_t k = 0; k < sources.size(); ++k) {
        const bool ok = takeImage(cookies[k], boxes[k], other, sources[k].alpha);
        if (!readable) continue;
        if (!ok) {
            markIn(sources[k].part);
            continue;
        }
        const X11Node* x = m_scene.node(sources[k].id);
        markSame(sources[k].part, other, boxes[k].translated(x ? x->geometry.topLeft() : QPoint()), sources[k].alpha);
    }
    named.clear();
    if (!readable) {
        // Not readable: all of it stays in doubt, with nothing to compare later drawing with.
        rec.doubtful = rec.risky;
        publish(top, rec);
        return;
    }
    markIn(inDoubt);
    rec.doubtful = regionOfMask(mask, box.width(), box.height(), box.topLeft());
    // Kept also without doubt until the events before the read are in (see noteChange).
    rec.kept = box;
    rec.pixels = std::move(px);
    publish(top, rec);
    m_figures.readUs += uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
}

void X11CopiedPixels::judgePending() {
    // Within the grab every event before it is in: pixels kept without doubt are not needed.
    for (auto& [top, rec] : m_records)
        if (rec.judged && rec.doubtful.isEmpty() && !rec.pixels.empty()) {
            rec.pixels = {};
            rec.kept = QRect();
        }
}

void X11CopiedPixels::recheck() {
    if (!m_recheckPending) return;
    m_recheckPending = false;
    const auto started = std::chrono::steady_clock::now();
    for (auto& [top, rec] : m_records) {
        const QRegion due = rec.recheck & rec.doubtful & QRegion(rec.kept);
        rec.recheck = QRegion();
        if (!rec.judged || due.isEmpty()) continue;
        const NamedPixmap mine = m_pixmapOf(top);
        const QRect box = due.boundingRect();
        std::vector<uint32_t> px;
        if (!mine.pixmap || !takeImage(requestImage(mine.pixmap, box), box, px)) continue;
        // Out of doubt where it differs from what it held when judged: only drawing into the
        // window changes its pixmap.
        std::vector<uint8_t> changed(px.size(), 0);
        bool any = false;
        for (const QRect& q : due)
            for (int y = q.top(); y <= q.bottom(); ++y)
                for (int x = q.left(); x <= q.right(); ++x) {
                    const size_t i = size_t(y - box.y()) * size_t(box.width()) + size_t(x - box.x());
                    const size_t k = size_t(y - rec.kept.y()) * size_t(rec.kept.width()) + size_t(x - rec.kept.x());
                    if (px[i] != rec.pixels[k]) changed[i] = 1, any = true;
                }
        if (!any) continue;
        rec.doubtful -= regionOfMask(changed, box.width(), box.height(), box.topLeft());
        if (rec.doubtful.isEmpty()) {
            rec.pixels.clear();
            rec.pixels.shrink_to_fit();
            rec.kept = QRect();
        }
        publish(top, rec);
    }
    m_figures.readUs += uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
}

X11CopiedPixels::Figures X11CopiedPixels::figures() const {
    Figures f = m_figures;
    for (const auto& [top, rec] : m_records) {
        f.keptPixels += rec.pixels.size();
        if (rec.judged && !rec.doubtful.isEmpty()) ++f.doubtful;
    }
    return f;
}
