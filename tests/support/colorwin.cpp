// ul_colorwin: a tiny X client for tests. Maps one top-level window of a solid colour and prints
// "ready <window id>" once it is mapped and exposed; then runs until killed, obeying one command
// per line on stdin and answering each with "ok ..." (after a round trip to the server) or
// "error ...".
//
// Options:
//   --color RRGGBB         fill colour (default ff0000)
//   --geometry WxH+X+Y     size and position (default 200x200+100+100)
//   --class INSTANCE,CLASS WM_CLASS (default ul_colorwin,UlColorwin)
//   --title TEXT           WM_NAME and _NET_WM_NAME
//   --prop NAME=VALUE      a text property (UTF8_STRING) on the client's managed windows, such as
//                          _GTK_APPLICATION_ID=org.example.App; may be given more than once
//   --pid N | --no-pid     _NET_WM_PID value (default: own PID) or none at all (on every managed
//                          window of this client)
//   --override-redirect    an unmanaged window (a popup)
//   --above                _NET_WM_STATE_ABOVE before mapping
//   --type NAME            _NET_WM_WINDOW_TYPE_<NAME> (dock, notification, desktop, ...)
//   --opacity F            _NET_WM_WINDOW_OPACITY (0..1)
//   --wm-state             sets WM_STATE Normal itself (an unmanaged window posing as managed)
//   --background-none      no background: until it paints, the window shows what the server put there
//   --paint-delay MS       paint the main window only MS milliseconds after it is shown, each time
//                          it is mapped, and print "painted" then
//   --outline              paint only a 2-pixel border of the colour, never the inside (with
//                          --background-none the inside keeps whatever the server put there),
//                          one fill request per side
//   --corners              paint only two 8x8 squares of the colour, at the top-left and the
//                          bottom-right corners
//   --one-request          paint the outline's sides or the two corners in one fill request (the
//                          server then reports as damage the bounding box: the whole window)
//   --cursor RRGGBB        a cursor of its own on all its windows: a solid 24x24 square of that
//                          colour (ARGB, Render CreateCursor), hot spot in its middle
//   --wander DX,DY,MS,N    move by (DX,DY) every MS milliseconds, reversing after N steps
//   --cycle MS             repaint the whole window every MS milliseconds, alternating between
//                          the colour and its inverse
// Commands (on the main window unless said otherwise):
//   move X Y | resize W H | color RRGGBB | raise | lower | map | unmap | title TEXT
//   prop NAME VALUE         sets (or, without VALUE, deletes) a text property of the main window
//   on ID COMMAND ...       move, resize, color, raise, lower, map or unmap another window of
//                           this client
//   popup X Y W H RRGGBB    another window, override-redirect, no _NET_WM_PID; answers "ok <id>"
//   window X Y W H RRGGBB   another managed window of this client; answers "ok <id>"
//   embed PARENT X Y W H RRGGBB
//                           another window of this client, reparented into window PARENT (of
//                           any client) at X,Y of it and mapped there; answers "ok <id>" once it
//                           is mapped (shown, unless PARENT is not)
//   reparent ID PARENT X Y  moves window ID of this client into PARENT (0: the root) at X,Y
//   flicker ID MS           maps and unmaps window ID every MS milliseconds (0: stop, mapped)
//   fork X Y W H RRGGBB     a child process with a connection of its own maps a managed window
//                           (its own _NET_WM_PID) and keeps it until this process ends; answers
//                           "ok <id> <child pid>"
//   warp X Y                moves the pointer to X,Y of the root
//   wallpaper RRGGBB        a root-sized pixmap of the colour becomes the root's background and
//                           _XROOTPMAP_ID / ESETROOT_PMAP_ID (kept while this client runs);
//                           answers "ok <pixmap id>"
//   wander DX DY MS N       start (N > 0) or stop (N = 0) wandering of the main window
//   scatter N SEED [MAXW MAXH]
//                           N more override-redirect windows (menus, tooltips), of pseudo-random
//                           places, sizes (up to MAXW x MAXH, default 360x260) and colours from
//                           SEED, mapped without waiting for each; answers "ok" after a round trip.
//                           "scatter 0 0" destroys them all
//   destroy [ID] | sync | quit
#include <xcb/render.h>
#include <xcb/xcb.h>
#include <xcb/xcb_renderutil.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

