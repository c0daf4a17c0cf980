/*
 * Makes names fit to show in a menu: appName picks one from the running or the installed
 * applications, and cleanName strips the invisible format characters from either.
 */
#include "menu/AppNames.h"

#include <QChar>

#include "Applications.h"

QString cleanName(const QString& name) {
    QString out;
    out.reserve(name.size());
    // Scalar by scalar: a surrogate pair is one scalar and keeps or drops both halves.
    for (qsizetype i = 0; i < name.size();) {
        char32_t scalar = name[i].unicode();
        qsizetype width = 1;
        // An unpaired surrogate stays one unit wide and is kept, as its category is not Cf.
        if (QChar::isHighSurrogate(scalar) && i + 1 < name.size() && name[i + 1].isLowSurrogate()) {
            scalar = QChar::surrogateToUcs4(name[i], name[i + 1]);
            width = 2;
        }
        if (QChar::category(scalar) != QChar::Other_Format) out.append(QStringView(name).mid(i, width));
        i += width;
    }
    return out;
}

QString appName(const QString& bundleID, Applications& applications) {
    const std::vector<RunningApplication> running = applications.runningApplications(bundleID);
    if (!running.empty() && running.front().localizedName) return cleanName(*running.front().localizedName);
    if (const auto installed = applications.installedApplication(bundleID)) {
        QString name = installed->displayName;
        // Takes out ".app" wherever it stands, not just at the end: "Foo.app Tool" becomes "Foo
        // Tool".
        name.remove(QStringLiteral(".app"), Qt::CaseSensitive);
        return cleanName(name);
    }
    return bundleID;
}
