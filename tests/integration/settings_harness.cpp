#include "settings_harness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>
#include <QThread>
#include <cstdlib>
#include <cstring>
#include <xcb/composite.h>
#include <xcb/xcb.h>

RunningProgram::RunningProgram(QJsonObject settings, QStringList extraEnv, XServer::Options x) {
    m_x = std::make_unique<XServer>(x);
    if (!m_x->ok()) {
        m_error = "X server: " + m_x->error();
        return;
    }
    const QString home = m_home.path();
    QDir().mkpath(home + "/config/umbraline");
    QDir().mkpath(home + "/data/applications");
    QDir().mkpath(home + "/system-data");
    settings.insert("didFirstLaunch", true);
    if (!writeSettings(settings, true)) {
        m_error = "cannot write settings";
        return;
    }
    m_env = QStringList{
        "DISPLAY=" + m_x->display(),
        "QT_QPA_PLATFORM=xcb",
        "XDG_CONFIG_HOME=" + home + "/config",
        "XDG_DATA_HOME=" + home + "/data",
        "XDG_DATA_DIRS=" + home + "/system-data",
        // No sound server: the meeting probes find nobody, and none is started for the program.
        "PULSE_SERVER=unix:" + home + "/no-pulse",
        "DBUS_SESSION_BUS_ADDRESS=disabled:",
    };
    for (const QString& e : extraEnv) setEnvironment(e);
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

void RunningProgram::setEnvironment(const QString& entry) {
    const QString name = entry.section('=', 0, 0) + '=';
    m_env.erase(std::remove_if(m_env.begin(), m_env.end(), [&](const QString& v) { return v.startsWith(name); }),
                m_env.end());
    m_env.append(entry);
}

RunningProgram::~RunningProgram() {
    m_program.stop();
    if (m_c) xcb_disconnect(m_c);
}

QString RunningProgram::settingsPath() const { return m_home.path() + "/config/umbraline/defaults.json"; }
QString RunningProgram::logPath() const { return m_home.path() + "/program.log"; }

QString RunningProgram::addApp(const QString& id, const QString& name) {
    const QString path = m_home.path() + "/data/applications/" + id + ".desktop";
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return {};
    f.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=ul_colorwin\n").arg(name).toUtf8());
    return path;
}

bool RunningProgram::writeSettings(const QByteArray& bytes, bool atomically) {
    if (atomically) {
        QSaveFile f(settingsPath());
        if (!f.open(QIODevice::WriteOnly)) return false;
        f.write(bytes);
        return f.commit();
    }
    QFile f(settingsPath());
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    return f.write(bytes) == bytes.size();
}

bool RunningProgram::writeSettings(const QJsonObject& settings, bool atomically) {
    return writeSettings(QJsonDocument(settings).toJson(), atomically);
}

bool RunningProgram::start() {
    // The shell only redirects standard error to a file and becomes the program (same PID).
    return m_program.start("/bin/sh", {"-c", R"(exec "$0" 2>"$1")", qEnvironmentVariable("UL_BINARY"), logPath()},
                           m_env);
}

QStringList RunningProgram::logLines() const {
    QFile f(logPath());
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList out;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("Umbraline: ")) out.append(QString::fromUtf8(line));
    return out;
}

