// PulseAudioProcesses against a real private PulseAudio server with real recorders.
#include "AppIdentityResolver.h"
#include "PulseAudioProcesses.h"
#include "devices_support.h"
#include "support/PulseServer.h"

#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <unistd.h>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

// Calls processes() until pred holds for its answer or 5 s pass; returns the last answer.
std::optional<std::vector<AudioProcess>> pollUntil(PulseAudioProcesses& audio,
                                                   const std::function<bool(const std::vector<AudioProcess>&)>& pred) {
    // An empty optional from processes() does not end the wait, so a caller can start polling
    // before the server can be reached.
    QDeadlineTimer deadline(5000);
    std::optional<std::vector<AudioProcess>> last;
    while (!deadline.hasExpired()) {
        last = audio.processes();
        if (last && pred(*last)) return last;
        QThread::msleep(20);
    }
    // After a timeout this is an answer that failed pred, or none at all, so callers test the
    // result again before using it.
    return last;
}

// Waits until the server itself reports (or no longer reports) a record stream of this PID.
bool serverHasStreamOf(const PulseServer& server, qint64 pid, bool present) {
    QDeadlineTimer deadline(5000);
    while (!deadline.hasExpired()) {
        bool ok = false;
        QString out = server.run("pactl", {"list", "source-outputs"}, &ok);
        // The closing quote is part of the pattern, so PID 12 does not match a stream of PID 123.
        bool has = out.contains(QString("application.process.id = \"%1\"").arg(pid));
        // Without the test of ok, a failed pactl run with empty output would pass for "stream
        // gone" when present is false.
        if (ok && has == present) return true;
        QThread::msleep(20);
    }
    return false;
}

