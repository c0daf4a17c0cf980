// ProcCameraDevices against device nodes made in a temporary folder and real processes that hold
// them. Without a V4L2 driver, opening a major-81 node fails (ENXIO); so "a camera held open for
// real" is played by a node with the numbers of /dev/full (1:7), which opens for reading, and the
// adapter is told that video nodes have major 1. Needs root (mknod).
//
// The adapter looks at /proc on a thread of its own; settle() waits for that look, so each check
// below sees every open and close made before it. One test holds a look and checks that the
// caller's answer does not wait for it.
#include "ProcCameraDevices.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include <fcntl.h>
#include <linux/sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

namespace {

constexpr unsigned kFullMajor = 1, kFullMinor = 7;

// A child process that opens a path (with the given flags), optionally forks a grandchild that
// inherits the descriptor, reports readiness and then waits to be told to exit.
class Holder {
public:
    Holder(const QString& path, int flags, bool shareWithGrandchild = false) {
        int ready[2], go[2], goGrand[2], grandDone[2];
        if (::pipe(ready) != 0 || ::pipe(go) != 0 || ::pipe(goGrand) != 0 || ::pipe(grandDone) != 0) return;
        QByteArray p = path.toLocal8Bit();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(ready[0]);
            ::close(go[1]);
            ::close(goGrand[1]);
            ::close(grandDone[0]);
            int fd = ::open(p.constData(), flags | O_CLOEXEC);
            char status = fd >= 0 ? 'y' : 'n';
            if (fd >= 0 && shareWithGrandchild) {
                if (::fork() == 0) {
                    // The grandchild keeps the inherited descriptor until told, closes it, says so.
                    char c;
                    ::read(goGrand[0], &c, 1);
                    ::close(fd);
                    ::write(grandDone[1], "d", 1);
                    _exit(0);
                }
                ::close(fd);  // the child's copy goes; the open file lives on in the grandchild
            }
            ::write(ready[1], &status, 1);
            char c;
            ::read(go[0], &c, 1);
            _exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        ::close(goGrand[0]);
        ::close(grandDone[1]);
        go_ = go[1];
        goGrand_ = goGrand[1];
        grandDone_ = grandDone[0];
        char status = 'n';
        ok_ = ::read(ready[0], &status, 1) == 1 && status == 'y';
        ::close(ready[0]);
    }
    ~Holder() {
        for (int fd : {go_, goGrand_, grandDone_})
            if (fd >= 0) ::close(fd);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return ok_; }
    // Ends the child (not the grandchild) and reaps it: its descriptors are closed by then.
    void endChild() {
        ::write(go_, "x", 1);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Tells the grandchild to close its copy and waits until it has.
    void endGrandchild() {
        ::write(goGrand_, "x", 1);
        char c;
        ::read(grandDone_, &c, 1);
    }

private:
    pid_t pid_ = -1;
    int go_ = -1, goGrand_ = -1, grandDone_ = -1;
    bool ok_ = false;
};

// A child process that does what it is told, one step at a time: open a path (optionally onto a
// chosen descriptor number), move or close a descriptor, exit. With a wanted process number it
// is made with that number (clone3 with set_tid, root only); ok() is false when that fails.
class Puppet {
public:
    explicit Puppet(pid_t wantPid = 0) {
        int cmd[2], reply[2];
        if (::pipe(cmd) != 0 || ::pipe(reply) != 0) return;
        if (wantPid > 0) {
            pid_t tid = wantPid;
            struct clone_args args {};
            args.exit_signal = SIGCHLD;
            args.set_tid = reinterpret_cast<uint64_t>(&tid);
            args.set_tid_size = 1;
            pid_ = pid_t(::syscall(SYS_clone3, &args, sizeof args));
        } else {
            pid_ = ::fork();
        }
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(cmd[1]);
            ::close(reply[0]);
            serve(cmd[0], reply[1]);
        }
        error_ = errno;
        ::close(cmd[0]);
        ::close(reply[1]);
        cmd_ = cmd[1];
        reply_ = reply[0];
        if (pid_ < 0) {
            ::close(cmd_);
            ::close(reply_);
            cmd_ = reply_ = -1;
        }
    }
    ~Puppet() {
        for (int fd : {cmd_, reply_})
            if (fd >= 0) ::close(fd);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return pid_ > 0; }
    int error() const { return error_; }  // errno of a failed start
    pid_t pid() const { return pid_; }
    // The descriptor opened (at `at` when given), or -errno.
    int open(const QString& path, int flags, int at = -1) { return ask({'o', flags, at, {}}, path); }
    int move(int from, int to) { return ask({'m', from, to, {}}); }  // dup2, then close `from`
    int close(int fd) { return ask({'c', fd, 0, {}}); }
    // Ends the process and reaps it: its descriptors are closed and its number is free.
    void exit() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    struct Command {
        char op;
        int a, b;
        char path[256];
    };
    int ask(Command c, const QString& path = {}) {
        const QByteArray p = path.toLocal8Bit();
        std::snprintf(c.path, sizeof c.path, "%s", p.constData());
        int result = -EIO;
        if (::write(cmd_, &c, sizeof c) != sizeof c || ::read(reply_, &result, sizeof result) != sizeof result)
            return -EIO;
        return result;
    }
    [[noreturn]] static void serve(int in, int out) {
        Command c;
        while (::read(in, &c, sizeof c) == sizeof c) {
            int r = -EINVAL;
            if (c.op == 'o') {
                r = ::open(c.path, c.a | O_CLOEXEC);
                if (r >= 0 && c.b >= 0 && r != c.b) {
                    r = ::dup2(r, c.b) < 0 ? -errno : (::close(r), c.b);
                }
                if (r < 0 && r != -EINVAL) r = -errno;
            } else if (c.op == 'm') {
                r = ::dup2(c.a, c.b) < 0 ? -errno : (::close(c.a), c.b);
            } else if (c.op == 'c') {
                r = ::close(c.a) == 0 ? 0 : -errno;
            }
            ::write(out, &r, sizeof r);
        }
        _exit(0);
    }