xcb_connection_t* c = nullptr;
xcb_screen_t* screen = nullptr;

struct Win {
    uint32_t color = 0;
    bool exposed = false;
    bool mapped = false;
    uint16_t w = 0, h = 0;
};
std::map<xcb_window_t, Win> wins;
xcb_gcontext_t gc = 0;
std::vector<xcb_window_t> scattered;  // windows of "scatter"

struct Options {
    uint32_t color = 0xff0000;
    int w = 200, h = 200, x = 100, y = 100;
    std::string instance = "ul_colorwin", klass = "UlColorwin";
    std::string title = "ul_colorwin";
    std::vector<std::pair<std::string, std::string>> props;  // --prop
    long pid = -1;                                           // -1: own PID; 0: none
    bool overrideRedirect = false;
    bool above = false;
    std::string type;
    double opacity = -1;
    bool wmState = false;
    bool backgroundNone = false;
    int paintDelayMs = 0;
    int wdx = 0, wdy = 0, wms = 0, wn = 0;
    int cycleMs = 0;
    bool outline = false;
    bool corners = false;
    bool oneRequest = false;
    int64_t cursorColor = -1;  // -1: none of its own
};
Options opts;
xcb_cursor_t ownCursor = 0;

xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(r);
    return a;
}

void roundTrip() { free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

bool paintHeld = false;  // --paint-delay: no painting yet
// --paint-delay after a later mapping of the main window: paint when paintAt has come.
xcb_window_t mainWindow = 0;
bool shownOnce = false;
bool paintPending = false;
std::chrono::steady_clock::time_point paintAt;

void paint(xcb_window_t w) {
    auto it = wins.find(w);
    if (it == wins.end() || paintHeld) return;
    const uint32_t v[] = {it->second.color};
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, v);
    // The window's own size: a huge rectangle would overflow the server's coordinates.
    const uint16_t W = it->second.w, H = it->second.h;
    if (opts.outline && W > 4 && H > 4) {
        // One request per side unless told otherwise: the server reports the damage of one fill
        // request as the bounding box of its rectangles, so four sides in one request damage the
        // whole window.
        const xcb_rectangle_t r[4] = {{0, 0, W, 2},
                                      {0, int16_t(H - 2), W, 2},
                                      {0, 2, 2, uint16_t(H - 4)},
                                      {int16_t(W - 2), 2, 2, uint16_t(H - 4)}};
        if (opts.oneRequest)
            xcb_poly_fill_rectangle(c, w, gc, 4, r);
        else
            for (const xcb_rectangle_t& side : r) xcb_poly_fill_rectangle(c, w, gc, 1, &side);
        return;
    }
    if (opts.corners && W > 16 && H > 16) {
        const xcb_rectangle_t r[2] = {{0, 0, 8, 8}, {int16_t(W - 8), int16_t(H - 8), 8, 8}};
        if (opts.oneRequest)
            xcb_poly_fill_rectangle(c, w, gc, 2, r);
        else
            for (const xcb_rectangle_t& square : r) xcb_poly_fill_rectangle(c, w, gc, 1, &square);
        return;
    }
    const xcb_rectangle_t r{0, 0, W, H};
    xcb_poly_fill_rectangle(c, w, gc, 1, &r);
}

void setTitle(xcb_window_t w, const std::string& title) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, title.size(), title.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, title.size(),
                        title.data());
}

