#include "X11CaptureScene.h"

#include <xcb/res.h>
#include <xcb/xfixes.h>
#include <algorithm>

#include "X11Connection.h"

namespace {

// Selected on the root and on each known window. Substructure events come from the parent, which
// is why the handlers compare an event's "event" window with the node's parent.
constexpr uint32_t kWatchMask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;

// The length counts 32-bit units, as the protocol does: the default of 64 reads at most 256 bytes,
// and a longer value is cut there. The property is not deleted by the read.
xcb_get_property_cookie_t getProp(xcb_connection_t* c, xcb_window_t w, xcb_atom_t a, uint32_t len = 64) {
    return xcb_get_property(c, 0, w, a, XCB_GET_PROPERTY_TYPE_ANY, 0, len);
}

// A text property naming a desktop entry (UTF8_STRING or STRING), without a terminating NUL.
QString hintProperty(xcb_get_property_reply_t* r) {
    if (!r || r->format != 8) return {};
    QByteArray v(static_cast<const char*>(xcb_get_property_value(r)), xcb_get_property_value_length(r));
    if (const qsizetype nul = v.indexOf('\0'); nul >= 0) v.truncate(nul);
    return (r->type == XCB_ATOM_STRING ? QString::fromLatin1(v) : QString::fromUtf8(v)).trimmed();
}

// Atom 0 (none) never matches, so an atom that could not be had does not count as found.
bool contains(const std::vector<xcb_atom_t>& v, xcb_atom_t a) {
    return a && std::find(v.begin(), v.end(), a) != v.end();
}

// Frame extents: four CARDINALs, left, right, top, bottom. Another client's values: each is kept
// within what an X rectangle can hold.
std::optional<QMargins> marginsProperty(xcb_get_property_reply_t* r) {
    const std::vector<uint32_t> v = cardinalsProperty(r);
    if (v.size() < 4) return std::nullopt;
    auto side = [](uint32_t x) { return int(std::min<uint32_t>(x, 32767)); };
    return QMargins(side(v[0]), side(v[2]), side(v[1]), side(v[3]));
}

}  // namespace

bool X11Node::hasType(xcb_atom_t a) const { return contains(types, a); }
bool X11SceneWindow::hasType(xcb_atom_t a) const { return contains(types, a); }
bool X11SceneWindow::hasState(xcb_atom_t a) const { return contains(states, a); }

X11Scene::X11Scene(X11Connection& conn, bool withDetails) : conn_(conn), withDetails_(withDetails) {
    // In an X resource ID the bits outside this mask tell the client. With mask 0x1fffff, window
    // 0x2a00007 belongs to the client whose base is 0x2a00000.
    resourceMask_ = xcb_get_setup(conn_.get())->resource_id_mask;
}

unsigned X11Scene::start() {
    xcb_connection_t* c = conn_.get();
    const xcb_window_t root = conn_.root();
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &kWatchMask);
    nodes_.clear();
    stack_.clear();
    stackChanged();
    touched_.clear();
    X11Node& r = nodes_[root];
    r.id = root;
    r.attrsKnown = true;
    r.needAttrs = true;  // its children are read by the first refresh
    toRead_ = true;
    r.needProps = false;
    r.mapped = true;
    r.geometry = QRect(0, 0, conn_.screen()->width_in_pixels, conn_.screen()->height_in_pixels);
    // Which screen this is: the managers' selections are named after it.
    int screenNumber = 0;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem; xcb_screen_next(&it), ++screenNumber)
        if (it.data->root == root) break;
    wmSelection_ = conn_.atom(("WM_S" + QByteArray::number(screenNumber)).constData());
    cmSelection_ = conn_.atom(("_NET_WM_CM_S" + QByteArray::number(screenNumber)).constData());
    if (const X11Extension& f = conn_.extensions().xfixes; f.present) {
        fixesEvent_ = f.firstEvent;
        const uint32_t mask = XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE;
        if (wmSelection_) xcb_xfixes_select_selection_input(c, root, wmSelection_, mask);
        if (cmSelection_) xcb_xfixes_select_selection_input(c, root, cmSelection_, mask);
    }
    rootDirty_ = true;
    selectionsDirty_ = true;
    return refresh() | kStructure;
}

const X11Node* X11Scene::node(xcb_window_t id) const {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : &it->second;
}

X11Node* X11Scene::nodeMutable(xcb_window_t id) {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : &it->second;
}

