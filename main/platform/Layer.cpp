/*
 * Keeps a tree of layers and groups changes to it into commits. A setter that changes something
 * calls changed(), which records the root of the layer's tree in a per-thread list. The list is
 * flushed when the outermost LayerTransaction ends, or on the next event loop turn if none is
 * open, and each affected root's commit handler then runs once per flush.
 */
#include "Layer.h"

#include <QTimer>
#include <algorithm>

namespace {

// Main-thread transaction state: nesting depth and the roots changed since the last commit.
struct TransactionState {
    int depth = 0;
    bool flushScheduled = false;
    std::vector<std::weak_ptr<Layer>> dirtyRoots;
};

TransactionState& state() {
    static thread_local TransactionState s;
    return s;
}

}  // namespace

void Layer::setFrame(const QRectF& frame) {
    if (m_frame == frame) return;
    m_frame = frame;
    changed();
}

void Layer::setContents(LayerContents contents) {
    // Contents are not compared with the old ones, so every call counts as a change.
    m_contents = std::move(contents);
    changed();
}

void Layer::setContentsGravity(ContentsGravity gravity) {
    if (m_gravity == gravity) return;
    m_gravity = gravity;
    changed();
}

void Layer::setContentsScale(double scale) {
    if (m_contentsScale == scale) return;
    m_contentsScale = scale;
    changed();
}

void Layer::setBackgroundColor(std::optional<QColor> color) {
    if (m_background == color) return;
    m_background = color;
    changed();
}

void Layer::setCornerRadius(double radius) {
    if (m_cornerRadius == radius) return;
    m_cornerRadius = radius;
    changed();
}

void Layer::setMask(std::optional<std::vector<QRectF>> rects) {
    if (m_mask == rects) return;
    m_mask = std::move(rects);
    changed();
}

void Layer::setZPosition(double z) {
    if (m_z == z) return;
    m_z = z;
    changed();
}

void Layer::setHidden(bool hidden) {
    if (m_hidden == hidden) return;
    m_hidden = hidden;
    changed();
}

void Layer::addSublayer(const std::shared_ptr<Layer>& layer) {
    if (!layer || layer.get() == this) return;
    // Detaching first keeps a layer under one parent at a time; adding it again to the same parent
    // moves it to the end of the list.
    layer->removeFromSuperlayer();
    layer->m_superlayer = this;
    m_sublayers.push_back(layer);
    changed();
}

void Layer::removeFromSuperlayer() {
    Layer* parent = m_superlayer;
    if (!parent) return;
    // Keep this layer alive while it is unlinked.
    auto self = shared_from_this();
    // Only records the parent's root; the commit comes later and sees the tree already unlinked.
    parent->changed();
    auto& subs = parent->m_sublayers;
    subs.erase(std::remove(subs.begin(), subs.end(), self), subs.end());
    m_superlayer = nullptr;
}

std::vector<std::shared_ptr<Layer>> Layer::sublayersInPaintOrder() const {
    auto sorted = m_sublayers;
    // Lower z paints first, and the stable sort keeps insertion order among equals: A, B, C with z
    // 0, 1, 0 gives A, C, B.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a->zPosition() < b->zPosition(); });
    return sorted;
}

Layer* Layer::root() {
    Layer* layer = this;
    while (layer->m_superlayer) layer = layer->m_superlayer;
    return layer;
}

void Layer::changed() { LayerTransaction::noteChanged(root()); }

LayerTransaction::LayerTransaction() { ++state().depth; }

LayerTransaction::~LayerTransaction() {
    // With nested transactions only the outermost one commits, before its destructor returns.
    if (--state().depth == 0) flush();
}

void LayerTransaction::noteChanged(Layer* root) {
    auto& s = state();
    std::weak_ptr<Layer> weak = root->weak_from_this();
    // Two weak pointers neither of which orders before the other share an owner; this works
    // without locking them.
    bool known = std::any_of(s.dirtyRoots.begin(), s.dirtyRoots.end(),
                             [&](const auto& w) { return !w.owner_before(weak) && !weak.owner_before(w); });
    if (!known) s.dirtyRoots.push_back(weak);
    if (s.depth == 0 && !s.flushScheduled) {
        // A change outside any transaction commits on the next turn of the event loop.
        s.flushScheduled = true;
        QTimer::singleShot(0, [] {
            state().flushScheduled = false;
            // If a transaction is open when the timer fires, its end does the flush instead.
            if (state().depth == 0) LayerTransaction::flush();
        });
    }
}

void LayerTransaction::flush() {
    // Taking the list first lets commit handlers make new changes, which go into a fresh list
    // instead of the one being walked.
    auto roots = std::move(state().dirtyRoots);
    state().dirtyRoots.clear();
    std::vector<Layer*> done;
    for (auto& weak : roots) {
        auto layer = weak.lock();
        if (!layer) continue;
        // A tree may have been attached to another since the change; commit its current root.
        Layer* top = layer->root();
        // If A and B both changed and B was then added to A, both entries lead to A, which commits
        // once.
        if (std::find(done.begin(), done.end(), top) != done.end()) continue;
        done.push_back(top);
        if (top->m_commitHandler) top->m_commitHandler();
    }
}
