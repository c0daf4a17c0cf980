// ul_notifyd: a notification server for tests, on the session bus named by
// DBUS_SESSION_BUS_ADDRESS. Prints "ready" once connected, then obeys one command per line on
// stdin and answers each with one line ("ok ..." or "error ..."):
//   claim [replace] [queue]  asks for org.freedesktop.Notifications, letting later servers replace
//                            it; "replace" takes the name from its owner, "queue" waits in line
//                            when it is taken. Answers "ok owner", "ok queued" or "error taken".
//   release                  gives the name up
//   quit
// With --popup, each Notify call maps one pop-up window per notification, painted before the call
// is answered, and answers with that window's X id as the notification's id; CloseNotification
// destroys it.
//
// Options:
//   --popup WxH+X+Y      where pop-ups appear (none: Notify shows nothing)
//   --color RRGGBB       their colour (default ff00ff)
//   --type NAME          their _NET_WM_WINDOW_TYPE_<NAME> (default: none set)
//   --override-redirect  unmanaged pop-ups, as most notification servers make them
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QSocketNotifier>
#include <QStringList>

#include <xcb/xcb.h>

#include <poll.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>

namespace {

// Runs a small D-Bus service that is driven from two sides: bus messages reach Server, which turns
// them into calls on PopUps, while commands on stdin reach the lambda in main, which claims or
// releases the bus name. Both run on the one event loop started at the end of main, so a command
// and a notification never overlap, and a pop-up being drawn delays both. PopUps keeps an X
// connection of its own and speaks to the X server directly through xcb. The object is registered
// before "ready" is printed, so whoever claims the name afterwards can already be called.
const QString kName = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

// Filled once by main from the arguments; PopUps keeps its own copy. Position and size stay at
// these defaults unless --popup is given, and without it they are not used.
struct Options {
    bool popup = false;
    int w = 300, h = 80, x = 1600, y = 40;
    uint32_t color = 0xff00ff;
    QByteArray type;
    bool overrideRedirect = false;
};

// The flush matters: stdout to a pipe is block buffered, and the process reading the other end
// waits for this line before it goes on.
void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// Holds the X connection for the life of the process, because the X server destroys a client's
// windows when it disconnects. A null m_c means either that pop-ups were not asked for or that
// connecting failed; ok() tells the two apart.
class PopUps {
public:
    explicit PopUps(const Options& o) : m_o(o) {
        if (!o.popup) return;
        m_c = xcb_connect(nullptr, nullptr);
        // xcb_connect returns an object even when it fails, so the error has to be asked for and
        // the failed connection still has to be released.
        if (xcb_connection_has_error(m_c)) {
            xcb_disconnect(m_c);
            m_c = nullptr;
            return;
        }
        // Points into the setup data owned by the connection, so it is valid only until the
        // disconnect.
        m_screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
    }
    ~PopUps() {
        if (m_c) xcb_disconnect(m_c);
    }
    // Having no display is an error only when pop-ups were asked for.
    bool ok() const { return !m_o.popup || m_c; }

    // Maps a pop-up and paints it; its window id, 0 when there is no display.
    uint32_t show() {
        if (!m_c) return 0;
        const xcb_window_t w = xcb_generate_id(m_c);
        const uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK;
        // The values must follow the order of the mask bits: back pixel, override-redirect, event
        // mask. Without the exposure bit waitForExpose would see nothing and run to its limit.
        const uint32_t values[] = {m_o.color, m_o.overrideRedirect ? 1u : 0u, XCB_EVENT_MASK_EXPOSURE};
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, w, m_screen->root, int16_t(m_o.x), int16_t(m_o.y), uint16_t(m_o.w),
                          uint16_t(m_o.h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, m_screen->root_visual, mask, values);
        const uint32_t pid = uint32_t(getpid());
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
        const char wmClass[] = "ul_notifyd\0UlNotifyd";
        // WM_CLASS is two strings, each ended by a null byte, so the whole array is sent: 10 + 1 +
        // 9 + 1 = 21 bytes. The title below is one string without its terminator, 12 bytes.
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof wmClass,
                            wmClass);
        const char title[] = "notification";
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, sizeof title - 1,
                            title);
        // Set before the window is mapped, since a window manager looks at the type when it takes
        // the window on. For example, --type notification gives _NET_WM_WINDOW_TYPE_NOTIFICATION.
        if (!m_o.type.isEmpty()) {
            const xcb_atom_t type = atom(("_NET_WM_WINDOW_TYPE_" + m_o.type.toUpper()).constData());
            xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1,
                                &type);
        }
        xcb_map_window(m_c, w);
        xcb_flush(m_c);
        // A managed window becomes visible only once the window manager maps it, and drawing into
        // an unmapped window is lost. Hence the wait before painting.
        waitForExpose(w);
        paint(w);
        return w;
    }
    void close(uint32_t w) {
        if (!m_c) return;
        xcb_destroy_window(m_c, w);
        // Makes sure the window is gone before CloseNotification is answered.
        roundTrip();
    }

