#include "X11CaptureLayout.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_set>

namespace {

// A point of w's parent just beside w (or at one of the parent's corners) where the parent's own
// pixel shows: no window inside the parent lies there, nor any other window of the tree but one
// that spans the whole parent (a window manager's backing window under it, say).
std::optional<QPoint> parentBackground(const std::vector<TreeWindow>& tree, const TreeWindow& w) {
    if (!w.parent) return std::nullopt;
    auto byId = [&](uint32_t id) {
        return std::find_if(tree.begin(), tree.end(), [&](const TreeWindow& t) { return t.id == id; });
    };
    const auto parent = byId(w.parent);
    if (parent == tree.end() || parent->hidden || parent->inputOnly) return std::nullopt;
    const QRect& p = parent->rect;
    const QRect& r = w.rect;
    // Whether t lies inside the parent (the chain of parents is bounded by the tree's size).
    auto inside = [&](const TreeWindow& t) {
        uint32_t up = t.parent;
        for (size_t guard = 0; up && guard < tree.size(); ++guard) {
            if (up == parent->id) return true;
            const auto k = byId(up);
            if (k == tree.end()) return false;
            up = k->parent;
        }
        return false;
    };
    std::vector<const TreeWindow*> over;
    for (const TreeWindow& t : tree)
        if (&t != &*parent && !t.inputOnly && (inside(t) || !t.rect.contains(p))) over.push_back(&t);
    const QPoint candidates[] = {{r.left() - 1, r.center().y()}, {r.right() + 1, r.center().y()},
                                 {r.center().x(), r.top() - 1},  {r.center().x(), r.bottom() + 1},
                                 {p.left() + 1, p.top() + 1},    {p.right() - 1, p.top() + 1},
                                 {p.left() + 1, p.bottom() - 1}, {p.right() - 1, p.bottom() - 1}};
    for (const QPoint& at : candidates)
        if (p.contains(at) &&
            std::none_of(over.begin(), over.end(), [&](const TreeWindow* t) { return t->rect.contains(at); }))
            return at;
    return std::nullopt;
}

}  // namespace

TopLevelVerdict judgeTopLevel(const std::vector<TreeWindow>& tree, uint32_t wmClient) {
    TopLevelVerdict v;
    if (tree.empty()) return v;
    const TreeWindow& top = tree.front();
    if (top.hidden) {
        v.outWhole = true;
        return v;
    }
    // The client: the first window with WM_STATE (the top-level itself when it has it).
    const TreeWindow* client = nullptr;
    for (const TreeWindow& w : tree)
        if (w.hasWmState) {
            client = &w;
            break;
        }
    const bool frame = client && client != &top;
    const bool managerWindow = wmClient != 0 && top.client == wmClient;
    for (const TreeWindow& w : tree) {
        if (!w.hidden || w.inputOnly) continue;
        // A frame around a hidden client, or holding a hidden window outside its client, names or
        // shows what is hidden: out whole. So does a window manager's window holding one.
        const bool wholeOut = frame ? (&w == client || w.client == client->client || !w.inClient) : managerWindow;
        if (wholeOut) {
            v.outWhole = true;
            v.holdsHiddenClient = true;
            v.holes = QRegion();
            v.fills.clear();
            return v;
        }
        v.holes += w.rect;
        if (const std::optional<QPoint> at = parentBackground(tree, w)) v.fills.push_back({w.rect, *at});
    }
    return v;
}

namespace {
// Whether a is the same request as b or a later one (16-bit sequence numbers wrap).
bool atOrAfter(uint16_t a, uint16_t b) { return int16_t(uint16_t(a - b)) >= 0; }
}  // namespace

void UntrustedPixels::add(const QRegion& region, uint32_t sequence) {
    if (region.isEmpty()) return;
    for (Part& p : parts_)
        if (p.sequence == sequence && !p.settled) {
            p.region += region;
            return;
        }
    parts_.push_back({region, sequence, false});
}