const X11SceneWindow* X11Scene::find(xcb_window_t id) const {
    const int i = indexOf(id);
    return i < 0 ? nullptr : &stack_[size_t(i)];
}

X11SceneWindow* X11Scene::findMutable(xcb_window_t id) {
    const int i = indexOf(id);
    return i < 0 ? nullptr : &stack_[size_t(i)];
}

size_t X11Scene::unreadWindows() const {
    if (!toRead_) return 0;
    size_t n = 0;
    for (const auto& [id, node] : nodes_) n += node.needAttrs || node.needProps;
    return n;
}

void X11Scene::compact() {
    nodes_.rehash(0);
    stack_.shrink_to_fit();
    touched_.shrink_to_fit();
    index_ = {};
    indexValid_ = false;
}

void X11Scene::stackChanged() {
    indexValid_ = false;
    scansSinceChange_ = 0;
}

int X11Scene::indexOf(xcb_window_t id) const {
    // Many look-ups with the stack unchanged (a layout asks of every top-level): an index, made
    // once for them; while events keep changing the stack, a scan each (each change moves the
    // windows above it anyway).
    if (!indexValid_ && ++scansSinceChange_ > kScansBeforeIndex) {
        index_ = {};  // gives back the table of a larger stack
        index_.reserve(stack_.size());
        for (size_t i = 0; i < stack_.size(); ++i) index_.emplace(stack_[i].id, uint32_t(i));
        indexValid_ = true;
    }
    if (indexValid_) {
        const auto it = index_.find(id);
        return it == index_.end() ? -1 : int(it->second);
    }
    for (size_t i = 0; i < stack_.size(); ++i)
        if (stack_[i].id == id) return int(i);
    return -1;
}

// Climbs the parents until one is a child of the root; a top-level gives itself. The result is 0
// for the root, for an unknown window and for a chain broken by an unknown parent. The guard ends
// the walk after 256 steps, whatever the parent links hold.
xcb_window_t X11Scene::topOf(xcb_window_t w) const {
    const xcb_window_t root = conn_.root();
    for (int guard = 0; guard < 256; ++guard) {
        const X11Node* n = node(w);
        if (!n || w == root) return 0;
        if (n->parent == root) return w;
        w = n->parent;
    }
    return 0;
}

const X11SceneWindow* X11Scene::topLevelOf(xcb_window_t w) const {
    const xcb_window_t t = topOf(w);
    return t ? find(t) : nullptr;
}

// Notes the top-level holding w for a new summary at the end of refresh(). It follows the parent
// links, so it has to run while they still lead to the root: before a removal, and on both sides
// of a move.
void X11Scene::touch(xcb_window_t w) {
    const xcb_window_t t = topOf(w);
    if (t && std::find(touched_.begin(), touched_.end(), t) == touched_.end()) touched_.push_back(t);
}

X11Node& X11Scene::addNode(xcb_window_t id, xcb_window_t parent, bool onTop) {
    X11Node& n = nodes_[id];
    toRead_ = true;  // a new node's attributes and properties are read by the next refresh
    n.id = id;
    n.parent = parent;
    n.client = clientOf(id);
    attach(id, parent);
    if (parent == conn_.root()) {
        X11SceneWindow w;
        w.id = id;
        if (onTop)
            stack_.push_back(w);
        else
            stack_.insert(stack_.begin(), w);
        stackChanged();
    }
    touch(id);
    return n;
}

// Appends, so children stand in the order they were attached. Restacking changes only stack_,
// never this order.
void X11Scene::attach(xcb_window_t id, xcb_window_t parent) {
    X11Node* p = nodeMutable(parent);
    if (!p) return;
    if (std::find(p->children.begin(), p->children.end(), id) == p->children.end()) p->children.push_back(id);
}

void X11Scene::detach(xcb_window_t id) {
    X11Node* n = nodeMutable(id);
    if (!n) return;
    if (X11Node* p = nodeMutable(n->parent)) {
        auto it = std::find(p->children.begin(), p->children.end(), id);
        if (it != p->children.end()) p->children.erase(it);
    }
    if (n->parent == conn_.root()) {
        const int i = indexOf(id);
        if (i >= 0) stack_.erase(stack_.begin() + i);
        stackChanged();
    }
}