    pid_t pid_ = -1;
    int cmd_ = -1, reply_ = -1;
    int error_ = 0;
};

// Holds the adapter's looks at the start while armed: the test knows when one has begun and lets
// it go on when it chooses. Declared after the adapter, so that it lets a held look go before
// the adapter is destroyed (the state is shared with the adapter's copy of the gate).
class LookGate {
public:
    std::function<void()> gate() const {
        return [s = s_] {
            std::unique_lock<std::mutex> lock(s->m);
            if (!s->armed) return;
            s->entered = true;
            s->cv.notify_all();
            s->cv.wait(lock, [&] { return !s->armed; });
        };
    }
    void arm() {
        std::lock_guard<std::mutex> lock(s_->m);
        s_->armed = true;
        s_->entered = false;
    }
    // Waits until a look is held; false if none began within a long grace (the test then fails).
    bool waitHeld() {
        std::unique_lock<std::mutex> lock(s_->m);
        return s_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return s_->entered; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(s_->m);
        s_->armed = false;
        s_->cv.notify_all();
    }
    ~LookGate() { release(); }

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool armed = false, entered = false;
    };
    std::shared_ptr<State> s_ = std::make_shared<State>();
};

class CameraNodes : public ::testing::Test {
protected:
    QTemporaryDir dir;
    void SetUp() override {
        QByteArray probe = (dir.path() + "/mknod-probe").toLocal8Bit();
        if (::mknod(probe.constData(), S_IFCHR | 0600, makedev(kFullMajor, kFullMinor)) != 0)
            GTEST_SKIP() << "cannot make device nodes here (needs root): " << strerror(errno);
        ::unlink(probe.constData());
    }
    QString node(const char* name) const { return dir.path() + '/' + name; }
    void makeNode(const char* name, unsigned maj, unsigned min) {
        ASSERT_EQ(::mknod(node(name).toLocal8Bit().constData(), S_IFCHR | 0666, makedev(maj, min)), 0)
            << "mknod: " << strerror(errno);
    }
    // The running flags in node order once every open and close so far is looked at; a failed
    // query shows as an empty optional.
    static std::optional<std::vector<bool>> flags(ProcCameraDevices& cams) {
        cams.settle();
        return answered(cams);
    }
    // The running flags the caller gets right now, without waiting for any look.
    static std::optional<std::vector<bool>> answered(ProcCameraDevices& cams) {
        auto list = cams.devices();
        if (!list) return std::nullopt;
        std::vector<bool> out;
        for (const CameraDevice& d : *list) out.push_back(d.isRunningSomewhere.value_or(false));
        return out;
    }
    using Flags = std::optional<std::vector<bool>>;
};

