// ProcCameraDevices against device nodes made in a temporary folder and real processes that hold
// them. Without a V4L2 driver, opening a major-81 node fails (ENXIO); so "a camera held open for
// real" is played by a node with the numbers of /dev/full (1:7), which opens for reading, and the
// adapter is told that video nodes have major 1. Needs root (mknod).
#include "ProcCameraDevices.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr unsigned kFullMajor = 1, kFullMinor = 7;

// A child process that opens a path (with the given flags), optionally forks a grandchild that
// inherits the descriptor, reports readiness and then waits to be told to exit.
class Holder {
public:
    Holder(const QString& path, int flags, bool shareWithGrandchild = false) {
        int ready[2], go[2], goGrand[2], grandDone[2];
        if (::pipe(ready) != 0 || ::pipe(go) != 0 || ::pipe(goGrand) != 0 || ::pipe(grandDone) != 0)
            return;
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
            if (fd >= 0)
                ::close(fd);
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
    // The running flags in node order; a failed query shows as an empty optional.
    static std::optional<std::vector<bool>> flags(ProcCameraDevices& cams) {
        auto list = cams.devices();
        if (!list)
            return std::nullopt;
        std::vector<bool> out;
        for (const CameraDevice& d : *list)
            out.push_back(d.isRunningSomewhere.value_or(false));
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
    makeNode("vbi0", 81, 1);        // not a video capture node name
    makeNode("videox", 1, kFullMinor);  // video name, wrong major
    ProcCameraDevices cams(dir.path());
    EXPECT_EQ(flags(cams), Flags(std::vector<bool>{false}));
}

// Every answer is exact without polling: one call right after an open or a final close.
TEST_F(CameraNodes, OpenAndCloseAreSeenAtOnce) {
    makeNode("video0", kFullMajor, kFullMinor);
    ProcCameraDevices cams(dir.path(), "/proc", kFullMajor);
    EXPECT_EQ(flags(cams), Flags(std::vector<bool>{false}));
    for (int round = 0; round < 3; ++round) {
        Holder h(node("video0"), O_RDONLY);
        ASSERT_TRUE(h.ok());
        EXPECT_EQ(flags(cams), Flags(std::vector<bool>{true})) << "round " << round;
        int scans = cams.stats().scans;
        EXPECT_EQ(flags(cams), Flags(std::vector<bool>{true}));
        EXPECT_EQ(cams.stats().scans, scans) << "rescanned without any open or close";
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

}  // namespace
