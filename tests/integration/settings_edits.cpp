// The real program in mode "always" on Xvfb with openbox: the hidden list edited in the settings
// file while the mirror runs takes effect within a second, and slips in the file are logged once.
#include <gtest/gtest.h>
#include <QJsonArray>
#include <QThread>

#include "settings_harness.h"

namespace {

constexpr QRgb kBackdrop = 0x0000ff;  // a window of no application ID, behind the others
constexpr QRgb kAlpha = 0xff0000;
constexpr QRgb kBeta = 0x00ff00;
const QString kAlphaID = "org.umbraline.test.Alpha";
const QString kBetaID = "org.umbraline.test.Beta";

class SettingsEdits : public ::testing::Test {
protected:
    void SetUp() override {
        program = std::make_unique<RunningProgram>(settingsHiding({kAlphaID}));
        ASSERT_TRUE(program->ok()) << program->error().toStdString();
        const QString alphaEntry = program->addApp(kAlphaID, "Alpha");
        const QString betaEntry = program->addApp(kBetaID, "Beta");
        const QString display = "DISPLAY=" + program->x().display();
        ASSERT_TRUE(backdrop.start(colorwinPath(), {"--color", "0000ff", "--geometry", "900x500+50+50"}, {display}));
        ASSERT_TRUE(backdrop.waitFor("ready"));
        ASSERT_TRUE(alpha.start(colorwinPath(), {"--color", "ff0000", "--geometry", "200x200+150+150"},
                                {display, "GIO_LAUNCHED_DESKTOP_FILE=" + alphaEntry}));
        ASSERT_TRUE(alpha.waitFor("ready"));
        ASSERT_TRUE(beta.start(colorwinPath(), {"--color", "00ff00", "--geometry", "200x200+550+150"},
                               {display, "GIO_LAUNCHED_DESKTOP_FILE=" + betaEntry}));
        ASSERT_TRUE(beta.waitFor("ready"));
        ASSERT_TRUE(program->start());
    }

    static QJsonObject settingsHiding(const QStringList& ids) {
        return QJsonObject{{"didFirstLaunch", true},
                           {"mode", "always"},
                           {"hideNotifications", false},
                           {"hiddenBundleIDs", QJsonArray::fromStringList(ids)}};
    }
    // What the mirror shows in the middle of each test window (framed by openbox, so a little
    // lower and to the right of where it asked to be).
    bool shows(QPoint where, QRgb want) {
        auto c = program->mirrorPixel(where.x(), where.y());
        return c && near(*c, want);
    }
    bool alphaShown() { return shows(alphaMiddle, kAlpha); }
    // A hidden window's place shows its privacy card: neither its own colour nor what lies behind.
    bool hides(QPoint where, QRgb own) {
        auto c = program->mirrorPixel(where.x(), where.y());
        return c && !near(*c, own) && !near(*c, kBackdrop);
    }
    bool alphaHidden() { return hides(alphaMiddle, kAlpha); }
    bool betaShown() { return shows(betaMiddle, kBeta); }
    bool betaHidden() { return hides(betaMiddle, kBeta); }

    // What the program logged about its settings file.
    QStringList settingsLines() { return program->logLines().filter("Umbraline: settings file "); }

    const QPoint alphaMiddle{260, 260};
    const QPoint betaMiddle{660, 260};
    std::unique_ptr<RunningProgram> program;
    ChildProcess backdrop, alpha, beta;
};

}  // namespace

TEST_F(SettingsEdits, HiddenListEditedWhileMirroringTakesEffectWithinASecond) {
    ASSERT_TRUE(RunningProgram::eventually(10, [&] { return alphaHidden() && betaShown(); }))
        << "the mirror runs and leaves the hidden application out";

    // An editor's save: a new file renamed over the old one.
    ASSERT_TRUE(program->writeSettings(settingsHiding({kBetaID}), true));
    EXPECT_TRUE(RunningProgram::eventually(1.0, [&] { return alphaShown() && betaHidden(); }))
        << "alpha shown: " << alphaShown() << ", beta hidden: " << betaHidden();

    // Written in place.
    ASSERT_TRUE(program->writeSettings(settingsHiding({}), false));
    EXPECT_TRUE(RunningProgram::eventually(1.0, [&] { return alphaShown() && betaShown(); }));
    ASSERT_TRUE(program->writeSettings(settingsHiding({kAlphaID, kBetaID}), false));
    EXPECT_TRUE(RunningProgram::eventually(1.0, [&] { return alphaHidden() && betaHidden(); }));
    EXPECT_TRUE(settingsLines().isEmpty()) << settingsLines().join('\n').toStdString();
}

TEST_F(SettingsEdits, SlipsInTheFileAreLoggedOnce) {
    ASSERT_TRUE(RunningProgram::eventually(10, [&] { return alphaHidden() && betaShown(); }));

    // A text where the list belongs: the list reads as empty, so nothing is hidden any more.
    ASSERT_TRUE(program->writeSettings(
        QByteArray(R"({"didFirstLaunch": true, "mode": "always", "hideNotifications": false, "hiddenBundleIDs": ")") +
            kAlphaID.toUtf8() + "\"}",
        true));
    EXPECT_TRUE(RunningProgram::eventually(1.0, [&] { return alphaShown() && betaShown(); }));
    QThread::msleep(4500);  // two policy ticks and more reads of the same file
    QStringList lines = settingsLines();
    ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].startsWith("Umbraline: settings file ")) << lines[0].toStdString();
    EXPECT_TRUE(
        lines[0].contains("/umbraline/defaults.json: \"hiddenBundleIDs\" holds text where a list of texts belongs"))
        << lines[0].toStdString();

    // A trailing comma: nothing can be read, the mode falls back to auto and the mirror stops.
    ASSERT_TRUE(program->writeSettings(
        QByteArray(R"({"didFirstLaunch": true, "mode": "always", "hiddenBundleIDs": [")") + kAlphaID.toUtf8() + "\"],}",
        false));
    EXPECT_TRUE(RunningProgram::eventually(3, [&] { return settingsLines().size() == 2; }));
    QThread::msleep(4500);
    lines = settingsLines();
    ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[1].contains("/umbraline/defaults.json is not valid JSON (")) << lines[1].toStdString();
    EXPECT_TRUE(program->running());
}
