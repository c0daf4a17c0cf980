#pragma once
// Runs the real program against a private X server and PulseAudio server, and looks at its mirror
// window from the X server the way a share dialog would.
#include <QColor>
#include <QString>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <memory>
#include <optional>

#include "support/PulseServer.h"
#include "support/XServer.h"

class XProbe;

class ProgramUnderTest {
public:
    // mode: the "mode" written to a fresh settings file (the welcome alert already shown).
    explicit ProgramUnderTest(const QString& mode);
    ~ProgramUnderTest();

    bool ok() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }

    // extraEnv: "NAME=value" entries added to the program's environment.
    bool startProgram(const QStringList& extraEnv = {});
    XServer& x() { return *m_x; }
    // The running program's process.
    pid_t programPid() const { return m_program.pid(); }
    PulseServer& pulse() { return *m_pulse; }

    // The mirror window ("Full screen (private)"), when it exists.
    std::optional<uint32_t> mirrorWindow();
    // The mirror window is mapped (viewable).
    bool mirrorMapped();
    // The colour of the mirror window's own content at (x, y) of the window, read from its
    // Composite pixmap; none when it cannot be read.
    std::optional<QColor> mirrorPixel(int x, int y);

    // Polls pred every 100 ms for up to seconds; true once it holds.
    static bool eventually(double seconds, const std::function<bool()>& pred);

private:
    std::unique_ptr<XServer> m_x;
    std::unique_ptr<PulseServer> m_pulse;
    QTemporaryDir m_config;
    ChildProcess m_program;
    std::unique_ptr<XProbe> m_probe;
    QString m_error;
};