std::optional<uint32_t> RunningProgram::mirrorWindow() {
    if (m_mirror) {
        // Still there?
        auto* attrs = xcb_get_window_attributes_reply(m_c, xcb_get_window_attributes(m_c, *m_mirror), nullptr);
        const bool exists = attrs != nullptr;
        free(attrs);
        if (exists) return m_mirror;
        m_mirror.reset();
    }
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
                        m_mirror = kids[i];
                        free(tree);
                        return m_mirror;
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

std::optional<QImage> RunningProgram::mirrorImage(const QRect& rect) {
    auto w = mirrorWindow();
    if (!w) return std::nullopt;
    auto* attrs = xcb_get_window_attributes_reply(m_c, xcb_get_window_attributes(m_c, *w), nullptr);
    const bool viewable = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    free(attrs);
    if (!viewable) return std::nullopt;
    xcb_pixmap_t pixmap = xcb_generate_id(m_c);
    xcb_void_cookie_t named = xcb_composite_name_window_pixmap_checked(m_c, *w, pixmap);
    if (xcb_generic_error_t* e = xcb_request_check(m_c, named)) {
        free(e);
        return std::nullopt;
    }
    std::optional<QImage> out = image(pixmap, rect);
    xcb_free_pixmap(m_c, pixmap);
    return out;
}

std::optional<QImage> RunningProgram::image(uint32_t drawable, const QRect& rect) {
    auto* reply = xcb_get_image_reply(m_c,
                                      xcb_get_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, int16_t(rect.x()),
                                                    int16_t(rect.y()), uint16_t(rect.width()), uint16_t(rect.height()), ~0u),
                                      nullptr);
    if (!reply) return std::nullopt;
    if (xcb_get_image_data_length(reply) < rect.width() * rect.height() * 4) {
        free(reply);
        return std::nullopt;
    }
    // 24/32-bit visuals: BGRX per pixel, little-endian.
    const QImage view(reinterpret_cast<const uchar*>(xcb_get_image_data(reply)), rect.width(), rect.height(),
                      rect.width() * 4, QImage::Format_RGB32);
    QImage copy = view.copy();
    free(reply);
    return copy;
}

std::optional<QImage> RunningProgram::screenImage(const QRect& rect) { return image(m_root, rect); }

std::vector<QRect> RunningProgram::notificationWindows() {
    auto atom = [this](const char* name) {
        auto* r = xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : 0;
        free(r);
        return a;
    };
    const xcb_atom_t typeAtom = atom("_NET_WM_WINDOW_TYPE");
    const xcb_atom_t notification = atom("_NET_WM_WINDOW_TYPE_NOTIFICATION");
    std::vector<QRect> out;
    // Top-levels, and the clients window managers put into frames.
    std::vector<xcb_window_t> windows;
    if (auto* tree = xcb_query_tree_reply(m_c, xcb_query_tree(m_c, m_root), nullptr)) {
        const xcb_window_t* kids = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            windows.push_back(kids[i]);
            if (auto* sub = xcb_query_tree_reply(m_c, xcb_query_tree(m_c, kids[i]), nullptr)) {
                const xcb_window_t* grand = xcb_query_tree_children(sub);
                windows.insert(windows.end(), grand, grand + xcb_query_tree_children_length(sub));
                free(sub);
            }
        }
        free(tree);
    }
    for (const xcb_window_t w : windows) {
        auto* attrs = xcb_get_window_attributes_reply(m_c, xcb_get_window_attributes(m_c, w), nullptr);
        const bool viewable = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
        free(attrs);
        if (!viewable) continue;
        auto* type = xcb_get_property_reply(m_c, xcb_get_property(m_c, 0, w, typeAtom, XCB_ATOM_ATOM, 0, 16), nullptr);
        bool isNotification = false;
        if (type && type->format == 32) {
            const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(type));
            for (int k = 0; k < xcb_get_property_value_length(type) / 4; ++k)
                if (atoms[k] == notification) isNotification = true;
        }
        free(type);
        if (!isNotification) continue;
        auto* g = xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, w), nullptr);
        auto* t = xcb_translate_coordinates_reply(m_c, xcb_translate_coordinates(m_c, w, m_root, 0, 0), nullptr);
        if (g && t) out.emplace_back(t->dst_x, t->dst_y, g->width, g->height);
        free(g);
        free(t);
    }
    return out;
}

std::optional<QColor> RunningProgram::mirrorPixel(int x, int y) {
    auto image = mirrorImage(QRect(x, y, 1, 1));
    if (!image) return std::nullopt;
    return QColor(image->pixel(0, 0));
}

bool RunningProgram::eventually(double seconds, const std::function<bool()>& pred) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < seconds * 1000) {
        if (pred()) return true;
        QThread::msleep(20);
    }
    return pred();
}

int countNear(const QImage& image, QRgb want, int tolerance) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (near(QColor(image.pixel(x, y)), want, tolerance)) ++n;
    return n;
}