bool UntrustedPixels::drawn(const QRegion& region, uint16_t eventSequence) {
    bool changed = false;
    for (auto it = parts_.begin(); it != parts_.end();) {
        if ((it->settled || atOrAfter(eventSequence, uint16_t(it->sequence))) && it->region.intersects(region)) {
            it->region -= region;
            changed = true;
        }
        if (it->region.isEmpty())
            it = parts_.erase(it);
        else
            ++it;
    }
    return changed;
}

void UntrustedPixels::settledUpTo(uint32_t sequence) {
    for (Part& p : parts_)
        if (int32_t(sequence - p.sequence) >= 0) p.settled = true;
}

QRegion UntrustedPixels::region() const {
    QRegion out;
    for (const Part& p : parts_) out += p.region;
    return out;
}

void addBounded(QRegion& into, const QRegion& more, int maxRects) {
    if (more.isEmpty()) return;
    into += more;
    // Too many pieces cost every later union: the bounding rectangle holds them all (more is
    // drawn again than changed, never less).
    if (into.rectCount() > maxRects) into = QRegion(into.boundingRect());
}

LayerOutput computeVisible(const std::vector<LayerInput>& bottomToTop, const QRect& monitor, int maxCoverRects) {
    LayerOutput out;
    out.visible.resize(bottomToTop.size());
    // What the opaque windows above cover, top down. It is kept to a bounded number of pieces, so
    // that each window costs the same however many lie above it: a window whose parts would take
    // it past the bound is left out of it (a later, larger one that merges pieces still goes in).
    // It may then be less than the windows above really cover, never more, so a window is drawn
    // over at least all of the area where it shows (painted bottom to top, what lies above is
    // drawn over it afterwards), and never outside its own shown parts.
    QRegion covered;
    for (size_t k = bottomToTop.size(); k-- > 0;) {
        const LayerInput& in = bottomToTop[k];
        const QRect onMonitor = in.rect & monitor;
        if (onMonitor.isEmpty()) continue;
        // Most windows of a crowded screen lie wholly under one covered piece, or meet none:
        // told by the pieces' corners alone, without a region made.
        bool under = false, apart = true;
        for (const QRect& c : covered) {
            if (c.top() > onMonitor.bottom()) break;  // banded: the pieces below come later
            if (!c.intersects(onMonitor)) continue;
            apart = false;
            if (c.contains(onMonitor)) {
                under = true;
                break;
            }
        }
        if (under) continue;
        const QRegion shown = in.left.isEmpty() ? QRegion(onMonitor) : QRegion(onMonitor) - in.left;
        out.visible[k] = apart ? shown : shown - covered;
        // A window wholly under what is covered adds nothing to it.
        if (!in.opaque || out.visible[k].isEmpty()) continue;
        QRegion more = covered + out.visible[k];
        if (more.rectCount() <= maxCoverRects) covered.swap(more);
    }
    out.background = QRegion(monitor) - covered;
    return out;
}

bool HidingRule::hides(const WindowFacts& w, const ClientFacts& client) const {
    const CaptureExclusions& e = exclusions;
    if (!e.any()) return false;
    if (e.notificationWindows && w.notificationType) return true;
    auto byID = [this](int32_t pid, const QString& cls) { return idHidden && idHidden(pid, cls); };
    if (client.remote || client.classes.size() > 1) {
        // A local client's own process also tells: a program whose windows are of two classes
        // (a Tk program's top-levels and menus) may be named only by what its process runs.
        const int32_t localPid = client.remote ? 0 : client.pid;
        auto classHidden = [&](const QString& k) { return byID(0, k) || (localPid && byID(localPid, k)); };
        if (w.wmClass.isEmpty()) {
            for (const QString& k : client.classes)
                if (classHidden(k)) return true;
            return client.pid == 0 && e.unknownHidden;
        }
        return classHidden(w.wmClass);
    }
    const QString cls = client.classes.isEmpty() ? w.wmClass : client.classes.front();
    const int32_t pid = client.pid ? client.pid : (client.netWmPid ? client.netWmPid : w.netWmPid);
    if (pid == 0) return e.unknownHidden;
    for (const int32_t p : {pid, w.netWmPid}) {
        if (p == 0) continue;
        if (e.pids.count(p) || byID(p, cls)) return true;
        if (e.notificationServerPid && p == e.notificationServerPid && !(isShell && isShell(p))) return true;
    }
    return false;
}

