// PulseAudioProcesses against PipeWire's pulse server (with its session manager linking the
// streams): pulse clients and native PipeWire clients recording, real and monitor sources.
#include "PulseAudioProcesses.h"
#include "devices_support.h"
#include "support/PulseServer.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHash>
#include <QThread>

#include <functional>

namespace {

// Polls until the process's stream is listed with the expected flag (linking takes the session
// manager a moment), or 5 s pass; returns the entry last seen for the PID.
std::optional<AudioProcess> waitFor(PulseAudioProcesses& audio, qint64 pid, bool running) {
    QDeadlineTimer deadline(5000);
    std::optional<AudioProcess> seen;
    while (!deadline.hasExpired()) {
        if (auto list = audio.processes()) {
            if (const AudioProcess* p = findPid(*list, pid)) {
                seen = *p;
                if (p->isRunningInput == std::optional<bool>(running)) return seen;
            }
        }
        QThread::msleep(20);
    }
    return seen;
}

// Waits until the server reports the stream of this PID (a pulse client) linked to a source and
// running, so that a negative answer is not just the moment before the session manager links it.
bool serverLinked(const PipeWirePulseServer& server, qint64 pid) {
    QDeadlineTimer deadline(5000);
    const QString tag = QString("application.process.id = \"%1\"").arg(pid);
    while (!deadline.hasExpired()) {
        const QStringList blocks = server.run("pactl", {"list", "source-outputs"}).split("Source Output #");
        for (const QString& b : blocks) {
            if (b.contains(tag) && !b.contains("Source: 4294967295") && b.contains("Corked: no")) return true;
        }
        QThread::msleep(20);
    }
    return false;
}

// Printed by every test when the tools are missing; CTest then reports the program as skipped
// (SKIP_REGULAR_EXPRESSION in devices.cmake), not as passed.
constexpr const char* kNotInstalled =
    "PipeWire is not installed here (pipewire, pipewire-pulse, wireplumber, dbus-daemon, pw-record, parec, pactl)";

class PipeWireDevices : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!PipeWirePulseServer::available()) return;
        server_ = new PipeWirePulseServer;
        qputenv("PULSE_SERVER", server_->server().toUtf8());
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!server_) GTEST_SKIP() << kNotInstalled;
        ASSERT_TRUE(server_->ok()) << server_->error().toStdString();
    }
    static PipeWirePulseServer* server_;
};
PipeWirePulseServer* PipeWireDevices::server_ = nullptr;

TEST_F(PipeWireDevices, NoRecorderNothingListed) {
    ScriptedIdentity identity;
    PulseAudioProcesses audio(identity);
    auto list = audio.processes();
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(list->empty());
}

TEST_F(PipeWireDevices, RecordersAreFound) {
    ScriptedIdentity identity;
    PulseAudioProcesses audio(identity);
    const struct {
        const char* what;
        bool native;
        const char* source;
        bool microphone;
    } cases[] = {
        {"parec, virtual source", false, PipeWirePulseServer::kMicSource, true},
        {"pw-record, virtual source", true, PipeWirePulseServer::kMicSource, true},
        {"parec, monitor", false, PipeWirePulseServer::kMonitorSource, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto rec = c.native ? server_->startNativeRecorder(c.source) : server_->startRecorder(c.source);
        const qint64 pid = rec->processId();
        identity.ids[pid_t(pid)] = "org.example.Recorder";
        if (!c.native) {
            ASSERT_TRUE(serverLinked(*server_, pid)) << "the session manager did not link the stream";
        }
        // The PID of a native client is known only from its client object.
        std::optional<AudioProcess> p = waitFor(audio, pid, c.microphone);
        ASSERT_TRUE(p.has_value()) << "recorder not listed";
        EXPECT_EQ(p->isRunningInput, std::optional<bool>(c.microphone));
        EXPECT_EQ(p->bundleID, std::optional<QString>("org.example.Recorder"));
        PulseServer::stopProcess(*rec);
        QDeadlineTimer deadline(5000);
        while (!deadline.hasExpired()) {
            auto list = audio.processes();
            if (list && !findPid(*list, pid)) break;
            QThread::msleep(20);
        }
        auto list = audio.processes();
        ASSERT_TRUE(list.has_value());
        EXPECT_EQ(findPid(*list, pid), nullptr) << "stream still listed after its process ended";
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
