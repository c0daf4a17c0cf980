// "umbraline --probe" end to end: the real program against a private PulseAudio server, with and
// without a recorder.
#include "AppIdentityResolver.h"
#include "ProcCameraDevices.h"
#include "support/PulseServer.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QProcess>
#include <QThread>

namespace {

struct ProbeRun {
    bool finished = false;
    int exitCode = -1;
    QString out;
};

ProbeRun probe(const PulseServer& server) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PULSE_SERVER", server.server());
    p.setProcessEnvironment(env);
    p.start(qEnvironmentVariable("UL_BINARY"), {"--probe"});
    ProbeRun r;
    r.finished = p.waitForFinished(10000);
    if (!r.finished) PulseServer::stopProcess(p);
    r.exitCode = p.exitCode();
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    return r;
}

// The camera line the probe must print on this machine, from the same adapter.
QString expectedCameraLine() {
    ProcCameraDevices cams;
    cams.settle();
    bool running = false;
    for (const CameraDevice& d : cams.devices().value_or(std::vector<CameraDevice>{}))
        running = running || d.isRunningSomewhere.value_or(false);
    return QString("camera in use: ") + (running ? "true" : "false");
}

// Waits until the server itself lists a record stream of this PID.
bool serverHasStreamOf(const PulseServer& server, qint64 pid) {
    for (int i = 0; i < 250; ++i) {
        if (server.run("pactl", {"list", "source-outputs"})
                .contains(QString("application.process.id = \"%1\"").arg(pid)))
            return true;
        QThread::msleep(20);
    }
    return false;
}

class Probe : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(qEnvironmentVariable("UL_BINARY").isEmpty()) << "UL_BINARY not set";
        ASSERT_TRUE(server.ok()) << server.error().toStdString();
    }
    PulseServer server;
};

TEST_F(Probe, NothingRecording) {
    ProbeRun r = probe(server);
    ASSERT_TRUE(r.finished) << "probe did not exit";
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.toStdString(), ("microphone in use by: []\n" + expectedCameraLine() + "\n").toStdString());
}

TEST_F(Probe, RecorderIsListed) {
    auto parec = server.startRecorder(PulseServer::kMicSource);
    const qint64 pid = parec->processId();
    // The server has the stream before the probe runs, so the probe's single look must see it.
    ASSERT_TRUE(serverHasStreamOf(server, pid));
    QString id = AppIdentityResolver().resolve(pid_t(pid)).id;
    QString name = id.isEmpty() ? QString("pid %1").arg(pid) : id;
    name.replace("\\", "\\\\").replace("\"", "\\\"");

    const std::string expected =
        ("microphone in use by: [\"" + name + "\"]\n" + expectedCameraLine() + "\n").toStdString();
    ProbeRun r = probe(server);
    ASSERT_TRUE(r.finished) << "probe did not exit";
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.toStdString(), expected);

    // A monitor recorder next to it changes nothing.
    auto monitor = server.startRecorder(PulseServer::kMonitorSource);
    ASSERT_TRUE(serverHasStreamOf(server, monitor->processId()));
    r = probe(server);
    EXPECT_EQ(r.out.toStdString(), expected);
    PulseServer::stopProcess(*monitor);
    PulseServer::stopProcess(*parec);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