void CaptureLayout::setOutput(const QRect& monitor, int slotCount) {
    monitor_ = monitor;
    stale_.assign(size_t(slotCount), QRegion(monitor_));
    cursorDrawn_.assign(size_t(slotCount), QRect());
    canvasStale_ = QRegion(monitor_);
}

void CaptureLayout::compact() {
    windows_.rehash(0);
    drawOrder_.shrink_to_fit();
    pendingDamage_.shrink_to_fit();
    structural_.shrink_to_fit();
    leftBehind_.shrink_to_fit();
}

void CaptureLayout::update(const std::vector<TopLevelInput>& bottomToTop, uint32_t wmClient) {
    needLayout_ = false;
    std::unordered_map<uint32_t, uint32_t> oldBelow;
    uint32_t prev = 0;
    for (uint32_t id : drawOrder_) {
        oldBelow[id] = prev;
        prev = id;
    }
    std::vector<uint32_t> order;
    prev = 0;
    for (const TopLevelInput& w : bottomToTop) {
        LayoutWindow& s = windows_[w.id];
        const bool wasDrawn = s.drawn;
        s.drawn = false;
        if (!w.drawable) {
            if (wasDrawn) addDirty(QRegion(s.rect));
            s.wasOut = false;
            s.heldHidden = false;
            s.holes = QRegion();
            s.fills.clear();
            s.tree.clear();
            if (!w.mapped) {
                requests_.releasePixmap(w.id, false);
                s.named = false;
            }
            continue;
        }
        const std::vector<TreeWindow>& tree = w.tree;
        const TopLevelVerdict verdict = judgeTopLevel(tree, wmClient);
        const bool fresh = w.freshPixmap;
        if (verdict.holdsHiddenClient) {
            s.heldHidden = true;
            s.heldClient = w.client;
        }
        // Still holding the same client, now shown (the filter changed): drawn again as usual.
        if (s.heldHidden && !verdict.outWhole &&
            std::any_of(tree.begin(), tree.end(), [&](const TreeWindow& t) { return t.id == s.heldClient; }))
            s.heldHidden = false;
        // A frame whose hidden client left keeps what it showed of it (its title, the client's
        // last pixels) until all of it is drawn again by its owner, or it is unmapped.
        if (s.heldHidden && !verdict.outWhole) {
            if (s.wasOut || fresh) {
                s.untrusted.clear();
                s.untrusted.add(QRegion(QRect(QPoint(0, 0), w.rect.size())), requests_.nextSequence());
                s.wasOut = false;
            }
            if (fresh) s.copied = QRegion(QRect(QPoint(0, 0), w.rect.size()));
            s.named = requests_.namePixmap(w.id, &s.opaque);
            if (!s.untrusted.isEmpty()) {
                if (wasDrawn) addDirty(QRegion(s.rect));
                s.rect = w.rect;
                continue;
            }
            s.heldHidden = false;
        }
        if (verdict.outWhole || w.treeDirty) {
            if (wasDrawn) addDirty(QRegion(s.rect));
            s.wasOut = true;
            s.holes = QRegion();
            s.fills.clear();
            s.tree.clear();
            continue;
        }
        if (!w.rect.intersects(monitor_)) {
            if (wasDrawn) addDirty(QRegion(s.rect));
            continue;
        }
        const bool moved = s.rect != w.rect;
        const bool restacked = !oldBelow.count(w.id) || oldBelow[w.id] != prev;
        if (moved || fresh || restacked || !wasDrawn) {
            addDirty(QRegion(s.rect) + w.rect);
        }
        // Pixels that may hold what must not be shown until the window draws them: all of a new
        // pixmap (the server fills it from the screen), all of a window that was left out (a
        // frame whose hidden client left), where hidden windows inside it were.
        QRegion untrusted;
        if (fresh) {
            s.untrusted.clear();
            untrusted = QRegion(w.rect);
            s.copied = QRegion(QRect(QPoint(0, 0), w.rect.size()));
        } else if (s.wasOut) {
            untrusted = QRegion(w.rect);
        }
        untrusted += s.holes - verdict.holes;
        addDirty(s.holes + verdict.holes);
        // Windows of its tree newly shown, or moved over untrusted pixels: the server fills and
        // copies pixels there that are not the owner's drawing (a window without a background
        // mapped, a window put into it, one moved): untrusted until drawn after a new request.
        std::unordered_map<uint32_t, QRect> viewable;
        const QRegion oldUntrusted = s.untrusted.region().translated(s.rect.topLeft());
        for (const TreeWindow& t : tree) {
            viewable.emplace(t.id, t.rect);
            if (fresh || t.id == w.id || t.inputOnly) continue;
            auto before = s.tree.find(t.id);
            if (before == s.tree.end())
                untrusted += t.rect;
            else if (before->second != t.rect && (QRegion(before->second) + t.rect).intersects(oldUntrusted))
                untrusted += t.rect;
        }
        s.tree = std::move(viewable);
        s.rect = w.rect;
        s.named = requests_.namePixmap(w.id, &s.opaque);
        if (!untrusted.isEmpty()) {
            const uint32_t from = requests_.requestRepaint(w.id, untrusted);
            s.untrusted.add(untrusted.translated(-w.rect.topLeft()), from);
        }
        s.holes = verdict.holes;
        s.fills = verdict.fills;
        const QRegion invisible = w.visibleRect ? QRegion(w.rect) - QRegion(*w.visibleRect) : QRegion();
        dirty_ += s.invisible.xored(invisible);
        s.invisible = invisible;
        s.wasOut = false;
        s.drawn = true;
        order.push_back(w.id);
        prev = w.id;
    }
    std::unordered_set<uint32_t> present;
    for (const TopLevelInput& w : bottomToTop) present.insert(w.id);
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (!present.count(it->first)) {
            if (it->second.drawn) addDirty(QRegion(it->second.rect));
            requests_.releasePixmap(it->first, true);
            it = windows_.erase(it);
        } else {
            ++it;
        }
    }
    drawOrder_ = std::move(order);
}