// A record stream of this process that can be corked and uncorked, with its own thread.
class CorkableRecorder {
public:
    // Blocks until the stream is ready or something fails. On failure it returns early with ready_
    // still false, and the destructor releases whatever had been made by then, so callers check
    // ready() first.
    CorkableRecorder(const QString& server, const char* source, bool corked) {
        loop_ = pa_threaded_mainloop_new();
        pa_threaded_mainloop_start(loop_);
        // The loop thread runs from here on, so the libpulse objects may be touched only under
        // this lock. It is held to the end of the constructor, and pa_threaded_mainloop_wait gives
        // it up while waiting, which lets the callbacks run.
        Lock lock(loop_);
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "corkable-recorder");
        // Set before connecting, so that no state change goes by without waking the wait below.
        pa_context_set_state_callback(context_, &CorkableRecorder::signal, this);
        QByteArray s = server.toUtf8();
        // NOAUTOSPAWN keeps libpulse from starting a server of its own when this one cannot be
        // reached.
        if (pa_context_connect(context_, s.constData(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
        while (pa_context_get_state(context_) != PA_CONTEXT_READY) {
            // A failed or terminated context never becomes ready; without this check the loop
            // would wait forever.
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return;
            pa_threaded_mainloop_wait(loop_);
        }
        pa_sample_spec format{PA_SAMPLE_S16LE, 44100, 2};
        pa_proplist* props = pa_proplist_new();
        // With an identity that knows nothing of this process, this is the name
        // CorkedStreamIsNotRecording expects as bundleID.
        pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "org.example.Recorder");
        stream_ = pa_stream_new_with_proplist(context_, "corkable", &format, nullptr, props);
        // The stream has its own copy of the properties, so the list can go at once.
        pa_proplist_free(props);
        pa_stream_set_state_callback(stream_, &CorkableRecorder::signalStream, this);
        pa_stream_set_read_callback(stream_, &CorkableRecorder::drop, nullptr);
        // A stream started corked still reaches READY, but no audio flows until setCorked(false).
        auto flags = corked ? PA_STREAM_START_CORKED : PA_STREAM_NOFLAGS;
        if (pa_stream_connect_record(stream_, source, nullptr, flags) < 0) return;
        while (pa_stream_get_state(stream_) != PA_STREAM_READY) {
            if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) return;
            pa_threaded_mainloop_wait(loop_);
        }
        ready_ = true;
    }
    ~CorkableRecorder() {
        // Stopping joins the loop thread, so it must be called without the lock. Afterwards no
        // callback can run, and the objects below can be released without locking.
        pa_threaded_mainloop_stop(loop_);
        // stream_ and context_ are null if the constructor returned before making them. The stream
        // goes before the context it belongs to, and the loop goes last because both use it.
        if (stream_) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        pa_threaded_mainloop_free(loop_);
    }
    bool ready() const { return ready_; }
    // Returns once the server has confirmed the change.
    bool setCorked(bool corked) {
        // Needs a ready stream. The callback runs on the loop thread, which cannot proceed while
        // this lock is held, so corkDone cannot fire between the request and the wait.
        Lock lock(loop_);
        // Cleared before the request, so that the confirmation of an earlier call does not end
        // this wait.
        done_ = false;
        pa_operation* op = pa_stream_cork(stream_, corked, &CorkableRecorder::corkDone, this);
        // A null operation means the request was not sent, so no callback would come to end the
        // wait.
        if (!op) return false;
        while (!done_) pa_threaded_mainloop_wait(loop_);
        pa_operation_unref(op);
        return true;
    }

private:
    // Scoped lock on the loop, so that each early return in the constructor and in setCorked
    // unlocks it.
    struct Lock {
        explicit Lock(pa_threaded_mainloop* m) : m(m) { pa_threaded_mainloop_lock(m); }
        ~Lock() { pa_threaded_mainloop_unlock(m); }
        pa_threaded_mainloop* m;
    };
    // Runs on the loop thread and only wakes the waiting constructor, which reads the new state
    // itself. The 0 means the loop does not wait for the woken thread to acknowledge.
    static void signal(pa_context*, void* self) {
        pa_threaded_mainloop_signal(static_cast<CorkableRecorder*>(self)->loop_, 0);
    }
    static void signalStream(pa_stream*, void* self) {
        pa_threaded_mainloop_signal(static_cast<CorkableRecorder*>(self)->loop_, 0);
    }
    // Throws the recorded audio away so that the buffer does not fill up. A peek that gives null
    // data with a size above 0 is a hole and must be dropped too; null data with size 0 means the
    // buffer is empty, and then dropping is not allowed.
    static void drop(pa_stream* s, size_t, void*) {
        const void* data;
        size_t n;
        while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &n) == 0 && (data || n)) pa_stream_drop(s);
    }
    static void corkDone(pa_stream*, int, void* self) {
        auto* r = static_cast<CorkableRecorder*>(self);
        // Set before signalling, because the woken thread tests done_ and would otherwise go back
        // to waiting.
        r->done_ = true;
        pa_threaded_mainloop_signal(r->loop_, 0);
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    // Set only at the end of the constructor, once the stream has reached READY.
    bool ready_ = false;
    // Shared between the loop thread and the caller of setCorked, and guarded by the loop's lock.
    bool done_ = false;
};

// The tests share one server, and its address is passed in the environment of this process. A test
// that changes PULSE_SERVER has to put it back, and one that leaves a recorder running would
// disturb the tests that expect an empty list.
class PulseDevices : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new PulseServer;
        qputenv("PULSE_SERVER", server_->server().toUtf8());
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        // If an earlier test left the server down, for instance by failing between kill() and
        // start(), it is started again here so that the later tests can still run.
        if (!server_->ok()) {
            ASSERT_TRUE(server_->start()) << server_->error().toStdString();
        }
    }
    static PulseServer* server_;
};
PulseServer* PulseDevices::server_ = nullptr;

TEST_F(PulseDevices, NoRecorderNothingListed) {
    ScriptedIdentity identity;
    PulseAudioProcesses audio(identity);
    auto list = audio.processes();
    // An empty list and no answer differ: the optional holds a value when the server answered,
    // even if nothing records.
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(list->empty());
    // The connection stays open after processes() has returned.
    EXPECT_TRUE(audio.isConnected());
}

