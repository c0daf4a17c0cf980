#pragma once
// The self-test run from the command line: checks on the real display that a window of the
// mirror window's own class, in the corner placements and behind every other window, is still
// listed and still captured with its true content, then starts the mirror with a pretend hidden
// window and measures two captures of it. Writes "report.txt" and "mirror-1.png", "mirror-2.png"
// into the output folder.
#include <QCoro/QCoroTask>
#include <QImage>
#include <QRectF>
#include <QString>
#include <cstdint>
#include <optional>

#include "Clock.h"

class CaptureService;
class CapturePermission;
class MirrorController;
class OwnWindows;
class Screens;
class WindowList;
class WindowCapture;
class WindowSystem;

// What the self-test is given of the platform.
struct SelfTestServices {
    CaptureService& capture;       // shareable content: what a window picker lists, what can be captured
    WindowCapture& windowCapture;  // a window's own content
    WindowList& windowList;        // the on-screen window list
    OwnWindows& ownWindows;        // this application's windows, to find the mirror's
    Screens& screens;
    CapturePermission& permission;
    WindowSystem& windows;  // the pattern windows
    Clock& clock;
};

class SelfTest {
public:
    // Runs every stage and writes the report; returns nothing and never fails. Without a main
    // screen it writes nothing.
    static QCoro::Task<> run(MirrorController& mirror, QString outDir, SelfTestServices services);

    static constexpr int captureWidth = 1470, captureHeight = 956;
    static const QString& patternWindowTitle();

    // The pieces of the report, for tests.
    // "Umbraline self-test 2025-03-01 09:15:02 +0000\n"
    static QString headerLine(Date now);
    // "(-799.0, 599.0, 800.0, 600.0)": each number in its shortest exact form, ".0" on whole ones.
    static QString frameText(const QRectF& frame);
    struct Colour {
        int red = 0, green = 0, blue = 0;
    };
    // The integer averages of an image drawn scaled into 8 x 8 RGB pixels (over black).
    static Colour averageColour(const QImage& image);
    // "GREEN", "BLUE" or "other".
    static QString colourLabel(const Colour& colour);
    struct Measure {
        double brightness = 0, variation = 0;
    };
    // Mean and standard deviation of an image drawn scaled into 64 x 40 grey pixels.
    static Measure measure(const QImage& image);

private:
    explicit SelfTest(SelfTestServices services) : m_s(services) {}
    QCoro::Task<> runStages(MirrorController& mirror, QString outDir);
    QCoro::Task<QString> patternTrial(QString name, QRectF frame);
    QString stack(uint32_t highlighted);
    QCoro::Task<QString> pickerLists(uint32_t window);
    QCoro::Task<std::optional<QImage>> capture(uint32_t window, int width, int height);
    QCoro::Task<QString> colourCapture(uint32_t window);

    SelfTestServices m_s;
    QString m_lastCaptureError;  // the reason of the last failed capture
};