void X11Scene::removeNode(xcb_window_t id) {
    X11Node* n = nodeMutable(id);
    if (!n) return;
    touch(id);
    detach(id);
    // Copied because erasing the node ends the life of n and its list.
    std::vector<xcb_window_t> pending = n->children;
    nodes_.erase(id);
    // The descendants need no detach(): their parents go too, and none of them is a top-level with
    // an entry in stack_.
    while (!pending.empty()) {
        const xcb_window_t k = pending.back();
        pending.pop_back();
        auto it = nodes_.find(k);
        if (it == nodes_.end()) continue;
        pending.insert(pending.end(), it->second.children.begin(), it->second.children.end());
        nodes_.erase(it);
    }
}

void X11Scene::restack(xcb_window_t id, xcb_window_t above, bool top) {
    const int i = indexOf(id);
    if (i < 0) return;
    X11SceneWindow w = std::move(stack_[size_t(i)]);
    stack_.erase(stack_.begin() + i);
    stackChanged();
    int at = 0;
    if (top) {
        at = int(stack_.size());
    } else if (above != XCB_WINDOW_NONE) {
        const int j = indexOf(above);
        at = j < 0 ? int(stack_.size()) : j + 1;
    }
    stack_.insert(stack_.begin() + at, std::move(w));
    stackChanged();
}

