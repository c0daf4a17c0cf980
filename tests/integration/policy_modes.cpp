// Mode "always" in the settings file starts the mirror at launch; mode "off" never does, even
// during a recording.
#include <gtest/gtest.h>

#include "policy_program.h"

// The red window is up before the program starts and spans 100 to 299 on both axes, so the mirror
// pixel at (200, 200) lies well inside it. An empty pixel, as before the mirror is mapped, just
// means another poll.
TEST(Policy, AlwaysStartsAtLaunch) {
    ProgramUnderTest p("always");
    ASSERT_TRUE(p.ok()) << p.error().toStdString();
    ChildProcess red;
    ASSERT_TRUE(red.start(colorwinPath(), {"--color", "ff0000", "--geometry", "200x200+100+100"},
                          {"DISPLAY=" + p.x().display()}));
    ASSERT_TRUE(red.waitFor("ready"));
    ASSERT_TRUE(p.startProgram());
    EXPECT_TRUE(ProgramUnderTest::eventually(5.0,
                                             [&] {
                                                 auto c = p.mirrorPixel(200, 200);
                                                 return c && c->red() > 200 && c->green() < 60 && c->blue() < 60;
                                             }))
        << "mapped: " << p.mirrorMapped();
}

TEST(Policy, OffNeverStarts) {
    ProgramUnderTest p("off");
    ASSERT_TRUE(p.ok()) << p.error().toStdString();
    // The recording is already running when the program starts, so the mode alone has to keep the
    // mirror down.
    auto recorder = p.pulse().startRecorder(PulseServer::kMicSource);
    ASSERT_TRUE(recorder);
    ASSERT_TRUE(p.startProgram());
    // A pass takes the full 7 seconds, since the wait ends early only if a mapped mirror window
    // turns up.
    EXPECT_FALSE(ProgramUnderTest::eventually(7.0, [&] { return p.mirrorWindow() && p.mirrorMapped(); }));
    PulseServer::stopProcess(*recorder);
}
