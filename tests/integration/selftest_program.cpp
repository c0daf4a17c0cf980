// The self-test of the real program on Xvfb with openbox ("umbraline --selftest DIR"), and the
// run command on a machine without a display (scripts/run.sh with DISPLAY unset), which shows
// the self-test at work with two sample windows.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "FileBundle.h"
#include "artwork/Brand.h"
#include "artwork/PrivacyCard.h"
#include "selftest/SelfTest.h"
#include "support/XProbe.h"
#include "support/XServer.h"

namespace {

QString readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Runs a program to its end (at most timeoutMs, then it is killed) and returns its output.
struct Finished {
    bool inTime = false;
    int exitCode = -1;
    QString output;
};
Finished runToEnd(const QString& program, const QStringList& args, const QProcessEnvironment& env, int timeoutMs) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    Finished f;
    if (!p.waitForStarted(10000)) return f;
    f.inTime = p.waitForFinished(timeoutMs);
    if (!f.inTime) {
        p.terminate();  // its own clean-up stops what it started
        if (!p.waitForFinished(5000)) {
            p.kill();
            p.waitForFinished(2000);
        }
    }
    f.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    f.output = QString::fromLocal8Bit(p.readAll());
    return f;
}

// The capture lines' variation values.
std::vector<double> variations(const QString& report) {
    std::vector<double> out;
    static const QRegularExpression line(R"(  capture \d: 1470x956 brightness=[0-9.]+ variation=([0-9.]+)\n)");
    for (auto it = line.globalMatch(report); it.hasNext();) out.push_back(it.next().captured(1).toDouble());
    return out;
}

}  // namespace

