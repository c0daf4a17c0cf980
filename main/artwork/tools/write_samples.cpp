// Writes sample images of the artwork for a look by eye: privacy cards of several sizes and
// scales (with and without the logo), the pick tile, and each tray symbol with a sheet of them on
// light and dark grounds enlarged without smoothing. Prints each file it writes.
//   umbraline_artwork_samples FOLDER
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QTextStream>
#include <algorithm>

#include "artwork/Brand.h"
#include "artwork/PickTile.h"
#include "artwork/PrivacyCard.h"
#include "artwork/Symbols.h"
#include "platform/Bundle.h"

namespace {

// Resources as name.ext in one folder.
class FolderBundle : public Bundle {
public:
    // Takes the folder by value and moves it in, so the object keeps its own copy.
    explicit FolderBundle(QString folder) : m_folder(std::move(folder)) {}
    // Undefined is what a missing JSON key reads as, so through this bundle every info key appears
    // to be absent.
    QJsonValue infoValue(const QString&) const override { return QJsonValue(QJsonValue::Undefined); }
    // The disk is checked on every call. A file that is not there gives no path, which is how an
    // empty folder stands for a bundle without a logo.
    std::optional<QString> resourcePath(const QString& name, const QString& ext) const override {
        const QString path = m_folder + QLatin1Char('/') + name + QLatin1Char('.') + ext;
        return QFileInfo::exists(path) ? std::optional<QString>(path) : std::nullopt;
    }

private:
    QString m_folder;
};

class Samples {
public:
    explicit Samples(QString folder) : m_folder(std::move(folder)) {}
    // A missing or null image counts as a failure just like a failed write. The failure is only
    // recorded, so the remaining samples are still written.
    void save(const std::optional<QImage>& image, const QString& name) {
        const QString path = m_folder + QLatin1Char('/') + name;
        if (image && !image->isNull() && image->save(path, "PNG")) {
            QTextStream(stdout) << path << '\n';
        } else {
            QTextStream(stderr) << "could not write " << path << '\n';
            m_failed = true;
        }
    }
    bool failed() const { return m_failed; }

private:
    // Joined to each name with "/". main() creates it before the first save.
    QString m_folder;
    // Set by any failed save and never cleared; main() turns it into the exit code.
    bool m_failed = false;
};

void cards(Samples& out, const QString& shareDir) {
    FolderBundle withLogoBundle(shareDir);
    Brand withLogo(withLogoBundle);
    PrivacyCard card(withLogo);
    const QSizeF sizes[] = {QSizeF(300, 200), QSizeF(800, 600), QSizeF(1920, 1080)};
    for (const double scale : {1.0, 2.0})
        for (const QSizeF size : sizes)
            out.save(card.image(size, scale),
                     QStringLiteral("card-%1x%2@%3x.png").arg(size.width()).arg(size.height()).arg(scale));
    // The folder is deleted again when the function returns.
    QTemporaryDir empty;
    FolderBundle noLogoBundle(empty.path());
    Brand noLogo(noLogoBundle);
    PrivacyCard bare(noLogo);
    out.save(bare.image(QSizeF(800, 600), 1), QStringLiteral("card-800x600-nologo@1x.png"));
    // Also painted without a logo, although its name does not say so.
    out.save(bare.image(QSizeF(110, 90), 2), QStringLiteral("card-110x90@2x.png"));
    // The smallest card with a footer (logo at its minimum height of 26 points).
    out.save(card.image(QSizeF(400, 300), 2), QStringLiteral("card-400x300@2x.png"));
}

void tiles(Samples& out) {
    for (const double scale : {1.0, 2.0})
        for (const double inset : {0.0, 28.0})
            out.save(PickTile::image(QSizeF(340, 220), inset, scale),
                     QStringLiteral("pick-tile-inset%1@%2x.png").arg(inset).arg(scale));
}

// Saves each symbol at each size and also places it on the sheet: one column per size and scale,
// one row per name, with all the rows repeated on the dark lower half.
void symbols(Samples& out) {
    const QList<QPair<int, double>> sizes = {{16, 1}, {22, 1}, {32, 1}, {16, 2}, {22, 2}, {32, 2}};
    const QStringList names = Symbols::names();
    // Room for a picture 64 pixels wide plus a margin of 4 on each side, which is the + 4 in the
    // drawing positions below.
    const int cell = 64 + 8;
    QImage sheet(cell * sizes.size(), cell * names.size() * 2, QImage::Format_RGBA8888);
    sheet.fill(QColor(245, 245, 245));
    QPainter painter(&sheet);
    painter.fillRect(0, cell * names.size(), sheet.width(), cell * names.size(), QColor(60, 60, 60));
    for (int row = 0; row < names.size(); ++row)
        for (int column = 0; column < sizes.size(); ++column) {
            const auto [size, scale] = sizes[column];
            QImage image = Symbols::image(names[row], size, scale);
            out.save(image, QStringLiteral("symbol-%1-%2@%3x.png").arg(names[row]).arg(size).arg(scale));
            // The save above has already recorded the failure. Going on would divide by a width of
            // 0.
            if (image.isNull()) continue;
            // At a ratio of 2 the painter would draw the picture at half size; at 1 each image
            // pixel covers one sheet pixel.
            image.setDevicePixelRatio(1);
            // Whole factors keep the pixels even: a width of 16 gives 4, 22 gives 2 (44 pixels),
            // 44 gives 1. The lower bound keeps a picture wider than 64 from being scaled to
            // nothing.
            const int factor = std::max(1, 64 / image.width());
            const QImage big = image.scaled(image.size() * factor, Qt::KeepAspectRatio, Qt::FastTransformation);
            painter.drawImage(column * cell + 4, row * cell + 4, big);
            // On the dark ground the mask is tinted white, as a theme would.
            QImage tinted = big;
            QPainter tint(&tinted);
            // SourceIn keeps the alpha already in the picture and takes the colour from the fill,
            // so the shape stays and turns white.
            tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
            tint.fillRect(tinted.rect(), Qt::white);
            tint.end();
            painter.drawImage(column * cell + 4, (names.size() + row) * cell + 4, tinted);
        }
    painter.end();
    // With no symbol names the sheet would have a height of 0 and be null, and so count as a
    // failure.
    out.save(sheet, QStringLiteral("symbols-sheet.png"));
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before the application object, which picks its platform plugin as it is built. A
    // value set by the caller wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 2) {
        QTextStream(stderr) << "usage: umbraline_artwork_samples FOLDER\n";
        return 2;
    }
    // mkpath() also succeeds when the folder already exists.
    if (!QDir().mkpath(args.at(1))) {
        QTextStream(stderr) << "could not make " << args.at(1) << '\n';
        return 1;
    }
    // The environment overrides the folder fixed at build time; an empty value counts as unset.
    QString shareDir = qEnvironmentVariable("UL_SHARE_DIR");
    if (shareDir.isEmpty()) shareDir = QStringLiteral(UL_SAMPLES_SHARE_DIR);
    Samples out(args.at(1));
    cards(out, shareDir);
    tiles(out);
    symbols(out);
    return out.failed() ? 1 : 0;
}