void handle(xcb_generic_event_t* e) {
    switch (e->response_type & 0x7f) {
    case XCB_EXPOSE: {
        auto* ev = reinterpret_cast<xcb_expose_event_t*>(e);
        if (getenv("UL_COLORWIN_DEBUG"))
            fprintf(stderr, "colorwin %d expose %u: %d,%d %dx%d\n", int(getpid()), ev->window, ev->x, ev->y, ev->width,
                    ev->height);
        paint(ev->window);
        if (wins.count(ev->window)) wins[ev->window].exposed = true;
        break;
    }
    case XCB_MAP_NOTIFY: {
        auto* ev = reinterpret_cast<xcb_map_notify_event_t*>(e);
        if (wins.count(ev->window)) wins[ev->window].mapped = true;
        if (ev->window == mainWindow && shownOnce && opts.paintDelayMs > 0) {
            // Exposures come after the map: none of them paints until the delay has passed.
            paintHeld = true;
            paintPending = true;
            paintAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.paintDelayMs);
        }
        break;
    }
    case XCB_CONFIGURE_NOTIFY: {
        auto* ev = reinterpret_cast<xcb_configure_notify_event_t*>(e);
        if (wins.count(ev->window)) wins[ev->window].w = ev->width, wins[ev->window].h = ev->height;
        break;
    }
    case XCB_UNMAP_NOTIFY: {
        auto* ev = reinterpret_cast<xcb_unmap_notify_event_t*>(e);
        if (wins.count(ev->window)) wins[ev->window].mapped = false, wins[ev->window].exposed = false;
        break;
    }
    default: break;
    }
}

void pump() {
    while (auto* e = xcb_poll_for_event(c)) {
        handle(e);
        free(e);
    }
}

// Waits up to timeoutMs until the window is mapped and exposed.
bool waitShown(xcb_window_t w, int timeoutMs) {
    xcb_flush(c);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!(wins[w].mapped && wins[w].exposed)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
        poll(&p, 1, int(left));
        pump();
        if (xcb_connection_has_error(c)) return false;
    }
    roundTrip();
    return true;
}

// A solid square cursor of the colour, made with Render (an ARGB cursor).
xcb_cursor_t makeCursor(uint32_t rgb) {
    auto* formats = xcb_render_query_pict_formats_reply(c, xcb_render_query_pict_formats(c), nullptr);
    if (!formats) return 0;
    const xcb_render_pictforminfo_t* argb = xcb_render_util_find_standard_format(formats, XCB_PICT_STANDARD_ARGB_32);
    if (!argb) {
        free(formats);
        return 0;
    }
    constexpr uint16_t kSize = 24;
    const xcb_pixmap_t pm = xcb_generate_id(c);
    xcb_create_pixmap(c, 32, pm, screen->root, kSize, kSize);
    const xcb_render_picture_t pic = xcb_generate_id(c);
    xcb_render_create_picture(c, pic, pm, argb->id, 0, nullptr);
    const xcb_render_color_t color{uint16_t(((rgb >> 16) & 0xff) * 257), uint16_t(((rgb >> 8) & 0xff) * 257),
                                   uint16_t((rgb & 0xff) * 257), 0xffff};
    const xcb_rectangle_t all{0, 0, kSize, kSize};
    xcb_render_fill_rectangles(c, XCB_RENDER_PICT_OP_SRC, pic, color, 1, &all);
    const xcb_cursor_t cursor = xcb_generate_id(c);
    xcb_render_create_cursor(c, cursor, pic, kSize / 2, kSize / 2);
    xcb_render_free_picture(c, pic);
    xcb_free_pixmap(c, pm);
    free(formats);
    return cursor;
}

