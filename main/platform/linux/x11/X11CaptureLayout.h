#pragma once
// What a captured frame shows, as plain code over regions (no X requests here): which top-levels
// are left out whole and which parts of the others, which pixels of a window's pixmap are not
// trusted yet, and where each drawn window is seen.
//
// Two rules keep hidden windows out on any window manager:
// - Every window of a top-level's tree is attributed. A top-level that is itself hidden, or a
//   frame (of the window manager or anyone else) around a hidden client, or a window manager's
//   window holding any hidden window, is left out whole: its title bar may name what is hidden.
//   Any other top-level holding a hidden window has that window's area left out.
// - A window's pixmap holds, until its owner draws there, whatever the server put into it (a new
//   pixmap starts as a copy of the screen, hidden windows included): such pixels are not shown.
#include <QRect>
#include <QRegion>
#include <QSize>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

// What the filter leaves out.
struct CaptureExclusions {
    std::set<int32_t> pids;      // processes whose windows are left out
    bool unknownHidden = false;  // also windows whose process cannot be told
    // Application IDs left out (an ID also covers IDs that extend it after a "."), also of
    // processes that started after the filter was made.
    QStringList bundleIDs;
    bool notificationWindows = false;   // windows of the notification type, from any process
    int32_t notificationServerPid = 0;  // unless it is the window or compositing manager, or a shell
    bool any() const {
        return !pids.empty() || unknownHidden || !bundleIDs.isEmpty() || notificationWindows ||
               notificationServerPid != 0;
    }
};

// What is known of one X client: from all of its windows, mapped or not.
struct ClientFacts {
    int32_t pid = 0;       // X-Resource
    int32_t netWmPid = 0;  // the first _NET_WM_PID among its windows
    QStringList classes;   // distinct WM_CLASS classes of its windows
    bool remote = false;   // its windows name another machine (WM_CLIENT_MACHINE)
};

// What is known of one window for the hiding rule.
struct WindowFacts {
    int32_t netWmPid = 0;
    QString wmClass;  // its own, or its nearest ancestor's of the same client
    bool notificationType = false;
};

struct HidingRule {
    CaptureExclusions exclusions;
    // Whether the application ID of (pid, class) is hidden; pid 0: by the class alone.
    std::function<bool(int32_t pid, const QString& wmClass)> idHidden;
    // Whether a process is the window manager, the compositing manager or draws the desktop or a
    // dock: the notification server's rule does not take its windows.
    std::function<bool(int32_t pid)> isShell;

    // Hidden-ness is decided per window from its own client: a client of one local application by
    // its process (and the class of its windows); a relay (X forwarding) by the window's own class;
    // a local client of several classes by the window's own class, alone and with the client's
    // process; left out where in doubt.
    bool hides(const WindowFacts& w, const ClientFacts& client) const;
};

// One viewable window of a top-level's tree.
struct TreeWindow {
    uint32_t id = 0;
    uint32_t client = 0;      // X client
    QRect rect;               // root coordinates, clipped by its ancestors
    bool hidden = false;      // belongs to a hidden application
    bool hasWmState = false;  // a client window of a window manager
    bool inputOnly = false;
    bool inClient = false;  // the WM_STATE client or a window inside it
    uint32_t parent = 0;    // its parent window (0 unknown)
};

// A hidden window inside a shown one (an embedded window, a hidden application's tray icon):
// its place shows its parent's background, the colour of the parent's pixel at sample (a point
// of the parent that no other window of the tree covers), rather than what lies behind the
// top-level. Root coordinates.
struct HoleFill {
    QRect hole;
    QPoint sample;
    bool operator==(const HoleFill&) const = default;
};

struct TopLevelVerdict {
    bool outWhole = false;
    bool holdsHiddenClient = false;  // left out because of a hidden client inside it
    QRegion holes;                   // root coordinates: parts left out
    std::vector<HoleFill> fills;     // of those, the ones that show their parent's background
};

// tree: the top-level first, then the viewable windows of its tree; wmClient: the window
// manager's X client (0 unknown).
TopLevelVerdict judgeTopLevel(const std::vector<TreeWindow>& tree, uint32_t wmClient);

// Pixels of one pixmap (its own coordinates) that are not trusted, each part until a drawing
// reported after a given request of ours (the repaint we asked for), so that the server's own
// copying, reported before, never counts as the owner's drawing.
class UntrustedPixels {
public:
    // From sequence on (the sequence number of the request asking for the repaint).
    void add(const QRegion& region, uint32_t sequence);
    // The owner drew region; eventSequence is the 16-bit sequence number of the damage event.
    // Returns whether anything became trusted.
    bool drawn(const QRegion& region, uint16_t eventSequence);
    // Every request up to sequence has been handled and its events read: later drawing counts
    // for every part whose repaint request is that old.
    void settledUpTo(uint32_t sequence);
    QRegion region() const;
    bool isEmpty() const { return parts_.empty(); }
    void clear() { parts_.clear(); }

private:
    struct Part {
        QRegion region;
        uint32_t sequence;
        bool settled;
    };
    std::vector<Part> parts_;
};

