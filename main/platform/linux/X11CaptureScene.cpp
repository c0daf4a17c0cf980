/*
 * Keeps a list of the root window's children from bottom to top and updates it in two steps.
 * start() comes first: it selects events on the root and fills the list. After that, handleEvent()
 * applies what an event carries itself, such as geometry, stacking and map state, and sets dirty
 * flags for the rest. refresh() turns those flags into batches of requests and writes the replies
 * into the list. innerOwner_ ties windows inside a frame to their top-level, so that an event on
 * either reaches the same entry.
 */
#include "X11CaptureScene.h"

#include <algorithm>
#include <xcb/res.h>

#include "X11Connection.h"

namespace {

// Substructure events tell of children created, destroyed or reparented inside a window; property
// events tell of WM_STATE, class, title and the like on the window itself.
constexpr uint32_t kTopLevelMask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;

// The request accepts any type, so a reply with type None means the property is absent. A failed
// request, as for a window already destroyed, counts as absent too.
bool hasProperty(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
    XcbReply<xcb_get_property_reply_t> r(xcb_get_property_reply(c, cookie, nullptr));
    return r && r->type != XCB_ATOM_NONE;
}

// len counts units of four bytes: the default 64 reads up to 256 bytes, and a longer value arrives
// cut off.
xcb_get_property_cookie_t getProp(xcb_connection_t* c, xcb_window_t w, xcb_atom_t a, uint32_t len = 64) {
    return xcb_get_property(c, 0, w, a, XCB_GET_PROPERTY_TYPE_ANY, 0, len);
}

// Keeps the server's order, bottom to top. A failed query looks the same as a window without
// children.
std::vector<xcb_window_t> children(xcb_connection_t* c, xcb_query_tree_cookie_t cookie) {
    XcbReply<xcb_query_tree_reply_t> r(xcb_query_tree_reply(c, cookie, nullptr));
    if (!r) return {};
    const xcb_window_t* ch = xcb_query_tree_children(r.get());
    return std::vector<xcb_window_t>(ch, ch + xcb_query_tree_children_length(r.get()));
}

}  // namespace

// Atom 0 is None and matches nothing, even if the list were to hold a zero.
bool X11SceneWindow::hasType(xcb_atom_t a) const { return a && std::find(types.begin(), types.end(), a) != types.end(); }
bool X11SceneWindow::hasState(xcb_atom_t a) const {
    return a && std::find(states.begin(), states.end(), a) != states.end();
}

X11Scene::X11Scene(X11Connection& conn, bool withDetails) : conn_(conn), withDetails_(withDetails) {}

void X11Scene::start() {
    xcb_connection_t* c = conn_.get();
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Events are selected before the tree is read, so a window created in between is not missed.
    // It may then turn up in both, which the create handler tolerates.
    xcb_change_window_attributes(c, conn_.root(), XCB_CW_EVENT_MASK, &mask);
    stack_.clear();
    innerOwner_.clear();
    // The tree comes bottom to top, so appending each window keeps stack_ in stacking order.
    for (xcb_window_t w : children(c, xcb_query_tree(c, conn_.root()))) add(w, int(stack_.size()));
    rootDirty_ = true;
    refresh();
}

// The result points into stack_, so do not hold it across add(), remove() or restack().
const X11SceneWindow* X11Scene::find(xcb_window_t id) const {
    const int i = indexOf(id);
    return i < 0 ? nullptr : &stack_[size_t(i)];
}

X11SceneWindow* X11Scene::findMutable(xcb_window_t id) {
    const int i = indexOf(id);
    return i < 0 ? nullptr : &stack_[size_t(i)];
}

int X11Scene::indexOf(xcb_window_t id) const {
    for (size_t i = 0; i < stack_.size(); ++i)
        if (stack_[i].id == id) return int(i);
    return -1;
}

// Tries top-levels first, then frame windows. The mapped id goes through find() again, so a
// mapping whose top-level has left the list gives null.
const X11SceneWindow* X11Scene::topLevelOf(xcb_window_t w) const {
    if (const X11SceneWindow* t = find(w)) return t;
    auto it = innerOwner_.find(w);
    return it == innerOwner_.end() ? nullptr : find(it->second);
}

