/*
 * Draws one monitor's picture on the X server out of the pixmaps of the top-level windows, without
 * the windows the exclusion rules hide, and hands each frame out as a surface that holds one slot
 * of a pool of pixmaps. Scene changes, damage and cursor events are passed to a layout object,
 * which keeps what is dirty, trusted and visible; compose() asks it for a plan and redraws the
 * stale parts of a free slot. The scene, the window resources keyed by top-level and the pool are
 * shared by nearly all steps. setOutput() has to come before compose() can return a frame, and
 * beginFrame() and endFrame() bracket the work done while the server is grabbed.
 */
#include "X11CaptureCompositor.h"

#include "HiddenIDs.h"

#include <malloc.h>
#include <unistd.h>
#include <QImage>
#include <QPainter>

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/xcb_renderutil.h>
#include <xcb/xfixes.h>
#include <algorithm>
#include <atomic>
#include <cmath>

#include "X11CaptureScene.h"
#include "X11Connection.h"
#include "X11StructureEvent.h"

namespace {

// Turns a region in root coordinates into protocol rectangles relative to a target whose top left
// lies at origin. With origin (1920, 0) the rectangle at (2000, 50) becomes (80, 50), its size
// unchanged. The protocol's fields have 16 bits, so the region has to lie within that range of the
// origin.
std::vector<xcb_rectangle_t> toRects(const QRegion& r, QPoint origin) {
    std::vector<xcb_rectangle_t> out;
    out.reserve(size_t(r.rectCount()));
    for (const QRect& q : r)
        out.push_back(
            {int16_t(q.x() - origin.x()), int16_t(q.y() - origin.y()), uint16_t(q.width()), uint16_t(q.height())});
    return out;
}

// RENDER's 16.16 fixed point, rounded to the nearest step: 1.5 becomes 98304.
xcb_render_fixed_t fixed(double v) { return xcb_render_fixed_t(std::lround(v * 65536.0)); }

}  // namespace

// One finished frame, as a claim on a pool slot. The slot stays busy while the surface lives, and
// the shared pointer keeps the pool and its pixmaps alive even after setOutput() has replaced the
// pool.
class X11PoolSurface : public X11Surface {
public:
    X11PoolSurface(std::shared_ptr<X11FramePool> pool, int slot, uint64_t frame, QRegion missing)
        : pool_(std::move(pool)), slot_(slot), frame_(frame), missing_(std::move(missing)) {}
    // From here on compose() may draw the next frame into the same pixmap, so its id must not be
    // read through a surface that has gone. The body runs before the members are destroyed, so the
    // pool still exists at this call.
    ~X11PoolSurface() override { pool_->release(slot_); }
    QSize pixelSize() const override { return pool_->size(); }
    uint32_t pixmap() const override { return pool_->pixmap(slot_); }
    uint8_t depth() const override { return pool_->depth(); }
    // Slot numbers start at 0 in each pool, so the pool's serial is needed to tell slot 0 of a new
    // pool from slot 0 of the one before.
    std::pair<uint64_t, int> slotKey() const override { return {pool_->serial(), slot_}; }
    // Frame numbers can be compared within one pool only. For a surface of another kind or pool,
    // or one that is not older than this, the base class gives the answer instead of the pool's
    // history.
    QRegion changedSince(const X11Surface& older) const override {
        auto* o = dynamic_cast<const X11PoolSurface*>(&older);
        if (!o || o->pool_ != pool_ || o->frame_ >= frame_) return X11Surface::changedSince(older);
        return pool_->changesBetween(o->frame_, frame_);
    }
    std::shared_ptr<X11DirectTarget> directTarget() const override { return pool_->directTarget(); }
    QRegion missing() const override { return missing_; }

private:
    std::shared_ptr<X11FramePool> pool_;
    int slot_;
    uint64_t frame_;
    QRegion missing_;
};

// Serials start at 1 and are counted for the whole process; the counter is atomic, so pools made
// on different threads still get different ones.
X11FramePool::X11FramePool(std::shared_ptr<X11Connection> conn, QSize size, uint8_t depth, int count)
    : conn_(std::move(conn)), size_(size), depth_(depth), busy_(size_t(count), false) {
    static std::atomic<uint64_t> pools{0};
    serial_ = ++pools;
    xcb_connection_t* c = conn_->get();
    for (int i = 0; i < count; ++i) {
        XPixmap p = conn_->make<XPixmap>();
        // Without an id (none left) the slot stays 0: drawing into it fails harmlessly.
        if (p) xcb_create_pixmap(c, depth, p.get(), conn_->root(), uint16_t(size.width()), uint16_t(size.height()));
        // Pushed even when it holds no id, so that an index into pixmaps_ is the slot number, as
        // it is in busy_.
        pixmaps_.push_back(std::move(p));
    }
}

// The pixmaps are dropped first so that the requests that free them are sent by the flush and do
// not wait in the output buffer.
X11FramePool::~X11FramePool() {
    pixmaps_.clear();
    xcb_flush(conn_->get());
}

// The lock is shared with release(), which runs wherever the last holder of a surface lets go of
// it.
bool X11FramePool::busy(int slot) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return busy_[size_t(slot)];
}

// Claims the slot for a frame just drawn and records, under a new frame number, what differs from
// the frame before. The history keeps the last 32 frames. The surface gets a shared pointer to the
// pool, so the pool itself must be owned by a shared_ptr.
SurfacePtr X11FramePool::take(int slot, const QRegion& changed, const QRegion& missing) {
    uint64_t frame;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_[size_t(slot)] = true;
        frame = ++frameCount_;
        history_.emplace_back(frame, changed);
        if (history_.size() > 32) history_.erase(history_.begin());
    }
    return std::make_shared<X11PoolSurface>(shared_from_this(), slot, frame, missing);
}

// Unites the changes of the frames after older, up to and including newer. The history must still
// reach back to older + 1, else the whole frame is given as changed. After 36 frames it holds 5 to
// 36: older = 4 can be answered exactly, but older = 3 needs frame 4, which is forgotten.
QRegion X11FramePool::changesBetween(uint64_t older, uint64_t newer) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (history_.empty() || history_.front().first > older + 1) return QRegion(QRect(QPoint(0, 0), size_));
    QRegion out;
    for (const auto& [frame, region] : history_)
        if (frame > older && frame <= newer) out += region;
    return out;
}

// Just the flag is cleared. The pixmap keeps its old pixels, so the next frame drawn into the slot
// need only catch up on what went stale since.
void X11FramePool::release(int slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    busy_[size_t(slot)] = false;
}

