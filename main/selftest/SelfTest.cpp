/*
 * Runs the self-test as one coroutine that gathers its report in a string and writes it last.
 * Three pattern trials come first, each with a window of its own, then the real mirror is started,
 * listed, captured twice and stopped. Both parts capture through capture(), which leaves the
 * reason of a failure in m_lastCaptureError for the caller to print. The colour and brightness
 * figures come from small fixed-size redraws, so images of different sizes can be compared.
 */
#include "SelfTest.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QPainter>
#include <QSaveFile>
#include <QTimeZone>
#include <charconv>
#include <cmath>
#include <memory>

#include "Capture.h"
#include "LaunchOptions.h"
#include "Layer.h"
#include "MirrorController.h"
#include "MirrorWindow.h"
#include "OwnWindows.h"
#include "Permission.h"
#include "PlatformWindow.h"
#include "Screens.h"
#include "WindowCapture.h"
#include "WindowList.h"

namespace {

QString yesNo(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

// The shortest text that reads back as exactly this number, without an exponent, with ".0" on
// whole numbers.
QString shortest(double v) {
    // The longest double in shortest fixed notation, a tiny one with over 300 leading zeros, stays
    // below 350 characters, so it fits.
    char buf[512];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec != std::errc()) return QString::number(v);
    QString text = QString::fromLatin1(buf, int(end - buf));
    // Infinity and NaN are left as they are; -799 becomes "-799.0".
    if (std::isfinite(v) && !text.contains(QLatin1Char('.'))) text += QStringLiteral(".0");
    return text;
}

// The image drawn scaled over black into a w x h RGB bitmap (alpha dropped). Averaging the
// source area first keeps every pixel of it in the result, as a scaled bitmap draw does.
QImage drawnInto(const QImage& image, int w, int h) {
    // The result is null when a side is not positive or the memory cannot be had; callers test for
    // that. A null source gives a plain black bitmap instead.
    QImage out(w, h, QImage::Format_RGB32);
    if (out.isNull()) return out;
    out.fill(Qt::black);
    if (image.isNull()) return out;
    // Premultiplied, so that the colour hidden in transparent pixels does not bleed into the
    // averages.
    const QImage small = image.convertToFormat(QImage::Format_ARGB32_Premultiplied)
                             .scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QPainter p(&out);
    p.drawImage(0, 0, small);
    p.end();
    return out;
}

}  // namespace

const QString& SelfTest::patternWindowTitle() {
    static const QString title = QStringLiteral("Umbraline self-test");
    return title;
}

QString SelfTest::headerLine(Date now) {
    // now is in seconds. Flooring sends times before 1970 to the earlier millisecond, where a cast
    // alone would round them towards zero.
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(qint64(std::floor(now * 1000.0)), QTimeZone::utc());
    return QStringLiteral("Umbraline self-test ") + t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
           QStringLiteral(" +0000\n");
}

QString SelfTest::frameText(const QRectF& f) {
    return QLatin1Char('(') + shortest(f.x()) + QStringLiteral(", ") + shortest(f.y()) + QStringLiteral(", ") +
           shortest(f.width()) + QStringLiteral(", ") + shortest(f.height()) + QLatin1Char(')');
}

// A null image counts as black, so it gives 0, 0, 0.
SelfTest::Colour SelfTest::averageColour(const QImage& image) {
    const QImage px = drawnInto(image, 8, 8);
    if (px.isNull()) return {};
    long r = 0, g = 0, b = 0;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const QRgb c = px.pixel(x, y);
            r += qRed(c);
            g += qGreen(c);
            b += qBlue(c);
        }
    // 64 is the number of pixels, and the division truncates: a sum of 16319 gives 254, not 255.
    return Colour{int(r / 64), int(g / 64), int(b / 64)};
}

QString SelfTest::colourLabel(const Colour& c) {
    // One channel must be clearly on and both others nearly off. A picture half pure green and
    // half black averages about 127 and is therefore "other".
    if (c.green >= 151 && c.red < 80 && c.blue < 80) return QStringLiteral("GREEN");
    if (c.blue >= 151 && c.red < 80 && c.green < 80) return QStringLiteral("BLUE");
    return QStringLiteral("other");
}

SelfTest::Measure SelfTest::measure(const QImage& image) {
    const QImage px = drawnInto(image, 64, 40);
    if (px.isNull()) return {};
    double sum = 0, squares = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 64; ++x) {
            const double v = qGray(px.pixel(x, y));
            sum += v;
            squares += v * v;
        }
    const double n = 64 * 40;
    const double mean = sum / n;
    // Variance as the mean of the squares less the square of the mean: half the pixels at 0 and
    // half at 200 give 20000 - 10000 = 10000, so a variation of 100. On an even image rounding can
    // push the difference just below zero, and the square root would then be NaN.
    const double variance = std::max(0.0, squares / n - mean * mean);
    return Measure{mean, std::sqrt(variance)};
}