void CaptureLayout::updateVisible() {
    needVisible_ = false;
    std::vector<LayerInput> inputs;
    inputs.reserve(drawOrder_.size());
    for (uint32_t id : drawOrder_) {
        LayoutWindow& s = windows_[id];
        const QRegion untrusted = s.untrusted.isEmpty() ? QRegion() : s.untrusted.region().translated(s.rect.topLeft());
        const QRegion copied = s.copied.translated(s.rect.topLeft());
        // A hole is filled with its parent's background only while that pixel is the owner's own.
        s.filled.clear();
        s.filledArea = QRegion();
        for (const HoleFill& f : s.fills)
            if (!untrusted.contains(f.sample) && !copied.contains(f.sample)) {
                s.filled.push_back(f);
                s.filledArea += f.hole;
            }
        QRegion left = (s.holes - s.filledArea) + untrusted + copied;
        if (!s.invisible.isEmpty()) left += s.invisible;
        inputs.push_back(LayerInput{s.rect, s.opaque, left});
    }
    const LayerOutput out = computeVisible(inputs, monitor_, kMaxCoverRects);
    for (size_t k = 0; k < drawOrder_.size(); ++k) windows_[drawOrder_[k]].visible = out.visible[k];
    background_ = out.background;
    dirty_ &= QRegion(monitor_);
}

void CaptureLayout::markUntrusted(uint32_t top, const QRect& topRect, const QRegion& local) {
    LayoutWindow& s = windows_[top];
    const uint32_t from = requests_.requestRepaint(top, local.translated(topRect.topLeft()));
    s.untrusted.add(local, from);
}

void CaptureLayout::setCopied(uint32_t top, const QRegion& local) {
    auto it = windows_.find(top);
    if (it == windows_.end() || it->second.copied == local) return;
    LayoutWindow& s = it->second;
    if (s.drawn) addDirty((s.copied ^ local).translated(s.rect.topLeft()) & QRegion(monitor_));
    s.copied = local;
    needVisible_ = true;
}

QRegion CaptureLayout::untrustedOf(uint32_t top) const {
    auto it = windows_.find(top);
    return it == windows_.end() ? QRegion() : it->second.untrusted.region();
}