X11Compositor::X11Compositor(std::shared_ptr<X11Connection> conn, X11Scene& scene)
    : conn_(std::move(conn)), scene_(scene), copied_(*conn_, scene_, layout_, [this](xcb_window_t top) {
          const X11SceneWindow* w = scene_.find(top);
          auto it = windows_.find(top);
          // A pixmap named under another generation is not the window's present one, so an empty
          // answer is given until ensurePicture() has named it afresh.
          if (!w || it == windows_.end() || !it->second.picture || it->second.generation != w->generation)
              return X11CopiedPixels::NamedPixmap{};
          return X11CopiedPixels::NamedPixmap{it->second.pixmap.get(), w->depth};
      }) {
    xcb_connection_t* c = conn_->get();
    // The reply is kept for the life of the object, because formatFor() searches it for every new
    // picture. When the query fails it is null and formatFor() answers 0.
    formats_ = xcb_render_query_pict_formats_reply(c, xcb_render_query_pict_formats(c), nullptr);
    if (formats_) {
        if (auto* f = xcb_render_util_find_standard_format(formats_, XCB_PICT_STANDARD_RGB_24)) rgb24_ = f->id;
        if (auto* f = xcb_render_util_find_standard_format(formats_, XCB_PICT_STANDARD_ARGB_32)) argb32_ = f->id;
    }
    // The server assigns the event numbers of its extensions, so handleEvent() compares with these
    // bases; a base of 0 is taken as an extension that is not there.
    if (const X11Extension& d = conn_->extensions().damage; d.present) damageEvent_ = d.firstEvent;
    if (const X11Extension& f = conn_->extensions().xfixes; f.present) fixesEvent_ = f.firstEvent;
    xcb_xfixes_select_cursor_input(c, conn_->root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    // The zeroed buffer and the length of one less keep the name terminated even if it was cut
    // short. gatherClients() compares it with the machine a window names to find remote clients.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) hostName_ = QString::fromLocal8Bit(host);
}

X11Compositor::~X11Compositor() {
    // The presenter may hold the pool on: it must not wake a capture that has ended.
    if (pool_) pool_->directTarget()->setWake({});
    directPicture_.reset();
    // The owners free their resources; sent before the flush.
    windows_.clear();
    cursors_.clear();
    arrow_ = Cursor();
    poolPictures_.clear();
    canvasPicture_.reset();
    canvas_.reset();
    rootPicture_.reset();
    fillPicture_.reset();
    fillPixmap_.reset();
    xcb_flush(conn_->get());
    // xcb allocates replies with malloc, so free() is the match; it accepts the null left by a
    // failed query.
    free(formats_);
}

// Starts over for a new monitor area, frame size, cursor setting or number of slots; an invalid or
// empty size means one frame pixel for each monitor pixel. The old pool is let go but lives on in
// surfaces still held, so its wake callback is taken away first. At the end everything is laid out
// and marked dirty, since no slot of the new pool has been drawn.
void X11Compositor::setOutput(const QRect& monitor, QSize size, bool showsCursor, int poolSize) {
    xcb_connection_t* c = conn_->get();
    monitor_ = monitor;
    size_ = size.isValid() && !size.isEmpty() ? size : monitor.size();
    showsCursor_ = showsCursor;
    // These pictures refer to the old pool's pixmaps and are indexed by slot, so they are replaced
    // together with the pool.
    poolPictures_.clear();
    if (pool_) pool_->directTarget()->setWake({});
    pool_ = std::make_shared<X11FramePool>(conn_, size_, conn_->screen()->root_depth, poolSize);
    // Scaled frames go through the canvas: never straight into a window.
    pool_->directTarget()->setUsable(size_ == monitor_.size());
    pool_->directTarget()->setWake(wake_);
    // What was read from the old pool's target must not steer a frame of the new pool;
    // beginFrame() reads the new target's state.
    direct_ = X11DirectTarget::State{};
    const xcb_render_color_t black{0, 0, 0, 0xffff};
    for (int i = 0; i < poolSize; ++i) {
        XPicture p = conn_->make<XPicture>();
        if (p && pool_->pixmap(i)) {
            xcb_render_create_picture(c, p.get(), pool_->pixmap(i), rgb24_, 0, nullptr);
            // New pixmaps hold whatever memory the server gives them: clear them first.
            const xcb_rectangle_t all{0, 0, uint16_t(size_.width()), uint16_t(size_.height())};
            xcb_render_fill_rectangles(c, XCB_RENDER_PICT_OP_SRC, p.get(), black, 1, &all);
        }
        // An empty picture is pushed too, so that the index stays equal to the slot number
        // compose() uses.
        poolPictures_.push_back(std::move(p));
    }
    layout_.setOutput(monitor_, poolSize);
    canvasPicture_.reset();
    canvas_.reset();
    // A canvas exists just for scaled output, and the rest of the class takes canvas_ as the sign
    // of it: windows are then drawn at monitor size into the canvas and scaled from there into the
    // slot.
    if (size_ != monitor_.size()) {
        canvas_ = conn_->make<XPixmap>();
        canvasPicture_ = conn_->make<XPicture>();
    }
    if (canvas_ && canvasPicture_) {
        xcb_create_pixmap(c, conn_->screen()->root_depth, canvas_.get(), conn_->root(), uint16_t(monitor_.width()),
                          uint16_t(monitor_.height()));
        xcb_render_create_picture(c, canvasPicture_.get(), canvas_.get(), rgb24_, 0, nullptr);
        const char* filter = "bilinear";
        xcb_render_set_picture_filter(c, canvasPicture_.get(), uint16_t(strlen(filter)), filter, 0, nullptr);
        // A RENDER transform leads from destination to source pixels, so the factors are monitor
        // over frame. For a 3840 pixel wide monitor in a 1920 pixel wide frame sx is 2, and frame
        // column 100 is sampled around canvas column 200.
        const double sx = double(monitor_.width()) / size_.width();
        const double sy = double(monitor_.height()) / size_.height();
        const xcb_render_transform_t t{fixed(sx), 0, 0, 0, fixed(sy), 0, 0, 0, fixed(1)};
        xcb_render_set_picture_transform(c, canvasPicture_.get(), t);
    }
    if (rootPixmap_ != scene_.rootBackground()) useBackground();
    layout();
    markAll();
}

// Translates the caller's filter into the form the hiding rule works with. Process numbers of 0 or
// below name no process and are dropped. A filter with nothing but bundle IDs or the notification
// setting leaves the set of processes empty, and so does not hide windows of unknown processes.
CaptureExclusions exclusionsFor(const ContentFilter& f) {
    CaptureExclusions e;
    for (const CaptureApplication& a : f.excludedApplications)
        if (a.processID > 0) e.pids.insert(a.processID);
    // Once anything is left out, windows whose process cannot be told are left out too.
    e.unknownHidden = !e.pids.empty();
    e.bundleIDs = f.excludedBundleIDs;
    e.notificationWindows = f.excludesNotificationWindows;
    e.notificationServerPid = f.notificationServerPID;
    return e;
}

// The order matters: the rule is built from the new exclusions, and the cached answers, which were
// given for the old list of IDs, must be gone before layout() asks again. The rule's callbacks
// hold a pointer to this object and read its current tables at each call.
void X11Compositor::setExclusions(CaptureExclusions exclusions, AppIDLookup appID) {
    excl_ = std::move(exclusions);
    appID_ = std::move(appID);
    rule_ = HidingRule{excl_, [this](int32_t pid, const QString& cls) { return idHidden(pid, cls); },
                       [this](int32_t pid) { return exemptFromNotificationRule(pid); }};
    hiddenByID_.clear();
    layout();
    markAll();
}

// Gives every usable top-level a damage object, mapped or not. Windows that have one are skipped,
// so calling it again is cheap. Where the attributes are not known yet or no id was left, the next
// layout() tries again.
void X11Compositor::watchAll() {
    xcb_connection_t* c = conn_->get();
    for (const X11SceneWindow& w : scene_.windows()) {
        if (!w.attrsKnown || w.inputOnly) continue;
        WinState& s = windows_[w.id];
        if (!s.damage) {
            s.damage = conn_->make<XDamage>();
            // Every newly drawn rectangle is reported (not a bounding box): pixels are trusted
            // exactly where their owner drew.
            if (s.damage)
                conn_->tolerate(xcb_damage_create(c, s.damage.get(), w.id, XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES),
                                X11Connection::windowGoneErrors());
        }
    }
}

// Makes the owners draw a region of root pixels again, and returns the request number from which
// damage counts as new drawing. The damage is emptied first: the server reports just what is added
// to it, so drawing in a place already damaged would otherwise go unreported. The requests are
// queued here and need a flush by the caller.
uint32_t X11Compositor::requestRepaint(uint32_t top, const QRegion& region) {
    xcb_connection_t* c = conn_->get();
    WinState& s = windows_[top];
    // Forget the damage so far, so that what is drawn from now on is reported afresh.
    if (!s.damage) {
        s.damage = conn_->make<XDamage>();
        if (s.damage)
            conn_->tolerate(xcb_damage_create(c, s.damage.get(), top, XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES),
                            X11Connection::windowGoneErrors());
    }
    // Drawing counts from here on: the server's painting of each window's background (cleared
    // with exposures below) included, and the owner's answer to the Expose it gets. (The server
    // destroys the damage object with its window.)
    const uint32_t from =
        conn_->tolerate(xcb_damage_subtract(c, s.damage.get(), XCB_NONE, XCB_NONE), conn_->renderedWindowErrors())
            .sequence;
    // Clearing with exposures makes the server paint each window's background there and its
    // owner get a real Expose for it.
    scene_.forEachViewable(top, [&](const X11Node& n, const QRect& outer, const QRect& shown) {
        // The server answers a clear of an input-only window with an error, as there is nothing to
        // paint.
        if (n.inputOnly) return;
        QRegion area = region & QRegion(shown);
        if (area.isEmpty()) return;
        // Exactly the untrusted parts, unless they are many small pieces.
        if (area.rectCount() > 32) area = QRegion(area.boundingRect());
        // Relative to the window's own origin, inside its border.
        const QPoint origin = outer.topLeft() + QPoint(n.border, n.border);
        for (const QRect& r : area) {
            // For a window whose outer corner is (100, 100) with a border of 2, the inside starts
            // at (102, 102), so a rectangle at (110, 120) is cleared at (8, 18). Width and height
            // are above 0 here; to the server a 0 would mean up to the window's edge.
            const QRect local = r.translated(-origin);
            conn_->tolerate(xcb_clear_area(c, 1, n.id, int16_t(local.x()), int16_t(local.y()), uint16_t(local.width()),
                                           uint16_t(local.height())),
                            X11Connection::windowGoneErrors());
        }
    });
    return from;
}

// A request without effect, sent for its number: it marks a place in the stream of requests with
// which the sequence numbers of events can be compared.
uint32_t X11Compositor::nextSequence() { return xcb_no_operation(conn_->get()).sequence; }

bool X11Compositor::exists(uint32_t top) { return scene_.find(top) != nullptr; }

// Reports whether the window can be drawn, naming its pixmap if the present generation has none.
// For a window unknown to the scene nothing is named, and the entry made here is removed by the
// next layout().
bool X11Compositor::namePixmap(uint32_t top, bool* opaque) {
    const X11SceneWindow* w = scene_.find(top);
    WinState& s = windows_[top];
    if (w) ensurePicture(*w, s);
    *opaque = s.opaque;
    return bool(s.picture);
}

// A window that still exists keeps its entry and its damage object, so that its drawing goes on
// being reported while it has no picture.
void X11Compositor::releasePixmap(uint32_t top, bool gone) {
    auto it = windows_.find(top);
    if (it == windows_.end()) return;
    releaseWindow(it->second, gone);
    if (gone) windows_.erase(it);
}

// The region is relative to the window's own rectangle. The flush sends the repaint requests this
// may have led to, which are merely queued by requestRepaint().
void X11Compositor::markUntrusted(xcb_window_t id, const QRegion& local) {
    const X11SceneWindow* w = scene_.find(id);
    if (!w || local.isEmpty()) return;
    layout_.markUntrusted(id, w->rect, local);
    xcb_flush(conn_->get());
}

QRegion X11Compositor::untrustedOf(xcb_window_t id) const { return layout_.untrustedOf(id); }

bool X11Compositor::allTrusted() const { return layout_.allTrusted(); }

void X11Compositor::markAll() { layout_.markAll(); }

// Collects from all known windows what the hiding rule needs to judge a client as a whole: its
// process numbers, its classes and whether it runs on another machine. For the process numbers the
// first one found for a client stands. The tables are rebuilt from nothing, so facts of windows
// that have gone do not linger.
void X11Compositor::gatherClients() {
    clients_.clear();
    shellPids_.clear();
    hintsByClass_.clear();
    const X11Atoms& a = conn_->atoms();
    scene_.forEachNode([&](const X11Node& n) {
        if (!n.wmClass.isEmpty()) {
            const WindowHints h{n.wmInstance, n.wmClass, n.gtkApplicationId, n.kdeDesktopFile};
            // Filed under both process numbers the window is known by, and under 0 for lookUpID()
            // to fall back on when it has a class but no match for the process. A number that is 0
            // itself just repeats that key.
            for (const int32_t pid : {n.pid, n.netWmPid, 0}) {
                // Of the windows of one class, one that names its desktop entry tells the most.
                auto [it, added] = hintsByClass_.try_emplace({pid, n.wmClass}, h);
                // Once the stored hints name a desktop entry they stay; until then each later
                // window of the class replaces them.
                if (!added && it->second.gtkApplicationId.isEmpty() && it->second.kdeDesktopFile.isEmpty())
                    it->second = h;
            }
        }
        ClientFacts& f = clients_[n.client];
        if (!f.pid && n.pid) f.pid = n.pid;
        if (!f.netWmPid && n.netWmPid) f.netWmPid = n.netWmPid;
        if (!n.wmClass.isEmpty() && !f.classes.contains(n.wmClass)) f.classes.append(n.wmClass);
        // One window is enough to mark the whole client. If the host name could not be read it is
        // empty, and each client that names a machine then counts as remote.
        if (!n.machine.isEmpty() && n.machine != hostName_) f.remote = true;
        // The owners of a visible desktop or dock window are remembered as the shell, which
        // exemptFromNotificationRule() lets off.
        if (n.mapped && (n.hasType(a._NET_WM_WINDOW_TYPE_DESKTOP) || n.hasType(a._NET_WM_WINDOW_TYPE_DOCK)) && n.pid)
            shellPids_.insert(n.pid);
    });
    clientsKnown_ = true;
}

// Prefers hints from a window of the same process and class, then those from any window of the
// class. Without either the lookup still gets the class itself. With no lookup set the ID is
// empty.
QString X11Compositor::lookUpID(int32_t pid, const QString& wmClass) const {
    if (!appID_) return {};
    auto h = hintsByClass_.find({pid, wmClass});
    if (h == hintsByClass_.end()) h = hintsByClass_.find({0, wmClass});
    WindowHints hints;
    if (h != hintsByClass_.end()) hints = h->second;
    hints.wmClass = wmClass;
    return appID_(pid, hints);
}

// Tells whether the application ID found for a process and class is among the excluded ones.
// Answers are cached by that pair; a missing or stale one is looked up again, except during a
// grab, when even a stale answer is used as it is.
bool X11Compositor::idHidden(int32_t pid, const QString& wmClass) {
    if (excl_.bundleIDs.isEmpty() || !appID_) return false;
    // With neither a process nor a class there is nothing to look an ID up by.
    if (pid == 0 && wmClass.isEmpty()) return false;
    const auto key = std::make_pair(pid, wmClass);
    auto it = hiddenByID_.find(key);
    if (grabbed()) {
        // The lookup reads files: not while every other client waits.
        if (it != hiddenByID_.end()) return it->second.hidden;
        // An owner not seen before counts as hidden for now, so the frame shows too little rather
        // than too much. The flag makes lookUpNewOwners() lay out again when the grab is over.
        ownersUnknown_ = true;
        return true;
    }
    if (it == hiddenByID_.end())
        it = hiddenByID_.emplace(key, IDAnswer{}).first;
    else if (!it->second.stale)
        return it->second.hidden;
    it->second = IDAnswer{isHiddenBy(lookUpID(pid, wmClass), excl_.bundleIDs), false};
    return it->second.hidden;
}

// To be called after the grab is released: under a grab it does nothing and leaves the flag set
// for the next call. The layout it runs asks idHidden() again, which may now do the lookup.
void X11Compositor::lookUpNewOwners() {
    if (grabbed() || !ownersUnknown_) return;
    ownersUnknown_ = false;
    layout();
}

bool X11Compositor::exemptFromNotificationRule(int32_t pid) const {
    return pid == scene_.windowManagerPid() || pid == scene_.compositingManagerPid() || shellPids_.count(pid);
}

QString X11Compositor::classFor(const X11Node& n) const {
    // A window without a class of its own (a pop-up, a child) takes its nearest ancestor's of the
    // same client.
    for (const X11Node* k = &n; k && k->client == n.client; k = scene_.node(k->parent))
        if (!k->wmClass.isEmpty()) return k->wmClass;
    // Reached when the walk passes into another client's window, as from an application's window
    // into the window manager's frame, or when there is no parent left.
    return {};
}

// Judges a window by its own facts and those of its client. The client tables are gathered on
// first need and then reused until the next layout(), so a client that appeared since is judged
// with empty client facts.
bool X11Compositor::isHiddenWindow(const X11Node& n) {
    if (!excl_.any()) return false;
    if (!clientsKnown_) gatherClients();
    const WindowFacts facts{n.netWmPid, classFor(n), n.hasType(conn_->atoms()._NET_WM_WINDOW_TYPE_NOTIFICATION)};
    return rule_.hides(facts, clients_[n.client]);
}

bool X11Compositor::isDrawn(xcb_window_t topLevel) const { return layout_.isDrawn(topLevel); }

// The damage object is normally kept, since a new pixmap does not change which window is watched
// and drawing in between would go unreported.
void X11Compositor::releaseWindow(WinState& s, bool destroyDamage) {
    s.picture.reset();
    s.pixmap.reset();
    s.generation = 0;
    if (destroyDamage) s.damage.reset();
}

// Finds the RENDER format of a visual and whether it carries alpha, which is read from the
// format's alpha mask and not from the depth. A result of 0 means that the formats are not known.
xcb_render_pictformat_t X11Compositor::formatFor(xcb_visualid_t visual, uint8_t depth, bool* hasAlpha) const {
    *hasAlpha = false;
    if (!formats_) return 0;
    const xcb_render_pictvisual_t* pv = xcb_render_util_find_visual_format(formats_, visual);
    if (!pv) return depth == 32 ? argb32_ : rgb24_;
    for (auto it = xcb_render_query_pict_formats_formats_iterator(formats_); it.rem;
         xcb_render_pictforminfo_next(&it)) {
        if (it.data->id == pv->format) {
            *hasAlpha = it.data->direct.alpha_mask != 0;
            break;
        }
    }
    return pv->format;
}

// A named pixmap keeps the contents the window had under that name; after a resize or a new
// mapping the server draws into another one. The scene's generation number tells when that
// happened, and then pixmap and picture are made anew. If no ids are left the window stays without
// a picture, which drawInto() skips.
void X11Compositor::ensurePicture(const X11SceneWindow& w, WinState& s) {
    if (s.picture && s.generation == w.generation) return;
    releaseWindow(s, false);
    xcb_connection_t* c = conn_->get();
    XPixmap pixmap = conn_->make<XPixmap>();
    XPicture picture = conn_->make<XPicture>();
    if (!pixmap || !picture) return;  // no ids left: not drawn
    // The window is another client's: it may be unmapped or gone by now.
    conn_->tolerate(xcb_composite_name_window_pixmap(c, w.id, pixmap.get()), X11Connection::windowGoneErrors());
    bool alpha = false;
    const xcb_render_pictformat_t format = formatFor(w.visual, w.depth, &alpha);
    // drawInto() copies an opaque window and blends one with alpha.
    s.opaque = !alpha;
    conn_->tolerate(xcb_render_create_picture(c, picture.get(), pixmap.get(), format, 0, nullptr),
                    X11Connection::windowGoneErrors());
    s.pixmap = std::move(pixmap);
    s.picture = std::move(picture);
    s.generation = w.generation;
    // Told last, because the callback given to the constructor hands out the pixmap only once
    // picture and generation are stored.
    copied_.pictureMade(w.id);
}

// Makes, on first need, the one-pixel picture that repeats without end. Its pixel is undefined
// until drawInto() copies a sample into it, and it is shared by all hidden places.
bool X11Compositor::fillPicture() {
    if (fillPicture_) return true;
    if (!argb32_) return false;
    xcb_connection_t* c = conn_->get();
    fillPixmap_ = conn_->make<XPixmap>();
    fillPicture_ = conn_->make<XPicture>();
    if (!fillPixmap_ || !fillPicture_) {
        // The picture is also the sign that both parts are ready, so it must not stay set when the
        // pixmap's id was missing.
        fillPicture_.reset();
        return false;
    }
    xcb_create_pixmap(c, 32, fillPixmap_.get(), conn_->root(), 1, 1);
    const uint32_t repeat = XCB_RENDER_REPEAT_NORMAL;
    xcb_render_create_picture(c, fillPicture_.get(), fillPixmap_.get(), argb32_, XCB_RENDER_CP_REPEAT, &repeat);
    return true;
}

// Replaces the picture of the root background, or leaves it empty when there is none, in which
// case drawInto() paints black. The picture repeats, so a small pixmap tiles the whole root.
void X11Compositor::useBackground() {
    xcb_connection_t* c = conn_->get();
    rootPicture_.reset();
    rootPixmap_ = scene_.rootBackground();
    if (rootPixmap_) {
        rootPicture_ = conn_->make<XPicture>();
        const uint32_t repeat = XCB_RENDER_REPEAT_NORMAL;
        // The background pixmap is another client's: it may be freed by now.
        if (rootPicture_)
            conn_->tolerate(
                xcb_render_create_picture(c, rootPicture_.get(), rootPixmap_, rgb24_, XCB_RENDER_CP_REPEAT, &repeat),
                X11Connection::windowGoneErrors());
    }
    layout_.backgroundChanged();
}

void X11Compositor::sceneChanged(unsigned changes) {
    if ((changes & X11Scene::kBackground) || rootPixmap_ != scene_.rootBackground()) useBackground();
    // Old answers are marked stale and not erased, so that a layout made under the grab still has
    // them to go by. They are looked up again when asked for outside it.
    if (changes & (X11Scene::kStructure | X11Scene::kOwners | X11Scene::kProperties | X11Scene::kSelections)) {
        // What a window's class says of it may change with its properties.
        if (changes & (X11Scene::kOwners | X11Scene::kProperties))
            for (auto& [key, answer] : hiddenByID_) answer.stale = true;
        layout();
    }
}

// Brings the whole chain up to date from the scene: client facts, cached ID answers, the table of
// top-levels for the layout, window resources, damage objects and at last what is visible. The
// client facts come first, as the table asks isHiddenWindow() about each viewable window. The time
// taken is kept for layoutCost().
void X11Compositor::layout() {
    const auto began = std::chrono::steady_clock::now();
    clientsKnown_ = false;
    gatherClients();
    // A process that went away may give its number to another: forget what was said of it.
    std::unordered_set<int32_t> live;
    for (const auto& [client, f] : clients_) live.insert(f.pid), live.insert(f.netWmPid);
    for (auto it = hiddenByID_.begin(); it != hiddenByID_.end();) {
        // Answers filed under process 0 go by class alone and belong to no process, so they stay.
        if (it->first.first != 0 && !live.count(it->first.first))
            it = hiddenByID_.erase(it);
        else
            ++it;
    }
    // The table of top-levels, bottom to top, each drawable one with every viewable window of its
    // tree attributed.
    std::vector<TopLevelInput> table;
    table.reserve(scene_.windows().size());
    for (const X11SceneWindow& w : scene_.windows()) {
        TopLevelInput in;
        in.id = w.id;
        in.rect = w.rect;
        if (w.visibleRect != w.rect) in.visibleRect = w.visibleRect;
        in.mapped = w.mapped;
        in.drawable = w.mapped && !w.inputOnly && w.attrsKnown;
        in.treeDirty = w.treeDirty;
        in.client = w.client;
        auto res = windows_.find(w.id);
        // True where the picture is missing or of an older generation, that is, where
        // ensurePicture() would name a new pixmap.
        in.freshPixmap = res == windows_.end() || !res->second.picture || res->second.generation != w.generation;
        if (in.drawable) {
            scene_.forEachViewable(w.id, [&](const X11Node& n, const QRect&, const QRect& shown) {
                bool inClient = false;
                // Walks from the window up to its top-level and notes whether the client's window
                // lies on the way. In a frame F that holds a client window C with a button B, the
                // walk from B meets C, so B is inside; a title bar directly under F meets F alone
                // and is not. Without a client window the loop does not run.
                for (const X11Node* k = &n; k && w.client; k = k->id == w.id ? nullptr : scene_.node(k->parent))
                    if (k->id == w.client) inClient = true;
                in.tree.push_back(TreeWindow{n.id, n.client, shown, isHiddenWindow(n), n.hasWmState, n.inputOnly,
                                             inClient, n.parent});
            });
        }
        table.push_back(std::move(in));
    }
    layout_.update(table, scene_.windowManagerClient());
    // Resources of windows the scene no longer has (damage objects made by watchAll()).
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (!scene_.find(it->first)) {
            releaseWindow(it->second, true);
            it = windows_.erase(it);
        } else {
            ++it;
        }
    }
    watchAll();  // windows not drawn yet too: their first drawing must not be missed
    updateVisible();
    xcb_flush(conn_->get());
    layoutCost_ = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    // At least 1, as scaled() divides by it.
    costWindows_ = std::max<size_t>(1, scene_.windows().size());
}