TEST_F(CameraNodes, NoNodesNoCamera) {
    ProcCameraDevices cams(dir.path());
    EXPECT_EQ(flags(cams), Flags(std::vector<bool>{}));
}

TEST_F(CameraNodes, UnheldNodeIsNotRunning) {
    makeNode("video0", 81, 0);
    makeNode("vbi0", 81, 1);            // not a video capture node name
    makeNode("videox", 1, kFullMinor);  // video name, wrong major
    ProcCameraDevices cams(dir.path());
    EXPECT_EQ(flags(cams), Flags(std::vector<bool>{false}));
}

// Every answer is exact once the look after an open or a final close has finished; without
// events there is no look at all.
TEST_F(CameraNodes, OpenAndCloseAreSeenAfterTheLook) {
    makeNode("video0", kFullMajor, kFullMinor);
    ProcCameraDevices cams(dir.path(), "/proc", kFullMajor);
    EXPECT_EQ(flags(cams), Flags(std::vector<bool>{false}));
    for (int round = 0; round < 3; ++round) {
        Holder h(node("video0"), O_RDONLY);
        ASSERT_TRUE(h.ok());
        EXPECT_EQ(flags(cams), Flags(std::vector<bool>{true})) << "round " << round;
        const int rounds = cams.stats().rounds;
        EXPECT_EQ(flags(cams), Flags(std::vector<bool>{true}));
        EXPECT_EQ(cams.stats().rounds, rounds) << "looked again without any open or close";
        h.endChild();
        EXPECT_EQ(flags(cams), Flags(std::vector<bool>{false})) << "round " << round;
    }
}

// A descriptor shared with another process keeps the camera held after the opener closes its copy.
TEST_F(CameraNodes, InheritedDescriptorKeepsItHeld) {
    makeNode("video0", kFullMajor, kFullMinor);
    ProcCameraDevices cams(dir.path(), "/proc", kFullMajor);
    EXPECT_EQ(flags(cams), Flags(std::vector<bool>{false}));
    Holder h(node("video0"), O_RDONLY, true);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(flags(cams), Flags(std::vector<bool>{true}));
    h.endChild();
    EXPECT_EQ(flags(cams), Flags(std::vector<bool>{true})) << "grandchild still holds it";
    h.endGrandchild();
    EXPECT_EQ(flags(cams), Flags(std::vector<bool>{false}));
}

TEST_F(CameraNodes, HolderFromBeforeStartIsFound) {
    makeNode("video0", kFullMajor, kFullMinor);
    makeNode("video1", kFullMajor, kFullMinor + 100);  // same major, never held
    Holder h(node("video0"), O_RDONLY);
    ASSERT_TRUE(h.ok());
    ProcCameraDevices cams(dir.path(), "/proc", kFullMajor);
    EXPECT_EQ(flags(cams), Flags(std::vector<bool>{true, false}));
}

TEST_F(CameraNodes, NodeAddedLaterIsWatched) {
    ProcCameraDevices cams(dir.path(), "/proc", kFullMajor);
    EXPECT_EQ(flags(cams), Flags(std::vector<bool>{}));
    makeNode("video3", kFullMajor, kFullMinor);
    EXPECT_EQ(flags(cams), Flags(std::vector<bool>{false}));
    {
        Holder h(node("video3"), O_RDONLY);
        ASSERT_TRUE(h.ok());
        EXPECT_EQ(flags(cams), Flags(std::vector<bool>{true}));
    }
    EXPECT_EQ(flags(cams), Flags(std::vector<bool>{false}));
    ::unlink(node("video3").toLocal8Bit().constData());
    EXPECT_EQ(flags(cams), Flags(std::vector<bool>{}));
}

