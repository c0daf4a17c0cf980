// The private X server and the test window program work: openbox manages the window, the
// window shows its colour, and everything is stopped by PID.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>

#include "support/XServer.h"

namespace {

uint32_t pixelAt(xcb_connection_t* c, xcb_window_t root, int x, int y) {
    auto* r = xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, x, y, 1, 1, ~0u), nullptr);
    uint32_t v = 0xdeadbeef;
    if (r && xcb_get_image_data_length(r) >= 4) v = *reinterpret_cast<uint32_t*>(xcb_get_image_data(r)) & 0xffffff;
    free(r);
    return v;
}

}  // namespace

TEST(XServerSupport, StartsServerWithWindowManagerAndColorWindow) {
    pid_t server = 0, wm = 0, client = 0;
    {
        XServer x;
        ASSERT_TRUE(x.ok()) << x.error().toStdString();
        server = x.serverPid();
        wm = x.windowManagerPid();
        EXPECT_GT(wm, 0);
        EXPECT_EQ(qgetenv("DISPLAY"), x.display().toLocal8Bit());

        ChildProcess win;
        ASSERT_TRUE(win.start(colorwinPath(), {"--color", "00ff00", "--geometry", "300x200+400+300"}));
        ASSERT_TRUE(win.waitFor("ready"));
        client = win.pid();

        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        ASSERT_FALSE(xcb_connection_has_error(c));
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        EXPECT_EQ(pixelAt(c, root, 550, 400), 0x00ff00u);
        EXPECT_TRUE(win.command("color 0000ff"));
        EXPECT_EQ(pixelAt(c, root, 550, 400), 0x0000ffu);
        EXPECT_TRUE(win.command("move 700 500"));
        // The window manager carries out the move on its own time: wait for it.
        bool moved = false;
        for (int i = 0; i < 100 && !moved; ++i) {
            EXPECT_TRUE(win.command("sync"));
            moved = pixelAt(c, root, 550, 400) != 0x0000ffu;
            if (!moved) usleep(20000);
        }
        EXPECT_TRUE(moved);
        xcb_disconnect(c);
    }
    // Everything was stopped.
    EXPECT_NE(kill(server, 0), 0);
    EXPECT_NE(kill(wm, 0), 0);
    EXPECT_NE(kill(client, 0), 0);
}