bool CaptureLayout::allTrusted() const {
    for (const auto& [id, s] : windows_)
        if (s.drawn && !s.untrusted.isEmpty()) return false;
    return true;
}

const LayoutWindow* CaptureLayout::window(uint32_t top) const {
    auto it = windows_.find(top);
    return it == windows_.end() ? nullptr : &it->second;
}

bool CaptureLayout::isDrawn(uint32_t top) const {
    const LayoutWindow* s = window(top);
    return s && s->drawn;
}

void CaptureLayout::damaged(uint32_t top, const QRect& local, uint16_t eventSequence) {
    auto it = windows_.find(top);
    if (it == windows_.end()) return;
    LayoutWindow& s = it->second;
    // Counted as the owner's drawing at the next sync point.
    if (!s.untrusted.isEmpty()) pendingDamage_.push_back({top, local, eventSequence});
    if (s.drawn) addDirty(s.visible.intersected(local.translated(s.rect.topLeft())));
}

void CaptureLayout::structural(uint16_t eventSequence, const QRect& was, uint32_t top) {
    structural_.push_back({eventSequence, was, top});
    // Without a sync point for long (nothing drawn, nothing to trust), keep only what a 16-bit
    // sequence number can still tell apart.
    if (structural_.size() > 8192)
        structural_.erase(std::remove_if(structural_.begin(), structural_.end(),
                                         [&](const Structural& st) {
                                             return int16_t(uint16_t(eventSequence - st.sequence)) > 16384 ||
                                                    int16_t(uint16_t(eventSequence - st.sequence)) < 0;
                                         }),
                          structural_.end());
}

bool CaptureLayout::tracksLeftBehind(uint32_t top) const {
    // A top-level left out whole shows nothing now, and all of it is untrusted when it returns.
    const LayoutWindow* s = window(top);
    return s && s->named && !s->wasOut;
}

void CaptureLayout::leftBehind(uint32_t top, const QRect& was, bool hiddenWindow) {
    // A window inside a top-level's tree that moves or goes leaves its pixels behind in the
    // top-level's pixmap where its parent has no background: where it was hidden, those pixels
    // are not shown until the parent's owner has drawn there again.
    const LayoutWindow* s = window(top);
    if (!s) return;
    const QRegion hiddenThere = hiddenWindow ? QRegion(was) : (s->holes & QRegion(was));
    if (!hiddenThere.isEmpty()) leftBehind_.push_back({top, hiddenThere});
}

bool CaptureLayout::untrustLeftBehind() {
    for (const auto& [top, region] : leftBehind_) {
        auto it = windows_.find(top);
        if (it == windows_.end() || !it->second.named) continue;
        LayoutWindow& s = it->second;
        const QRegion there = region & QRegion(s.rect);
        if (there.isEmpty()) continue;
        const uint32_t from = requests_.requestRepaint(top, there);
        s.untrusted.add(there.translated(-s.rect.topLeft()), from);
        needVisible_ = true;
        if (s.drawn) addDirty(there & QRegion(monitor_));
    }
    const bool any = !leftBehind_.empty();
    leftBehind_.clear();
    return any;
}

