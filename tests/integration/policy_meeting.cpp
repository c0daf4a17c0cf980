// In mode auto, a microphone recording starts the mirror within a few seconds; after it ends the
// mirror stays for the grace, then goes: once with the real 60-second grace, once with a grace
// shortened through the program's test-only setting (UL_TEST_MEETING_GRACE), so that most runs
// need not wait out the minute.
#include <gtest/gtest.h>
#include <QElapsedTimer>
#include <QProcess>

#include "policy_program.h"

namespace {
bool isBlue(const std::optional<QColor>& c) { return c && c->blue() > 200 && c->red() < 60 && c->green() < 60; }

struct Grace {
    const char* name;
    int seconds;  // what the program is to keep the mirror for
    bool real;    // the program's own grace, no test setting
};
class MeetingGrace : public ::testing::TestWithParam<Grace> {};
}  // namespace

TEST_P(MeetingGrace, MicrophoneRecordingDrivesTheMirror) {
    const Grace grace = GetParam();
    ProgramUnderTest p("auto");
    ASSERT_TRUE(p.ok()) << p.error().toStdString();
    ChildProcess blue;
    ASSERT_TRUE(blue.start(colorwinPath(), {"--color", "0000ff", "--geometry", "300x200+400+300"},
                           {"DISPLAY=" + p.x().display()}));
    ASSERT_TRUE(blue.waitFor("ready"));
    QStringList env;
    if (!grace.real) env << QStringLiteral("UL_TEST_MEETING_GRACE=%1").arg(grace.seconds);
    ASSERT_TRUE(p.startProgram(env));

    // No meeting: the mirror does not come up.
    QThread::sleep(5);
    EXPECT_FALSE(p.mirrorMapped());

    auto recorder = p.pulse().startRecorder(PulseServer::kMicSource);
    ASSERT_TRUE(recorder);
    QElapsedTimer since;
    since.start();
    // Within 3 s (one 2-second tick plus the start) the window is mapped and shows the screen.
    EXPECT_TRUE(ProgramUnderTest::eventually(3.0, [&] { return isBlue(p.mirrorPixel(500, 400)); }))
        << "mirror mapped: " << p.mirrorMapped();
    ASSERT_TRUE(p.mirrorMapped());

    PulseServer::stopProcess(*recorder);
    since.restart();
    // The last tick that saw the recording is at most 2 s before it stopped.
    while (since.elapsed() < (grace.seconds - 5) * 1000) {
        ASSERT_TRUE(p.mirrorMapped()) << "gone after " << since.elapsed() << " ms";
        QThread::msleep(500);
    }
    EXPECT_TRUE(ProgramUnderTest::eventually(10.0, [&] { return !p.mirrorMapped(); }))
        << "still up " << grace.seconds + 5 << " s after the recording ended";
}

INSTANTIATE_TEST_SUITE_P(Policy, MeetingGrace,
                         ::testing::Values(Grace{"realMinute", 60, true}, Grace{"shortened", 12, false}),
                         [](const ::testing::TestParamInfo<Grace>& info) { return std::string(info.param.name); });
