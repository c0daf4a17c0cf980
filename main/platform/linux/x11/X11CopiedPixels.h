#pragma once
// Which pixels of a top-level's new pixmap may still hold the server's copy of a hidden window,
// judged by the pixels themselves rather than by Damage.
//
// The server fills a new window pixmap with a copy of the screen beneath it, hidden windows
// included, and it reports the damage of one drawing request as the bounding box of all it draws
// (a fill of many rectangles, arcs, polygons, text): a window without a background that paints
// only an outline in one request gets its whole box reported, its inside still the copy. So where
// the copy can have come from a hidden window, a pixel is shown only once it is known to differ
// from what was copied there:
// - As soon as the capture reads that a window was mapped (or resized), it reads, with the server
//   grabbed, the new pixmap and the pixmaps of the windows the copy came from there (the ones on
//   top at that moment). A pixel that differs from its source was drawn by the owner; one that
//   holds just the source's pixel there (or beside it) stays in doubt. Where the source is not
//   known for sure (under a compositing manager it changed shortly before, so the screen may not
//   have shown its change yet; the source's own pixel is not opaque) every pixel stays in doubt.
// - The pixels in doubt are kept (in this process's memory); a pixel leaves the doubt once it
//   differs from what it held then: only drawing into the window changes a pixmap's pixels.
// Pixels the owner drew in the very colour of the copy stay in doubt: what lies behind the window
// shows there instead. Nothing is ever drawn into another client's window.
#include <xcb/xcb.h>
#include <QRect>
#include <QRegion>
#include <chrono>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

class X11Connection;
class X11Scene;
class CaptureLayout;

class X11CopiedPixels {
public:
    // The current pixmap of a top-level as the compositor named it (0 when none).
    struct NamedPixmap {
        xcb_pixmap_t pixmap = 0;
        uint8_t depth = 0;
    };
    using PixmapOf = std::function<NamedPixmap(xcb_window_t top)>;

    X11CopiedPixels(X11Connection& conn, X11Scene& scene, CaptureLayout& layout, PixmapOf pixmapOf);

    // Redirects the root's children (automatically: the server keeps drawing the screen), so that
    // every mapped top-level gets a new pixmap: these are not judged (they copy the screen where
    // the window itself shows; where others covered it, the capture's repaint request counts).
    void redirect();
    // Every event, before the scene handles it and after.
    void beforeEvent(const xcb_generic_event_t* e);
    void afterEvent(const xcb_generic_event_t* e);
    // Damage of a top-level (its own coordinates), with the event's sequence number.
    void damaged(xcb_window_t top, const QRect& local, uint32_t sequence);
    // The compositor named a pixmap of top: the layout learns what of it is in doubt.
    void pictureMade(xcb_window_t top);
    // The window presenting the capture: its content is the capture's own frames.
    void setPresenter(xcb_window_t window) { m_presenter = window; }

    // Within the frame's grab, every event before it read: lets go of pixels no longer needed.
    void judgePending();
    // Drawing in doubtful pixels waits to be compared; recheck() compares it (no grab needed).
    bool recheckPending() const { return m_recheckPending; }
    void recheck();

    struct Figures {
        uint64_t judged = 0;    // new pixmaps judged
        uint64_t compared = 0;  // pixels read and compared
        uint64_t readUs = 0;    // time spent reading and comparing, microseconds
        size_t keptPixels = 0;  // pixels kept in memory now
        size_t doubtful = 0;    // top-levels with pixels in doubt now
    };
    Figures figures() const;

private:
    struct Record {
        bool judged = false;
        uint32_t readUpTo = 0;  // events older than this changed what was read
        QRegion risky;          // pixmap coordinates: the copy may be a hidden window's there
        QPoint origin;          // the pixmap's place (root coordinates) when it was made
        QRegion doubtful;       // pixmap coordinates
        QRect kept;             // pixmap coordinates of the pixels kept
        std::vector<uint32_t> pixels;
        QRegion recheck;                    // pixmap coordinates: drawn since, to compare
        std::vector<xcb_window_t> sources;  // the windows compared with
    };
    struct Source {
        xcb_window_t id;
        QRegion part;        // root coordinates
        bool alpha = false;  // its format has alpha
    };

    QRect rootRectOf(xcb_window_t w) const;
    // The part of root (root coordinates) where top's pixels may be a hidden window's.
    QRegion riskyPart(xcb_window_t top, const QRegion& root) const;
    // What the screen shows changed at root (drawn: window drew there; else windows came, went or
    // moved there).
    void noteChange(xcb_window_t changed, const QRegion& root, uint32_t sequence, bool drawn);
    // Judges top's pixmap made now (the scene as it stood then); withSelf: top was on the screen
    // and its own pixels are part of the copy.
    // Judges top's pixmap made now (the scene as it stood then); carried: pixels in doubt before.
    void judge(xcb_window_t top, Record& rec, const QRegion& carried);
    // What changed lately where a copy can have come from window (root coordinates).
    QRegion recentChanges(xcb_window_t window);
    void dropOldChanges();
    // Asks for the pixels of a drawable over r (its own coordinates); takes them, RGB only (false
    // when there are none: gone, another depth).
    xcb_get_image_cookie_t requestImage(xcb_drawable_t d, const QRect& r);
    bool takeImage(xcb_get_image_cookie_t cookie, const QRect& r, std::vector<uint32_t>& out, bool keepAlpha = false);
    void publish(xcb_window_t top, const Record& rec);

    X11Connection& m_conn;
    X11Scene& m_scene;
    CaptureLayout& m_layout;
    PixmapOf m_pixmapOf;
    xcb_window_t m_presenter = 0;
    std::unordered_map<xcb_window_t, Record> m_records;
    // Changes of what the screen shows (root coordinates), newest last: the screen may not show
    // them yet (the server, or a compositing manager, brings it up to date a moment later).
    struct Change {
        std::chrono::steady_clock::time_point at;
        xcb_window_t window;  // drawn into (0: a window moved, came or went there)
        QRegion region;
    };
    std::vector<Change> m_recent;
    xcb_window_t m_resizing = 0;
    QRegion m_resizedDoubt;
    bool m_recheckPending = false;
    bool m_swap = false;  // the server's images are most significant byte first
    Figures m_figures;
};

// Pixels set in mask (row-major, width w, height h), as a region offset by origin.
QRegion regionOfMask(const std::vector<uint8_t>& mask, int w, int h, QPoint origin);