// One top-level to draw, bottom to top.
struct LayerInput {
    QRect rect;  // root coordinates
    bool opaque = true;
    QRegion left;  // root coordinates: parts not shown (holes, untrusted pixels)
};

struct LayerOutput {
    std::vector<QRegion> visible;  // per input: where it is seen, within the monitor
    QRegion background;            // at least where no drawn opaque window is
};

// How many pieces the region of what opaque windows cover may have (see computeVisible), and the
// regions of what must be drawn again before they become their bounding rectangle.
constexpr int kMaxCoverRects = 128;
constexpr int kMaxDirtyRects = 64;

// A window shows where it is drawn and no opaque window above covers it; what lies behind its
// left-out parts shows through them. Each window's region is within its shown parts on the
// monitor and holds at least every pixel where it is seen; past maxCoverRects pieces of what is
// covered, it may hold more (drawn bottom to top, the picture is the same), so that the cost and
// the size of the result grow with the number of windows, not with its square.
LayerOutput computeVisible(const std::vector<LayerInput>& bottomToTop, const QRect& monitor,
                           int maxCoverRects = kMaxCoverRects);

// into += more, as its bounding rectangle once it has more than maxRects pieces.
void addBounded(QRegion& into, const QRegion& more, int maxRects);

// The X requests the capture's layout asks for: done by the compositor (thin Composite, Damage
// and Render calls), faked by tests.
class LayoutRequests {
public:
    virtual ~LayoutRequests() = default;
    // Names the top-level's current pixmap (and makes its picture) unless it has one for its
    // current generation; whether it has one now. opaque: whether its format has no alpha.
    virtual bool namePixmap(uint32_t top, bool* opaque) = 0;
    // Lets the top-level's pixmap go (it was unmapped); gone: also its damage object.
    virtual void releasePixmap(uint32_t top, bool gone) = 0;
    // Asks the windows of the top-level's tree to repaint region (root coordinates); returns the
    // sequence number from which their drawing counts.
    virtual uint32_t requestRepaint(uint32_t top, const QRegion& region) = 0;
    // The sequence number of a request sent now: drawing reported with it or later counts.
    virtual uint32_t nextSequence() = 0;
    // The scene still has this top-level (it may have gone since the last layout).
    virtual bool exists(uint32_t top) = 0;
};

// One top-level as the scene has it now.
struct TopLevelInput {
    uint32_t id = 0;
    QRect rect;  // outer rectangle, root coordinates
    // The part of rect the screen shows (less a frame's invisible borders); none: all of it.
    std::optional<QRect> visibleRect;
    bool mapped = false;
    bool drawable = false;         // mapped, not input-only, its attributes known
    bool treeDirty = false;        // some window of its tree is not read yet
    bool freshPixmap = false;      // it has no pixmap yet for its current generation
    uint32_t client = 0;           // its WM_STATE client window (0 none)
    std::vector<TreeWindow> tree;  // drawable ones: the top-level, then the viewable windows of its tree
};

// What one top-level is at the last layout.
struct LayoutWindow {
    bool named = false;  // it has a pixmap
    bool opaque = true;
    bool drawn = false;
    bool wasOut = false;  // mapped and left out at the last layout
    // It held a hidden client: out until every pixel has been drawn again since the client left,
    // or until it is unmapped.
    bool heldHidden = false;
    uint32_t heldClient = 0;
    std::unordered_map<uint32_t, QRect> tree;  // viewable windows at the last layout
    QRect rect;
    QRegion visible;
    QRegion holes;                // root coordinates, at the last layout
    std::vector<HoleFill> fills;  // of the holes, those filled with the parent's background
    // At the last visibility: the fills drawn (their sample pixel trusted) and their area.
    std::vector<HoleFill> filled;
    QRegion filledArea;
    // Root coordinates: a frame's invisible borders, never drawn (what lies behind shows there).
    QRegion invisible;
    // Pixmap coordinates: pixels its owner has not drawn since the server put them there.
    UntrustedPixels untrusted;
    // Pixmap coordinates: pixels that may still hold the server's copy of a hidden window, as
    // their contents tell (all of a new pixmap until it is judged; see X11CopiedPixels).
    QRegion copied;
};

// What a frame of one monitor shows, and which pixels must be drawn again, as plain code: the
// drawn top-levels and where each is seen, the parts left out, the trust of each pixmap's pixels
// (from damage and the structural changes before it), and what each pool slot and the canvas
// must catch up on. X requests go through LayoutRequests.
class CaptureLayout {
public:
    explicit CaptureLayout(LayoutRequests& requests) : requests_(requests) {}

    // The captured area (root coordinates) and the number of pool slots: everything is stale.
    void setOutput(const QRect& monitor, int slotCount);
    // Gives back the room of top-levels that went (after many left at once).
    void compact();
    const QRect& monitor() const { return monitor_; }

    // Lays out the top-levels (bottom to top) of the scene now; wmClient: the window manager's
    // X client (0 unknown). Top-levels it knew that are not in the list are gone.
    void update(const std::vector<TopLevelInput>& bottomToTop, uint32_t wmClient);
    // Recomputes where each drawn window is seen (after trust changed).
    void updateVisible();