// embedIn: a window of another client to put the new window into (0: a top-level); map: map it.
xcb_window_t makeWindow(const Options& o, int x, int y, int w, int h, uint32_t color, bool overrideRedirect,
                        bool withPid, xcb_window_t embedIn = 0) {
    const xcb_window_t win = xcb_generate_id(c);
    uint32_t mask =
        (o.backgroundNone ? XCB_CW_BACK_PIXMAP : XCB_CW_BACK_PIXEL) | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK;
    std::vector<uint32_t> values = {o.backgroundNone ? uint32_t(XCB_BACK_PIXMAP_NONE) : color,
                                    overrideRedirect || embedIn ? 1u : 0u,
                                    XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    if (ownCursor) {
        mask |= XCB_CW_CURSOR;
        values.push_back(ownCursor);
    }
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, int16_t(x), int16_t(y), uint16_t(w), uint16_t(h), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, mask, values.data());
    wins[win] = Win{color, false, false, uint16_t(w), uint16_t(h)};

    std::string cls = o.instance;
    cls.push_back('\0');
    cls += o.klass;
    cls.push_back('\0');
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, cls.size(), cls.data());
    setTitle(win, o.title);
    for (const auto& [name, value] : o.props)
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom(name.c_str()), atom("UTF8_STRING"), 8, value.size(),
                            value.data());
    if (withPid) {
        const uint32_t pid = o.pid < 0 ? uint32_t(getpid()) : uint32_t(o.pid);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    }
    // WM_NORMAL_HINTS with a user-given position and size, so the window manager keeps them.
    uint32_t hints[18] = {};
    hints[0] = 1 | 2 | 4 | 8;  // USPosition | USSize | PPosition | PSize
    hints[1] = uint32_t(x);
    hints[2] = uint32_t(y);
    hints[3] = uint32_t(w);
    hints[4] = uint32_t(h);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    if (!overrideRedirect) {
        if (o.above) {
            const xcb_atom_t a = atom("_NET_WM_STATE_ABOVE");
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1, &a);
        }
    }
    if (!o.type.empty()) {
        std::string name = "_NET_WM_WINDOW_TYPE_";
        for (char ch : o.type) name.push_back(char(toupper(ch)));
        const xcb_atom_t a = atom(name.c_str());
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &a);
    }
    if (o.wmState) {
        const uint32_t state[] = {1, 0};  // NormalState, no icon window
        const xcb_atom_t a = atom("WM_STATE");
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, a, a, 32, 2, state);
    }
    if (o.opacity >= 0) {
        const uint32_t v = uint32_t(o.opacity * 4294967295.0);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_WINDOW_OPACITY"), XCB_ATOM_CARDINAL, 32, 1,
                            &v);
    }
    // An embedded window goes into the other client's window before it is mapped, as an
    // embedder does it: it never appears as a top-level.
    if (embedIn) xcb_reparent_window(c, win, embedIn, int16_t(x), int16_t(y));
    xcb_map_window(c, win);
    return win;
}

// A root-sized pixmap of the colour as the desktop background: the root's own background and the
// properties desktop programs read it from.
xcb_pixmap_t setWallpaper(uint32_t rgb) {
    const xcb_pixmap_t pm = xcb_generate_id(c);
    xcb_create_pixmap(c, screen->root_depth, pm, screen->root, screen->width_in_pixels, screen->height_in_pixels);
    const xcb_gcontext_t g = xcb_generate_id(c);
    xcb_create_gc(c, g, pm, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t all{0, 0, screen->width_in_pixels, screen->height_in_pixels};
    xcb_poly_fill_rectangle(c, pm, g, 1, &all);
    xcb_free_gc(c, g);
    for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"})
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, atom(name), XCB_ATOM_PIXMAP, 32, 1, &pm);
    xcb_change_window_attributes(c, screen->root, XCB_CW_BACK_PIXMAP, &pm);
    xcb_clear_area(c, 0, screen->root, 0, 0, 0, 0);
    return pm;
}

// The forked child of "fork": its own connection and one managed window, until the parent ends
// (the pipe's other end closes). Never returns.
[[noreturn]] void forkedChild(int lifeFd, int readyFd, int x, int y, int w, int h, uint32_t color) {
    close(xcb_get_file_descriptor(c));  // the parent's connection is not ours to use
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) _exit(1);
    screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, screen->root, 0, nullptr);
    wins.clear();
    ownCursor = opts.cursorColor >= 0 ? makeCursor(uint32_t(opts.cursorColor)) : 0;
    Options o = opts;
    o.pid = -1;
    o.above = false;
    o.type.clear();
    o.wmState = false;
    const xcb_window_t win = makeWindow(o, x, y, w, h, color, false, true);
    bool shown = false;
    {
        xcb_flush(c);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!(wins[win].mapped && wins[win].exposed) && std::chrono::steady_clock::now() < deadline) {
            pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
            poll(&p, 1, 50);
            while (auto* e = xcb_poll_for_event(c)) {
                handle(e);
                free(e);
            }
        }
        shown = wins[win].mapped && wins[win].exposed;
    }
    char line[64];
    const int n = snprintf(line, sizeof line, "%u\n", shown ? unsigned(win) : 0u);
    if (write(readyFd, line, size_t(n)) != n) _exit(1);
    close(readyFd);
    for (;;) {
        xcb_flush(c);
        pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {lifeFd, POLLIN, 0}};
        poll(fds, 2, -1);
        if (fds[1].revents) _exit(0);
        while (auto* e = xcb_poll_for_event(c)) {
            handle(e);
            free(e);
        }
        if (xcb_connection_has_error(c)) _exit(1);
    }
}

