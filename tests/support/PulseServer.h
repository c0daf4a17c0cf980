#pragma once
// A private PulseAudio server for one test: its own socket in a temporary folder, a null sink
// (whose monitor is a monitor source), a null source (a real, non-monitor input) and remapped
// (virtual) sources fed by the monitor, by another remapped source and by the null source. Stopped by PID when the object goes away.
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

class PulseServer {
public:
    static constexpr const char* kMicSource = "ul_mic";                 // null source: a real input
    static constexpr const char* kMonitorSource = "ul_sink.monitor";    // monitor of the null sink
    static constexpr const char* kRemapSource = "ul_remap_monitor";     // virtual, master = monitor
    static constexpr const char* kRemapOfRemap = "ul_remap_remap";      // virtual, master = kRemapSource
    static constexpr const char* kRemapMic = "ul_remap_mic";            // virtual, master = kMicSource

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