bool CaptureLayout::applyTrust(uint32_t syncSequence) {
    // Drawing reported before the sync point counts where it came after the repaint request; the
    // rest waits for the next sync point.
    std::vector<Drawn> later;
    std::unordered_map<uint32_t, QRegion> exposed;  // reported with a structural change
    // The structural changes by sequence number: each drawing looks only at those of its own.
    std::unordered_multimap<uint16_t, const Structural*> bySequence;
    if (!pendingDamage_.empty()) {
        bySequence.reserve(structural_.size());
        for (const Structural& st : structural_) bySequence.emplace(st.sequence, &st);
    }
    for (const Drawn& d : pendingDamage_) {
        if (int16_t(uint16_t(d.sequence - uint16_t(syncSequence))) > 0) {
            later.push_back(d);
            continue;
        }
        auto it = windows_.find(d.window);
        if (it == windows_.end()) continue;
        LayoutWindow& s = it->second;
        const QRect onRoot = d.local.translated(s.rect.topLeft());
        const auto same = bySequence.equal_range(d.sequence);
        if (std::any_of(same.first, same.second, [&](const auto& entry) {
                const Structural& st = *entry.second;
                return st.topLevel == d.window || st.uncovered.intersects(onRoot);
            })) {
            exposed[d.window] += QRegion(d.local) & s.untrusted.region();
            continue;
        }
        if (!s.untrusted.drawn(QRegion(d.local), d.sequence)) continue;
        needVisible_ = true;
        if (s.heldHidden && s.untrusted.isEmpty()) needLayout_ = true;
        if (s.drawn) addDirty(QRegion(d.local.translated(s.rect.topLeft()).intersected(monitor_)));
    }
    pendingDamage_.swap(later);
    if (pendingDamage_.capacity() > 4 * pendingDamage_.size() + 256) pendingDamage_.shrink_to_fit();
    for (auto& [id, s] : windows_) s.untrusted.settledUpTo(syncSequence);
    // What the server put there stays untrusted, now until the owner repaints it on request.
    for (const auto& [id, local] : exposed) {
        auto it = windows_.find(id);
        if (local.isEmpty() || it == windows_.end() || !requests_.exists(id) || !it->second.named) continue;
        const uint32_t from = requests_.requestRepaint(id, local.translated(it->second.rect.topLeft()));
        it->second.untrusted.add(local, from);
    }
    // Events after the sync point carry its sequence number or later ones.
    structural_.erase(std::remove_if(structural_.begin(), structural_.end(),
                                     [&](const Structural& st) {
                                         return int16_t(uint16_t(st.sequence - uint16_t(syncSequence))) < 0;
                                     }),
                      structural_.end());
    if (structural_.capacity() > 4 * structural_.size() + 256) structural_.shrink_to_fit();
    return !exposed.empty();
}

void CaptureLayout::markAll() {
    dirty_ = QRegion(monitor_);
    for (QRegion& s : stale_) s = QRegion(monitor_);
    canvasStale_ = QRegion(monitor_);
}

void CaptureLayout::backgroundChanged() {
    addDirty(background_);
    for (QRegion& s : stale_) addBounded(s, background_, kMaxDirtyRects);
    addBounded(canvasStale_, background_, kMaxDirtyRects);
}

QRegion CaptureLayout::takeDirty() {
    for (QRegion& s : stale_) addBounded(s, dirty_, kMaxDirtyRects);
    addBounded(canvasStale_, dirty_, kMaxDirtyRects);
    QRegion changed = dirty_;
    dirty_ = QRegion();
    return changed;
}

CaptureLayout::FramePlan CaptureLayout::planFrame(int slot, QRegion changed, const QRect& cursor,
                                                  const QRegion& direct) {
    FramePlan plan;
    changed += lastCursor_;
    changed += cursor;
    changed &= QRegion(monitor_);
    lastCursor_ = cursor;
    const size_t i = size_t(slot);
    plan.stale = (stale_[i] + cursorDrawn_[i] + cursor) & QRegion(monitor_);
    plan.canvasStale = canvasStale_;
    plan.changed = changed;
    if (!direct.isEmpty()) {
        plan.direct = changed & direct;
        plan.kept = plan.stale & direct;
        plan.stale -= direct;
    }
    canvasStale_ = QRegion();
    stale_[i] = plan.kept;
    cursorDrawn_[i] = cursor;
    return plan;
}

QRegion toFramePixels(const QRegion& region, const QRect& monitor, QSize frame) {
    const double sx = double(frame.width()) / monitor.width();
    const double sy = double(frame.height()) / monitor.height();
    QRegion out;
    for (const QRect& r : region) {
        const int x0 = int(std::floor((r.x() - monitor.x()) * sx)) - 1;
        const int y0 = int(std::floor((r.y() - monitor.y()) * sy)) - 1;
        const int x1 = int(std::ceil((r.right() + 1 - monitor.x()) * sx)) + 1;
        const int y1 = int(std::ceil((r.bottom() + 1 - monitor.y()) * sy)) + 1;
        out += QRect(x0, y0, x1 - x0, y1 - y0).intersected(QRect(QPoint(0, 0), frame));
    }
    return out;
}
