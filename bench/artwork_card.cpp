// Times the privacy card: a 1920 × 1080 card rendered at scale 1 and 2 (cache missed), a cache
// hit, and as baselines the allocation and clearing of a blank bitmap of the same size and a
// bitmap with the background gradient alone.
// Prints medians over several runs.
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QTextStream>
#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "artwork/Brand.h"
#include "artwork/Drawing.h"
#include "artwork/PrivacyCard.h"
#include "platform/Bundle.h"

namespace {

// Resources from the build tree's share folder (or UL_SHARE_DIR).
class ShareBundle : public Bundle {
public:
    QJsonValue infoValue(const QString&) const override { return QJsonValue(QJsonValue::Undefined); }
    std::optional<QString> resourcePath(const QString& name, const QString& ext) const override {
        QString dir = qEnvironmentVariable("UL_SHARE_DIR");
        if (dir.isEmpty()) dir = QStringLiteral(UL_BENCH_SHARE_DIR);
        const QString path = dir + QLatin1Char('/') + name + QLatin1Char('.') + ext;
        return QFileInfo::exists(path) ? std::optional<QString>(path) : std::nullopt;
    }
};

double medianMicroseconds(int runs, const std::function<void()>& work) {
    std::vector<double> times;
    work();  // warm-up: fonts, glyph caches, the logo
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const auto end = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QTextStream out(stdout);
    ShareBundle bundle;
    Brand brand(bundle);
    out << "logo: " << (brand.logo() ? "present" : "absent") << "\n";

    const QSizeF size(1920, 1080);
    const int runs = 15;
    for (const double scale : {1.0, 2.0}) {
        const double baseline = medianMicroseconds(runs, [&] {
            QImage blank(int(size.width() * scale), int(size.height() * scale), QImage::Format_RGBA8888_Premultiplied);
            blank.fill(Qt::transparent);
        });
        const double gradient = medianMicroseconds(runs, [&] {
            Artwork::renderImage(
                size, scale, [](QPainter& painter, const QRectF& rect) { Artwork::fillBrandGradient(painter, rect); });
        });
        const double render = medianMicroseconds(runs, [&] {
            PrivacyCard card(brand);  // empty cache: every run renders
            const auto image = card.image(size, scale);
            if (!image) qFatal("card render failed");
        });
        out << QStringLiteral(
                   "card 1920x1080 @%1x: render %2 ms (median of %3), baselines: blank bitmap %4 ms, gradient only %5 "
                   "ms\n")
                   .arg(scale, 0, 'f', 0)
                   .arg(render / 1000, 0, 'f', 2)
                   .arg(runs)
                   .arg(baseline / 1000, 0, 'f', 2)
                   .arg(gradient / 1000, 0, 'f', 2);
    }
    PrivacyCard card(brand);
    card.image(size, 2);
    const double hit = medianMicroseconds(1001, [&] { card.image(size, 2); });
    out << QStringLiteral("card 1920x1080 @2x: cache hit %1 us (median of 1001)\n").arg(hit, 0, 'f', 2);
    return 0;
}
