/*
 * Runs the tested program on a private X server with a temporary home, and looks at its windows
 * through a separate X connection. The constructor prepares the server, folders, settings file,
 * environment and probe in that order, and stops at the first failure with m_error set. Check ok()
 * first, because after a failure the probe, which the window and image queries dereference, may
 * not exist. start() passes on the environment collected by then, so later changes to it do not
 * reach the running child.
 */
#include "settings_harness.h"

#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>
#include <algorithm>

#include "support/Pump.h"
#include "support/XProbe.h"

namespace {
// Turns a null image into an empty optional, so callers have one failure test and never read
// pixels of a null image.
std::optional<QImage> orNone(QImage image) {
    if (image.isNull()) return std::nullopt;
    return image;
}
}  // namespace

RunningProgram::RunningProgram(QJsonObject settings, QStringList extraEnv, XServer::Options x) {
    m_x = std::make_unique<XServer>(x);
    if (!m_x->ok()) {
        m_error = "X server: " + m_x->error();
        return;
    }
    const QString home = m_home.path();
    // The settings folder must exist before writeSettings() runs, since neither QSaveFile nor
    // QFile creates parent folders.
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
    // Goes through setEnvironment() so that an extra entry replaces the default of the same name
    // instead of standing beside it.
    for (const QString& e : extraEnv) setEnvironment(e);
    m_probe = std::make_unique<XProbe>(m_x->display());
    if (!m_probe->ok()) {
        m_error = "cannot connect to the X server";
        return;
    }
    // Keep every top-level window's content readable, also off screen, as a share dialog does.
    xcb_composite_redirect_subwindows(m_probe->connection(), m_probe->root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    m_probe->sync();
}

void RunningProgram::setEnvironment(const QString& entry) {
    // Only the text before the first '=' is the name, so "A=b=c" gives "A=". Keeping the '=' in
    // the prefix stops "A" from also removing "AB=1".
    const QString name = entry.section('=', 0, 0) + '=';
    m_env.erase(std::remove_if(m_env.begin(), m_env.end(), [&](const QString& v) { return v.startsWith(name); }),
                m_env.end());
    m_env.append(entry);
}

// Runs before the members are destroyed, so the program ends while its X server and home folder
// still exist.
RunningProgram::~RunningProgram() { m_program.stop(); }

QString RunningProgram::settingsPath() const { return m_home.path() + "/config/umbraline/defaults.json"; }
QString RunningProgram::logPath() const { return m_home.path() + "/program.log"; }

QString RunningProgram::addApp(const QString& id, const QString& name) {
    const QString path = m_home.path() + "/data/applications/" + id + ".desktop";
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return {};
    // Its windows are told by the launch variable: its Exec names a program no test runs, since
    // every window of the program an entry's Exec names is that entry's application.
    f.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=ul_example_app\n").arg(name).toUtf8());
    return path;
}

bool RunningProgram::writeSettings(const QByteArray& bytes, bool atomically) {
    if (atomically) {
        QSaveFile f(settingsPath());
        if (!f.open(QIODevice::WriteOnly)) return false;
        // The result is not checked here because QSaveFile remembers a write error and commit()
        // then returns false, leaving the old file in place.
        f.write(bytes);
        return f.commit();
    }
    // Truncating first means that a program watching the file can see it empty or half written,
    // unlike with the rename above.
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
    // The found window is remembered and searched for again only once it is gone, for example
    // after the mirror was restarted.
    if (m_mirror) {
        if (m_probe->exists(*m_mirror)) return m_mirror;  // still there
        m_mirror.reset();
    }
    // Top-level windows and their children (a window manager may have framed it).
    m_mirror = m_probe->findByName("Full screen (private)", 3);
    return m_mirror;
}

std::optional<QImage> RunningProgram::mirrorImage(const QRect& rect) {
    auto w = mirrorWindow();
    if (!w || !m_probe->isViewable(*w)) return std::nullopt;
    return orNone(m_probe->windowImage(*w, rect));
}

std::optional<QImage> RunningProgram::screenImage(const QRect& rect) {
    return orNone(m_probe->image(m_probe->root(), rect));
}

std::vector<QRect> RunningProgram::notificationWindows() {
    const xcb_atom_t notification = m_probe->atom("_NET_WM_WINDOW_TYPE_NOTIFICATION");
    std::vector<QRect> out;
    // Top-levels, and the clients window managers put into frames.
    std::vector<xcb_window_t> windows;
    for (const xcb_window_t top : m_probe->stacking()) {
        windows.push_back(top);
        for (const xcb_window_t client : m_probe->children(top)) windows.push_back(client);
    }
    for (const xcb_window_t w : windows) {
        if (!m_probe->isViewable(w)) continue;
        const auto types = m_probe->property32(w, "_NET_WM_WINDOW_TYPE");
        // The property is a list of types, so a match at any position counts.
        if (std::find(types.begin(), types.end(), notification) == types.end()) continue;
        const QRect r = m_probe->rootGeometry(w);
        if (!r.isNull()) out.push_back(r);
    }
    return out;
}

std::optional<QColor> RunningProgram::mirrorPixel(int x, int y) {
    // The image holds just the one requested pixel, which is why it is read at (0, 0) and not at
    // (x, y).
    auto image = mirrorImage(QRect(x, y, 1, 1));
    if (!image) return std::nullopt;
    return QColor(image->pixel(0, 0));
}

bool RunningProgram::eventually(double seconds, const std::function<bool()>& pred) {
    return pumpUntil(pred, int(seconds * 1000), 20);
}

// The tolerance is inclusive and applies to each channel by itself: with 40, a wanted red of 48
// accepts 8 to 88. A null image has no rows and gives 0.
int countNear(const QImage& image, QRgb want, int tolerance) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (near(QColor(image.pixel(x, y)), want, tolerance)) ++n;
    return n;
}
