/*
 * Reads the probe and self-test switches from the argument list, and writes a list of names as a
 * quoted literal.
 */
#include "LaunchOptions.h"

#include <QDir>

LaunchOptions parseLaunchOptions(const QStringList& arguments, const QString& currentDir) {
    LaunchOptions options;
    options.probe = arguments.contains(QStringLiteral("--probe"));
    if (options.probe) return options;  // the probe wins over the self-test
    const int at = arguments.indexOf(QStringLiteral("--selftest"));
    // A switch that comes last, with no folder after it, leaves the self-test off.
    if (at >= 0 && at + 1 < arguments.size()) {
        const QString folder = arguments.at(at + 1);
        options.selfTestDir = QDir::cleanPath(QDir(currentDir).absoluteFilePath(folder));
    }
    return options;
}

QString probeListLiteral(const QStringList& names) {
    QStringList quoted;
    for (QString name : names) {
        // Backslashes are doubled before quotes are escaped; the other way round, the backslash
        // added for a quote would be doubled too.
        name.replace(QLatin1String("\\"), QLatin1String("\\\\"));
        name.replace(QLatin1String("\""), QLatin1String("\\\""));
        quoted.append(QLatin1Char('"') + name + QLatin1Char('"'));
    }
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}