// The arrow comes second, because pointerOverHidden() reads the state the layout has just updated.
void X11Compositor::updateVisible() {
    const auto began = std::chrono::steady_clock::now();
    layout_.updateVisible();
    updateArrow();
    visibleCost_ = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
}

// Does the work that earlier events left pending, so that compose() plans with a current layout.
// The full layout comes before the visible pass because it contains one, after which the second
// check usually finds nothing to do.
void X11Compositor::prepare() {
    untrustLeftBehind();
    if (layout_.needsLayout()) layout();
    if (layout_.needsVisible()) updateVisible();
    // Once most of many windows have gone, their room goes back to the system (outside the
    // grab: it takes a while), the allocator's free pages included.
    const size_t now = scene_.windows().size();
    // Memory is given back when the count falls to a quarter of a peak of 256 or more. With a peak
    // of 1000 nothing happens at 251 windows; at 250 the tables shrink and the peak becomes 250,
    // so it is not done again until the count has grown to 256.
    peakWindows_ = std::max(peakWindows_, now);
    if (grabbed() || peakWindows_ < 256 || now > peakWindows_ / 4) return;
    peakWindows_ = now;
    scene_.compact();
    layout_.compact();
    windows_.rehash(0);
    clients_.rehash(0);
    malloc_trim(0);
}

