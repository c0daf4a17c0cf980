/*
 * Takes a still image of one window from the off-screen pixmap that Composite keeps for its
 * top-level window, so windows lying above it do not show in the result. The constructor's
 * redirection must be in place first; captureNow() then finds the top-level, locates the window
 * within it, reads that rectangle and scales it on request. It waits for each reply in turn, so
 * captureWindow() finishes without suspending.
 */
#include "X11WindowCapture.h"

#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <QRect>

namespace {

constexpr int kWindowCaptureFailed = -3802;
Error failure(const QString& message) { return Error{kCaptureErrorDomain, kWindowCaptureFailed, message}; }

// Drops the errors and events that the checked requests left queued.
void drain(xcb_connection_t* c) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) free(e);
}

}  // namespace

X11WindowCapture::X11WindowCapture(const char* display) : m_conn(X11Connection::open(display)) {
    if (!m_conn || !m_conn->isOpen() || !m_conn->extensions().composite.atLeast(0, 2)) return;
    // Automatic mode leaves the server to keep drawing the windows on screen. The round trip after
    // it has the redirection processed before any capture.
    xcb_composite_redirect_subwindows(m_conn->get(), m_conn->root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    m_conn->roundTrip();
}

// The connection's end undoes the redirection.
X11WindowCapture::~X11WindowCapture() = default;

QCoro::Task<Expected<QImage>> X11WindowCapture::captureWindow(uint32_t window, int width, int height) {
    co_return captureNow(window, width, height);
}

Expected<QImage> X11WindowCapture::captureNow(uint32_t window, int width, int height) {
    if (!m_conn || !m_conn->isOpen() || m_conn->broken())
        return failure(QStringLiteral("cannot connect to the X display"));
    if (!m_conn->extensions().composite.atLeast(0, 2))
        return failure(QStringLiteral("The X server has no Composite extension"));
    xcb_connection_t* c = m_conn->get();
    const xcb_window_t root = m_conn->root();
    // Its destructor runs on every return path, early failures included.
    struct Drain {
        xcb_connection_t* c;
        ~Drain() { drain(c); }
    } drainAtEnd{c};

    // The window's top-level: the root's child that holds it (a frame of the window manager).
    xcb_window_t top = window;
    // For a client inside a frame, the first pass moves top to the frame and the second finds the
    // root as parent and stops. The bound keeps the loop finite.
    for (int depth = 0; depth < 64; ++depth) {
        xcb_generic_error_t* e = nullptr;
        XReply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(c, xcb_query_tree(c, top), &e));
        free(e);
        if (!t) return failure(QStringLiteral("The window is gone"));
        if (t->parent == root || t->parent == XCB_NONE) break;
        top = t->parent;
    }
    xcb_generic_error_t* e = nullptr;
    XReply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), &e));
    free(e);
    if (!attrs) return failure(QStringLiteral("The window is gone"));
    // Composite can name a pixmap only for a viewable window.
    if (attrs->map_state != XCB_MAP_STATE_VIEWABLE) return failure(QStringLiteral("The window is not on screen"));
    XReply<xcb_get_geometry_reply_t> topGeometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, top), &e));
    free(e);
    XReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), &e));
    free(e);
    XReply<xcb_translate_coordinates_reply_t> at(
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, top, 0, 0), &e));
    free(e);
    if (!topGeometry || !geometry || !at) return failure(QStringLiteral("The window is gone"));

    // The window's own area inside its top-level's pixmap (which includes the border).
    const QRect pixmapRect(0, 0, topGeometry->width + 2 * topGeometry->border_width,
                           topGeometry->height + 2 * topGeometry->border_width);
    // Translated coordinates start inside the top-level's border, the pixmap at its outer edge:
    // (5, 25) with a border of 2 becomes (7, 27).
    QRect area(at->dst_x + topGeometry->border_width, at->dst_y + topGeometry->border_width, geometry->width,
               geometry->height);
    // Reading outside a pixmap is an X error, so overhanging parts are cut off.
    area &= pixmapRect;
    if (area.isEmpty()) return failure(QStringLiteral("The window has no pixels"));

    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    if (xcb_generic_error_t* err = xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, top, pixmap))) {
        free(err);
        return failure(QStringLiteral("Could not read the window's pixels"));
    }
    XReply<xcb_get_image_reply_t> img(
        xcb_get_image_reply(c,
                            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, int16_t(area.x()), int16_t(area.y()),
                                          uint16_t(area.width()), uint16_t(area.height()), ~0u),
                            &e));
    free(e);
    // The reply holds its own copy of the pixels, so the name can go before the result is checked,
    // which covers the failure path too.
    xcb_free_pixmap(c, pixmap);
    xcb_flush(c);
    // Four bytes per pixel are required: 100x50 needs 20000 bytes, so a 16-bit image with 10000 is
    // refused.
    if (!img || xcb_get_image_data_length(img.get()) < area.width() * area.height() * 4)
        return failure(QStringLiteral("Could not read the window's pixels"));
    // Depth 32 windows hold premultiplied alpha; depth 24 ones no alpha at all.
    const QImage view(xcb_get_image_data(img.get()), area.width(), area.height(), area.width() * 4,
                      img->depth == 32 ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    // The view borrows the reply's memory, which is freed on return; the copy owns its pixels.
    QImage image = view.copy();
    // A zero or negative width or height keeps the window's own size.
    if (width > 0 && height > 0 && image.size() != QSize(width, height))
        image = image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return image;
}