TEST_F(PulseDevices, RecordersOfRealAndMonitorSources) {
    AppIdentityResolver resolver;
    PulseAudioProcesses audio(resolver);
    // The flag follows where the audio comes from and not whether the source is virtual: a remap
    // of the monitor, or a remap of that remap, is listed with false, while a remap of the
    // microphone gives true.
    const struct {
        const char* source;
        bool microphone;
    } cases[] = {
        {PulseServer::kMicSource, true},     {PulseServer::kMonitorSource, false},
        {PulseServer::kRemapSource, false},                                   // virtual source fed by the monitor
        {PulseServer::kRemapOfRemap, false}, {PulseServer::kRemapMic, true},  // virtual source fed by a real input
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        auto parec = server_->startRecorder(c.source);
        const qint64 pid = parec->processId();
        auto list = pollUntil(audio, [&](const auto& l) { return findPid(l, pid) != nullptr; });
        ASSERT_TRUE(list.has_value());
        const AudioProcess* p = findPid(*list, pid);
        ASSERT_NE(p, nullptr) << "recorder not listed";
        EXPECT_EQ(p->isRunningInput, std::optional<bool>(c.microphone));
        // The expected name comes from the same resolver, since what it finds for parec depends on
        // the machine. An empty ID must show up as no bundleID.
        QString id = resolver.resolve(pid_t(pid)).id;
        EXPECT_EQ(p->bundleID, id.isEmpty() ? std::nullopt : std::optional<QString>(id));
        // Nothing else records: the remapped source's own stream from the monitor is no user.
        EXPECT_EQ(list->size(), 1u);
        PulseServer::stopProcess(*parec);
        // The list has to be empty again before the next case, because that case expects exactly
        // one entry.
        list = pollUntil(audio, [&](const auto& l) { return l.empty(); });
        ASSERT_TRUE(list.has_value());
        EXPECT_TRUE(list->empty());
    }
}

// Recorders in PID namespaces of their own, as sandboxed applications record: each tells the
// server the PID it has in there (1), which here is init's. One is listed under its PID here and
// named by that process's application ID; two of one program in two namespaces cannot be told
// apart by PID, and are named by the application ID both processes have.
class SandboxedRecorder {
public:
    // program: a copy of parec under a name of this test's own, so that recorders of other tests
    // running at the same time never fit.
    SandboxedRecorder(const QString& program, const QString& server) {
        // --pid puts only children in the new namespace, so --fork is needed to make the recorder
        // its first process, PID 1. --kill-child ends the recorder when unshare dies, so stopping
        // sandbox_ is enough to stop both.
        QStringList args{"--pid", "--fork", "--kill-child"};
        // Without root, a PID namespace can be made only inside a user namespace of one's own.
        if (::getuid() != 0) args = QStringList{"--user", "--map-root-user"} + args;
        args += {program, "--server=" + server, QString("--device=") + PulseServer::kMicSource, "--raw"};
        // parec writes the raw audio to standard output; unless discarded, it would pile up in the
        // QProcess buffer.
        sandbox_.setStandardOutputFile(QProcess::nullDevice());
        sandbox_.start("unshare", args);
        if (!sandbox_.waitForStarted(5000)) return;
        // The recorder is the child unshare forked into the new namespace.
        for (QDeadlineTimer deadline(5000); !pid_ && !deadline.hasExpired(); QThread::msleep(20)) {
            // When the namespace is refused, unshare exits and its error text becomes the reason
            // to skip the test.
            if (sandbox_.state() == QProcess::NotRunning) {
                unsupported_ = QString::fromLocal8Bit(sandbox_.readAllStandardError());
                return;
            }
            // The file holds the child PIDs separated by spaces, as seen from this process: "4321
            // " becomes 4321. While there is no child yet it is empty, which gives 0 and keeps the
            // loop going.
            QFile children(QString("/proc/%1/task/%1/children").arg(sandbox_.processId()));
            if (children.open(QIODevice::ReadOnly)) pid_ = children.readAll().trimmed().split(' ').front().toLongLong();
        }
    }
    ~SandboxedRecorder() { PulseServer::stopProcess(sandbox_); }
    qint64 pid() const { return pid_; }                          // here; 0 when it did not start
    const QString& unsupported() const { return unsupported_; }  // why no namespace could be made

private:
    QProcess sandbox_;
    // Also stays 0 when no child appeared within 5 s.
    qint64 pid_ = 0;
    QString unsupported_;
};

