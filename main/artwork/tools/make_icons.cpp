// Draws the application icon, the brand mark in cream on a rounded navy tile, into an icon theme
// folder: a scalable SVG and PNGs at the given sizes, both from the same geometry.
//   umbraline_make_icons THEME_DIR APP_ID SIZE...
// writes THEME_DIR/scalable/apps/APP_ID.svg and THEME_DIR/NxN/apps/APP_ID.png.
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>
#include <QTextStream>

#include "artwork/Brand.h"
#include "artwork/BrandMark.h"

namespace {

// In a 512 × 512 square, y down.
constexpr double kDesign = 512;
// Leaves a transparent border of 24 units on each side, since 24 + 464 = 488.
const QRectF kTile(24, 24, 464, 464);
constexpr double kTileRadius = 104;

// The mark, shrunk a little about its own centre (x 110..400, y 103..408) and centred on the tile.
QPainterPath markPath() {
    // QTransform applies the last call first: a point is moved so that the mark's centre is at the
    // origin, scaled there, then moved to the tile's centre. x = 110 becomes -145, then -133.4,
    // then 122.6; x = 400 ends at 389.4, equally far from 256.
    QTransform fit;
    fit.translate(256, 256);
    fit.scale(0.92, 0.92);
    fit.translate(-255, -255.5);
    QPainterPath mark = fit.map(BrandMark::designPath());
    // Has to agree with the fill-rule "nonzero" in writeSvg(), or SVG and PNG could fill
    // overlapping parts differently.
    mark.setFillRule(Qt::WindingFill);
    return mark;
}

QPainterPath tilePath() {
    QPainterPath tile;
    tile.addRoundedRect(kTile, kTileRadius, kTileRadius);
    return tile;
}

// QString::number() ignores the locale, so the decimal separator is the point that SVG path data
// needs.
QString number(double v) { return QString::number(v, 'f', 2); }

// SVG path data of a painter path: moves, lines and cubic curves as Qt holds them.
QString svgPathData(const QPainterPath& path) {
    QString d;
    for (int i = 0; i < path.elementCount(); ++i) {
        // Qt holds a cubic curve as three elements in a row: first control point, second control
        // point, end point. No closing command is written, because filling closes open subpaths by
        // itself.
        const QPainterPath::Element e = path.elementAt(i);
        if (e.type == QPainterPath::MoveToElement) {
            d += QStringLiteral("M%1 %2").arg(number(e.x), number(e.y));
        } else if (e.type == QPainterPath::LineToElement) {
            d += QStringLiteral("L%1 %2").arg(number(e.x), number(e.y));
        } else if (e.type == QPainterPath::CurveToElement && i + 2 < path.elementCount()) {
            const QPainterPath::Element c2 = path.elementAt(i + 1), end = path.elementAt(i + 2);
            d += QStringLiteral("C%1 %2 %3 %4 %5 %6")
                     .arg(number(e.x), number(e.y), number(c2.x), number(c2.y), number(end.x), number(end.y));
            // Skips the two elements just consumed; the loop's own increment then moves on to the
            // next command.
            i += 2;
        }
    }
    return d;
}

QString hex(const QColor& c) { return c.name(QColor::HexRgb).toUpper(); }

bool writeSvg(const QString& path) {
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failed
    // run leaves an existing icon intact.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    QTextStream out(&file);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"512\" height=\"512\" viewBox=\"0 0 512 512\">\n"
        << "  <defs>\n"
        << "    <linearGradient id=\"tile\" gradientUnits=\"userSpaceOnUse\" x1=\"0\" y1=\"" << kTile.top()
        << "\" x2=\"0\" y2=\"" << kTile.bottom() << "\">\n"
        << "      <stop offset=\"0\" stop-color=\"" << hex(Brand::navyLight()) << "\"/>\n"
        << "      <stop offset=\"1\" stop-color=\"" << hex(Brand::navy()) << "\"/>\n"
        << "    </linearGradient>\n"
        << "  </defs>\n"
        << "  <rect x=\"" << kTile.x() << "\" y=\"" << kTile.y() << "\" width=\"" << kTile.width() << "\" height=\""
        << kTile.height() << "\" rx=\"" << kTileRadius << "\" fill=\"url(#tile)\"/>\n"
        << "  <path fill=\"" << hex(Brand::cream()) << "\" fill-rule=\"nonzero\" d=\"" << svgPathData(markPath())
        << "\"/>\n"
        << "</svg>\n";
    // The stream buffers its text; without the flush, commit() could finish the file before the
    // rest had reached it.
    out.flush();
    return file.commit();
}

bool writePng(const QString& path, int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The enclosing block ends the painter before the image is converted and saved.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing, true);
        // kDesign is a double, so this is no integer division: size 48 gives 0.09375, and the
        // tile's 24-unit border becomes 2.25 pixels.
        painter.scale(size / kDesign, size / kDesign);
        painter.setPen(Qt::NoPen);
        QLinearGradient gradient(0, kTile.top(), 0, kTile.bottom());
        gradient.setColorAt(0, Brand::navyLight());
        gradient.setColorAt(1, Brand::navy());
        painter.setBrush(gradient);
        painter.drawPath(tilePath());
        painter.setBrush(Brand::cream());
        painter.drawPath(markPath());
    }
    // Painting uses premultiplied alpha, while PNG stores straight alpha.
    return image.convertToFormat(QImage::Format_ARGB32).save(path, "PNG");
}

}  // namespace

int main(int argc, char** argv) {
    // Must happen before the application object is created, since that is when Qt loads its
    // platform plugin. "offscreen" lets the tool run without a display; a value already set is
    // respected.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    // The first argument is the program's name, so three means folder and id without sizes, in
    // which case just the SVG is written.
    if (args.size() < 3) {
        QTextStream(stderr) << "usage: umbraline_make_icons THEME_DIR APP_ID SIZE...\n";
        return 2;
    }
    const QString theme = args.at(1), id = args.at(2);
    const QString scalable = theme + QStringLiteral("/scalable/apps");
    // The folder has to exist before the file is opened; mkpath() also succeeds when it is already
    // there.
    if (!QDir().mkpath(scalable) || !writeSvg(scalable + u'/' + id + QStringLiteral(".svg"))) {
        QTextStream(stderr) << "cannot write the SVG icon in " << scalable << "\n";
        return 1;
    }
    for (qsizetype i = 3; i < args.size(); ++i) {
        bool ok = false;
        const int size = args.at(i).toInt(&ok);
        // Sizes are checked one by one as they are reached, so files written before a bad argument
        // remain. Exit code 2 stands for wrong arguments, 1 for a failed write.
        if (!ok || size < 8 || size > 1024) {
            QTextStream(stderr) << "not an icon size: " << args.at(i) << "\n";
            return 2;
        }
        // arg() replaces both occurrences of %1, so 48 gives "/48x48/apps".
        const QString folder = theme + QStringLiteral("/%1x%1/apps").arg(size);
        if (!QDir().mkpath(folder) || !writePng(folder + u'/' + id + QStringLiteral(".png"), size)) {
            QTextStream(stderr) << "cannot write the icon in " << folder << "\n";
            return 1;
        }
    }
    return 0;
}