void configure(xcb_window_t w, uint16_t mask, std::vector<uint32_t> values) {
    xcb_configure_window(c, w, mask, values.data());
}

bool parseColor(const std::string& s, uint32_t& out) {
    char* end = nullptr;
    const unsigned long v = strtoul(s.c_str(), &end, 16);
    if (s.empty() || *end != '\0' || v > 0xffffff) return false;
    out = uint32_t(v);
    return true;
}

void usage() {
    fprintf(stderr,
            "usage: ul_colorwin [--color RRGGBB] [--geometry WxH+X+Y] [--class I,C] [--title T] [--prop N=V]\n"
            "       [--pid N|--no-pid] [--override-redirect] [--above] [--type T] [--opacity F]\n"
            "       [--wm-state] [--background-none] [--paint-delay MS] [--outline] [--corners] [--one-request] "
            "[--cursor RRGGBB]\n"
            "       [--wander DX,DY,MS,N] [--cycle MS]\n");
    exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    Options& o = opts;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--color") {
            if (!parseColor(next(), o.color)) usage();
        } else if (a == "--geometry") {
            if (sscanf(next().c_str(), "%dx%d+%d+%d", &o.w, &o.h, &o.x, &o.y) != 4) usage();
        } else if (a == "--class") {
            const std::string v = next();
            const auto comma = v.find(',');
            o.instance = v.substr(0, comma);
            o.klass = comma == std::string::npos ? o.instance : v.substr(comma + 1);
        } else if (a == "--title") {
            o.title = next();
        } else if (a == "--prop") {
            const std::string v = next();
            const auto eq = v.find('=');
            if (eq == std::string::npos || eq == 0) usage();
            o.props.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else if (a == "--pid") {
            o.pid = atol(next().c_str());
        } else if (a == "--no-pid") {
            o.pid = 0;
        } else if (a == "--override-redirect") {
            o.overrideRedirect = true;
        } else if (a == "--above") {
            o.above = true;
        } else if (a == "--type") {
            o.type = next();
        } else if (a == "--background-none") {
            o.backgroundNone = true;
        } else if (a == "--paint-delay") {
            o.paintDelayMs = atoi(next().c_str());
        } else if (a == "--wm-state") {
            o.wmState = true;
        } else if (a == "--opacity") {
            o.opacity = atof(next().c_str());
        } else if (a == "--cycle") {
            o.cycleMs = atoi(next().c_str());
        } else if (a == "--outline") {
            o.outline = true;
        } else if (a == "--corners") {
            o.corners = true;
        } else if (a == "--one-request") {
            o.oneRequest = true;
        } else if (a == "--cursor") {
            uint32_t col;
            if (!parseColor(next(), col)) usage();
            o.cursorColor = col;
        } else if (a == "--wander") {
            if (sscanf(next().c_str(), "%d,%d,%d,%d", &o.wdx, &o.wdy, &o.wms, &o.wn) != 4) usage();
        } else {
            usage();
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);

    c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        printf("error cannot connect\n");
        return 1;
    }
    screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, screen->root, 0, nullptr);

    signal(SIGCHLD, SIG_IGN);  // forked children are reaped by the system
    if (o.cursorColor >= 0) ownCursor = makeCursor(uint32_t(o.cursorColor));
    paintHeld = o.paintDelayMs > 0;
    const xcb_window_t main = makeWindow(o, o.x, o.y, o.w, o.h, o.color, o.overrideRedirect, o.pid != 0);
    if (!waitShown(main, 10000)) {
        printf("error window not shown\n");
        return 1;
    }
    printf("ready %u\n", main);
    mainWindow = main;
    shownOnce = true;
    if (paintHeld) {
        usleep(useconds_t(o.paintDelayMs) * 1000);
        paintHeld = false;
        paint(main);
        roundTrip();
        printf("painted\n");
    }

    int wdx = o.wdx, wdy = o.wdy, wms = o.wms, wn = o.wn, step = 0, dir = 1;
    int curX = o.x, curY = o.y;
    using Clock = std::chrono::steady_clock;
    auto nextMove = Clock::now() + std::chrono::milliseconds(wms);
    std::string pending;
    bool stdinOpen = true;
    auto nextCycle = Clock::now() + std::chrono::milliseconds(o.cycleMs);
    struct Flicker {
        int ms;
        Clock::time_point next;
        bool mapped;
    };
    std::map<xcb_window_t, Flicker> flickers;
    std::vector<int> lifePipes;  // write ends held for forked children: they end when this does

    auto msUntil = [](Clock::time_point t) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
        return left < 0 ? 0 : int(left);
    };

    for (;;) {
        // Events read into xcb's queue by a round trip (the one after the window was shown, after
        // a held paint) are not on the socket any more: poll() below would not wake for them, and
        // an Expose among them would go unanswered until some other event arrives.
        while (auto* e = xcb_poll_for_queued_event(c)) {
            handle(e);
            free(e);
        }
        int timeout = -1;
        auto consider = [&](int t) { timeout = timeout < 0 ? t : std::min(timeout, t); };
        if (wn > 0 && wms > 0) consider(msUntil(nextMove));
        if (o.cycleMs > 0) consider(msUntil(nextCycle));
        for (const auto& [id, f] : flickers) consider(msUntil(f.next));
        if (paintPending) consider(msUntil(paintAt));
        pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {stdinOpen ? 0 : -1, POLLIN, 0}};
        xcb_flush(c);
        poll(fds, 2, timeout);
        pump();
        if (xcb_connection_has_error(c)) return 1;

        if (wn > 0 && wms > 0 && Clock::now() >= nextMove) {
            curX += dir * wdx;
            curY += dir * wdy;
            configure(main, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, {uint32_t(curX), uint32_t(curY)});
            if (++step >= wn) step = 0, dir = -dir;
            nextMove += std::chrono::milliseconds(wms);
            if (nextMove < Clock::now()) nextMove = Clock::now();
        }

        if (o.cycleMs > 0 && Clock::now() >= nextCycle) {
            wins[main].color ^= 0xffffff;
            paint(main);
            nextCycle += std::chrono::milliseconds(o.cycleMs);
            if (nextCycle < Clock::now()) nextCycle = Clock::now();
        }

        if (paintPending && Clock::now() >= paintAt) {
            paintPending = false;
            paintHeld = false;
            paint(main);
            roundTrip();
            printf("painted\n");
        }

        for (auto& [id, f] : flickers) {
            if (Clock::now() < f.next) continue;
            f.mapped = !f.mapped;
            if (f.mapped)
                xcb_map_window(c, id);
            else
                xcb_unmap_window(c, id);
            f.next += std::chrono::milliseconds(f.ms);
            if (f.next < Clock::now()) f.next = Clock::now();
        }

        if (!(fds[1].revents & (POLLIN | POLLHUP))) continue;
        char buf[512];
        const ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0) {
            // Stdin closed: keep running until killed, without polling it again.
            if (wn == 0 && o.cycleMs == 0 && flickers.empty() && o.paintDelayMs == 0) {
                for (;;) {
                    xcb_generic_event_t* e = xcb_wait_for_event(c);
                    if (!e) return 1;
                    handle(e);
                    free(e);
                    xcb_flush(c);
                }
            }
            stdinOpen = false;
            continue;
        }
        pending.append(buf, size_t(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            std::istringstream in(line);
            std::string cmd;
            in >> cmd;
            std::string answer = "ok";
            // "on ID COMMAND": the window commands below act on ID instead of the main window.
            xcb_window_t target = main;
            if (cmd == "on") {
                uint32_t id = 0;
                if (!(in >> id >> cmd) || !wins.count(id)) {
                    printf("error on ID COMMAND\n");
                    continue;
                }
                target = id;
            }
            if (cmd == "move") {
                int x, y;
                if (in >> x >> y) {
                    if (target == main) curX = x, curY = y;
                    configure(target, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, {uint32_t(x), uint32_t(y)});
                } else
                    answer = "error move X Y";
            } else if (cmd == "resize") {
                int w, h;
                if (in >> w >> h)
                    configure(target, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, {uint32_t(w), uint32_t(h)});
                else
                    answer = "error resize W H";
            } else if (cmd == "color") {
                std::string s;
                uint32_t col;
                if (in >> s && parseColor(s, col)) {
                    wins[target].color = col;
                    if (!o.backgroundNone) {
                        const uint32_t v[] = {col};
                        xcb_change_window_attributes(c, target, XCB_CW_BACK_PIXEL, v);
                    }
                    paint(target);
                } else
                    answer = "error color RRGGBB";
            } else if (cmd == "raise" || cmd == "lower") {
                configure(target, XCB_CONFIG_WINDOW_STACK_MODE,
                          {cmd == "raise" ? uint32_t(XCB_STACK_MODE_ABOVE) : uint32_t(XCB_STACK_MODE_BELOW)});
            } else if (cmd == "map") {
                xcb_map_window(c, target);
                if (!waitShown(target, 5000)) answer = "error not shown";
            } else if (cmd == "unmap") {
                xcb_unmap_window(c, target);
            } else if (target != main) {
                answer = "error not a window command: " + cmd;
            } else if (cmd == "title") {
                std::string rest;
                std::getline(in, rest);
                if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
                setTitle(main, rest);
            } else if (cmd == "prop") {
                std::string name, value;
                in >> name;
                std::getline(in, value);
                if (!value.empty() && value[0] == ' ') value.erase(0, 1);
                if (name.empty())
                    answer = "error prop NAME [VALUE]";
                else if (value.empty())
                    xcb_delete_property(c, main, atom(name.c_str()));
                else
                    xcb_change_property(c, XCB_PROP_MODE_REPLACE, main, atom(name.c_str()), atom("UTF8_STRING"), 8,
                                        value.size(), value.data());
            } else if (cmd == "popup" || cmd == "window" || cmd == "embed") {
                int x, y, w, h;
                uint32_t parent = 0;
                std::string s;
                uint32_t col;
                const bool embed = cmd == "embed";
                if ((!embed || in >> parent) && in >> x >> y >> w >> h >> s && parseColor(s, col)) {
                    const bool popup = cmd == "popup";
                    Options po = o;
                    po.above = false;
                    po.type.clear();
                    po.opacity = -1;
                    po.wmState = false;
                    const xcb_window_t win = makeWindow(po, x, y, w, h, col, popup, cmd == "window" && o.pid != 0,
                                                        embed ? xcb_window_t(parent) : 0);
                    // An embedded window is mapped but not shown while its host is unmapped.
                    if (waitShown(win, embed ? 100 : 5000) || (embed && wins[win].mapped))
                        answer = "ok " + std::to_string(win);
                    else
                        answer = "error not shown";
                } else
                    answer = "error " + cmd + (embed ? " PARENT" : "") + " X Y W H RRGGBB";
            } else if (cmd == "reparent") {
                uint32_t id, parent;
                int x, y;
                if (in >> id >> parent >> x >> y && wins.count(id))
                    xcb_reparent_window(c, id, parent ? parent : screen->root, int16_t(x), int16_t(y));
                else
                    answer = "error reparent ID PARENT X Y";
            } else if (cmd == "flicker") {
                uint32_t id;
                int ms;
                if (in >> id >> ms && wins.count(id)) {
                    if (ms > 0) {
                        flickers[id] = Flicker{ms, Clock::now() + std::chrono::milliseconds(ms), true};
                    } else {
                        flickers.erase(id);
                        xcb_map_window(c, id);
                    }
                } else
                    answer = "error flicker ID MS";
            } else if (cmd == "fork") {
                int x, y, w, h;
                std::string s;
                uint32_t col;
                int life[2], ready[2];
                if (!(in >> x >> y >> w >> h >> s && parseColor(s, col))) {
                    answer = "error fork X Y W H RRGGBB";
                } else if (pipe(life) != 0 || pipe(ready) != 0) {
                    answer = "error pipe";
                } else {
                    xcb_flush(c);
                    const pid_t child = fork();
                    if (child == 0) {
                        close(life[1]);
                        close(ready[0]);
                        for (int fd : lifePipes) close(fd);
                        forkedChild(life[0], ready[1], x, y, w, h, col);
                    }
                    close(life[0]);
                    close(ready[1]);
                    lifePipes.push_back(life[1]);
                    char idLine[64] = {};
                    pollfd p{ready[0], POLLIN, 0};
                    ssize_t got = 0;
                    if (child > 0 && poll(&p, 1, 8000) > 0) got = read(ready[0], idLine, sizeof idLine - 1);
                    close(ready[0]);
                    const unsigned long id = got > 0 ? strtoul(idLine, nullptr, 10) : 0;
                    if (id)
                        answer = "ok " + std::to_string(id) + " " + std::to_string(child);
                    else
                        answer = "error child window not shown";
                }
            } else if (cmd == "warp") {
                int x, y;
                if (in >> x >> y)
                    xcb_warp_pointer(c, XCB_NONE, screen->root, 0, 0, 0, 0, int16_t(x), int16_t(y));
                else
                    answer = "error warp X Y";
            } else if (cmd == "wallpaper") {
                std::string s;
                uint32_t col;
                if (in >> s && parseColor(s, col))
                    answer = "ok " + std::to_string(setWallpaper(col));
                else
                    answer = "error wallpaper RRGGBB";
            } else if (cmd == "wander") {
                if (in >> wdx >> wdy >> wms >> wn) {
                    step = 0, dir = 1;
                    nextMove = Clock::now() + std::chrono::milliseconds(wms);
                } else
                    answer = "error wander DX DY MS N";
            } else if (cmd == "destroy") {
                uint32_t id = main;
                if (!(in >> id)) id = main;
                if (wins.count(id)) {
                    xcb_destroy_window(c, id);
                    wins.erase(id);
                    flickers.erase(id);
                } else
                    answer = "error destroy ID";
            } else if (cmd == "scatter") {
                int n = -1, maxW = 360, maxH = 260;
                uint32_t seed = 0;
                if (in >> n >> seed && n >= 0) {
                    if (in >> maxW >> maxH) maxW = std::max(maxW, 2), maxH = std::max(maxH, 2);
                    if (n == 0) {
                        for (xcb_window_t w : scattered) {
                            xcb_destroy_window(c, w);
                            wins.erase(w);
                        }
                        scattered.clear();
                        scattered.shrink_to_fit();
                    }
                    uint32_t r = seed ? seed : 1;
                    auto next = [&r] {
                        r ^= r << 13, r ^= r >> 17, r ^= r << 5;
                        return r;
                    };
                    for (int i = 0; i < n; ++i) {
                        const int w = maxW / 6 + int(next() % uint32_t(maxW - maxW / 6)),
                                  h = maxH / 13 + int(next() % uint32_t(maxH - maxH / 13));
                        const int x = int(next() % uint32_t(std::max(1, screen->width_in_pixels - w)));
                        const int y = int(next() % uint32_t(std::max(1, screen->height_in_pixels - h)));
                        Options po = o;
                        po.above = false;
                        po.type.clear();
                        po.opacity = -1;
                        po.wmState = false;
                        po.backgroundNone = false;
                        scattered.push_back(makeWindow(po, x, y, w, h, next() & 0xffffff, true, false));
                    }
                } else
                    answer = "error scatter N SEED";
            } else if (cmd == "sync") {
            } else if (cmd == "quit") {
                xcb_disconnect(c);
                printf("ok\n");
                return 0;
            } else {
                answer = "error unknown command";
            }
            roundTrip();
            pump();
            printf("%s\n", answer.c_str());
        }
    }
}