// A real major-81 node without a driver: open() for reading fails, O_PATH succeeds. An O_PATH
// descriptor cannot use the device, so it does not count, whether the scan finds it or not.
TEST_F(CameraNodes, PathOnlyDescriptorIsNoUser) {
    makeNode("video0", 81, 0);
    EXPECT_LT(::open(node("video0").toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC), 0);
    Holder h(node("video0"), O_PATH);
    ASSERT_TRUE(h.ok());
    ProcCameraDevices fresh(dir.path());
    EXPECT_EQ(flags(fresh), Flags(std::vector<bool>{false}));
    EXPECT_GT(fresh.stats().fds, 0) << "the scan saw no descriptors at all";
}

TEST_F(CameraNodes, UnreadableProcIsAFailure) {
    makeNode("video0", kFullMajor, kFullMinor);
    ProcCameraDevices cams(dir.path(), dir.path() + "/no-proc", kFullMajor);
    EXPECT_EQ(flags(cams), Flags(std::nullopt));
}

// The caller's answer never waits for a look: while one is held, calls return what the last
// finished look found; the open shows once the look is let go.
TEST_F(CameraNodes, AnswerDoesNotWaitForAHeldLook) {
    makeNode("video0", kFullMajor, kFullMinor);
    ProcCameraDevices cams(dir.path(), "/proc", kFullMajor);
    LookGate gate;
    ASSERT_EQ(flags(cams), Flags(std::vector<bool>{false}));
    cams.setScanGate(gate.gate());
    gate.arm();
    Puppet user;
    ASSERT_TRUE(user.ok());
    ASSERT_GE(user.open(node("video0"), O_RDONLY), 0);
    ASSERT_TRUE(gate.waitHeld()) << "no look began after the open";
    const int rounds = cams.stats().rounds;

    auto ticks = std::async(std::launch::async, [&] {
        std::vector<Flags> seen;
        for (int i = 0; i < 3; ++i) seen.push_back(answered(cams));
        return seen;
    });
    const bool returned = ticks.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the answer waited for the held look";
    EXPECT_EQ(cams.stats().rounds, rounds) << "the held look finished";
    gate.release();
    for (const Flags& f : ticks.get()) EXPECT_EQ(f, Flags(std::vector<bool>{false})) << "not the last finished answer";
    EXPECT_EQ(flags(cams), Flags(std::vector<bool>{true}));
}