X11SceneWindow& X11Scene::add(xcb_window_t id, int index) {
    X11SceneWindow w;
    w.id = id;
    index = std::clamp(index, 0, int(stack_.size()));
    return *stack_.insert(stack_.begin() + index, w);
}

// Also drops the mappings of the frame's inner windows, so later events on them no longer lead to
// this entry. An unknown id is ignored.
void X11Scene::remove(xcb_window_t id) {
    const int i = indexOf(id);
    if (i < 0) return;
    for (xcb_window_t inner : stack_[size_t(i)].inner) innerOwner_.erase(inner);
    stack_.erase(stack_.begin() + i);
}

// Moves a window directly above its sibling, to the top, or to the bottom when neither is given.
// With the stack A, B, C, moving A above B first leaves B, C; B is then at 0, so A goes in at 1,
// giving B, A, C.
void X11Scene::restack(xcb_window_t id, xcb_window_t above, bool top) {
    const int i = indexOf(id);
    if (i < 0) return;
    X11SceneWindow w = std::move(stack_[size_t(i)]);
    stack_.erase(stack_.begin() + i);
    int at = 0;
    if (top) {
        at = int(stack_.size());
    } else if (above != XCB_WINDOW_NONE) {
        // Looked up after the erase, because the erase shifts the indexes behind it. An unknown
        // sibling puts the window on top.
        const int j = indexOf(above);
        at = j < 0 ? int(stack_.size()) : j + 1;
    }
    stack_.insert(stack_.begin() + at, std::move(w));
}

// The mask replaces the one this connection had set on the window before, so it must name every
// event still wanted. Other clients' selections are untouched.
void X11Scene::listen(xcb_window_t w, uint32_t mask) {
    xcb_change_window_attributes(conn_.get(), w, XCB_CW_EVENT_MASK, &mask);
}

