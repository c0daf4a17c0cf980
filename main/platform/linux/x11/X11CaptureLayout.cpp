#include "X11CaptureLayout.h"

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
            return v;
        }
        v.holes += w.rect;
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
        if (it->region.isEmpty()) it = parts_.erase(it);
        else ++it;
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

LayerOutput computeVisible(const std::vector<LayerInput>& bottomToTop, const QRect& monitor) {
    LayerOutput out;
    out.visible.resize(bottomToTop.size());
    QRegion covered;
    for (size_t k = bottomToTop.size(); k-- > 0;) {
        const LayerInput& in = bottomToTop[k];
        const QRegion shown = in.left.isEmpty() ? QRegion(in.rect) : QRegion(in.rect) - in.left;
        out.visible[k] = (shown & QRegion(monitor)) - covered;
        if (in.opaque) covered += shown;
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
        if (w.wmClass.isEmpty()) {
            for (const QString& k : client.classes)
                if (byID(0, k)) return true;
            return client.pid == 0 && e.unknownHidden;
        }
        return byID(0, w.wmClass);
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
