#include "policy_program.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <xcb/composite.h>
#include <xcb/xcb.h>

ProgramUnderTest::ProgramUnderTest(const QString& mode) {
    m_x = std::make_unique<XServer>();
    if (!m_x->ok()) {
        m_error = "X server: " + m_x->error();
        return;
    }
    m_pulse = std::make_unique<PulseServer>();
    if (!m_pulse->ok()) {
        m_error = "PulseAudio: " + m_pulse->error();
        return;
    }
    QDir().mkpath(m_config.path() + "/umbraline");
    QFile settings(m_config.path() + "/umbraline/defaults.json");
    if (!settings.open(QIODevice::WriteOnly)) {
        m_error = "cannot write settings";
        return;
    }
    settings.write(QStringLiteral(R"({"didFirstLaunch": true, "mode": "%1"})").arg(mode).toUtf8());
    settings.close();
    m_c = xcb_connect(m_x->display().toLocal8Bit().constData(), nullptr);
    if (xcb_connection_has_error(m_c)) {
        m_error = "cannot connect to the X server";
        return;
    }
    m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
    // Keep every top-level window's content readable, also off screen, as a share dialog does.
    xcb_composite_redirect_subwindows(m_c, m_root, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_flush(m_c);
}

ProgramUnderTest::~ProgramUnderTest() {
    m_program.stop();
    if (m_c) xcb_disconnect(m_c);
}

bool ProgramUnderTest::startProgram() {
    const QString binary = qEnvironmentVariable("UL_BINARY");
    return m_program.start(binary, {}, {
        "DISPLAY=" + m_x->display(),
        "QT_QPA_PLATFORM=xcb",
        "PULSE_SERVER=" + m_pulse->server(),
        "XDG_CONFIG_HOME=" + m_config.path(),
        "DBUS_SESSION_BUS_ADDRESS=disabled:",
    });
}

std::optional<uint32_t> ProgramUnderTest::mirrorWindow() {
    // Top-level windows and their children (a window manager may have framed it).
    std::vector<xcb_window_t> pending{m_root};
    for (int depth = 0; depth < 3 && !pending.empty(); ++depth) {
        std::vector<xcb_window_t> next;
        for (xcb_window_t parent : pending) {
            auto* tree = xcb_query_tree_reply(m_c, xcb_query_tree(m_c, parent), nullptr);
            if (!tree) continue;
            const xcb_window_t* kids = xcb_query_tree_children(tree);
            for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
                auto* name = xcb_get_property_reply(
                    m_c, xcb_get_property(m_c, 0, kids[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
                if (name) {
                    const QByteArray text(static_cast<const char*>(xcb_get_property_value(name)),
                                          xcb_get_property_value_length(name));
                    free(name);
                    if (text == "Full screen (private)") {
                        const xcb_window_t found = kids[i];
                        free(tree);
                        return found;
                    }
                }
                next.push_back(kids[i]);
            }
            free(tree);
        }
        pending = std::move(next);
    }
    return std::nullopt;
}

bool ProgramUnderTest::mirrorMapped() {
    auto w = mirrorWindow();
    if (!w) return false;
    auto* attrs = xcb_get_window_attributes_reply(m_c, xcb_get_window_attributes(m_c, *w), nullptr);
    if (!attrs) return false;
    const bool viewable = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    free(attrs);
    return viewable;
}

std::optional<QColor> ProgramUnderTest::mirrorPixel(int x, int y) {
    auto w = mirrorWindow();
    if (!w || !mirrorMapped()) return std::nullopt;
    // The window's own content: a framed window's pixmap is named through its top-level.
    xcb_pixmap_t pixmap = xcb_generate_id(m_c);
    xcb_void_cookie_t named = xcb_composite_name_window_pixmap_checked(m_c, *w, pixmap);
    if (xcb_generic_error_t* e = xcb_request_check(m_c, named)) {
        free(e);
        return std::nullopt;
    }
    auto* image = xcb_get_image_reply(
        m_c, xcb_get_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, int16_t(x), int16_t(y), 1, 1, ~0u), nullptr);
    xcb_free_pixmap(m_c, pixmap);
    if (!image) return std::nullopt;
    const uint8_t* p = xcb_get_image_data(image);
    QColor color(p[2], p[1], p[0]);  // BGRX on little-endian 24/32-bit visuals
    free(image);
    return color;
}

bool ProgramUnderTest::eventually(double seconds, const std::function<bool()>& pred) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < seconds * 1000) {
        if (pred()) return true;
        QThread::msleep(100);
    }
    return pred();
}
