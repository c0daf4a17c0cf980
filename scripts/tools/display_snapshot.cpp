// ul_display_snapshot FILE.png: saves what the X display ($DISPLAY) shows now, the root window's
// pixels, as a PNG file. Used by scripts/run.sh on its private display.
#include <xcb/xcb.h>

#include <QImage>
#include <cstdio>
#include <cstdlib>
#include <memory>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE.png\n", argv[0]);
        return 2;
    }
    // xcb_connect does not return null on failure; the error has to be asked for.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "cannot connect to the X display\n");
        return 1;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const int w = screen->width_in_pixels, h = screen->height_in_pixels;
    // xcb allocates the reply with malloc, hence free as the deleter.
    std::unique_ptr<xcb_get_image_reply_t, decltype(&free)> image(
        xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, uint16_t(w), uint16_t(h), ~0u), nullptr),
        &free);
    int status = 1;
    // The code below reads four bytes for each pixel, so 1920 x 1080 needs 8294400 bytes. A
    // display with 16 bits per pixel returns half of that and is refused here.
    if (!image || xcb_get_image_data_length(image.get()) < w * h * 4) {
        std::fprintf(stderr, "cannot read the display's pixels\n");
    } else {
        // The view borrows the reply's bytes without copying them, so the reply must live until
        // the save is done.
        const QImage view(xcb_get_image_data(image.get()), w, h, w * 4, QImage::Format_RGB32);
        if (view.save(QString::fromLocal8Bit(argv[1]), "PNG"))
            status = 0;
        else
            std::fprintf(stderr, "cannot write %s\n", argv[1]);
    }
    xcb_disconnect(c);
    return status;
}
