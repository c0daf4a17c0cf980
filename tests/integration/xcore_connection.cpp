// The X core on a real X server (Xvfb, no window manager): the atom table and lazy atoms, the
// extension table, the error policy per request, the id owners and checked ids, and handlers by
// event type; and the connections a mirror start opens.
#include <gtest/gtest.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QTimer>

#include <cstring>
#include <memory>

#include "X11CaptureService.h"
#include "X11Connection.h"
#include "support/XServer.h"

namespace {

XServer::Options bare() {
    XServer::Options o;
    o.windowManager = XServer::WindowManager::none;
    return o;
}

// Reads every event and error waiting after a round trip and hands it to the connection.
void drain(X11Connection& conn) {
    conn.roundTrip();
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn.get())) {
        conn.dispatch(e);
        free(e);
    }
}

xcb_atom_t internedElsewhere(xcb_connection_t* c, const char* name) {
    auto r = xreply(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr));
    return r ? r->atom : xcb_atom_t(XCB_NONE);
}

// Whether a drawable exists on the server (asked on another connection).
bool exists(xcb_connection_t* c, uint32_t drawable) {
    xcb_generic_error_t* error = nullptr;
    auto r = xreply(xcb_get_geometry_reply(c, xcb_get_geometry(c, drawable), &error));
    free(error);
    return r != nullptr;
}

class XCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << server.error().toStdString();
        conn = X11Connection::open();
        ASSERT_TRUE(conn);
        other = xcb_connect(nullptr, nullptr);
        ASSERT_FALSE(xcb_connection_has_error(other));
    }
    void TearDown() override {
        conn.reset();
        if (other) xcb_disconnect(other);
    }
    // A window that no client has (made and destroyed by another connection).
    xcb_window_t goneWindow() {
        const xcb_window_t w = xcb_generate_id(other);
        const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(other)).data;
        xcb_create_window(other, XCB_COPY_FROM_PARENT, w, s->root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          s->root_visual, 0, nullptr);
        xcb_destroy_window(other, w);
        free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
        return w;
    }

    XServer server{bare()};
    std::shared_ptr<X11Connection> conn;
    xcb_connection_t* other = nullptr;
};

TEST_F(XCoreTest, AtomsOfTheTableAndLazyNamesAreTheServersAtoms) {
    const X11Atoms& a = conn->atoms();
    EXPECT_NE(a._NET_WM_PID, xcb_atom_t(XCB_NONE));
    EXPECT_EQ(a._NET_WM_PID, internedElsewhere(other, "_NET_WM_PID"));
    EXPECT_EQ(a._NET_WORKAREA, internedElsewhere(other, "_NET_WORKAREA"));
    // By name: the table's slot, else interned once and kept.
    EXPECT_EQ(conn->atom("_NET_WM_PID"), a._NET_WM_PID);
    const xcb_atom_t lazy = conn->atom("UL_TEST_LAZY_ATOM");
    EXPECT_NE(lazy, xcb_atom_t(XCB_NONE));
    EXPECT_EQ(lazy, internedElsewhere(other, "UL_TEST_LAZY_ATOM"));
    EXPECT_EQ(conn->atom("UL_TEST_LAZY_ATOM"), lazy);
}

TEST_F(XCoreTest, ExtensionTableHoldsTheServersBasesAndAgreedVersions) {
    struct Case {
        const char* name;
        const X11Extension& ext;
        xcb_extension_t* id;
    };
    const X11Extensions& e = conn->extensions();
    const Case cases[] = {{"Composite", e.composite, &xcb_composite_id},
                          {"Damage", e.damage, &xcb_damage_id},
                          {"RandR", e.randr, &xcb_randr_id}};
    for (const Case& c : cases) {
        const xcb_query_extension_reply_t* q = xcb_get_extension_data(other, c.id);
        ASSERT_TRUE(q && q->present) << c.name;
        EXPECT_TRUE(c.ext.present) << c.name;
        EXPECT_TRUE(c.ext.answered) << c.name;
        EXPECT_EQ(c.ext.majorOpcode, q->major_opcode) << c.name;
        EXPECT_EQ(c.ext.firstEvent, q->first_event) << c.name;
        EXPECT_EQ(c.ext.firstError, q->first_error) << c.name;
    }
    // The versions we ask for are what the capture needs; Xvfb speaks them.
    EXPECT_TRUE(e.composite.atLeast(0, 2));
    EXPECT_TRUE(e.xfixes.atLeast(2, 0));
    EXPECT_TRUE(e.randr.atLeast(1, 5));
    EXPECT_FALSE(e.composite.atLeast(99, 0));
    EXPECT_FALSE(serverUnavailableReason(*conn).has_value());
}