// mirror and the services are held by reference, so they must outlive the returned task.
QCoro::Task<> SelfTest::run(MirrorController& mirror, QString outDir, SelfTestServices services) {
    // The runner's state lives in this frame for the whole run.
    SelfTest test(services);
    co_await test.runStages(mirror, std::move(outDir));
}

QCoro::Task<> SelfTest::runStages(MirrorController& mirror, QString outDir) {
    QDir().mkpath(outDir);
    const QDir dir(outDir);

    QString report = headerLine(m_s.clock.now());
    const std::vector<Screen> screens = m_s.screens.screens();
    report += QStringLiteral("screenRecordingAllowed=") + yesNo(m_s.permission.preflight()) +
              QStringLiteral(" screens=") + QString::number(screens.size()) + QLatin1Char('\n');

    const std::optional<Screen> main = m_s.screens.mainScreen();
    if (!main) co_return;  // nothing to test on: no report

    const QRectF r1 = MirrorController::cornerFrame(*main, 1, screens);
    const QRectF r4 = MirrorController::cornerFrame(*main, 4, screens);
    const QRectF full = main->frame;
    report += co_await patternTrial(QStringLiteral("corner 1pt"), r1);
    report += co_await patternTrial(QStringLiteral("corner 4pt"), r4);
    report += co_await patternTrial(QStringLiteral("behind"), full);

    report += QStringLiteral("\n[real mirror, placement=") +
              (mirror.placement() == MirrorController::Placement::behind ? QStringLiteral("behind")
                                                                         : QStringLiteral("corner")) +
              QStringLiteral(", with a pretend hidden window]\n");

    const double w = full.width(), h = full.height();
    // Fractions of the main screen's size, so the rectangle fits any screen: on 1920 x 1080 it is
    // 883.2 x 561.6 at (537.6, 237.6). It is set before the start so that the mirror has it from
    // the beginning.
    mirror.debugFakeHiddenRect = QRectF(0.28 * w, 0.22 * h, 0.46 * w, 0.52 * h);
    co_await mirror.start();
    co_await mirror.waitUntilReady(4);

    report += QStringLiteral("  running=") + yesNo(mirror.isRunning()) + QStringLiteral(" gotFrame=") +
              yesNo(mirror.hasFrame()) + QStringLiteral(" error=") + mirror.lastError().value_or(QStringLiteral("-")) +
              QLatin1Char('\n');
    report +=
        QStringLiteral("  excluded from capture: ") + probeListLiteral(mirror.excludedAppSummary()) + QLatin1Char('\n');

    std::optional<uint32_t> found;
    // The mirror window is found by its title among this application's visible windows; the first
    // match is taken.
    for (const OwnWindow& own : m_s.ownWindows.windows())
        if (own.visible && own.title == MirrorController::windowTitle()) {
            found = own.number;
            break;
        }
    if (!found) {
        report += QStringLiteral("  mirror window not found\n");
    } else {
        const uint32_t window = *found;
        report += QStringLiteral("  stack (front > back): ") + stack(window) + QLatin1Char('\n');
        report += QStringLiteral("  picker lists it: ") + co_await pickerLists(window) + QLatin1Char('\n');
        for (int i = 1; i <= 2; ++i) {
            // The pause comes before each capture, so the two pictures are at least a second
            // apart. A failed one is reported and the loop goes on to the next.
            co_await m_s.clock.sleep(1.0);
            const std::optional<QImage> image = co_await capture(window, captureWidth, captureHeight);
            if (!image) {
                report += QStringLiteral("  capture %1 FAILED: ").arg(i) + m_lastCaptureError + QLatin1Char('\n');
                continue;
            }
            const Measure m = measure(*image);
            report += QString::asprintf("  capture %d: %dx%d brightness=%.1f variation=%.1f\n", i, image->width(),
                                        image->height(), m.brightness, m.variation);
            QByteArray png;
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            if (!image->save(&buffer, "PNG") || png.isEmpty()) continue;  // nothing to write
            QSaveFile file(dir.filePath(QStringLiteral("mirror-%1.png").arg(i)));
            // QSaveFile replaces the target only on commit, so after a short write an earlier file
            // of that name stays whole.
            if (file.open(QIODevice::WriteOnly) && file.write(png) == png.size()) file.commit();
        }
    }

    // Reached whether or not the window was found or captured. The pretend rectangle is cleared
    // only once the mirror has stopped.
    co_await mirror.stop();
    mirror.debugFakeHiddenRect.reset();

    QSaveFile file(dir.filePath(QStringLiteral("report.txt")));
    const QByteArray bytes = report.toUtf8();
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size()) file.commit();
}