// Assumes that the cost grows in step with the number of top-levels: 300 microseconds measured
// with 100 windows become 450 with 150. With fewer windows than measured the cost is left as it
// is.
std::chrono::microseconds X11Compositor::scaled(std::chrono::microseconds cost) const {
    // The last cost for as many top-levels as there are now (the scene may have grown since).
    const size_t now = scene_.windows().size();
    return now > costWindows_ && costWindows_ > 0 ? cost * int64_t(now) / int64_t(costWindows_) : cost;
}

// The flags are those for which sceneChanged() runs layout(), so the two lists have to stay alike.
// A change of the background alone counts as free.
std::chrono::microseconds X11Compositor::layoutCost(unsigned changes) const {
    return (changes & (X11Scene::kStructure | X11Scene::kOwners | X11Scene::kProperties | X11Scene::kSelections))
               ? scaled(layoutCost_)
               : std::chrono::microseconds(0);
}

// Foretells what the next compose() will take, following the choices of prepare(). The cost of a
// full layout already includes the visible pass, so that is added only when no layout is due.
std::chrono::microseconds X11Compositor::composeCost() const {
    if (layout_.needsLayout()) return scaled(layoutCost_ + drawCost_);
    return scaled((layout_.needsVisible() ? visibleCost_ : std::chrono::microseconds(0)) + drawCost_);
}