TEST_F(XCoreTest, ErrorsOfTaggedRequestsAreDroppedAndOthersRecordedWithTheirRequest) {
    const xcb_window_t gone = goneWindow();
    xcb_connection_t* c = conn->get();

    // Expected: a request on another client's window that went away.
    conn->tolerate(xcb_map_window(c, gone), X11Connection::windowGoneErrors());
    drain(*conn);
    EXPECT_EQ(conn->errorCount(), 1);
    EXPECT_EQ(conn->unexpectedErrorCount(), 0);
    EXPECT_FALSE(conn->lastUnexpectedError().has_value());

    // The same request untagged, right after a tagged one: the tag covers its own request only.
    conn->tolerate(xcb_map_window(c, conn->root()), X11Connection::windowGoneErrors());
    const xcb_void_cookie_t untagged = xcb_unmap_window(c, gone);
    drain(*conn);
    EXPECT_EQ(conn->errorCount(), 2);
    ASSERT_EQ(conn->unexpectedErrorCount(), 1);
    ASSERT_TRUE(conn->lastUnexpectedError().has_value());
    const X11ErrorRecord r = *conn->lastUnexpectedError();
    EXPECT_EQ(r.code, XCB_WINDOW);
    EXPECT_EQ(r.major, XCB_UNMAP_WINDOW);
    EXPECT_EQ(uint16_t(r.sequence), uint16_t(untagged.sequence));
    EXPECT_EQ(r.resource, gone);

    // Tagged, but with other codes than the one it fails with: unexpected too.
    conn->tolerate(xcb_map_window(c, gone), {XCB_MATCH});
    drain(*conn);
    EXPECT_EQ(conn->unexpectedErrorCount(), 2);
    EXPECT_EQ(conn->lastUnexpectedError()->major, XCB_MAP_WINDOW);

    // An extension's error: a damage object the server destroyed with its window is freed by
    // its owner without an unexpected error.
    const xcb_window_t w = xcb_generate_id(other);
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(other)).data;
    xcb_create_window(other, XCB_COPY_FROM_PARENT, w, s->root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      s->root_visual, 0, nullptr);
    free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
    {
        XDamage damage = conn->make<XDamage>();
        ASSERT_TRUE(damage);
        xcb_damage_create(c, damage.get(), w, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        drain(*conn);
        xcb_destroy_window(other, w);
        free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
    }
    const int before = conn->errorCount();
    drain(*conn);
    EXPECT_EQ(conn->errorCount(), before + 1) << "the server reports the damage object gone";
    EXPECT_EQ(conn->unexpectedErrorCount(), 2);
}

TEST_F(XCoreTest, OwnersFreeTheirResourceOnceAndMovesHandItOver) {
    xcb_connection_t* c = conn->get();
    uint32_t id = 0;
    {
        XPixmap first = conn->make<XPixmap>();
        ASSERT_TRUE(first);
        id = first.get();
        xcb_create_pixmap(c, conn->screen()->root_depth, id, conn->root(), 8, 8);
        conn->roundTrip();
        ASSERT_TRUE(exists(other, id));
        XPixmap second = std::move(first);
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), id);
        first.reset();  // owns nothing: frees nothing
        conn->roundTrip();
        EXPECT_TRUE(exists(other, id)) << "freed by a moved-from owner";
    }
    conn->roundTrip();
    EXPECT_FALSE(exists(other, id)) << "not freed when its owner went";
    drain(*conn);
    EXPECT_EQ(conn->errorCount(), 0) << "freed twice";

    // Released: the owner frees nothing, the caller has it.
    XPixmap kept = conn->make<XPixmap>();
    const uint32_t keptId = kept.get();
    xcb_create_pixmap(c, conn->screen()->root_depth, keptId, conn->root(), 8, 8);
    EXPECT_EQ(kept.release(), keptId);
    kept.reset();
    conn->roundTrip();
    EXPECT_TRUE(exists(other, keptId));
}

TEST_F(XCoreTest, NoIdsFromABrokenConnection) {
    EXPECT_NE(conn->newId(), 0u);
    server.stop();
    conn->roundTrip();  // notices the server is gone
    ASSERT_TRUE(conn->broken());
    EXPECT_EQ(conn->newId(), 0u);
    EXPECT_FALSE(conn->make<XPicture>());
}