private:
    // Creates the atom when it does not exist yet (the 0 argument), and gives XCB_ATOM_NONE when
    // no reply comes. Each call waits for the X server.
    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(r);
        return a;
    }
    // The X server handles one client's requests in order, so a reply to this harmless query
    // proves that everything sent before it has been processed.
    void roundTrip() { free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr)); }
    // Gives up after at most 250 polls of 20 ms, and show() then paints anyway. Other events met
    // on the way are dropped.
    void waitForExpose(xcb_window_t w) {
        pollfd p{xcb_get_file_descriptor(m_c), POLLIN, 0};
        for (int waited = 0; waited < 5000;) {
            // Empty xcb's own queue before polling: an event read in along with an earlier reply
            // no longer makes the descriptor readable. The mask 0x7f below removes the bit that
            // marks events sent by another client.
            while (xcb_generic_event_t* e = xcb_poll_for_event(m_c)) {
                const bool exposed =
                    (e->response_type & 0x7f) == XCB_EXPOSE && reinterpret_cast<xcb_expose_event_t*>(e)->window == w;
                free(e);
                if (exposed) return;
            }
            poll(&p, 1, 20);
            waited += 20;
        }
    }
    void paint(xcb_window_t w) {
        const xcb_gcontext_t gc = xcb_generate_id(m_c);
        xcb_create_gc(m_c, gc, w, XCB_GC_FOREGROUND, &m_o.color);
        const xcb_rectangle_t r{0, 0, uint16_t(m_o.w), uint16_t(m_o.h)};
        xcb_poly_fill_rectangle(m_c, w, gc, 1, &r);
        xcb_free_gc(m_c, gc);
        roundTrip();
    }

    Options m_o;
    xcb_connection_t* m_c = nullptr;
    xcb_screen_t* m_screen = nullptr;
};

// Answers every call by hand, without a Qt adaptor. The PopUps it refers to must outlive it, which
// the order of declaration in main ensures.
class Server : public QDBusVirtualObject {
public:
    explicit Server(PopUps& popUps) : m_popUps(popUps) {}

    QString introspect(const QString&) const override {
        return QStringLiteral(
            "<interface name=\"org.freedesktop.Notifications\">"
            "<method name=\"Notify\"><arg type=\"s\" direction=\"in\"/><arg type=\"u\" direction=\"in\"/>"
            "<arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
            "<arg type=\"as\" direction=\"in\"/><arg type=\"a{sv}\" direction=\"in\"/><arg type=\"i\" "
            "direction=\"in\"/>"
            "<arg type=\"u\" direction=\"out\"/></method>"
            "<method name=\"CloseNotification\"><arg type=\"u\" direction=\"in\"/></method>"
            "<method name=\"GetCapabilities\"><arg type=\"as\" direction=\"out\"/></method>"
            "<method name=\"GetServerInformation\"><arg type=\"s\" direction=\"out\"/><arg type=\"s\" "
            "direction=\"out\"/>"
            "<arg type=\"s\" direction=\"out\"/><arg type=\"s\" direction=\"out\"/></method>"
            "</interface>");
    }