// Returns true for damage and cursor events, which end here, and false for those the caller still
// has to deal with. The mask takes off the bit that marks events sent by other clients.
bool X11Compositor::handleEvent(const xcb_generic_event_t* e) {
    copied_.afterEvent(e);
    const uint8_t type = e->response_type & 0x7f;
    if (damageEvent_ && type == damageEvent_ + XCB_DAMAGE_NOTIFY) {
        auto* ev = reinterpret_cast<const xcb_damage_notify_event_t*>(e);
        auto it = windows_.find(ev->drawable);
        // Damage may still arrive for a window whose entry has been dropped; it is used up without
        // effect.
        if (it == windows_.end()) return true;
        it->second.damaged = true;
        const X11SceneWindow* w = scene_.find(ev->drawable);
        // Damage is reported from the window's inside, while the layout counts from the outer
        // corner. With a border of 2, damage at (5, 5) lies at (7, 7).
        const int b = w ? w->border : 0;
        const QRect local(b + ev->area.x, b + ev->area.y, ev->area.width, ev->area.height);
        layout_.damaged(ev->drawable, local, ev->sequence);
        // The event's own sequence has 16 bits; full_sequence is xcb's 32-bit extension of it and
        // exists in the generic event type only, hence the use of e.
        copied_.damaged(ev->drawable, local, e->full_sequence);
        return true;
    }
    if (fixesEvent_ && type == fixesEvent_ + XCB_XFIXES_CURSOR_NOTIFY) {
        auto* ev = reinterpret_cast<const xcb_xfixes_cursor_notify_event_t*>(e);
        // The new image is not fetched here, just marked as due. The old cursor's place is made
        // dirty so that a frame is drawn, and that frame loads the image.
        if (ev->cursor_serial != cursorSerial_) {
            cursorStale_ = true;
            if (showsCursor_) layout_.addDirty(cursorRect().intersected(monitor_));
        }
        return true;
    }
    return false;
}

// Must run before the scene takes in the event, while the window's old place can still be read
// from it. Mapping is left out because a window that appears uncovers nothing.
void X11Compositor::noteStructural(const xcb_generic_event_t* e) {
    copied_.beforeEvent(e);
    const X11StructureEvent se = structureEvent(e);
    if (se.type == 0 || se.type == XCB_MAP_NOTIFY) return;
    const xcb_window_t window = se.window;
    // Where the window was, in root coordinates, before the change: what it uncovers lies there.
    const X11Node* n = scene_.node(window);
    if (!n || !n->mapped) return;
    QRect r = n->geometry;
    // Each position is relative to the parent's inside, so the parents' corners and borders are
    // added up to the root. A child at (10, 10) in a frame at (100, 50) with a border of 1 lies at
    // (111, 61).
    for (const X11Node* p = scene_.node(n->parent); p && p->id != conn_->root(); p = scene_.node(p->parent))
        r.translate(p->geometry.topLeft() + QPoint(p->border, p->border));
    const X11SceneWindow* top = scene_.topLevelOf(window);
    layout_.structural(e->sequence, r, top ? top->id : window);
    // What follows concerns windows inside a top-level: when they move or go, their old pixels may
    // remain in its pixmap. Whether the window was hidden is asked now, while the scene still
    // knows it.
    if (!top || top->id == window || !layout_.tracksLeftBehind(top->id)) return;
    layout_.leftBehind(top->id, r, isHiddenWindow(*n));
}

void X11Compositor::untrustLeftBehind() {
    if (layout_.untrustLeftBehind()) xcb_flush(conn_->get());
}

// A round trip with a cheap request. Its reply shows that the server has handled everything sent
// before, and events it produced up to then have arrived ahead of the reply. The number returned
// marks that point.
uint32_t X11Compositor::sync() {
    xcb_connection_t* c = conn_->get();
    const xcb_get_input_focus_cookie_t cookie = xcb_get_input_focus(c);
    free(xcb_get_input_focus_reply(c, cookie, nullptr));
    return cookie.sequence;
}

void X11Compositor::applyTrust(uint32_t syncSequence) {
    untrustLeftBehind();
    // Comparing pixels needs no grab: done before the frame's grab, not within it.
    if (!grabbed()) copied_.recheck();
    if (layout_.applyTrust(syncSequence)) xcb_flush(conn_->get());
}