TEST_F(XCoreTest, HandlersSeeOnlyTheirEventTypeAndMayRemoveThemselves) {
    xcb_connection_t* c = conn->get();
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, conn->root(), XCB_CW_EVENT_MASK, &mask);
    conn->roundTrip();

    int properties = 0, creates = 0, any = 0, once = 0;
    conn->onEvent(XCB_PROPERTY_NOTIFY, [&](const xcb_generic_event_t* e) {
        EXPECT_EQ(e->response_type & 0x7f, XCB_PROPERTY_NOTIFY);
        ++properties;
    });
    conn->onEvent(XCB_CREATE_NOTIFY, [&](const xcb_generic_event_t*) { ++creates; });
    conn->onAnyEvent([&](const xcb_generic_event_t*) { ++any; });
    int selfRemoving = 0;
    selfRemoving = conn->onEvent(XCB_PROPERTY_NOTIFY, [&](const xcb_generic_event_t*) {
        ++once;
        conn->removeHandler(selfRemoving);
    });

    const xcb_atom_t atom = conn->atom("UL_TEST_PROPERTY");
    for (uint32_t v : {1u, 2u})
        xcb_change_property(other, XCB_PROP_MODE_REPLACE, conn->root(), atom, XCB_ATOM_CARDINAL, 32, 1, &v);
    free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
    drain(*conn);
    EXPECT_EQ(properties, 2);
    EXPECT_EQ(creates, 0);
    EXPECT_EQ(any, 2);
    EXPECT_EQ(once, 1);
}

}  // namespace

namespace {

class NoIdentity : public AppIdentity {
public:
    AppInfo resolveWindow(pid_t, const WindowHints&) override { return {}; }
};

class Frames : public StreamOutput {
public:
    void streamDidOutput(CaptureStream*, SampleBufferPtr, StreamOutputType) override {}
};

// A mirror start asks for the shareable content, then starts a stream of a display: the service's
// worker keeps one connection for every such request, and each stream has its own.
TEST_F(XCoreTest, AMirrorStartOpensTheWorkersConnectionOnceAndOneForTheStream) {
    int argc = 1;
    char name[] = "integ_xcore_connection";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    NoIdentity identity;
    X11CaptureService service(identity);
    auto mirrorStart = [&] {
        const int before = X11Connection::connectionsMade();
        auto content = QCoro::waitFor(service.shareableContent(false, false));
        EXPECT_TRUE(content.ok());
        if (!content.ok() || content->displays.empty()) return -1;
        Frames frames;
        auto stream = service.makeStream(ContentFilter::display(content->displays.front(), {}), {}, nullptr);
        EXPECT_FALSE(stream->addStreamOutput(&frames, StreamOutputType::screen).has_value());
        EXPECT_FALSE(QCoro::waitFor(stream->startCapture()).has_value());
        EXPECT_FALSE(QCoro::waitFor(stream->stopCapture()).has_value());
        // The awaits' future watchers were handed to deleteLater inside waitFor's own loop: free
        // them before the application goes.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return X11Connection::connectionsMade() - before;
    };
    EXPECT_EQ(mirrorStart(), 2) << "the worker's and the stream's";
    EXPECT_EQ(mirrorStart(), 1) << "the stream's: the worker's is kept";
}

}  // namespace

namespace {

// Another client grabs the server: requests of ours wait until it lets go. The main thread keeps
// turning meanwhile (its timer lets the server go); only the worker waits.
TEST_F(XCoreTest, ShareableContentAndScreenshotsWaitOnTheWorkerNotTheMainThread) {
    int argc = 1;
    char name[] = "integ_xcore_connection";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    NoIdentity identity;
    X11CaptureService service(identity);
    for (const bool screenshot : {false, true}) {
        SCOPED_TRACE(screenshot ? "screenshot" : "shareable content");
        xcb_grab_server(other);
        free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
        bool turned = false;
        QTimer::singleShot(0, [&] {
            turned = true;
            xcb_ungrab_server(other);
            xcb_flush(other);
        });
        if (screenshot) {
            auto shot = QCoro::waitFor(service.screenshot(ContentFilter::window(1), 10, 10));
            EXPECT_FALSE(shot.ok()) << "no such window";
        } else {
            auto content = QCoro::waitFor(service.shareableContent(false, false));
            EXPECT_TRUE(content.ok());
        }
        EXPECT_TRUE(turned);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