unsigned X11Scene::handleEvent(const xcb_generic_event_t* e) {
    const xcb_window_t root = conn_.root();
    // Inside a top-level: its tree changed; at the root: the top-levels changed.
    auto changeAt = [root](xcb_window_t parent) { return parent == root ? unsigned(kStructure) : unsigned(kOwners); };
    const uint8_t type = e->response_type & 0x7f;
    if (fixesEvent_ && type == fixesEvent_ + XCB_XFIXES_SELECTION_NOTIFY) {
        selectionsDirty_ = true;
        return kNone;
    }
    switch (type) {
    case XCB_CREATE_NOTIFY: {
        auto* ev = reinterpret_cast<const xcb_create_notify_event_t*>(e);
        if (!node(ev->parent) || node(ev->window)) return kNone;
        X11Node& n = addNode(ev->window, ev->parent, true);
        n.geometry = QRect(ev->x, ev->y, ev->width + 2 * ev->border_width, ev->height + 2 * ev->border_width);
        n.border = ev->border_width;
        n.overrideRedirect = ev->override_redirect;
        if (X11SceneWindow* w = findMutable(ev->window)) w->overrideRedirect = ev->override_redirect;
        return changeAt(ev->parent);
    }
    case XCB_DESTROY_NOTIFY: {
        auto* ev = reinterpret_cast<const xcb_destroy_notify_event_t*>(e);
        const X11Node* n = node(ev->window);
        if (!n) return kNone;
        const unsigned ch = changeAt(n->parent);
        removeNode(ev->window);
        return ch;
    }
    case XCB_MAP_NOTIFY: {
        auto* ev = reinterpret_cast<const xcb_map_notify_event_t*>(e);
        X11Node* n = nodeMutable(ev->window);
        if (!n || n->parent != ev->event) return kNone;
        n->mapped = true;
        n->overrideRedirect = ev->override_redirect;
        touch(ev->window);
        if (X11SceneWindow* w = findMutable(ev->window)) {
            w->mapped = true;
            w->overrideRedirect = ev->override_redirect;
            ++w->generation;
        }
        return changeAt(n->parent);
    }
    case XCB_UNMAP_NOTIFY: {
        auto* ev = reinterpret_cast<const xcb_unmap_notify_event_t*>(e);
        X11Node* n = nodeMutable(ev->window);
        if (!n || n->parent != ev->event) return kNone;
        n->mapped = false;
        touch(ev->window);
        if (X11SceneWindow* w = findMutable(ev->window)) w->mapped = false;
        return changeAt(n->parent);
    }
    case XCB_CONFIGURE_NOTIFY: {
        auto* ev = reinterpret_cast<const xcb_configure_notify_event_t*>(e);
        X11Node* n = nodeMutable(ev->window);
        if (!n || n->parent != ev->event) return kNone;
        const QRect r(ev->x, ev->y, ev->width + 2 * ev->border_width, ev->height + 2 * ev->border_width);
        const bool resized = r.size() != n->geometry.size();
        n->geometry = r;
        n->border = ev->border_width;
        n->overrideRedirect = ev->override_redirect;
        touch(ev->window);
        if (n->parent == root) {
            if (X11SceneWindow* w = findMutable(ev->window)) {
                if (resized) ++w->generation;
                w->overrideRedirect = ev->override_redirect;
            }
            restack(ev->window, ev->above_sibling, false);
        }
        return changeAt(n->parent);
    }
    case XCB_GRAVITY_NOTIFY: {
        auto* ev = reinterpret_cast<const xcb_gravity_notify_event_t*>(e);
        X11Node* n = nodeMutable(ev->window);
        if (!n || n->parent != ev->event) return kNone;
        n->geometry.moveTo(ev->x, ev->y);
        touch(ev->window);
        return changeAt(n->parent);
    }
    case XCB_REPARENT_NOTIFY: {
        auto* ev = reinterpret_cast<const xcb_reparent_notify_event_t*>(e);
        X11Node* n = nodeMutable(ev->window);
        if (n && n->parent == ev->parent) return kNone;  // the second report of the same move
        const unsigned before = n ? changeAt(n->parent) : kNone;
        if (!node(ev->parent)) {
            // Into a window we do not know (yet): forget it; reading the new parent finds it.
            if (n) removeNode(ev->window);
            return before;
        }
        if (!n) {
            X11Node& added = addNode(ev->window, ev->parent, true);
            added.geometry.moveTo(ev->x, ev->y);
            added.overrideRedirect = ev->override_redirect;
            return before | changeAt(ev->parent);
        }
        touch(ev->window);
        detach(ev->window);
        n->parent = ev->parent;
        n->geometry.moveTo(ev->x, ev->y);
        n->overrideRedirect = ev->override_redirect;
        attach(ev->window, ev->parent);
        if (ev->parent == root) {
            X11SceneWindow w;
            w.id = ev->window;
            w.attrsKnown = n->attrsKnown;
            stack_.push_back(w);
            stackChanged();
            n->needAttrs = true;  // read again as a top-level
            toRead_ = true;
        }
        touch(ev->window);
        return before | changeAt(ev->parent);
    }
    case XCB_CIRCULATE_NOTIFY: {
        auto* ev = reinterpret_cast<const xcb_circulate_notify_event_t*>(e);
        if (ev->event != root || !find(ev->window)) return kNone;
        restack(ev->window, XCB_WINDOW_NONE, ev->place == XCB_PLACE_ON_TOP);
        return kStructure;
    }
    case XCB_PROPERTY_NOTIFY: {
        auto* ev = reinterpret_cast<const xcb_property_notify_event_t*>(e);
        const X11Atoms& a = conn_.atoms();
        if (ev->window == root) {
            if (ev->atom == a._XROOTPMAP_ID || ev->atom == a.ESETROOT_PMAP_ID) rootDirty_ = true;
            return kNone;
        }
        X11Node* n = nodeMutable(ev->window);
        if (!n) return kNone;
        if (ev->atom == a.WM_STATE || ev->atom == a._NET_WM_PID || ev->atom == a.WM_CLASS ||
            ev->atom == a._NET_WM_WINDOW_TYPE || ev->atom == a.WM_CLIENT_MACHINE || ev->atom == a._GTK_APPLICATION_ID ||
            ev->atom == a._KDE_NET_WM_DESKTOP_FILE || ev->atom == a._NET_FRAME_EXTENTS ||
            ev->atom == a._GTK_FRAME_EXTENTS ||
            (withDetails_ && (ev->atom == a._NET_WM_STATE || ev->atom == a._NET_WM_WINDOW_OPACITY ||
                              ev->atom == a._NET_WM_NAME || ev->atom == a.WM_NAME))) {
            n->needProps = true;
            toRead_ = true;
            touch(ev->window);
        }
        return kNone;
    }
    default: return kNone;
    }
}

void X11Scene::readRootBackground() {
    xcb_connection_t* c = conn_.get();
    const X11Atoms& a = conn_.atoms();
    auto c1 = xcb_get_property(c, 0, conn_.root(), a._XROOTPMAP_ID, XCB_ATOM_PIXMAP, 0, 1);
    auto c2 = xcb_get_property(c, 0, conn_.root(), a.ESETROOT_PMAP_ID, XCB_ATOM_PIXMAP, 0, 1);
    XReply<xcb_get_property_reply_t> r1(xcb_get_property_reply(c, c1, nullptr));
    XReply<xcb_get_property_reply_t> r2(xcb_get_property_reply(c, c2, nullptr));
    // _XROOTPMAP_ID wins, and ESETROOT_PMAP_ID counts only where the first gives no value. With
    // neither, the pixmap is 0.
    rootPixmap_ = cardinalProperty(r1.get()).value_or(cardinalProperty(r2.get()).value_or(0));
}