TEST_F(PulseDevices, RecordersInPidNamespacesAreListedUnderTheirPidsHere) {
    QTemporaryDir dir;
    const QString program = dir.path() + QString("/parec-%1").arg(::getpid());
    ASSERT_TRUE(QFile::copy(QStandardPaths::findExecutable("parec"), program));
    ASSERT_TRUE(QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner));
    ScriptedIdentity identity;
    // Init gets a name of its own, so that taking the recorder's claimed PID 1 at face value would
    // show as a wrong bundleID.
    identity.ids[1] = "org.example.Init";
    PulseAudioProcesses audio(identity);

    auto first = std::make_unique<SandboxedRecorder>(program, server_->server());
    // Only a refused namespace skips the test; a recorder that failed to start for another reason
    // fails the next assertion.
    if (!first->unsupported().isEmpty())
        GTEST_SKIP() << "no PID namespace can be made here: " << first->unsupported().toStdString();
    ASSERT_GT(first->pid(), 1);
    ASSERT_TRUE(serverHasStreamOf(*server_, 1, true)) << "the recorder tells its PID in its namespace";
    identity.ids[pid_t(first->pid())] = "org.example.Sandboxed";
    auto list = pollUntil(audio, [&](const auto& l) { return findPid(l, first->pid()) != nullptr; });
    ASSERT_TRUE(list.has_value());
    const AudioProcess* p = findPid(*list, first->pid());
    ASSERT_NE(p, nullptr) << "the recorder is not listed under its PID here";
    EXPECT_EQ(p->bundleID, std::optional<QString>("org.example.Sandboxed"));
    EXPECT_EQ(p->isRunningInput, std::optional<bool>(true));
    EXPECT_EQ(findPid(*list, 1), nullptr) << "init is no recorder";
    EXPECT_EQ(list->size(), 1u);

    // A second sandbox of the same application: the first recorder keeps the PID it was found
    // at while it was the only one that fitted; the second fits both, so it has none.
    auto second = std::make_unique<SandboxedRecorder>(program, server_->server());
    ASSERT_GT(second->pid(), 1);
    identity.ids[pid_t(second->pid())] = "org.example.Sandboxed";
    // Waits for the count, since the server shows both streams with PID 1 and pactl output could
    // not tell when the second one arrives.
    list = pollUntil(audio, [&](const auto& l) { return l.size() == 2; });
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 2u);
    ASSERT_NE(findPid(*list, first->pid()), nullptr);
    EXPECT_EQ(findPid(*list, second->pid()), nullptr);
    for (const AudioProcess& each : *list)
        EXPECT_EQ(each.bundleID, std::optional<QString>("org.example.Sandboxed")) << "named by the ID both have";

    // Seen afresh (a new connection), neither can be told to be which process.
    PulseAudioProcesses fresh(identity);
    // One call is enough, as the poll above has already seen both streams on the server.
    list = fresh.processes();
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 2u);
    for (const AudioProcess& each : *list) {
        EXPECT_EQ(each.pid, std::nullopt);
        EXPECT_EQ(each.bundleID, std::optional<QString>("org.example.Sandboxed"));
    }
    // Two applications: nothing names both, so neither has a name.
    identity.ids[pid_t(second->pid())] = "org.example.Other";
    // Another new object, so no PID or name found earlier can carry over into this answer.
    PulseAudioProcesses again(identity);
    list = again.processes();
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 2u);
    for (const AudioProcess& each : *list) EXPECT_EQ(each.bundleID, std::nullopt);
}