// The arrow stands in while the pointer is over a hidden window, and also while the last image
// read came from one. Null means that the present image is not loaded, so nothing is drawn and
// cursorRect() is empty.
const X11Compositor::Cursor* X11Compositor::currentCursor() const {
    if (arrowShown_ || imageOfHidden_) return &arrow_;
    auto it = cursors_.find(cursorSerial_);
    return it == cursors_.end() ? nullptr : &it->second;
}

// The hot spot lies on the pointer: for the 12 by 19 arrow with hot spot (1, 1) and the pointer at
// (500, 300), the rectangle starts at (499, 299).
QRect X11Compositor::cursorRect() const {
    const Cursor* cur = currentCursor();
    if (!cur) return {};
    return QRect(pointer_ - cur->hot, cur->size);
}

bool X11Compositor::pointerOverHidden() const {
    // The window the server says the pointer is in counts first: the scene may not know yet that
    // a hidden window moved under it.
    if (const X11SceneWindow* w = pointerChild_ ? scene_.find(pointerChild_) : nullptr; !w || !w->inputOnly) {
        // A top-level not judged yet (just mapped, say) is taken as hidden until it is.
        const LayoutWindow* st = layout_.window(pointerChild_);
        if (pointerChild_ && (!st || st->wasOut || !st->drawn)) return true;
    }
    const auto& stack = scene_.windows();
    // From the top down, the first usable window that contains the pointer decides. If it is
    // drawn, the pointer is over something hidden only inside one of its holes. Input-only windows
    // are passed over, since what shows there is the window below.
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        const X11SceneWindow& w = *it;
        if (!w.mapped || w.inputOnly || !w.attrsKnown || !w.rect.contains(pointer_)) continue;
        const LayoutWindow* st = layout_.window(w.id);
        if (!st) return false;
        if (!st->drawn) return st->wasOut;
        return st->holes.contains(pointer_);
    }
    return false;
}

// Switches between the window's own image and the arrow. The cursor's place is made dirty before
// and after the switch, because the two images may differ in size and hot spot and the old one has
// to be erased.
void X11Compositor::updateArrow() {
    if (!showsCursor_) return;
    const bool arrow = pointerOverHidden();
    if (arrow == arrowShown_) return;
    layout_.addDirty(cursorRect().intersected(monitor_));
    arrowShown_ = arrow;
    if (arrow && !arrow_.picture) makeArrow();
    layout_.addDirty(cursorRect().intersected(monitor_));
}

// Asks the server where the pointer is and returns true when the cursor has to be redrawn. A
// pointer on another screen changes nothing. As in updateArrow(), both the old and the new place
// are made dirty.
bool X11Compositor::pollCursor() {
    if (!showsCursor_) return false;
    xcb_connection_t* c = conn_->get();
    XReply<xcb_query_pointer_reply_t> r(xcb_query_pointer_reply(c, xcb_query_pointer(c, conn_->root()), nullptr));
    if (!r || !r->same_screen) return false;
    const QPoint p(r->root_x, r->root_y);
    const bool childChanged = r->child != pointerChild_;
    pointerChild_ = r->child;
    // The pointer can come over another window without moving, when windows change under it, so
    // the arrow is judged before the early return below.
    if (childChanged) updateArrow();
    // A new image counts even where the pointer stands still (a window mapped under it).
    if (p == pointer_ && !cursorStale_) return false;
    layout_.addDirty(cursorRect().intersected(monitor_));
    pointer_ = p;
    // The image read over a hidden window is not drawn anywhere: when the pointer has left it, the
    // image is read again (the server's notice of the new one may not have arrived yet).
    if (cursorStale_ || (imageOfHidden_ && !pointerOverHidden())) loadCursor();
    updateArrow();
    layout_.addDirty(cursorRect().intersected(monitor_));
    return true;
}

void X11Compositor::makeArrow() {
    // The default arrow, drawn over hidden windows instead of their own cursor image.
    if (!argb32_) return;
    // RENDER expects colours multiplied by alpha, hence the premultiplied format. A row is 12
    // pixels of 4 bytes, 48 in all, so Qt adds no padding and the image can be sent as it is.
    QImage img(12, 19, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    {
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        const QPointF shape[] = {{0.5, 0.5},  {0.5, 16.5}, {4.5, 12.5}, {7.5, 18.5},
                                 {9.5, 17.5}, {6.5, 11.5}, {11.5, 11.5}};
        p.setPen(QPen(Qt::white, 1));
        p.setBrush(Qt::black);
        p.drawPolygon(shape, 7);
    }
    arrow_.size = img.size();
    arrow_.hot = QPoint(1, 1);
    uploadCursor(arrow_, img.constBits(), uint32_t(img.sizeInBytes()));
}

// Expects 32-bit premultiplied pixels in rows without padding, and the cursor's size already set.
// The cursor takes over pixmap and picture together at the end; if an id is missing it stays
// without a picture, which compose() takes as nothing to draw.
void X11Compositor::uploadCursor(Cursor& cur, const uint8_t* argb, uint32_t bytes) {
    xcb_connection_t* c = conn_->get();
    XPixmap pixmap = conn_->make<XPixmap>();
    XGc gc = conn_->make<XGc>();
    XPicture picture = conn_->make<XPicture>();
    if (!pixmap || !gc || !picture) return;  // no ids left: no image drawn
    const auto w = uint16_t(cur.size.width()), h = uint16_t(cur.size.height());
    xcb_create_pixmap(c, 32, pixmap.get(), conn_->root(), w, h);
    xcb_create_gc(c, gc.get(), pixmap.get(), 0, nullptr);
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap.get(), gc.get(), w, h, 0, 0, 0, 32, bytes, argb);
    xcb_render_create_picture(c, picture.get(), pixmap.get(), argb32_, 0, nullptr);
    cur.pixmap = std::move(pixmap);
    cur.picture = std::move(picture);
}

void X11Compositor::loadCursor() {
    xcb_connection_t* c = conn_->get();
    cursorStale_ = false;
    // The image and the window under the pointer at one instant (the server grabbed for the two
    // requests, unless a frame holds it already): read apart, the pointer may have left a hidden
    // window between them, and its image would be drawn over a shown one.
    X11ServerGrab grab;
    if (!X11ServerGrab::heldOn(c)) grab = X11ServerGrab(c);
    const auto imageCookie = xcb_xfixes_get_cursor_image(c);
    const auto whereCookie = xcb_query_pointer(c, conn_->root());
    // The grab has to cover the two requests but not the wait for their replies, so it is released
    // before either is read and other clients are held up as briefly as possible.
    grab.release();
    xcb_flush(c);
    XReply<xcb_xfixes_get_cursor_image_reply_t> r(xcb_xfixes_get_cursor_image_reply(c, imageCookie, nullptr));
    XReply<xcb_query_pointer_reply_t> where(xcb_query_pointer_reply(c, whereCookie, nullptr));
    if (!r) return;
    cursorSerial_ = r->cursor_serial;
    pointer_ = QPoint(r->x, r->y);
    if (where && where->same_screen) {
        pointer_ = QPoint(where->root_x, where->root_y);
        pointerChild_ = where->child;
    }
    updateArrow();
    // Remembers whether this image was read over a hidden window. currentCursor() then keeps to
    // the arrow, even after the pointer has left, until an image has been read elsewhere.
    imageOfHidden_ = arrowShown_;
    if (cursors_.count(cursorSerial_)) return;
    if (cursors_.size() > 16) cursors_.clear();  // a small cache: drop the others
    Cursor cur;
    cur.size = QSize(r->width, r->height);
    cur.hot = QPoint(r->xhot, r->yhot);
    // An empty image, or one without a usable format, is cached without a picture, so that it is
    // not tried again for the same serial. The length is counted in 32-bit words, hence the factor
    // of 4.
    if (!cur.size.isEmpty() && argb32_)
        uploadCursor(cur, reinterpret_cast<const uint8_t*>(xcb_xfixes_get_cursor_image_cursor_image(r.get())),
                     uint32_t(xcb_xfixes_get_cursor_image_cursor_image_length(r.get()) * 4));
    cursors_[cursorSerial_] = std::move(cur);
}