unsigned X11Scene::readSelections() {
    xcb_connection_t* c = conn_.get();
    // Both requests go out before the first reply is awaited, so the two share one round trip.
    const auto wmCookie = xcb_get_selection_owner(c, wmSelection_);
    const auto cmCookie = xcb_get_selection_owner(c, cmSelection_);
    XReply<xcb_get_selection_owner_reply_t> wm(xcb_get_selection_owner_reply(c, wmCookie, nullptr));
    XReply<xcb_get_selection_owner_reply_t> cm(xcb_get_selection_owner_reply(c, cmCookie, nullptr));
    const xcb_window_t wmOwner = wm ? wm->owner : 0;
    const xcb_window_t cmOwner = cm ? cm->owner : 0;
    const int32_t newWmPid = wmOwner ? clientPidReply(c, requestClientPid(c, wmOwner)) : 0;
    const int32_t newCmPid = cmOwner ? clientPidReply(c, requestClientPid(c, cmOwner)) : 0;
    const uint32_t newWm = wmOwner ? clientOf(wmOwner) : 0;
    const uint32_t newCm = cmOwner ? clientOf(cmOwner) : 0;
    // Compares client and process, since either may change without the other: a restarted manager
    // can get the same client base back with another process ID. No owner gives 0 for both.
    const bool changed = newWm != wmClient_ || newCm != cmClient_ || newWmPid != wmPid_ || newCmPid != cmPid_;
    wmClient_ = newWm;
    cmClient_ = newCm;
    wmPid_ = newWmPid;
    cmPid_ = newCmPid;
    return changed ? unsigned(kSelections) : unsigned(kNone);
}