TEST(SelfTestProgram, ReportsGreenThenBlueForEveryTrialAndCapturesTheMirrorWithItsCard) {
    XServer x;  // 1920 x 1080, openbox
    ASSERT_TRUE(x.ok()) << x.error().toStdString();
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QDir().mkpath(home.path() + "/config/umbraline");
    {
        QFile settings(home.path() + "/config/umbraline/defaults.json");
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        settings.write(R"({"didFirstLaunch": true})");
    }
    const QString out = home.path() + "/out/self";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", x.display());
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("XDG_CONFIG_HOME", home.path() + "/config");
    env.insert("XDG_DATA_HOME", home.path() + "/data");
    env.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    const Finished run = runToEnd(qEnvironmentVariable("UL_BINARY"), {"--selftest", out}, env, 60000);
    ASSERT_TRUE(run.inTime) << run.output.toStdString();
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();

    const QString report = readAll(out + "/report.txt");
    ASSERT_FALSE(report.isEmpty()) << run.output.toStdString();
    SCOPED_TRACE(report.toStdString());
    EXPECT_TRUE(report.startsWith("Umbraline self-test 20"));
    EXPECT_TRUE(report.contains("\nscreenRecordingAllowed=true screens=1\n"));
    for (const char* trial : {"corner 1pt", "corner 4pt", "behind"}) {
        const QString text = report.section(QString("[%1] frame=").arg(trial), 1).section("\n\n", 0, 0) + "\n";
        ASSERT_TRUE(text.startsWith("(")) << trial;
        EXPECT_TRUE(text.contains("  stack (front > back): [MIRROR]")) << trial;
        EXPECT_TRUE(text.contains("  picker lists it: captureService=true windowList=true\n")) << trial;
        EXPECT_TRUE(text.contains("  green: rgb=(0,255,0) GREEN\n  blue:  rgb=(0,0,255) BLUE\n")) << trial << ":\n"
                                                                                                  << text.toStdString();
    }
    EXPECT_TRUE(report.contains("[corner 1pt] frame=(-1919.0, 1079.0, 1920.0, 1080.0)\n"));
    EXPECT_TRUE(report.contains("[behind] frame=(0.0, 0.0, 1920.0, 1080.0)\n"));
    EXPECT_TRUE(
        report.contains("\n[real mirror, placement=corner, with a pretend hidden window]\n"
                        "  running=true gotFrame=true error=-\n"));

    // A blank picture has no variation; the mirror with its card clearly has.
    QImage blank(1470, 956, QImage::Format_RGB32);
    blank.fill(Qt::black);
    const double blankVariation = SelfTest::measure(blank).variation;
    const std::vector<double> v = variations(report);
    ASSERT_EQ(v.size(), 2u);
    for (double value : v) EXPECT_GT(value, blankVariation + 10);

    // Both pictures show the card over the pretend hidden rectangle: (0.28 W, 0.22 H, 0.46 W,
    // 0.52 H) of the display, stretched into 1470 x 956 pixels.
    FileBundle bundle;
    Brand brand(bundle);
    PrivacyCard card(brand);
    const std::optional<QImage> art = card.image(QSizeF(0.46 * 1920, 0.52 * 1080), 1.0);
    ASSERT_TRUE(art);
    const QRect rect(qRound(0.28 * 1470), qRound(0.22 * 956), qRound(0.46 * 1470), qRound(0.52 * 956));
    const QImage expected = art->scaled(rect.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QRegion inner(rect.adjusted(8, 8, -8, -8));
    for (int i = 1; i <= 2; ++i) {
        const QImage png(out + QString("/mirror-%1.png").arg(i));
        ASSERT_EQ(png.size(), QSize(1470, 956)) << i;
        const int unlike = countUnlike(png, expected, rect.topLeft(), inner, 40);
        EXPECT_LT(unlike, area(inner) / 20) << "mirror-" << i << ".png: pixels unlike the card: " << unlike;
        // Beside it the empty display shows.
        const QRect beside(0, rect.top() + 8, rect.left() - 20, rect.height() - 16);
        EXPECT_EQ(countColor(png, 0x000000, beside), beside.width() * beside.height()) << "mirror-" << i << ".png";
    }
}

TEST(RunCommand, WithoutADisplayShowsTheSelfTestWithItsSampleWindowsAndEnds) {
    constexpr QRgb kNotes = 0xff8c00, kSecret = 0xff00ff;  // the sample windows' colours
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.insert("UL_SKIP_PACKAGES", "1");
    env.insert("UL_BUILD_DIR", UL_BUILD_DIR);
    QElapsedTimer timer;
    timer.start();
    // It must end by itself within a minute: a run still going then is stopped and fails.
    const Finished run = runToEnd(UL_SOURCE_DIR "/scripts/run.sh", {}, env, 60000);
    SCOPED_TRACE(run.output.toStdString());
    ASSERT_TRUE(run.inTime) << "still running after " << timer.elapsed() << " ms";
    EXPECT_EQ(run.exitCode, 0);

    const QString folder = UL_BUILD_DIR "/selftest-run";
    for (const QString& line :
         {"Report:           " + folder + "/report/report.txt", "Mirror capture 1: " + folder + "/report/mirror-1.png",
          "Mirror capture 2: " + folder + "/report/mirror-2.png", "Whole display:    " + folder + "/display.png"})
        EXPECT_TRUE(run.output.contains(line + "\n")) << line.toStdString();
    const QString report = readAll(folder + "/report/report.txt");
    EXPECT_TRUE(run.output.contains(report)) << "the report is printed";
    EXPECT_TRUE(report.contains("Secret Chat (org.example.SecretChat)")) << "the run's settings hide the sample";
    EXPECT_TRUE(report.contains("  running=true gotFrame=true error=-\n"));
    // The behind trial's window lies under both sample windows: its captures still read its own
    // content, pure green and then pure blue.
    EXPECT_TRUE(
        report.contains("[behind] frame=(0.0, 0.0, 1920.0, 1080.0)\n"
                        "  stack (front > back): Secret Chat > Notes > [MIRROR]\n"
                        "  picker lists it: captureService=true windowList=true\n"
                        "  green: rgb=(0,255,0) GREEN\n"
                        "  blue:  rgb=(0,0,255) BLUE\n"));

    // The display shows both sample windows; the mirror only the one that is not hidden.
    const QImage display(folder + "/display.png");
    ASSERT_EQ(display.size(), QSize(1920, 1080));
    EXPECT_GT(countColor(display, kNotes), 100000);
    EXPECT_GT(countColor(display, kSecret), 100000);
    for (int i = 1; i <= 2; ++i) {
        const QImage mirror(folder + QString("/report/mirror-%1.png").arg(i));
        ASSERT_EQ(mirror.size(), QSize(1470, 956)) << i;
        EXPECT_GT(countColor(mirror, kNotes), 50000) << "mirror-" << i << ".png shows the Notes window";
        EXPECT_EQ(countColor(mirror, kSecret), 0) << "mirror-" << i << ".png shows none of the hidden window";
    }
}

// The card's artwork draws text: a (offscreen) GUI application for its fonts.
