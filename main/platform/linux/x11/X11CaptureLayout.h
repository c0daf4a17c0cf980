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
#include <QStringList>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

// What the filter leaves out.
struct CaptureExclusions {
    std::set<int32_t> pids;      // processes whose windows are left out
    bool unknownHidden = false;  // also windows whose process cannot be told
    // Application IDs left out (an ID also covers IDs that extend it after a "."), also of
    // processes that started after the filter was made.
    QStringList bundleIDs;
    bool notificationWindows = false;  // windows of the notification type, from any process
    int32_t notificationServerPid = 0; // unless it is the window or compositing manager, or a shell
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
    // its process (and the class of its windows); a relay (X forwarding) or a client of several
    // applications by the window's own class, and left out where in doubt.
    bool hides(const WindowFacts& w, const ClientFacts& client) const;
};

// One viewable window of a top-level's tree.
struct TreeWindow {
    uint32_t id = 0;
    uint32_t client = 0;     // X client
    QRect rect;              // root coordinates, clipped by its ancestors
    bool hidden = false;     // belongs to a hidden application
    bool hasWmState = false; // a client window of a window manager
    bool inputOnly = false;
    bool inClient = false;   // the WM_STATE client or a window inside it
};

struct TopLevelVerdict {
    bool outWhole = false;
    bool holdsHiddenClient = false;  // left out because of a hidden client inside it
    QRegion holes;                   // root coordinates: parts left out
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
    QRect rect;        // root coordinates
    bool opaque = true;
    QRegion left;      // root coordinates: parts not shown (holes, untrusted pixels)
};

struct LayerOutput {
    std::vector<QRegion> visible;  // per input: where it is seen, within the monitor
    QRegion background;            // where no drawn opaque window is
};

// A window shows where it is drawn and no opaque window above covers it; what lies behind its
// left-out parts shows through them.
LayerOutput computeVisible(const std::vector<LayerInput>& bottomToTop, const QRect& monitor);