unsigned X11Scene::refresh() {
    xcb_connection_t* c = conn_.get();
    const X11Atoms& a = conn_.atoms();
    const xcb_window_t root = conn_.root();
    unsigned changes = kNone;
    if (rootDirty_) {
        rootDirty_ = false;
        const xcb_pixmap_t before = rootPixmap_;
        readRootBackground();
        if (before != rootPixmap_) changes |= kBackground;
    }
    if (selectionsDirty_) {
        selectionsDirty_ = false;
        changes |= readSelections();
    }

    // Rounds of attributes, geometry, children and owner for windows whose state is not known;
    // children found by a round are read by the next.
    struct AttrJob {
        xcb_window_t id;
        xcb_get_window_attributes_cookie_t attr;
        xcb_get_geometry_cookie_t geom;
        xcb_query_tree_cookie_t tree;
        xcb_res_query_client_ids_cookie_t pid;
        bool isRoot;
    };
    // Nothing was marked to be read since the last refresh: no node needs a look (the common
    // case, once a frame).
    const bool scan = toRead_;
    toRead_ = false;
    for (int round = 0; scan && round < 64; ++round) {
        std::vector<AttrJob> jobs;
        for (auto& [id, n] : nodes_) {
            if (!n.needAttrs) continue;
            n.needAttrs = false;
            const bool isRoot = id == root;
            // Select first: children made after this are reported, those made before are listed.
            // Another client's window: it may be gone by now.
            if (!isRoot)
                conn_.tolerate(xcb_change_window_attributes(c, id, XCB_CW_EVENT_MASK, &kWatchMask),
                               X11Connection::windowGoneErrors());
            AttrJob j{id, {}, {}, xcb_query_tree(c, id), {}, isRoot};
            if (!isRoot) {
                j.attr = xcb_get_window_attributes(c, id);
                j.geom = xcb_get_geometry(c, id);
                j.pid = requestClientPid(c, id);
            }
            jobs.push_back(j);
        }
        if (jobs.empty()) break;
        if (round == 63) toRead_ = true;  // children found by the last round are read next time
        std::vector<xcb_window_t> gone;
        for (const AttrJob& j : jobs) {
            XReply<xcb_query_tree_reply_t> tr(xcb_query_tree_reply(c, j.tree, nullptr));
            XReply<xcb_get_window_attributes_reply_t> ar;
            XReply<xcb_get_geometry_reply_t> gr;
            int32_t pid = 0;
            if (!j.isRoot) {
                ar.reset(xcb_get_window_attributes_reply(c, j.attr, nullptr));
                gr.reset(xcb_get_geometry_reply(c, j.geom, nullptr));
                pid = clientPidReply(c, j.pid);
            }
            X11Node* n = nodeMutable(j.id);
            if (!n) continue;
            if (!tr || (!j.isRoot && (!ar || !gr))) {
                gone.push_back(j.id);
                continue;
            }
            if (!j.isRoot) {
                n->attrsKnown = true;
                n->inputOnly = ar->_class == XCB_WINDOW_CLASS_INPUT_ONLY;
                n->visual = ar->visual;
                n->overrideRedirect = ar->override_redirect;
                // Viewable or not: the map state of the window itself is what we keep.
                n->mapped = ar->map_state != XCB_MAP_STATE_UNMAPPED;
                n->depth = gr->depth;
                n->border = gr->border_width;
                n->geometry = QRect(gr->x, gr->y, gr->width + 2 * gr->border_width, gr->height + 2 * gr->border_width);
                n->pid = pid;
                touch(j.id);
                if (X11SceneWindow* w = findMutable(j.id)) {
                    w->attrsKnown = true;
                    ++w->generation;
                    changes |= kStructure;
                } else {
                    changes |= kOwners;
                }
            }
            // Children in stacking order, bottom first.
            const xcb_window_t* kids = xcb_query_tree_children(tr.get());
            const int count = xcb_query_tree_children_length(tr.get());
            for (int k = 0; k < count; ++k) {
                if (X11Node* known = nodeMutable(kids[k])) {
                    if (known->parent == j.id) {
                        // Known already (put here before we listened here): what happened to it
                        // since (mapped, moved) was reported only here, so read it again.
                        if (!j.isRoot) known->needAttrs = known->needProps = true;
                        toRead_ = true;
                        continue;
                    }
                    removeNode(kids[k]);  // a move we have not heard of yet
                }
                addNode(kids[k], j.id, true);
            }
        }
        for (xcb_window_t id : gone) {
            const X11Node* n = node(id);
            if (!n) continue;
            changes |= n->parent == root ? kStructure : kOwners;
            removeNode(id);
        }
    }

    // Properties of windows whose properties changed.
    struct PropJob {
        xcb_window_t id;
        xcb_get_property_cookie_t wmState, pid, cls, machine, type, gtkApp, kdeFile, extents, gtkExtents, name, netName,
            state, opacity;
    };
    std::vector<PropJob> propJobs;
    for (auto& [id, n] : nodes_) {
        if (!scan) break;
        if (n.needProps && !n.attrsKnown && id != root) toRead_ = true;  // read once its attributes are
        if (!n.needProps || !n.attrsKnown || id == root) continue;
        n.needProps = false;
        PropJob j{};
        j.id = id;
        j.wmState = getProp(c, id, a.WM_STATE, 2);
        j.pid = getProp(c, id, a._NET_WM_PID, 1);
        j.cls = getProp(c, id, a.WM_CLASS, 256);
        j.machine = getProp(c, id, a.WM_CLIENT_MACHINE, 64);
        j.type = getProp(c, id, a._NET_WM_WINDOW_TYPE, 32);
        j.gtkApp = getProp(c, id, a._GTK_APPLICATION_ID, 64);
        j.kdeFile = getProp(c, id, a._KDE_NET_WM_DESKTOP_FILE, 64);
        j.extents = getProp(c, id, a._NET_FRAME_EXTENTS, 4);
        j.gtkExtents = getProp(c, id, a._GTK_FRAME_EXTENTS, 4);
        if (withDetails_) {
            j.name = getProp(c, id, a.WM_NAME, 256);
            j.netName = getProp(c, id, a._NET_WM_NAME, 256);
            j.state = getProp(c, id, a._NET_WM_STATE, 32);
            j.opacity = getProp(c, id, a._NET_WM_WINDOW_OPACITY, 1);
        }
        propJobs.push_back(j);
    }
    for (PropJob& j : propJobs) {
        XReply<xcb_get_property_reply_t> wmState(xcb_get_property_reply(c, j.wmState, nullptr));
        XReply<xcb_get_property_reply_t> pid(xcb_get_property_reply(c, j.pid, nullptr));
        XReply<xcb_get_property_reply_t> cls(xcb_get_property_reply(c, j.cls, nullptr));
        XReply<xcb_get_property_reply_t> machine(xcb_get_property_reply(c, j.machine, nullptr));
        XReply<xcb_get_property_reply_t> type(xcb_get_property_reply(c, j.type, nullptr));
        XReply<xcb_get_property_reply_t> gtkApp(xcb_get_property_reply(c, j.gtkApp, nullptr));
        XReply<xcb_get_property_reply_t> kdeFile(xcb_get_property_reply(c, j.kdeFile, nullptr));
        XReply<xcb_get_property_reply_t> extents(xcb_get_property_reply(c, j.extents, nullptr));
        XReply<xcb_get_property_reply_t> gtkExtents(xcb_get_property_reply(c, j.gtkExtents, nullptr));
        XReply<xcb_get_property_reply_t> name, netName, state, opacity;
        if (withDetails_) {
            name.reset(xcb_get_property_reply(c, j.name, nullptr));
            netName.reset(xcb_get_property_reply(c, j.netName, nullptr));
            state.reset(xcb_get_property_reply(c, j.state, nullptr));
            opacity.reset(xcb_get_property_reply(c, j.opacity, nullptr));
        }
        X11Node* n = nodeMutable(j.id);
        if (!n) continue;
        const bool hadState = n->hasWmState;
        const int32_t hadPid = n->netWmPid;
        const QString hadClass = n->wmClass, hadInstance = n->wmInstance, hadGtk = n->gtkApplicationId,
                      hadKde = n->kdeDesktopFile;
        const QString hadMachine = n->machine;
        const auto hadTypes = n->types;
        const auto hadExtents = std::make_pair(n->frameExtents, n->gtkFrameExtents);
        n->hasWmState = wmState && wmState->type != XCB_ATOM_NONE;
        n->netWmPid = int32_t(cardinalProperty(pid.get()).value_or(0));
        std::tie(n->wmInstance, n->wmClass) = wmClassProperty(cls.get());
        n->gtkApplicationId = hintProperty(gtkApp.get());
        n->kdeDesktopFile = hintProperty(kdeFile.get());
        n->machine = stringProperty(machine.get());
        auto atoms = cardinalsProperty(type.get());
        n->types.assign(atoms.begin(), atoms.end());
        n->frameExtents = marginsProperty(extents.get());
        n->gtkFrameExtents = marginsProperty(gtkExtents.get());
        if (withDetails_) {
            const QString net = stringProperty(netName.get());
            n->title = net.isEmpty() ? QString::fromLatin1(stringProperty(name.get()).toLatin1()) : net;
            atoms = cardinalsProperty(state.get());
            n->states.assign(atoms.begin(), atoms.end());
            const std::optional<uint32_t> o = cardinalProperty(opacity.get());
            n->opacity = o ? std::optional<double>(double(*o) / 4294967295.0) : std::nullopt;
        }
        touch(j.id);
        changes |= kProperties;
        if (hadExtents != std::make_pair(n->frameExtents, n->gtkFrameExtents)) changes |= kStructure;
        if (hadState != n->hasWmState || hadPid != n->netWmPid || hadClass != n->wmClass || hadMachine != n->machine ||
            hadTypes != n->types || hadInstance != n->wmInstance || hadGtk != n->gtkApplicationId ||
            hadKde != n->kdeDesktopFile)
            changes |= kOwners;
    }

    for (xcb_window_t t : touched_)
        if (X11SceneWindow* w = findMutable(t)) summarise(*w);
    touched_.clear();
    return changes;
}

