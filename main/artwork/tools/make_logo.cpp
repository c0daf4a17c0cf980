// Paints the "logo-on-dark" resource: the brand mark and the word "Umbraline" in cream on a
// transparent background, meant to be shown on the dark brand gradient.
//   umbraline_make_logo OUTPUT.png [HEIGHT_PIXELS]
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QTextStream>

#include "artwork/Brand.h"
#include "artwork/BrandMark.h"
#include "artwork/Drawing.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        QTextStream(stderr) << "usage: umbraline_make_logo OUTPUT.png [HEIGHT_PIXELS]\n";
        return 2;
    }
    const int height = args.size() > 2 ? args.at(2).toInt() : 160;
    if (height < 16) {
        QTextStream(stderr) << "height must be at least 16 pixels\n";
        return 2;
    }

    // The mark's visible extent in its design square (y down): x 110..400, y 103..408.
    const QRectF markDesign(110, 103, 290, 305);
    const double markScale = height / markDesign.height();
    const double markWidth = markDesign.width() * markScale;

    // The word as outlines, its cap height 62 % of the mark's height, on the mark's baseline.
    const QFont wordFont = Artwork::font(100, QFont::Bold).font;
    QPainterPath word;
    word.addText(0, 0, wordFont, QStringLiteral("Umbraline"));
    const QRectF capBox = [&] {
        QPainterPath cap;
        cap.addText(0, 0, wordFont, QStringLiteral("U"));
        return cap.boundingRect();
    }();
    const double wordScale = 0.62 * height / capBox.height();
    QTransform wordFit;
    wordFit.translate(markWidth + 0.28 * height, height);
    wordFit.scale(wordScale, wordScale);
    word = wordFit.map(word);

    const QRectF wordBox = word.boundingRect();
    const int width = int(std::ceil(wordBox.right() + 2));
    QImage image(width, height, QImage::Format_RGBA8888_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Brand::cream());
        QTransform markFit;
        markFit.scale(markScale, markScale);
        markFit.translate(-markDesign.x(), -markDesign.y());
        painter.drawPath(markFit.map(BrandMark::designPath()));
        painter.drawPath(word);
    }
    if (!image.convertToFormat(QImage::Format_RGBA8888).save(args.at(1), "PNG")) {
        QTextStream(stderr) << "cannot write " << args.at(1) << "\n";
        return 1;
    }
    return 0;
}
