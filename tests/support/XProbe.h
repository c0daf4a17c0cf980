#pragma once
// A test's own look at the X server, as another client sees it (a share dialog, a window
// manager): a raw xcb connection of its own, independent of the program's X types, with atoms,
// properties, the window tree and pixels read through GetImage or a window's Composite pixmap.
// Every reply is owned and freed when it goes. One probe serves one thread.
#include <xcb/xcb.h>

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QRegion>
#include <QSize>
#include <QString>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

// Frees an xcb reply, error or event with free(), as xcb asks.
struct FreeReply {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using OwnedReply = std::unique_ptr<T, FreeReply>;
// Takes ownership of what an xcb_*_reply (or xcb_request_check, xcb_poll_for_event) returned.
template <class T>
OwnedReply<T> own(T* reply) {
    return OwnedReply<T>(reply);
}

// What a pixel read gives when there is no pixel to read (no 24-bit colour has these high bits).
constexpr uint32_t kNoPixel = 0xdeadbeef;

class XProbe {
public:
    XProbe();                                 // the display of $DISPLAY
    explicit XProbe(const QString& display);  // ":N"
    ~XProbe();
    XProbe(const XProbe&) = delete;
    XProbe& operator=(const XProbe&) = delete;

    bool ok() const { return m_root != 0; }
    xcb_connection_t* connection() const { return m_c; }
    xcb_window_t root() const { return m_root; }
    QSize screenSize() const { return m_screenSize; }
    // A round trip: every request sent so far has been dealt with by the server.
    void sync();

    // The atom of this name, interned once per probe; 0 when the server does not answer.
    xcb_atom_t atom(const QByteArray& name);

    // A property's raw bytes (up to 16 KiB) and its type; empty with type 0 when it is absent.
    QByteArray property(xcb_window_t w, xcb_atom_t property, xcb_atom_t* type = nullptr);
    QByteArray property(xcb_window_t w, const QByteArray& name, xcb_atom_t* type = nullptr) {
        return property(w, atom(name), type);
    }
    // A property of 32-bit items (CARDINAL, WINDOW, ATOM, ...); empty when absent or empty.
    std::vector<uint32_t> property32(xcb_window_t w, const QByteArray& name);
    bool hasProperty(xcb_window_t w, const QByteArray& name);
    // Replaces a property; format is 8, 16 or 32 and data holds whole items of that size.
    void setProperty(xcb_window_t w, const QByteArray& name, xcb_atom_t type, uint8_t format, const QByteArray& data);
    void setProperty32(xcb_window_t w, const QByteArray& name, xcb_atom_t type, const std::vector<uint32_t>& items);

    // The window tree: parent (0 when the window is gone), children bottom to top, and the
    // top-level (child of the root) that holds w: w itself or its window manager's frame.
    xcb_window_t parent(xcb_window_t w);
    std::vector<xcb_window_t> children(xcb_window_t w);
    std::vector<xcb_window_t> stacking() { return children(m_root); }
    xcb_window_t topLevel(xcb_window_t w);
    // Every window below w, depth first.
    std::vector<xcb_window_t> descendants(xcb_window_t w);
    // The window's _NET_WM_PID, 0 when it has none.
    uint32_t netWmPid(xcb_window_t w);
    // A viewable window of process pid embedded (XEmbed) in another process's top-level, as a
    // tray icon is; 0 when there is none.
    xcb_window_t embeddedWindowOf(uint32_t pid);
    // Process pid's open pop-up menus: its viewable override-redirect top-levels that are no tool
    // tips, bottom to top.
    std::vector<xcb_window_t> openMenusOf(uint32_t pid);
    // Where w is in the root's stacking order (its top-level's index), -1 when not there.
    int stackIndex(xcb_window_t w);
    // A window named title (WM_NAME) among the root's children and their descendants, depth
    // levels down; none when there is none.
    std::optional<xcb_window_t> findByName(const QByteArray& title, int depth = 3);

    bool exists(xcb_window_t w);
    bool isViewable(xcb_window_t w);
    // The window's rectangle on the root (its origin translated, its size); null when gone.
    QRect rootGeometry(xcb_window_t w);
    // The window's own geometry in its parent, border included.
    QRect outerGeometry(xcb_window_t w);
    // The rectangle of w's top-level on the root, border included.
    QRect frameRect(xcb_window_t w) { return outerGeometry(topLevel(w)); }

    // A drawable's pixels in rect (drawable coordinates) as an RGB32 image, read with GetImage;
    // null when it cannot be read (gone, or rect not inside it).
    QImage image(xcb_drawable_t drawable, const QRect& rect);
    // The whole screen as the X server shows it.
    QImage screenImage() { return image(m_root, QRect(QPoint(0, 0), m_screenSize)); }
    // One pixel as 0xRRGGBB; kNoPixel when it cannot be read.
    uint32_t pixel(xcb_drawable_t drawable, int x, int y);

    // Redirects a window to off-screen storage (as a window capturer does), so that its own
    // content can be read below even where other windows cover it.
    void redirect(xcb_window_t w);
    // The window's own content in area (window coordinates; null area: the whole window) read
    // from a pixmap named now through Composite; null when it has none (not redirected,
    // unmapped, gone).
    QImage windowImage(xcb_window_t w, QRect area = {});
    // The window's own content at these points (0xRRGGBB; kNoPixel where unreadable).
    std::vector<uint32_t> windowPixels(xcb_window_t w, const std::vector<QPoint>& points);

private:
    void connect(const char* display);

    xcb_connection_t* m_c = nullptr;
    xcb_window_t m_root = 0;
    QSize m_screenSize;
    QHash<QByteArray, xcb_atom_t> m_atoms;
};

// How many pixels of the image (inside area; null area: all of it) have exactly this colour
// (0xRRGGBB); 0 for a null image.
int countColor(const QImage& image, uint32_t rgb, QRect area = {});
int countColor(const QImage& image, uint32_t rgb, const QRegion& region);
// How many pixels a region covers.
int area(const QRegion& region);
// How many pixels of the image inside region (image coordinates) differ by more than tolerance in
// a channel from the expected image placed at origin; expected pixels that are not opaque (rounded
// corners, blended with what lies behind) are not compared.
int countUnlike(const QImage& image, const QImage& expected, QPoint origin, const QRegion& region, int tolerance);