// name and frame are taken by value, so the coroutine keeps its own copies across its suspensions.
QCoro::Task<QString> SelfTest::patternTrial(QString name, QRectF frame) {
    // A window of the mirror window's own class, filled with pure green, at the trial's frame,
    // ordered to the back once.
    auto layer = Layer::make();
    {
        LayerTransaction tx;
        layer->setBackgroundColor(QColor::fromRgbF(0, 1, 0, 1));
    }
    auto window = std::make_unique<MirrorWindow>(m_s.windows, patternWindowTitle(), layer);
    window->setFrame(frame);
    window->orderBack(false);
    LayerTransaction::flush();
    // Gives the window time to appear before the lists and the first capture look for it.
    co_await m_s.clock.sleep(0.7);

    const uint32_t number = window->windowNumber();
    QString text = QStringLiteral("\n[") + name + QStringLiteral("] frame=") + frameText(frame) + QLatin1Char('\n');
    text += QStringLiteral("  stack (front > back): ") + stack(number) + QLatin1Char('\n');
    text += QStringLiteral("  picker lists it: ") + co_await pickerLists(number) + QLatin1Char('\n');
    text += QStringLiteral("  green: ") + co_await colourCapture(number) + QLatin1Char('\n');

    // Repainted blue at once.
    {
        LayerTransaction tx;
        layer->setBackgroundColor(QColor::fromRgbF(0, 0, 1, 1));
    }
    // The second capture shows whether captures follow a repaint: one that still returned the old
    // content would be labelled GREEN on the "blue" line.
    co_await m_s.clock.sleep(0.5);
    text += QStringLiteral("  blue:  ") + co_await colourCapture(number) + QLatin1Char('\n');

    // The window goes away before the text is returned, so that it does not stand in the next
    // trial's stack.
    window->orderOut();
    window.reset();
    co_return text;
}

// Windows of unknown layer are left out along with those of other layers. The result reads like
// "Editor > [MIRROR] > ?", where "?" is a window whose owner has no known name; the highlighted
// window is missing from it when its own layer is not 0.
QString SelfTest::stack(uint32_t highlighted) {
    QStringList names;
    for (const WindowInfo& info : m_s.windowList.windows(WindowList::kOnScreenOnly)) {
        if (!info.layer || *info.layer != 0) continue;  // ordinary windows only
        if (info.number && *info.number == highlighted)
            names.append(QStringLiteral("[MIRROR]"));
        else
            names.append(info.ownerName.value_or(QStringLiteral("?")));
    }
    return names.join(QStringLiteral(" > "));
}

// Asks two sources independently, so the report can show them disagreeing. If the capture service
// fails, its answer is false, the same as for a window it does not list.
QCoro::Task<QString> SelfTest::pickerLists(uint32_t window) {
    // On-screen windows only, as a window picker offers them.
    const Expected<ShareableContent> content = co_await m_s.capture.shareableContent(true, true);
    bool inService = false;
    if (content)
        for (const CaptureWindow& w : content->windows)
            if (w.windowID == window) inService = true;
    bool inWindowList = false;
    for (const WindowInfo& info : m_s.windowList.windows(WindowList::kOnScreenOnly))
        if (info.number && *info.number == window) inWindowList = true;
    co_return QStringLiteral("captureService=") + yesNo(inService) + QStringLiteral(" windowList=") +
        yesNo(inWindowList);
}

// Each nullopt sets m_lastCaptureError first. A success does not clear it, so it is meaningful
// only right after a failure.
QCoro::Task<std::optional<QImage>> SelfTest::capture(uint32_t window, int width, int height) {
    // Every window, off-screen ones included; then that window's own content alone.
    const Expected<ShareableContent> content = co_await m_s.capture.shareableContent(false, false);
    if (!content) {
        m_lastCaptureError = content.error().message;
        co_return std::nullopt;
    }
    bool listed = false;
    for (const CaptureWindow& w : content->windows)
        if (w.windowID == window) listed = true;
    // Checked before capturing, so that a window the service does not offer is reported as such
    // and not as a failed capture.
    if (!listed) {
        m_lastCaptureError = QStringLiteral("window not in shareable content");
        co_return std::nullopt;
    }
    const Expected<QImage> image = co_await m_s.windowCapture.captureWindow(window, width, height);
    if (!image) {
        m_lastCaptureError = image.error().message;
        co_return std::nullopt;
    }
    co_return *image;
}

// Gives text such as "rgb=(0,255,0) GREEN", or "FAILED: " and the reason.
QCoro::Task<QString> SelfTest::colourCapture(uint32_t window) {
    const std::optional<QImage> image = co_await capture(window, 160, 100);
    if (!image) co_return QStringLiteral("FAILED: ") + m_lastCaptureError;
    const Colour c = averageColour(*image);
    co_return QStringLiteral("rgb=(%1,%2,%3) ").arg(c.red).arg(c.green).arg(c.blue) + colourLabel(c);
}