// Redraws the stale region, given in root coordinates, in a picture whose top left lies at origin:
// the background first, then the windows in the layout's drawing order, so that translucent ones
// blend over what is below. For each part the clip is set to the exact rectangles and one
// composite covers their bounding box.
void X11Compositor::drawInto(xcb_render_picture_t dest, const QRegion& stale, QPoint origin) {
    if (stale.isEmpty()) return;
    xcb_connection_t* c = conn_->get();
    bool clipped = false;
    const QRegion bg = stale & layout_.background();
    if (!bg.isEmpty()) {
        const auto rects = toRects(bg, origin);
        if (rootPicture_) {
            xcb_render_set_picture_clip_rectangles(c, dest, 0, 0, uint32_t(rects.size()), rects.data());
            clipped = true;
            const QRect b = bg.boundingRect();
            // The background starts at the root's corner, so root coordinates serve as source
            // coordinates without a shift.
            xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, rootPicture_.get(), XCB_NONE, dest, int16_t(b.x()),
                                 int16_t(b.y()), 0, 0, int16_t(b.x() - origin.x()), int16_t(b.y() - origin.y()),
                                 uint16_t(b.width()), uint16_t(b.height()));
        } else {
            const xcb_render_color_t black{0, 0, 0, 0xffff};
            xcb_render_fill_rectangles(c, XCB_RENDER_PICT_OP_SRC, dest, black, uint32_t(rects.size()), rects.data());
        }
    }
    const QRect staleBounds = stale.boundingRect();
    for (xcb_window_t id : layout_.drawOrder()) {
        const LayoutWindow* l = layout_.window(id);
        // Most windows of a crowded screen are not seen, or not where anything is stale.
        if (!l || l->visible.isEmpty() || !l->visible.boundingRect().intersects(staleBounds)) continue;
        auto res = windows_.find(id);
        if (res == windows_.end()) continue;
        const WinState& s = res->second;
        const QRegion all = l->visible & stale;
        if (all.isEmpty() || !s.picture) continue;
        const uint8_t op = s.opaque ? XCB_RENDER_PICT_OP_SRC : XCB_RENDER_PICT_OP_OVER;
        // The places of hidden child windows are left out here, because the parent's pixmap
        // contains the child's pixels; the loop below fills them.
        const QRegion r = l->filledArea.isEmpty() ? all : all - l->filledArea;
        if (!r.isEmpty()) {
            const auto rects = toRects(r, origin);
            xcb_render_set_picture_clip_rectangles(c, dest, 0, 0, uint32_t(rects.size()), rects.data());
            clipped = true;
            const QRect b = r.boundingRect();
            // The source position counts from the window's outer corner: for a window at (100,
            // 100) and a stale part starting at (150, 120) it is (50, 20).
            xcb_render_composite(c, op, s.picture.get(), XCB_NONE, dest, int16_t(b.x() - l->rect.x()),
                                 int16_t(b.y() - l->rect.y()), 0, 0, int16_t(b.x() - origin.x()),
                                 int16_t(b.y() - origin.y()), uint16_t(b.width()), uint16_t(b.height()));
        }
        // A hidden window's place inside it: its parent's background, the colour of one of the
        // parent's own pixels beside it, copied into a one-pixel picture that repeats.
        for (const HoleFill& f : l->filled) {
            const QRegion there = all & QRegion(f.hole);
            if (there.isEmpty() || !fillPicture()) continue;
            // The single pixel is overwritten for each hole. That works because the server runs
            // the requests in order, so a hole is painted before the next sample replaces its
            // colour.
            xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, s.picture.get(), XCB_NONE, fillPicture_.get(),
                                 int16_t(f.sample.x() - l->rect.x()), int16_t(f.sample.y() - l->rect.y()), 0, 0, 0, 0,
                                 1, 1);
            const auto rects = toRects(there, origin);
            xcb_render_set_picture_clip_rectangles(c, dest, 0, 0, uint32_t(rects.size()), rects.data());
            clipped = true;
            const QRect b = there.boundingRect();
            xcb_render_composite(c, op, fillPicture_.get(), XCB_NONE, dest, 0, 0, 0, 0, int16_t(b.x() - origin.x()),
                                 int16_t(b.y() - origin.y()), uint16_t(b.width()), uint16_t(b.height()));
        }
    }
    // The picture is used again for the cursor and for later frames, which expect no clip.
    if (clipped) xcb_xfixes_set_picture_clip_region(c, dest, XCB_NONE, 0, 0);
}

// Draws the next frame and returns it, or null when there is no pool, nothing is dirty or every
// slot is in use. The dirty region is taken only once a slot is found, so a full pool just delays
// the changes.
SurfacePtr X11Compositor::compose() {
    prepare();
    copied_.setPresenter(direct_.guarded);
    copied_.judgePending();
    if (!pool_ || !layout_.hasDirty()) return nullptr;
    const auto began = std::chrono::steady_clock::now();
    xcb_connection_t* c = conn_->get();
    // A free pool pixmap, the one drawn most recently first (it has the least to catch up on).
    int slot = -1;
    // With three slots and slot 1 drawn last, the order is 1, 0, 2.
    for (int k = 0; k < pool_->count(); ++k) {
        const int i = (lastSlot_ + pool_->count() - k) % pool_->count();
        if (!pool_->busy(i)) {
            slot = i;
            break;
        }
    }
    if (slot < 0) return nullptr;
    // The damage is emptied before the window's pixels are read. What its owner draws afterwards
    // is thus reported again and comes with a later frame; emptied after the read, such drawing
    // could be lost.
    for (auto& [id, s] : windows_) {
        if (s.damaged && s.damage)
            conn_->tolerate(xcb_damage_subtract(c, s.damage.get(), XCB_NONE, XCB_NONE), conn_->renderedWindowErrors());
        s.damaged = false;
    }
    QRegion changed = layout_.takeDirty();

    if (showsCursor_ && cursorStale_) loadCursor();
    const QRect cursor = showsCursor_ ? cursorRect() : QRect();
    // Where the presenter shows this frame and nothing else, it goes straight into its window.
    const xcb_render_picture_t window = canvas_ ? XCB_NONE : directPicture();
    // The target's region is in frame pixels, which without scaling are monitor pixels, so moving
    // it by the monitor's corner gives root coordinates.
    const QRegion direct = window ? direct_.region.translated(monitor_.topLeft()) : QRegion();
    const CaptureLayout::FramePlan plan = layout_.planFrame(slot, changed, cursor, direct);
    const xcb_render_picture_t dest = poolPictures_[size_t(slot)].get();
    const Cursor* cur = currentCursor();
    const bool drawCursor = showsCursor_ && cur && cur->picture && cursor.intersects(monitor_);
    if (!canvas_) {
        drawInto(dest, plan.stale, monitor_.topLeft());
        if (drawCursor) {
            xcb_render_composite(c, XCB_RENDER_PICT_OP_OVER, cur->picture.get(), XCB_NONE, dest, 0, 0, 0, 0,
                                 int16_t(cursor.x() - monitor_.x()), int16_t(cursor.y() - monitor_.y()),
                                 uint16_t(cursor.width()), uint16_t(cursor.height()));
        }
        if (!plan.direct.isEmpty()) {
            // Window pixels are frame pixels moved by the target's offset.
            const QPoint origin = monitor_.topLeft() - direct_.offset;
            // With the monitor at (1920, 0) and an offset of (10, 20) the origin is (1910, -20),
            // so the monitor's first pixel lands at (10, 20) in the window.
            drawInto(window, plan.direct, origin);
            // The cursor is clipped to what was drawn into the window, so that it is not blended a
            // second time over pixels that still show it.
            const QRegion underCursor = plan.direct & QRegion(cursor);
            if (drawCursor && !underCursor.isEmpty()) {
                const auto rects = toRects(underCursor, origin);
                xcb_render_set_picture_clip_rectangles(c, window, 0, 0, uint32_t(rects.size()), rects.data());
                xcb_render_composite(c, XCB_RENDER_PICT_OP_OVER, cur->picture.get(), XCB_NONE, window, 0, 0, 0, 0,
                                     int16_t(cursor.x() - origin.x()), int16_t(cursor.y() - origin.y()),
                                     uint16_t(cursor.width()), uint16_t(cursor.height()));
                xcb_xfixes_set_picture_clip_region(c, window, XCB_NONE, 0, 0);
            }
        }
    } else {
        // Bring the monitor-sized canvas up to date, then scale what changed into the frame.
        drawInto(canvasPicture_.get(), plan.canvasStale, monitor_.topLeft());
        // The reverse of the factors in setOutput(): these lead from monitor pixels to frame
        // pixels.
        const double sx = double(size_.width()) / monitor_.width();
        const double sy = double(size_.height()) / monitor_.height();
        const QRegion out = toFramePixels(plan.stale, monitor_, size_);
        const auto rects = toRects(out, QPoint(0, 0));
        xcb_render_set_picture_clip_rectangles(c, dest, 0, 0, uint32_t(rects.size()), rects.data());
        const QRect b = out.boundingRect();
        // Source and destination positions are both frame pixels, since the canvas picture's own
        // transform does the scaling.
        xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, canvasPicture_.get(), XCB_NONE, dest, int16_t(b.x()),
                             int16_t(b.y()), 0, 0, int16_t(b.x()), int16_t(b.y()), uint16_t(b.width()),
                             uint16_t(b.height()));
        xcb_xfixes_set_picture_clip_region(c, dest, XCB_NONE, 0, 0);
        if (drawCursor) {
            xcb_render_composite(c, XCB_RENDER_PICT_OP_OVER, cur->picture.get(), XCB_NONE, dest, 0, 0, 0, 0,
                                 int16_t((cursor.x() - monitor_.x()) * sx), int16_t((cursor.y() - monitor_.y()) * sy),
                                 uint16_t(cursor.width()), uint16_t(cursor.height()));
        }
    }
    lastSlot_ = slot;
    drawCost_ = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    // What differs from the previous frame, in frame pixels.
    const QRegion out =
        !canvas_ ? plan.changed.translated(-monitor_.topLeft()) : toFramePixels(plan.changed, monitor_, size_);
    return pool_->take(slot, out, plan.kept.translated(-monitor_.topLeft()));
}

