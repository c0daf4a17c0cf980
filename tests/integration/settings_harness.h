#pragma once
// The real program on a private X server with a settings file, desktop entries and (optionally) a
// session bus of its own, looked at from the X server the way a share dialog looks at its mirror
// window: the window's own content, read through Composite.
#include <QColor>
#include <QImage>
#include <QJsonObject>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "support/XServer.h"

class XProbe;

class RunningProgram {
public:
    // settings: the settings file the program starts with ("didFirstLaunch" is added, so no
    // welcome alert shows). extraEnv: more of the program's environment, such as its session bus.
    explicit RunningProgram(QJsonObject settings, QStringList extraEnv = {}, XServer::Options x = XServer::Options{});
    ~RunningProgram();

    bool ok() const { return m_error.isEmpty(); }
    const QString& error() const { return m_error; }
    XServer& x() { return *m_x; }

    // A desktop entry of the application ID id in the program's data folder; its path, to be
    // given to a test window as GIO_LAUNCHED_DESKTOP_FILE.
    QString addApp(const QString& id, const QString& name);
    // Replaces the settings file: atomically (a new file renamed over it, as editors and the
    // program do) or in place.
    bool writeSettings(const QByteArray& bytes, bool atomically);
    bool writeSettings(const QJsonObject& settings, bool atomically);

    // The program's settings file.
    QString settingsPath() const;

    // "NAME=value" for the program's environment, set before start().
    void setEnvironment(const QString& entry);
    bool start();
    bool running() const { return m_program.running(); }
    // The lines the program logged ("Umbraline: ...") to standard error so far.
    QStringList logLines() const;

    std::optional<uint32_t> mirrorWindow();
    // The mirror window's own content in rect (window coordinates), read from its Composite
    // pixmap; none while it is not mapped or cannot be read.
    std::optional<QImage> mirrorImage(const QRect& rect);
    std::optional<QColor> mirrorPixel(int x, int y);
    // What the screen itself shows in rect (the root window, windows composited into it).
    std::optional<QImage> screenImage(const QRect& rect);
    // Mapped top-level windows of the notification type, and where they are on the screen.
    std::vector<QRect> notificationWindows();

    // Polls pred every 20 ms for up to seconds; true once it holds.
    static bool eventually(double seconds, const std::function<bool()>& pred);

private:
    std::unique_ptr<XServer> m_x;
    QTemporaryDir m_home;
    ChildProcess m_program;
    QStringList m_env;
    std::unique_ptr<XProbe> m_probe;
    std::optional<uint32_t> m_mirror;
    QString m_error;
    QString logPath() const;
};

// A colour is close to the expected one (the mirror may be scaled or filtered by a few steps).
inline bool near(const QColor& c, QRgb want, int tolerance = 40) {
    return std::abs(c.red() - qRed(want)) <= tolerance && std::abs(c.green() - qGreen(want)) <= tolerance &&
           std::abs(c.blue() - qBlue(want)) <= tolerance;
}
// How many pixels of the image are close to want.
int countNear(const QImage& image, QRgb want, int tolerance = 40);