unsigned X11Scene::handleEvent(const xcb_generic_event_t* e) {
    const xcb_window_t root = conn_.root();
    // Marks the top-level around eventWindow for a new scan in refresh(). Reports kOwners at once,
    // since a change within the frame can change which processes own it; an unrelated window gives
    // kNone.
    auto dirtyTree = [this](xcb_window_t eventWindow) {
        const X11SceneWindow* t = topLevelOf(eventWindow);
        if (t) findMutable(t->id)->treeDirty = true;
        return t ? unsigned(kOwners) : unsigned(kNone);
    };
    // The top bit marks events sent by another client through SendEvent; masking it off leaves the
    // plain event code.
    switch (e->response_type & 0x7f) {
    case XCB_CREATE_NOTIFY: {
        auto* ev = reinterpret_cast<const xcb_create_notify_event_t*>(e);
        if (ev->parent != root) return dirtyTree(ev->parent);
        if (find(ev->window)) return kNone;
        // X places a new window above its siblings, hence the end of the list.
        X11SceneWindow& w = add(ev->window, int(stack_.size()));
        // X gives the position of the border's outer corner but the size without the border. A
        // width of 100 with a border of 2 becomes 100 + 2 * 2 = 104.
        w.rect = QRect(ev->x, ev->y, ev->width + 2 * ev->border_width, ev->height + 2 * ev->border_width);
        w.border = ev->border_width;
        w.overrideRedirect = ev->override_redirect;
        return kStructure;
    }
    case XCB_DESTROY_NOTIFY: {
        auto* ev = reinterpret_cast<const xcb_destroy_notify_event_t*>(e);
        if (ev->event == root) {
            if (!find(ev->window)) return kNone;
            remove(ev->window);
            return kStructure;
        }
        const unsigned ch = dirtyTree(ev->event);
        innerOwner_.erase(ev->window);
        return ch;
    }
    case XCB_MAP_NOTIFY: {
        auto* ev = reinterpret_cast<const xcb_map_notify_event_t*>(e);
        if (ev->event != root) return kNone;
        X11SceneWindow* w = findMutable(ev->window);
        if (!w) return kNone;
        w->mapped = true;
        w->overrideRedirect = ev->override_redirect;
        // A redirected window gets a new pixmap when mapped, so a user of the old one must see a
        // new generation.
        ++w->generation;
        w->treeDirty = true;
        // refresh() skips the tree and owners of unmapped windows, so they are read now that the
        // window is shown.
        w->propsDirty = true;
        return kStructure;
    }
    case XCB_UNMAP_NOTIFY: {
        auto* ev = reinterpret_cast<const xcb_unmap_notify_event_t*>(e);
        if (ev->event != root) return kNone;
        X11SceneWindow* w = findMutable(ev->window);
        if (!w) return kNone;
        w->mapped = false;
        return kStructure;
    }
    case XCB_CONFIGURE_NOTIFY: {
        auto* ev = reinterpret_cast<const xcb_configure_notify_event_t*>(e);
        if (ev->event != root) return kNone;
        X11SceneWindow* w = findMutable(ev->window);
        if (!w) return kNone;
        const QRect r(ev->x, ev->y, ev->width + 2 * ev->border_width, ev->height + 2 * ev->border_width);
        // Only a new size needs a new pixmap; a plain move leaves the generation as it is.
        if (r.size() != w->rect.size()) ++w->generation;
        w->rect = r;
        w->border = ev->border_width;
        w->overrideRedirect = ev->override_redirect;
        // Must stay the last step: restack() takes the entry out of stack_ and puts it back, after
        // which w may refer to another window.
        restack(ev->window, ev->above_sibling, false);
        return kStructure;
    }
    case XCB_REPARENT_NOTIFY: {
        auto* ev = reinterpret_cast<const xcb_reparent_notify_event_t*>(e);
        if (ev->event != root) return dirtyTree(ev->event);
        if (ev->parent == root) {
            if (find(ev->window)) return kNone;
            X11SceneWindow& w = add(ev->window, int(stack_.size()));
            // The event carries a position but no size. The new entry has attrsKnown unset, so the
            // next refresh() reads the full geometry.
            w.rect.moveTo(ev->x, ev->y);
            w.overrideRedirect = ev->override_redirect;
            return kStructure;
        }
        unsigned ch = kNone;
        // The window has left the root, typically because a window manager put it into a frame.
        // Its own entry goes, and the new parent's top-level is scanned again; if both apply, the
        // result is 1 | 2 = 3.
        if (find(ev->window)) {
            remove(ev->window);
            ch |= kStructure;
        }
        return ch | dirtyTree(ev->parent);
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
            // Nothing is reported yet: refresh() reads the pixmap and returns kBackground only if
            // it differs.
            if (ev->atom == a._XROOTPMAP_ID || ev->atom == a.ESETROOT_PMAP_ID) rootDirty_ = true;
            return kNone;
        }
        const X11SceneWindow* t = topLevelOf(ev->window);
        if (!t) return kNone;
        X11SceneWindow* w = findMutable(t->id);
        // WM_STATE decides which window is the client, so a change calls for a new scan of the
        // tree, not just of the properties. As with the flag below, the Change bits come from
        // refresh().
        if (ev->atom == a.WM_STATE) {
            w->treeDirty = true;
        } else if (ev->atom == a._NET_WM_PID || ev->atom == a.WM_CLASS ||
                   (withDetails_ && (ev->atom == a._NET_WM_STATE || ev->atom == a._NET_WM_WINDOW_TYPE ||
                                     ev->atom == a._NET_WM_WINDOW_OPACITY || ev->atom == a._NET_WM_NAME ||
                                     ev->atom == a.WM_NAME))) {
            w->propsDirty = true;
        }
        return kNone;
    }
    default:
        return kNone;
    }
}

// Sends both requests before waiting, which costs one round trip. _XROOTPMAP_ID wins,
// ESETROOT_PMAP_ID is the fallback, and 0 means no background pixmap.
void X11Scene::readRootBackground() {
    xcb_connection_t* c = conn_.get();
    const X11Atoms& a = conn_.atoms();
    auto c1 = xcb_get_property(c, 0, conn_.root(), a._XROOTPMAP_ID, XCB_ATOM_PIXMAP, 0, 1);
    auto c2 = xcb_get_property(c, 0, conn_.root(), a.ESETROOT_PMAP_ID, XCB_ATOM_PIXMAP, 0, 1);
    XcbReply<xcb_get_property_reply_t> r1(xcb_get_property_reply(c, c1, nullptr));
    XcbReply<xcb_get_property_reply_t> r2(xcb_get_property_reply(c, c2, nullptr));
    rootPixmap_ = cardinalProperty(r1.get()).value_or(cardinalProperty(r2.get()).value_or(0));
}