void X11Scene::summarise(X11SceneWindow& w) {
    const X11Node* top = node(w.id);
    if (!top) return;
    w.rect = top->geometry;
    w.border = top->border;
    w.mapped = top->mapped;
    w.overrideRedirect = top->overrideRedirect;
    w.inputOnly = top->inputOnly;
    w.visual = top->visual;
    w.depth = top->depth;
    w.attrsKnown = top->attrsKnown;
    // The client: the first window with WM_STATE, breadth first from the top-level.
    const X11Node* client = nullptr;
    bool pending = false;
    std::vector<int32_t> owners;
    bool unknown = false;
    std::vector<const X11Node*> queue{top};
    for (size_t i = 0; i < queue.size(); ++i) {
        const X11Node* n = queue[i];
        pending = pending || !n->attrsKnown || n->needAttrs || n->needProps;
        if (!client && n->hasWmState) client = n;
        if (std::find(owners.begin(), owners.end(), n->pid) == owners.end()) owners.push_back(n->pid);
        if (n->pid == 0 && !n->inputOnly) unknown = true;
        for (xcb_window_t k : n->children)
            if (const X11Node* kn = node(k)) queue.push_back(kn);
    }
    const X11Node* props = client ? client : top;
    w.client = client ? client->id : 0;
    w.hasWmState = client != nullptr;
    w.clientPid = client ? client->pid : (top->overrideRedirect || top->children.empty() ? top->pid : 0);
    w.netWmPid = props->netWmPid;
    w.owners = owners;
    w.unknownOwner = unknown && w.netWmPid == 0;
    w.wmInstance = props->wmInstance;
    w.wmClass = props->wmClass;
    w.gtkApplicationId = props->gtkApplicationId;
    w.kdeDesktopFile = props->kdeDesktopFile;
    w.title = props->title;
    w.types = props->types;
    w.states = props->states;
    w.opacity = props->opacity ? props->opacity : top->opacity;
    w.treeDirty = pending;
    w.visibleRect = visibleRect(*top, props);
}