// Opens a frame: reads the presenter's target, takes its repaint wishes, grabs the server and
// waits until the grab holds. The state read here serves compose() and moveOutOfPresenterWindow()
// for this frame. Returns the number of the request that proved the grab.
uint32_t X11Compositor::beginFrame(X11ServerGrab& grab) {
    xcb_connection_t* c = conn_->get();
    // The presenter's target stays as read until the grab holds (see X11DirectTarget).
    std::unique_lock<std::mutex> lock;
    if (pool_) {
        X11DirectTarget& target = *pool_->directTarget();
        lock = target.lock();
        direct_ = target.state();
        addRepaint(target.takeRepaint());
    }
    grab = X11ServerGrab(c);
    // The reply comes once the grab holds: every event sent before it is then in the queue.
    const uint32_t held = sync();
    // Counted from when the grab is known to hold, so waiting for it does not add to the time
    // endFrame() records.
    grabbedAt_ = std::chrono::steady_clock::now();
    return held;
}

// Moves other clients' windows that sit directly inside the presenter's guarded window out to the
// root, at the place on the screen where they were. The scene learns of it from the events that
// follow, so the list of children does not change during the loop.
void X11Compositor::moveOutOfPresenterWindow() {
    const X11Node* w = direct_.guarded ? scene_.node(direct_.guarded) : nullptr;
    if (!w || w->children.empty()) return;
    // Where the window's inside lies on the root.
    QPoint origin = w->geometry.topLeft() + QPoint(w->border, w->border);
    for (const X11Node* p = scene_.node(w->parent); p && p->id != conn_->root(); p = scene_.node(p->parent))
        origin += p->geometry.topLeft() + QPoint(p->border, p->border);
    for (xcb_window_t id : w->children) {
        const X11Node* child = scene_.node(id);
        // The presenter's own child windows belong there and stay.
        if (!child || child->client == w->client) continue;
        const QPoint at = origin + child->geometry.topLeft();
        conn_->tolerate(xcb_reparent_window(conn_->get(), id, conn_->root(), int16_t(std::clamp(at.x(), -32768, 32767)),
                                            int16_t(std::clamp(at.y(), -32768, 32767))),
                        X11Connection::windowGoneErrors());
    }
}

// Kept as well as passed on, because setOutput() gives it to each new pool.
void X11Compositor::setWake(std::function<void()> wake) {
    wake_ = std::move(wake);
    if (pool_) pool_->directTarget()->setWake(wake_);
}

// Looks at the pending mark first, so that the lock is taken only when there is something to
// fetch. The layout is changed after the lock is released, which keeps the presenter's wait short.
void X11Compositor::takeRepaintRequests() {
    if (!pool_ || !pool_->directTarget()->repaintPending()) return;
    X11DirectTarget& target = *pool_->directTarget();
    QRegion repaint;
    {
        auto lock = target.lock();
        repaint = target.takeRepaint();
    }
    addRepaint(repaint);
}

void X11Compositor::addRepaint(const QRegion& framePixels) {
    if (framePixels.isEmpty()) return;
    if (!canvas_) {
        layout_.addDirty(framePixels.translated(monitor_.topLeft()) & QRegion(monitor_));
        return;
    }
    // A scaled frame: the monitor pixels its pixels show, widened by one for the filter.
    const QRect b = framePixels.boundingRect();
    const double sx = double(monitor_.width()) / size_.width();
    const double sy = double(monitor_.height()) / size_.height();
    // For a 3840 by 2160 monitor in a 1920 by 1080 frame, a 5 by 5 rectangle at (10, 10) covers
    // monitor pixels 20 to 29 each way; this gives 19 to 30, a start of 19 and a width of 12. The
    // last step cuts off what falls outside the monitor.
    const QRect m(int(std::floor(b.x() * sx)) - 1, int(std::floor(b.y() * sy)) - 1, int(std::ceil(b.width() * sx)) + 2,
                  int(std::ceil(b.height() * sy)) + 2);
    layout_.addDirty(QRegion(m.translated(monitor_.topLeft())) & QRegion(monitor_));
}

// The picture of the presenter's window, made once and reused while the target names the same
// window. None is returned when the target offers no window or region, or when no id or format is
// to be had; the frame then goes into its slot alone.
xcb_render_picture_t X11Compositor::directPicture() {
    if (!direct_.window || direct_.region.isEmpty()) return XCB_NONE;
    if (directPicture_ && directPictureWindow_ == direct_.window) return directPicture_.get();
    directPicture_.reset();
    // Cleared together with the picture, so that a failure below cannot leave the old window's id
    // paired with nothing.
    directPictureWindow_ = 0;
    bool alpha = false;
    const xcb_render_pictformat_t format = formatFor(direct_.visual, direct_.depth, &alpha);
    XPicture p = conn_->make<XPicture>();
    if (!p || !format) return XCB_NONE;
    // The presenter's window: it withdraws the target before the window goes, but it may be gone.
    conn_->tolerate(xcb_render_create_picture(conn_->get(), p.get(), direct_.window, format, 0, nullptr),
                    X11Connection::windowGoneErrors());
    directPicture_ = std::move(p);
    directPictureWindow_ = direct_.window;
    return directPicture_.get();
}

// Closes what beginFrame() opened and returns the number of the last request made under the grab.
// The time it was held is kept in lastGrabHold_.
uint32_t X11Compositor::endFrame(X11ServerGrab& grab) {
    const uint32_t last = grab.release();
    lastGrabHold_ =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - grabbedAt_);
    return last;
}
