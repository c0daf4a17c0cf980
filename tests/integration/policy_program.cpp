/*
 * Sets up a private X server, a PulseAudio server and a settings file, then launches the program
 * with an environment pointing at all three. A separate X connection, the probe, finds the mirror
 * window by its title and reads its pixels. Construction has to succeed before the program is
 * started or the window queried, because both use the servers and the probe.
 */
#include "policy_program.h"

#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <QDir>
#include <QFile>
#include <functional>

#include "support/Pump.h"
#include "support/XProbe.h"

// Stops at the first failure with m_error set, leaving later members null, so check ok() before
// using x() or pulse().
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
    m_probe = std::make_unique<XProbe>(m_x->display());
    if (!m_probe->ok()) {
        m_error = "cannot connect to the X server";
        return;
    }
    // Keep every top-level window's content readable, also off screen, as a share dialog does.
    xcb_composite_redirect_subwindows(m_probe->connection(), m_probe->root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    // Makes sure the server has handled the redirection before the program can map a window.
    m_probe->sync();
}

// Ends the program while its servers, settings directory and the probe still exist.
ProgramUnderTest::~ProgramUnderTest() { m_program.stop(); }

bool ProgramUnderTest::startProgram(const QStringList& extraEnv) {
    const QString binary = qEnvironmentVariable("UL_BINARY");
    QStringList env{
        "DISPLAY=" + m_x->display(),          "QT_QPA_PLATFORM=xcb",
        "PULSE_SERVER=" + m_pulse->server(),  "XDG_CONFIG_HOME=" + m_config.path(),
        "DBUS_SESSION_BUS_ADDRESS=disabled:",
    };
    return m_program.start(binary, {}, env + extraEnv);
}

std::optional<uint32_t> ProgramUnderTest::mirrorWindow() {
    // Top-level windows and their children (a window manager may have framed it).
    return m_probe->findByName("Full screen (private)", 3);
}

bool ProgramUnderTest::mirrorMapped() {
    auto w = mirrorWindow();
    return w && m_probe->isViewable(*w);
}

std::optional<QColor> ProgramUnderTest::mirrorPixel(int x, int y) {
    auto w = mirrorWindow();
    // Composite can name a pixmap only for a viewable window, so an unmapped mirror yields no
    // colour.
    if (!w || !mirrorMapped()) return std::nullopt;
    // The window's own content: a framed window's pixmap is named through its top-level.
    const QImage dot = m_probe->windowImage(*w, QRect(x, y, 1, 1));
    if (dot.isNull()) return std::nullopt;
    return QColor(dot.pixel(0, 0));
}

bool ProgramUnderTest::eventually(double seconds, const std::function<bool()>& pred) {
    return pumpUntil(pred, int(seconds * 1000), 100);
}