// One call right after the server knows of a change must reflect it: no stale cache.
TEST_F(PulseDevices, EveryAnswerIsCurrent) {
    ScriptedIdentity identity;
    PulseAudioProcesses audio(identity);
    // Connects first, so that the rounds below test answers over a connection that already exists.
    ASSERT_TRUE(audio.processes().has_value());
    for (int round = 0; round < 3; ++round) {
        auto parec = server_->startRecorder(PulseServer::kMicSource);
        const qint64 pid = parec->processId();
        identity.ids[pid_t(pid)] = "org.example.Parec";
        ASSERT_TRUE(serverHasStreamOf(*server_, pid, true));
        auto list = audio.processes();
        ASSERT_TRUE(list.has_value());
        const AudioProcess* p = findPid(*list, pid);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->isRunningInput, std::optional<bool>(true));
        EXPECT_EQ(p->bundleID, std::optional<QString>("org.example.Parec"));
        PulseServer::stopProcess(*parec);
        // Waits for the server to drop the stream, so that an entry still listed afterwards can
        // only be a stale answer.
        ASSERT_TRUE(serverHasStreamOf(*server_, pid, false));
        list = audio.processes();
        ASSERT_TRUE(list.has_value());
        EXPECT_EQ(findPid(*list, pid), nullptr);
    }
}

TEST_F(PulseDevices, CorkedStreamIsNotRecording) {
    ScriptedIdentity identity;  // knows nothing: the stream's application.id names it
    PulseAudioProcesses audio(identity);
    // The stream belongs to this test process, which is why it is looked up under getpid() below.
    CorkableRecorder recorder(server_->server(), PulseServer::kMicSource, true);
    ASSERT_TRUE(recorder.ready());
    auto list = audio.processes();
    ASSERT_TRUE(list.has_value());
    const AudioProcess* p = findPid(*list, getpid());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->isRunningInput, std::optional<bool>(false));
    EXPECT_EQ(p->bundleID, std::optional<QString>("org.example.Recorder"));

    // setCorked returns after the server's reply, so a single processes() call must already show
    // the new state.
    ASSERT_TRUE(recorder.setCorked(false));
    list = audio.processes();
    ASSERT_TRUE(list.has_value());
    p = findPid(*list, getpid());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->isRunningInput, std::optional<bool>(true));

    ASSERT_TRUE(recorder.setCorked(true));
    list = audio.processes();
    ASSERT_TRUE(list.has_value());
    p = findPid(*list, getpid());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->isRunningInput, std::optional<bool>(false));
}

TEST_F(PulseDevices, MissingServerAnswersNone) {
    ScriptedIdentity identity;
    QByteArray saved = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", "unix:/nonexistent/ul-test/native");
    // Created while the variable points nowhere and used again after it is restored: the last
    // check holds only if the address is looked up anew on a later attempt.
    PulseAudioProcesses audio(identity);
    auto t0 = Clock::now();
    EXPECT_FALSE(audio.processes().has_value());
    // Asked a second time because a call after a failed attempt must give up quickly too; the 2 s
    // cover both calls.
    EXPECT_FALSE(audio.processes().has_value());
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2)) << "hung on a missing server";
    qputenv("PULSE_SERVER", saved);
    EXPECT_TRUE(audio.processes().has_value()) << "did not connect once the server was reachable";
}

