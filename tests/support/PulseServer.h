#pragma once
// A private PulseAudio server for one test: its own socket in a temporary folder, a null sink
// (whose monitor is a monitor source), a null source (a real, non-monitor input) and remapped
// (virtual) sources fed by the monitor, by another remapped source and by the null source. Stopped by PID when the
// object goes away.
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <vector>

class PulseServer {
public:
    static constexpr const char* kMicSource = "ul_mic";               // null source: a real input
    static constexpr const char* kMonitorSource = "ul_sink.monitor";  // monitor of the null sink
    static constexpr const char* kRemapSource = "ul_remap_monitor";   // virtual, master = monitor
    static constexpr const char* kRemapOfRemap = "ul_remap_remap";    // virtual, master = kRemapSource
    static constexpr const char* kRemapMic = "ul_remap_mic";          // virtual, master = kMicSource

    PulseServer();  // starts the server; see ok() and error()
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool ok() const { return running_; }
    QString error() const { return error_; }
    QString server() const;  // for PULSE_SERVER and --server: "unix:<socket>"
    qint64 pid() const;

    bool start();  // (re)starts on the same socket; true once the server answers with its sources
    void kill();   // SIGKILL, as a crash would; waits for the process to end
    void stop();   // SIGTERM, then SIGKILL after a grace period

    // Runs a pulseaudio-utils tool against this server (e.g. "pactl", {"list", "short"}).
    QString run(const QString& tool, const QStringList& args, bool* ok = nullptr) const;
    // Starts "parec" recording from the given source into /dev/null; the caller owns the process.
    std::unique_ptr<QProcess> startRecorder(const QString& source) const;
    // Stops a process started by startRecorder, by its PID.
    static void stopProcess(QProcess& p);

private:
    QTemporaryDir dir_;
    std::unique_ptr<QProcess> process_;
    bool running_ = false;
    QString error_;
};

// PipeWire with its pulse server and session manager, on a private D-Bus session bus, for the
// same tests against PipeWire: a null sink (its monitor is a monitor source) and a virtual
// source made as a null sink of class Audio/Source/Virtual. Stopped by PID when it goes away.
class PipeWirePulseServer {
public:
    static constexpr const char* kMicSource = "ul_mic";               // virtual source: an input
    static constexpr const char* kMonitorSource = "ul_sink.monitor";  // monitor of the null sink

    // True when pipewire, pipewire-pulse, wireplumber and dbus-daemon are installed.
    static bool available();

    PipeWirePulseServer();
    ~PipeWirePulseServer();
    PipeWirePulseServer(const PipeWirePulseServer&) = delete;
    PipeWirePulseServer& operator=(const PipeWirePulseServer&) = delete;

    bool ok() const { return running_; }
    QString error() const { return error_; }
    QString server() const;  // "unix:<runtime dir>/pulse/native"

    QString run(const QString& tool, const QStringList& args, bool* ok = nullptr) const;
    // "parec" through the pulse server, and "pw-record", a native PipeWire client.
    std::unique_ptr<QProcess> startRecorder(const QString& source) const;
    std::unique_ptr<QProcess> startNativeRecorder(const QString& target) const;

private:
    std::unique_ptr<QProcess> launch(const QString& program, const QStringList& args, const QString& log,
                                     bool captureOutput = false) const;
    void stop();

    QTemporaryDir dir_;
    std::vector<std::unique_ptr<QProcess>> processes_;  // in start order
    bool running_ = false;
    QString error_;
};