// A node opened after the first look is found by a walk that starts with the processes that look
// did not see and stops at the first holder; after the close, a walk of every process finds none.
TEST_F(CameraNodes, NewOpenerIsFoundFirst) {
    makeNode("video0", kFullMajor, kFullMinor);
    ProcCameraDevices cams(dir.path(), "/proc", kFullMajor);
    ASSERT_EQ(flags(cams), Flags(std::vector<bool>{false}));
    Puppet user;
    ASSERT_TRUE(user.ok());
    const int fd = user.open(node("video0"), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(flags(cams), Flags(std::vector<bool>{true}));
    EXPECT_FALSE(cams.stats().walkEnded) << "visited every process to find a new one";
    ASSERT_EQ(user.close(fd), 0);
    EXPECT_EQ(flags(cams), Flags(std::vector<bool>{false}));
    EXPECT_TRUE(cams.stats().walkEnded);
}

// Changes to descriptor tables, starting from one process holding the node on descriptor 100
// and another process holding nothing. A change that neither opens nor finally closes the node
// causes no look; after one that does, the answer is exact whatever was known before.
TEST_F(CameraNodes, DescriptorTableChanges) {
    struct Case {
        const char* name;
        std::function<void(Puppet& holder, Puppet& other, const QString& node)> act;
        bool held;
        bool looked;                 // a look followed
        std::optional<bool> walked;  // /proc was walked (none: either)
    };
    const std::vector<Case> cases = {
        {"holder opens and closes another file",
         [](Puppet& h, Puppet&, const QString&) {
             h.open("/dev/null", O_RDONLY, 101);
             h.close(101);
         },
         true, false, std::nullopt},
        {"other process opens a file on the same number",
         [](Puppet&, Puppet& o, const QString&) { o.open("/dev/null", O_RDONLY, 100); }, true, false, std::nullopt},
        {"holder moves its descriptor", [](Puppet& h, Puppet&, const QString&) { h.move(100, 102); }, true, false,
         std::nullopt},
        {"other process opens and closes the node while held",
         [](Puppet&, Puppet& o, const QString& n) {
             o.open(n, O_RDONLY, 103);
             o.close(103);
         },
         true, true, false},
        {"holder moves its descriptor, then the node is opened and closed elsewhere",
         [](Puppet& h, Puppet& o, const QString& n) {
             h.move(100, 102);
             o.open(n, O_RDONLY, 103);
             o.close(103);
         },
         true, true, true},
        {"holder closes it and lives on", [](Puppet& h, Puppet&, const QString&) { h.close(100); }, false, true, true},
        {"holder exits", [](Puppet& h, Puppet&, const QString&) { h.exit(); }, false, true, true},
        {"other process opens it, then the holder closes",
         [](Puppet& h, Puppet& o, const QString& n) {
             o.open(n, O_RDONLY, 100);
             h.close(100);
         },
         true, true, true},
    };
    makeNode("video0", kFullMajor, kFullMinor);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcCameraDevices cams(dir.path(), "/proc", kFullMajor);
        Puppet holder, other;
        ASSERT_TRUE(holder.ok() && other.ok());
        ASSERT_EQ(holder.open(node("video0"), O_RDONLY, 100), 100);
        ASSERT_EQ(flags(cams), Flags(std::vector<bool>{true}));
        const auto before = cams.stats();
        c.act(holder, other, node("video0"));
        EXPECT_EQ(flags(cams), Flags(std::vector<bool>{c.held}));
        const auto after = cams.stats();
        EXPECT_EQ(after.rounds > before.rounds, c.looked);
        if (c.walked) {
            EXPECT_EQ(after.walks > before.walks, *c.walked);
        }
    }
}

// A holder exits while a look is held, and a new process takes its process number (and puts a
// file on the same descriptor number) before the look goes on: what the number held before
// proves nothing, only what it holds now counts.
TEST_F(CameraNodes, ReusedProcessNumber) {
    struct Case {
        const char* name;
        const char* newFile;  // what the new process opens on descriptor 100; null: the node
        bool held;
    };
    const std::vector<Case> cases = {
        {"new process holds another file", "/dev/null", false},
        {"new process holds the node", nullptr, true},
    };
    makeNode("video0", kFullMajor, kFullMinor);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcCameraDevices cams(dir.path(), "/proc", kFullMajor);
        LookGate gate;
        cams.setScanGate(gate.gate());
        auto holder = std::make_unique<Puppet>();
        ASSERT_TRUE(holder->ok());
        ASSERT_EQ(holder->open(node("video0"), O_RDONLY, 100), 100);
        ASSERT_EQ(flags(cams), Flags(std::vector<bool>{true}));
        const pid_t number = holder->pid();
        gate.arm();
        holder->exit();  // the final close: an event, and a look the gate holds
        ASSERT_TRUE(gate.waitHeld()) << "no look began after the holder exited";
        Puppet reused(number);
        if (!reused.ok()) {
            gate.release();
            GTEST_SKIP() << "cannot make a process with a chosen number: " << strerror(reused.error());
        }
        const QString file = c.newFile ? QString(c.newFile) : node("video0");
        ASSERT_EQ(reused.open(file, O_RDONLY, 100), 100);
        gate.release();
        EXPECT_EQ(flags(cams), Flags(std::vector<bool>{c.held}));
    }
}

}  // namespace
