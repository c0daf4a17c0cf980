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
//   --pid N | --no-pid     _NET_WM_PID value (default: own PID) or none at all
//   --override-redirect    an unmanaged window (a popup)
//   --above                _NET_WM_STATE_ABOVE before mapping
//   --type NAME            _NET_WM_WINDOW_TYPE_<NAME> (dock, notification, desktop, ...)
//   --opacity F            _NET_WM_WINDOW_OPACITY (0..1)
//   --wm-state             sets WM_STATE Normal itself (an unmanaged window posing as managed)
//   --background-none      no background: until it paints, the window shows what the server put there
//   --paint-delay MS       paint only MS milliseconds after the window is shown
//   --wander DX,DY,MS,N    move by (DX,DY) every MS milliseconds, reversing after N steps
//   --cycle MS             repaint the whole window every MS milliseconds, alternating between
//                          the colour and its inverse
// Commands:
//   move X Y | resize W H | color RRGGBB | raise | lower | map | unmap | title TEXT
//   popup X Y W H RRGGBB    another window, override-redirect, no _NET_WM_PID; answers "ok <id>"
//   window X Y W H RRGGBB   another managed window of this client; answers "ok <id>"
//   wander DX DY MS N       start (N > 0) or stop (N = 0) wandering of the main window
//   destroy ID | sync | quit
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <unistd.h>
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

struct Options {
    uint32_t color = 0xff0000;
    int w = 200, h = 200, x = 100, y = 100;
    std::string instance = "ul_colorwin", klass = "UlColorwin";
    std::string title = "ul_colorwin";
    long pid = -1;  // -1: own PID; 0: none
    bool overrideRedirect = false;
    bool above = false;
    std::string type;
    double opacity = -1;
    bool wmState = false;
    bool backgroundNone = false;
    int paintDelayMs = 0;
    int wdx = 0, wdy = 0, wms = 0, wn = 0;
    int cycleMs = 0;
};

xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(r);
    return a;
}

void roundTrip() { free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

bool paintHeld = false;  // --paint-delay: no painting yet

void paint(xcb_window_t w) {
    auto it = wins.find(w);
    if (it == wins.end() || paintHeld) return;
    const uint32_t v[] = {it->second.color};
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, v);
    // The window's own size: a huge rectangle would overflow the server's coordinates.
    const xcb_rectangle_t r{0, 0, it->second.w, it->second.h};
    xcb_poly_fill_rectangle(c, w, gc, 1, &r);
}

void setTitle(xcb_window_t w, const std::string& title) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, title.size(),
                        title.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, title.size(),
                        title.data());
}