    // Returning false leaves the message to QtDBus, so unknown methods and other interfaces are
    // not answered here.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != kName) return false;
        const QString member = message.member();
        if (member == QLatin1String("Notify")) {
            // show() returns only after painting, so the reply cannot overtake the picture. The
            // uint32_t goes out as D-Bus type "u", as the introspection data promises; it is 0
            // when pop-ups are off.
            connection.send(message.createReply(QVariant::fromValue(m_popUps.show())));
        } else if (member == QLatin1String("CloseNotification")) {
            if (!message.arguments().isEmpty()) m_popUps.close(message.arguments().front().toUInt());
            connection.send(message.createReply());
        } else if (member == QLatin1String("GetCapabilities")) {
            connection.send(message.createReply(QVariant(QStringList{QStringLiteral("body")})));
        } else if (member == QLatin1String("GetServerInformation")) {
            connection.send(
                message.createReply(QVariantList{QStringLiteral("ul_notifyd"), QStringLiteral("Umbraline tests"),
                                                 QStringLiteral("1"), QStringLiteral("1.2")}));
        } else {
            return false;
        }
        return true;
    }

private:
    PopUps& m_popUps;
};

// All four numbers must be read: "300x80+1400+100" gives w 300, h 80, x 1400, y 100. With fewer
// the result is false and pop-ups stay off.
bool parseGeometry(const char* s, Options& o) { return std::sscanf(s, "%dx%d+%d+%d", &o.w, &o.h, &o.x, &o.y) == 4; }

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const QByteArray a = argv[i];
        // An option that lacks its value matches no branch below and ends as an unknown argument,
        // with exit code 2.
        const bool hasValue = i + 1 < argc;
        if (a == "--popup" && hasValue) {
            o.popup = parseGeometry(argv[++i], o);
        } else if (a == "--color" && hasValue) {
            o.color = uint32_t(std::strtoul(argv[++i], nullptr, 16));
        } else if (a == "--type" && hasValue) {
            o.type = argv[++i];
        } else if (a == "--override-redirect") {
            o.overrideRedirect = true;
        } else {
            std::fprintf(stderr, "ul_notifyd: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    QCoreApplication app(argc, argv);
    PopUps popUps(o);
    if (!popUps.ok()) {
        say("error no display");
        return 1;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        say("error no bus");
        return 1;
    }
    Server server(popUps);
    bus.registerVirtualObject(kPath, &server);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    // Keeps an unfinished line between reads: after "claim qu" nothing happens until "eue" and the
    // newline arrive.
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buf[256];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        // End of input ends the program, so it does not outlive a parent that closes the pipe.
        if (n <= 0) {
            app.quit();
            return;
        }
        pending.append(buf, n);
        for (qsizetype nl; (nl = pending.indexOf('\n')) >= 0;) {
            const QStringList words = QString::fromUtf8(pending.left(nl)).split(u' ', Qt::SkipEmptyParts);
            pending.remove(0, nl + 1);
            if (words.isEmpty()) continue;
            if (words[0] == QLatin1String("claim")) {
                // RequestName flags: every claim lets a later server take over (0x1), as
                // notification servers do; 0x2 replaces the owner; 0x4 does not wait in line.
                uint flags = 0x1;
                if (words.contains(QLatin1String("replace"))) flags |= 0x2;
                // Without "queue" a server that is later replaced drops out altogether; with it,
                // the server goes back in line and regains the name when the new owner leaves.
                if (!words.contains(QLatin1String("queue"))) flags |= 0x4;
                QDBusMessage call = QDBusMessage::createMethodCall(
                    QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                    QStringLiteral("org.freedesktop.DBus"), QStringLiteral("RequestName"));
                call << kName << flags;
                const QDBusMessage reply = bus.call(call);
                // An error reply carries a text or nothing, which becomes 0 here and is answered
                // as "error taken", like the bus's own result 3 for a name in use.
                const uint result = reply.arguments().isEmpty() ? 0 : reply.arguments().front().toUInt();
                if (result == 1 || result == 4)
                    say("ok owner");  // primary owner, or already it
                else if (result == 2)
                    say("ok queued");
                else
                    say("error taken");
            } else if (words[0] == QLatin1String("release")) {
                QDBusMessage call = QDBusMessage::createMethodCall(
                    QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                    QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ReleaseName"));
                call << kName;
                // Blocks until the bus has replied, so the release is over before "ok released" is
                // printed. The bus's result is not looked at: the answer is the same when the name
                // was not held.
                bus.call(call);
                say("ok released");
            } else if (words[0] == QLatin1String("quit")) {
                say("ok bye");
                // Takes effect once control is back in the event loop; further lines already in
                // pending are still carried out.
                app.quit();
            } else {
                say("error unknown command");
            }
        }
    });
    say("ready");
    return app.exec();
}