QRect X11Scene::visibleRect(const X11Node& top, const X11Node* client) const {
    const QRect whole = top.geometry;
    if (!client || (!client->gtkFrameExtents && (client == &top || !client->frameExtents))) return whole;
    // The client's outer rectangle on the root (the top-level's geometry is in root coordinates).
    QRect c = client->geometry;
    if (client != &top) {
        for (const X11Node* p = node(client->parent); p; p = node(p->parent)) {
            c.translate(p->geometry.topLeft() + QPoint(p->border, p->border));
            if (p == &top) break;
        }
    }
    // Only a frame around the client draws what _NET_FRAME_EXTENTS tells of. A client with a
    // shadow margin draws its own frame: a window manager's frame around it shows nothing of its
    // own (its extents are 0), and where it says it does, its frame is taken as it says.
    const bool framed = client != &top && client->frameExtents;
    const QMargins net = framed ? *client->frameExtents : QMargins();
    if (client->gtkFrameExtents && net.isNull())
        c = c.marginsRemoved(*client->gtkFrameExtents);
    else if (framed)
        c = c.marginsAdded(net);
    else
        return whole;
    return c.isValid() ? c & whole : QRect();  // empty: none of it shows
}

// Calls f for the top-level and each descendant reached through mapped windows with known
// attributes, a parent always before its children. An unmapped window ends its branch. Windows
// clipped away entirely are still visited, with an empty shown rectangle. f must not add or remove
// nodes, as the stack holds pointers to them.
void X11Scene::forEachViewable(xcb_window_t top, const ViewableVisitor& f) const {
    const X11Node* t = node(top);
    if (!t || !t->mapped || !t->attrsKnown) return;
    struct Item {
        const X11Node* n;
        QRect rect;  // root coordinates
        QRect clip;  // the parent's inside, root coordinates
    };
    std::vector<Item> stack{{t, t->geometry, t->geometry}};
    while (!stack.empty()) {
        // A copy, since the pop below and the pushes for the children would invalidate a
        // reference.
        const Item it = stack.back();
        stack.pop_back();
        const QRect shown = it.rect & it.clip;
        f(*it.n, it.rect, shown);
        // Children are placed from, and clipped to, the area inside the border. For an outer
        // rectangle at 100,100 of 204x104 with border 2, that is 200x100 at 102,102; a child at x
        // 150 and 100 wide starts at 252, and only its first 50 columns are shown.
        const QRect inside = it.rect.adjusted(it.n->border, it.n->border, -it.n->border, -it.n->border);
        for (xcb_window_t k : it.n->children) {
            const X11Node* kn = node(k);
            if (!kn || !kn->mapped || !kn->attrsKnown) continue;
            stack.push_back({kn, kn->geometry.translated(inside.topLeft()), inside & shown});
        }
    }
}

// Visits unmapped windows too, and those whose attributes are not read yet, so f has to check
// attrsKnown if it needs them. The root is left out: no process is read for it.
void X11Scene::forEachNode(const std::function<void(const X11Node&)>& f) const {
    for (const auto& [id, n] : nodes_)
        if (id != conn_.root()) f(n);
}