void handle(xcb_generic_event_t* e) {
    switch (e->response_type & 0x7f) {
    case XCB_EXPOSE: {
        auto* ev = reinterpret_cast<xcb_expose_event_t*>(e);
        if (getenv("UL_COLORWIN_DEBUG"))
            fprintf(stderr, "colorwin %d expose %u: %d,%d %dx%d\n", int(getpid()), ev->window, ev->x, ev->y,
                    ev->width, ev->height);
        paint(ev->window);
        if (wins.count(ev->window)) wins[ev->window].exposed = true;
        break;
    }
    case XCB_MAP_NOTIFY: {
        auto* ev = reinterpret_cast<xcb_map_notify_event_t*>(e);
        if (wins.count(ev->window)) wins[ev->window].mapped = true;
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
    default:
        break;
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

xcb_window_t makeWindow(const Options& o, int x, int y, int w, int h, uint32_t color, bool overrideRedirect,
                        bool withPid) {
    const xcb_window_t win = xcb_generate_id(c);
    const uint32_t mask = (o.backgroundNone ? XCB_CW_BACK_PIXMAP : XCB_CW_BACK_PIXEL) | XCB_CW_OVERRIDE_REDIRECT |
                          XCB_CW_EVENT_MASK;
    const uint32_t values[] = {o.backgroundNone ? uint32_t(XCB_BACK_PIXMAP_NONE) : color, overrideRedirect ? 1u : 0u,
                               XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, int16_t(x), int16_t(y), uint16_t(w), uint16_t(h),
                      0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, mask, values);
    wins[win] = Win{color, false, false, uint16_t(w), uint16_t(h)};

    std::string cls = o.instance;
    cls.push_back('\0');
    cls += o.klass;
    cls.push_back('\0');
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, cls.size(), cls.data());
    setTitle(win, o.title);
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
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                        hints);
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
    xcb_map_window(c, win);
    return win;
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
    fprintf(stderr, "usage: ul_colorwin [--color RRGGBB] [--geometry WxH+X+Y] [--class I,C] [--title T]\n"
                    "       [--pid N|--no-pid] [--override-redirect] [--above] [--type T] [--opacity F]\n"
                    "       [--wander DX,DY,MS,N]\n");
    exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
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

    paintHeld = o.paintDelayMs > 0;
    const xcb_window_t main = makeWindow(o, o.x, o.y, o.w, o.h, o.color, o.overrideRedirect, o.pid != 0);
    if (!waitShown(main, 10000)) {
        printf("error window not shown\n");
        return 1;
    }
    printf("ready %u\n", main);
    if (paintHeld) {
        usleep(useconds_t(o.paintDelayMs) * 1000);
        paintHeld = false;
        paint(main);
        roundTrip();
        printf("painted\n");
    }

    int wdx = o.wdx, wdy = o.wdy, wms = o.wms, wn = o.wn, step = 0, dir = 1;
    int curX = o.x, curY = o.y;
    auto nextMove = std::chrono::steady_clock::now() + std::chrono::milliseconds(wms);
    std::string pending;
    bool stdinOpen = true;
    auto nextCycle = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.cycleMs);

    for (;;) {
        int timeout = -1;
        if (wn > 0 && wms > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextMove -
                                                                                   std::chrono::steady_clock::now())
                                  .count();
            timeout = left < 0 ? 0 : int(left);
        }
        if (o.cycleMs > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextCycle -
                                                                                   std::chrono::steady_clock::now())
                                  .count();
            const int t = left < 0 ? 0 : int(left);
            timeout = timeout < 0 ? t : std::min(timeout, t);
        }
        pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {stdinOpen ? 0 : -1, POLLIN, 0}};
        xcb_flush(c);
        poll(fds, 2, timeout);
        pump();
        if (xcb_connection_has_error(c)) return 1;

        if (wn > 0 && wms > 0 && std::chrono::steady_clock::now() >= nextMove) {
            curX += dir * wdx;
            curY += dir * wdy;
            configure(main, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, {uint32_t(curX), uint32_t(curY)});
            if (++step >= wn) step = 0, dir = -dir;
            nextMove += std::chrono::milliseconds(wms);
            if (nextMove < std::chrono::steady_clock::now()) nextMove = std::chrono::steady_clock::now();
        }

        if (o.cycleMs > 0 && std::chrono::steady_clock::now() >= nextCycle) {
            wins[main].color ^= 0xffffff;
            paint(main);
            nextCycle += std::chrono::milliseconds(o.cycleMs);
            if (nextCycle < std::chrono::steady_clock::now()) nextCycle = std::chrono::steady_clock::now();
        }

        if (!(fds[1].revents & (POLLIN | POLLHUP))) continue;
        char buf[512];
        const ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0) {
            // Stdin closed: keep running until killed, without polling it again.
            if (wn == 0 && o.cycleMs == 0) {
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
            if (cmd == "move") {
                int x, y;
                if (in >> x >> y) {
                    curX = x, curY = y;
                    configure(main, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, {uint32_t(x), uint32_t(y)});
                } else
                    answer = "error move X Y";
            } else if (cmd == "resize") {
                int w, h;
                if (in >> w >> h)
                    configure(main, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, {uint32_t(w), uint32_t(h)});
                else
                    answer = "error resize W H";
            } else if (cmd == "color") {
                std::string s;
                uint32_t col;
                if (in >> s && parseColor(s, col)) {
                    wins[main].color = col;
                    const uint32_t v[] = {col};
                    xcb_change_window_attributes(c, main, XCB_CW_BACK_PIXEL, v);
                    paint(main);
                } else
                    answer = "error color RRGGBB";
            } else if (cmd == "raise" || cmd == "lower") {
                configure(main, XCB_CONFIG_WINDOW_STACK_MODE,
                          {cmd == "raise" ? uint32_t(XCB_STACK_MODE_ABOVE) : uint32_t(XCB_STACK_MODE_BELOW)});
            } else if (cmd == "map") {
                xcb_map_window(c, main);
                if (!waitShown(main, 5000)) answer = "error not shown";
            } else if (cmd == "unmap") {
                xcb_unmap_window(c, main);
            } else if (cmd == "title") {
                std::string rest;
                std::getline(in, rest);
                if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
                setTitle(main, rest);
            } else if (cmd == "popup" || cmd == "window") {
                int x, y, w, h;
                std::string s;
                uint32_t col;
                if (in >> x >> y >> w >> h >> s && parseColor(s, col)) {
                    const bool popup = cmd == "popup";
                    Options po = o;
                    po.above = false;
                    po.type.clear();
                    po.opacity = -1;
                    po.wmState = false;
                    const xcb_window_t win = makeWindow(po, x, y, w, h, col, popup, !popup && o.pid != 0);
                    if (waitShown(win, 5000))
                        answer = "ok " + std::to_string(win);
                    else
                        answer = "error not shown";
                } else
                    answer = "error " + cmd + " X Y W H RRGGBB";
            } else if (cmd == "wander") {
                if (in >> wdx >> wdy >> wms >> wn) {
                    step = 0, dir = 1;
                    nextMove = std::chrono::steady_clock::now() + std::chrono::milliseconds(wms);
                } else
                    answer = "error wander DX DY MS N";
            } else if (cmd == "destroy") {
                uint32_t id;
                if (in >> id && wins.count(id)) {
                    xcb_destroy_window(c, id);
                    wins.erase(id);
                } else
                    answer = "error destroy ID";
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