// Without PULSE_SERVER, libpulse's own lookup finds the user's socket in $XDG_RUNTIME_DIR/pulse.
TEST_F(PulseDevices, DefaultServerLookup) {
    ScriptedIdentity identity;
    QTemporaryDir runtime;
    ASSERT_TRUE(QDir(runtime.path()).mkpath("pulse"));
    // mid(5) drops the "unix:" prefix, leaving the socket path for the link to point to:
    // "unix:/run/x/native" becomes "/run/x/native".
    ASSERT_TRUE(QFile::link(server_->server().mid(5), runtime.path() + "/pulse/native"));
    const QByteArray savedServer = qgetenv("PULSE_SERVER"), savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    qunsetenv("PULSE_SERVER");
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    PulseAudioProcesses audio(identity);
    auto parec = server_->startRecorder(PulseServer::kMicSource);
    auto list = pollUntil(audio, [&](const auto& l) { return findPid(l, parec->processId()) != nullptr; });
    // Restored before the assertions, because a failing ASSERT leaves the test at once and later
    // tests would inherit the changed environment.
    qputenv("PULSE_SERVER", savedServer);
    // A null value means the variable was not set; writing it back would leave it set but empty.
    if (savedRuntime.isNull())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", savedRuntime);
    ASSERT_TRUE(list.has_value()) << "the default socket was not found";
    EXPECT_NE(findPid(*list, parec->processId()), nullptr);
    PulseServer::stopProcess(*parec);
}

// A server that stops answering (SIGSTOP) bounds the call by the timeout; it recovers after.
TEST_F(PulseDevices, UnresponsiveServerIsBounded) {
    ScriptedIdentity identity;
    PulseAudioProcesses audio(identity, std::chrono::milliseconds(200));
    ASSERT_TRUE(audio.processes().has_value());
    auto parec = server_->startRecorder(PulseServer::kMicSource);
    // Has to come before SIGSTOP, since pactl needs a server that answers.
    ASSERT_TRUE(serverHasStreamOf(*server_, parec->processId(), true));
    ::kill(pid_t(server_->pid()), SIGSTOP);
    // A fresh connection cannot finish its handshake with a stopped server.
    PulseAudioProcesses fresh(identity, std::chrono::milliseconds(200));
    auto t0 = Clock::now();
    // EXPECT and not ASSERT, so that a failure here still reaches the SIGCONT below and does not
    // leave the shared server stopped.
    EXPECT_FALSE(fresh.processes().has_value());
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1)) << "wait not bounded";
    ::kill(pid_t(server_->pid()), SIGCONT);
    // The same object that timed out must recover. It is polled because a first call may still
    // time out while the server catches up.
    auto list = pollUntil(fresh, [&](const auto& l) { return findPid(l, parec->processId()) != nullptr; });
    ASSERT_TRUE(list.has_value());
    EXPECT_NE(findPid(*list, parec->processId()), nullptr);
    PulseServer::stopProcess(*parec);
}

TEST_F(PulseDevices, ServerKilledThenRestarted) {
    ScriptedIdentity identity;
    PulseAudioProcesses audio(identity);
    // Makes a live connection first, so that the kill breaks one that is in use.
    ASSERT_TRUE(audio.processes().has_value());
    server_->kill();
    auto t0 = Clock::now();
    // Called twice so that both the call that meets the broken connection and the one after it are
    // shown to return without an answer.
    EXPECT_FALSE(audio.processes().has_value());
    EXPECT_FALSE(audio.processes().has_value());
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2)) << "hung after the server died";
    // PULSE_SERVER is not set again, so the new server has to be reachable at the old address.
    ASSERT_TRUE(server_->start()) << server_->error().toStdString();
    // A single call without polling: reconnecting has to happen within it.
    auto list = audio.processes();
    ASSERT_TRUE(list.has_value()) << "no reconnection to the new server";
    auto parec = server_->startRecorder(PulseServer::kMicSource);
    const qint64 pid = parec->processId();
    list = pollUntil(audio, [&](const auto& l) { return findPid(l, pid) != nullptr; });
    ASSERT_TRUE(list.has_value());
    ASSERT_NE(findPid(*list, pid), nullptr);
    EXPECT_EQ(findPid(*list, pid)->isRunningInput, std::optional<bool>(true));
    PulseServer::stopProcess(*parec);
}

}  // namespace

int main(int argc, char** argv) {
    // The tests run inside the lifetime of this object, which Qt expects to exist before
    // facilities such as QProcess are used.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