    // A top-level's pixels (its own coordinates) not to be trusted until it draws there again; its
    // windows are asked to repaint them (its place: topRect).
    void markUntrusted(uint32_t top, const QRect& topRect, const QRegion& local);
    QRegion untrustedOf(uint32_t top) const;
    // Which of a top-level's pixels (its own coordinates) may still hold a copy of a hidden window.
    void setCopied(uint32_t top, const QRegion& local);
    // Every drawn window has drawn all of its pixels since its pixmap was made.
    bool allTrusted() const;

    // Damage: the owner (or the server) drew local (the top-level's coordinates), reported with
    // the 16-bit sequence number eventSequence.
    void damaged(uint32_t top, const QRect& local, uint16_t eventSequence);
    // A structural change of a viewable window: its event's sequence number, where it was (root
    // coordinates), the top-level it is in (or is).
    void structural(uint16_t eventSequence, const QRect& was, uint32_t top);
    // Whether a change of a window inside top (not top itself) may leave pixels of a hidden
    // window behind in top's pixmap: a drawn or drawable top-level that is not left out whole.
    bool tracksLeftBehind(uint32_t top) const;
    // Such a window moved or went from was (root coordinates); hiddenWindow: it is hidden.
    void leftBehind(uint32_t top, const QRect& was, bool hiddenWindow);
    // Drawing waits to count until every event before it has been read.
    bool trustPending() const { return !pendingDamage_.empty(); }
    // Every event before the reply to request syncSequence has been handled: drawing reported
    // before it counts, where it came after the repaint request. Returns whether it asked for
    // repaints.
    bool applyTrust(uint32_t syncSequence);
    // Asks for the repaint of what hidden windows left behind where they were; returns whether
    // there was any.
    bool untrustLeftBehind();

    // Something must be drawn again.
    void addDirty(const QRegion& region) { addBounded(dirty_, region, kMaxDirtyRects); }
    void markAll();
    // The desktop background changed: everywhere it shows is stale.
    void backgroundChanged();
    bool pending() const { return !dirty_.isEmpty() || needLayout_ || needVisible_; }
    bool hasDirty() const { return !dirty_.isEmpty(); }
    bool needsLayout() const { return needLayout_; }
    bool needsVisible() const { return needVisible_; }

    // A frame: takeDirty() first (what changed since the last frame; every slot and the canvas
    // become stale there), then planFrame() for the slot drawn into.
    QRegion takeDirty();
    // direct: where the frame goes straight into the presenter's window instead of the slot; the
    // slot stays stale there until it is drawn outside that region.
    struct FramePlan {
        QRegion stale;        // root coordinates: to draw into the slot
        QRegion canvasStale;  // root coordinates: to draw into the monitor-sized canvas
        QRegion changed;      // root coordinates: what differs from the frame before
        QRegion direct;       // root coordinates: to draw into the window (what changed there)
        QRegion kept;         // root coordinates: what the slot does not hold of this frame
    };
    FramePlan planFrame(int slot, QRegion changed, const QRect& cursor, const QRegion& direct = QRegion());

    const std::vector<uint32_t>& drawOrder() const { return drawOrder_; }  // bottom to top
    const QRegion& background() const { return background_; }              // where no drawn opaque window is
    const LayoutWindow* window(uint32_t top) const;
    bool isDrawn(uint32_t top) const;

private:
    LayoutRequests& requests_;
    QRect monitor_;
    std::unordered_map<uint32_t, LayoutWindow> windows_;
    std::vector<uint32_t> drawOrder_;
    QRegion background_;
    QRegion dirty_;  // root coordinates
    bool needLayout_ = false;
    bool needVisible_ = false;
    std::vector<QRegion> stale_;      // per pool slot, root coordinates
    std::vector<QRect> cursorDrawn_;  // per pool slot, root coordinates
    QRect lastCursor_;                // where the last frame's cursor is
    QRegion canvasStale_;
    struct Drawn {
        uint32_t window;
        QRect local;
        uint16_t sequence;
    };
    std::vector<Drawn> pendingDamage_;
    // Structural changes (windows unmapped, moved, restacked, ...) since the last sync point,
    // with the area each uncovered. The server reports as damage what it puts into the windows
    // such a change exposes (a window without a background gets pixels it did not draw, a copy of
    // the screen among them), and the moved window's own pixmap, with the change's sequence
    // number: drawing reported with that number there, or on the changed top-level, does not
    // count as the owner's, and those pixels are asked to be repainted.
    struct Structural {
        uint16_t sequence;
        QRect uncovered;    // root coordinates
        uint32_t topLevel;  // the top-level the changed window is in (or is)
    };
    std::vector<Structural> structural_;
    // Areas of top-levels (root coordinates) where a hidden window of their tree was before it
    // moved or went: untrusted at the next sync point or frame.
    std::vector<std::pair<uint32_t, QRegion>> leftBehind_;
};

// A region of the monitor (root coordinates) in the pixels of a frame of another size, widened
// by a pixel for the scaling filter.
QRegion toFramePixels(const QRegion& region, const QRect& monitor, QSize frame);