// Each round sends its requests for all affected windows first and then collects the replies, so
// the wait grows with the number of rounds rather than of windows. Results are matched by window
// id.
unsigned X11Scene::refresh() {
    xcb_connection_t* c = conn_.get();
    const X11Atoms& a = conn_.atoms();
    unsigned changes = kNone;
    if (rootDirty_) {
        rootDirty_ = false;
        const xcb_pixmap_t before = rootPixmap_;
        readRootBackground();
        if (before != rootPixmap_) changes |= kBackground;
    }

    // Round 1: attributes and geometry of windows we only know by their ID.
    struct AttrJob {
        xcb_window_t id;
        xcb_get_window_attributes_cookie_t attr;
        xcb_get_geometry_cookie_t geom;
    };
    std::vector<AttrJob> attrJobs;
    for (X11SceneWindow& w : stack_)
        if (!w.attrsKnown) attrJobs.push_back({w.id, xcb_get_window_attributes(c, w.id), xcb_get_geometry(c, w.id)});
    std::vector<xcb_window_t> gone;
    for (const AttrJob& j : attrJobs) {
        // Both replies are collected before either is tested, because a reply left unread would
        // stay queued in the connection.
        XcbReply<xcb_get_window_attributes_reply_t> ar(xcb_get_window_attributes_reply(c, j.attr, nullptr));
        XcbReply<xcb_get_geometry_reply_t> gr(xcb_get_geometry_reply(c, j.geom, nullptr));
        X11SceneWindow* w = findMutable(j.id);
        if (!w) continue;
        // A missing reply is taken to mean that the window is gone. It is removed after the loop.
        if (!ar || !gr) {
            gone.push_back(j.id);
            continue;
        }
        w->attrsKnown = true;
        w->inputOnly = ar->_class == XCB_WINDOW_CLASS_INPUT_ONLY;
        w->visual = ar->visual;
        w->overrideRedirect = ar->override_redirect;
        // Viewable means mapped with all ancestors mapped; the root is always mapped, so for its
        // children the two are the same.
        w->mapped = ar->map_state == XCB_MAP_STATE_VIEWABLE;
        w->depth = gr->depth;
        w->border = gr->border_width;
        w->rect = QRect(gr->x, gr->y, gr->width + 2 * gr->border_width, gr->height + 2 * gr->border_width);
        ++w->generation;
        if (!w->inputOnly) listen(w->id, kTopLevelMask);
        changes |= kStructure;
    }
    for (xcb_window_t id : gone) remove(id);
    if (!gone.empty()) changes |= kStructure;

    // Round 2: the top-level's own state, owner and children (for mapped windows whose tree changed).
    struct TreeJob {
        xcb_window_t id;
        xcb_get_property_cookie_t wmState;
        xcb_res_query_client_ids_cookie_t pid;
        std::optional<xcb_query_tree_cookie_t> tree;
    };
    std::vector<TreeJob> treeJobs;
    for (X11SceneWindow& w : stack_) {
        // A window skipped for being unmapped keeps treeDirty, so its scan is put off rather than
        // lost.
        if (!w.treeDirty || !w.mapped || w.inputOnly) continue;
        TreeJob j{w.id, getProp(c, w.id, a.WM_STATE, 2), requestClientPid(c, w.id), std::nullopt};
        // Window managers do not frame override-redirect windows, so no client is looked for
        // beneath them.
        if (!w.overrideRedirect) j.tree = xcb_query_tree(c, w.id);
        treeJobs.push_back(j);
    }
    struct InnerJob {
        xcb_window_t top, id;
        int depth;
        xcb_get_property_cookie_t wmState;
        xcb_res_query_client_ids_cookie_t pid;
        std::optional<xcb_query_tree_cookie_t> tree;
    };
    std::vector<InnerJob> inner;
    // Gathers one top-level's findings over several rounds; the entry itself changes only when
    // they are complete.
    struct Scan {
        xcb_window_t client = 0;
        int32_t clientPid = 0;
        bool innerUnknown = false;
        std::vector<int32_t> owners;
        std::vector<xcb_window_t> inner;
    };
    std::unordered_map<xcb_window_t, Scan> scans;
    for (TreeJob& j : treeJobs) {
        const bool managed = hasProperty(c, j.wmState);
        const int32_t pid = clientPidReply(c, j.pid);
        std::vector<xcb_window_t> kids = j.tree ? children(c, *j.tree) : std::vector<xcb_window_t>{};
        Scan& s = scans[j.id];
        // The top-level's own PID goes in first; the fallback for clientPid below relies on
        // owners.front().
        s.owners.push_back(pid);
        const X11SceneWindow* w = find(j.id);
        // The search ends here if the top-level is itself the client, is override-redirect or has
        // no children. Otherwise it is treated as a frame and its children are asked next.
        if (managed || (w && w->overrideRedirect) || kids.empty()) {
            s.client = managed ? j.id : 0;
            s.clientPid = pid;
            if (pid == 0) s.innerUnknown = !managed;  // a managed client may still name itself by _NET_WM_PID
            continue;
        }
        if (pid == 0) s.innerUnknown = true;
        for (xcb_window_t k : kids)
            inner.push_back({j.id, k, 1, getProp(c, k, a.WM_STATE, 2), requestClientPid(c, k), xcb_query_tree(c, k)});
    }
    // Rounds 3 and 4: the frame's children and grandchildren; the first with WM_STATE is the client.
    for (int depth = 1; depth <= 2 && !inner.empty(); ++depth) {
        // Example: frame F holds W, and W holds C, which has WM_STATE. Depth 1 records W and
        // queues C; depth 2 makes C the client. The result is inner = W, C and owners = the PIDs
        // of F, W and C.
        std::vector<InnerJob> next;
        for (InnerJob& j : inner) {
            const bool managed = hasProperty(c, j.wmState);
            const int32_t pid = clientPidReply(c, j.pid);
            std::vector<xcb_window_t> kids = j.tree ? children(c, *j.tree) : std::vector<xcb_window_t>{};
            Scan& s = scans[j.top];
            s.inner.push_back(j.id);
            s.owners.push_back(pid);
            // Children come before grandchildren, so a child with WM_STATE wins over a deeper one.
            // The client's own children are not queued, and a PID of 0 is not yet counted as
            // unknown, since round 5 may find _NET_WM_PID.
            if (managed && s.client == 0) {
                s.client = j.id;
                s.clientPid = pid;
                continue;
            }
            if (pid == 0) s.innerUnknown = true;
            if (!managed && depth < 2)
                for (xcb_window_t k : kids)
                    next.push_back({j.top, k, depth + 1, getProp(c, k, a.WM_STATE, 2), requestClientPid(c, k),
                                    std::nullopt});
        }
        inner.swap(next);
    }
    for (auto& [id, s] : scans) {
        X11SceneWindow* w = findMutable(id);
        if (!w) continue;
        // The old mappings go before the new ones are entered, so windows that left the frame stop
        // leading here.
        for (xcb_window_t i : w->inner) innerOwner_.erase(i);
        w->treeDirty = false;
        // The client may now be another window, so round 5 reads its properties again in this same
        // call.
        w->propsDirty = true;
        w->client = s.client;
        w->hasWmState = s.client != 0;
        // Without a client, the top-level's own PID stands in, but not for a frame with children:
        // there it would name the process that made the frame, so 0 is kept.
        w->clientPid = s.client ? s.clientPid : (w->overrideRedirect || s.inner.empty() ? s.owners.front() : 0);
        w->owners = s.owners;
        w->inner = s.inner;
        w->unknownOwner = s.innerUnknown;
        // The client needs property events only, as nothing below it is scanned.
        for (xcb_window_t i : s.inner) {
            innerOwner_[i] = id;
            // Learn of changes inside the frame: children created, reparented, WM_STATE set.
            listen(i, i == s.client ? uint32_t(XCB_EVENT_MASK_PROPERTY_CHANGE) : kTopLevelMask);
        }
        changes |= kOwners;
    }

    // Round 5: properties of the client (or of the top-level when it has none).
    struct PropJob {
        xcb_window_t id;
        xcb_get_property_cookie_t pid, cls, name, netName, type, state, opacity, topOpacity;
    };
    std::vector<PropJob> propJobs;
    for (X11SceneWindow& w : stack_) {
        // Waits until the tree is known, since that settles which window to ask. The flag stays
        // set for a later refresh().
        if (!w.propsDirty || w.treeDirty || !w.attrsKnown || w.inputOnly) continue;
        const xcb_window_t t = w.client ? w.client : w.id;
        PropJob j{};
        j.id = w.id;
        j.pid = getProp(c, t, a._NET_WM_PID, 1);
        j.cls = getProp(c, t, a.WM_CLASS, 256);
        if (withDetails_) {
            j.name = getProp(c, t, a.WM_NAME, 256);
            j.netName = getProp(c, t, a._NET_WM_NAME, 256);
            j.type = getProp(c, t, a._NET_WM_WINDOW_TYPE, 32);
            j.state = getProp(c, t, a._NET_WM_STATE, 32);
            j.opacity = getProp(c, t, a._NET_WM_WINDOW_OPACITY, 1);
            // Asked of the top-level as well, as a fallback for a client without an opacity of its
            // own.
            j.topOpacity = getProp(c, w.id, a._NET_WM_WINDOW_OPACITY, 1);
        }
        propJobs.push_back(j);
    }
    for (PropJob& j : propJobs) {
        XcbReply<xcb_get_property_reply_t> pid(xcb_get_property_reply(c, j.pid, nullptr));
        XcbReply<xcb_get_property_reply_t> cls(xcb_get_property_reply(c, j.cls, nullptr));
        X11SceneWindow* w = findMutable(j.id);
        XcbReply<xcb_get_property_reply_t> name, netName, type, state, opacity, topOpacity;
        if (withDetails_) {
            name.reset(xcb_get_property_reply(c, j.name, nullptr));
            netName.reset(xcb_get_property_reply(c, j.netName, nullptr));
            type.reset(xcb_get_property_reply(c, j.type, nullptr));
            state.reset(xcb_get_property_reply(c, j.state, nullptr));
            opacity.reset(xcb_get_property_reply(c, j.opacity, nullptr));
            topOpacity.reset(xcb_get_property_reply(c, j.topOpacity, nullptr));
        }
        if (!w) continue;
        w->propsDirty = false;
        const int32_t before = w->netWmPid;
        w->netWmPid = int32_t(cardinalProperty(pid.get()).value_or(0));
        std::tie(w->wmInstance, w->wmClass) = wmClassProperty(cls.get());
        // Settles what the tree rounds left open: a client with neither an X-Resource PID nor
        // _NET_WM_PID has an unknown owner.
        if (w->client && w->clientPid == 0 && w->netWmPid == 0) w->unknownOwner = true;
        if (withDetails_) {
            const QString net = stringProperty(netName.get());
            w->title = net.isEmpty() ? QString::fromLatin1(stringProperty(name.get()).toLatin1()) : net;
            auto atoms = cardinalsProperty(type.get());
            w->types.assign(atoms.begin(), atoms.end());
            atoms = cardinalsProperty(state.get());
            w->states.assign(atoms.begin(), atoms.end());
            std::optional<uint32_t> o = cardinalProperty(opacity.get());
            if (!o) o = cardinalProperty(topOpacity.get());
            // The property spans the full 32-bit range: 4294967295 gives 1.0 and 2147483647 about
            // 0.5. No value means that neither window sets an opacity.
            w->opacity = o ? std::optional<double>(double(*o) / 4294967295.0) : std::nullopt;
        }
        changes |= kProperties;
        // ownerPid() falls back on netWmPid, so a new value can change the owner.
        if (before != w->netWmPid) changes |= kOwners;
    }
    return changes;
}
