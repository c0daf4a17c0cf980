/*
 * Reads the extension's settings out of the bundle, treating values of the wrong type as missing,
 * and checks a request's origin against the resulting ID list.
 */
#include "ExtensionLink.h"

#include <QJsonArray>
#include <QJsonValue>

#include "Bundle.h"

namespace {

const QString kScheme = QStringLiteral("chrome-extension://");

std::optional<QUrl> url(const Bundle& bundle, const QString& key) {
    const QJsonValue value = bundle.infoValue(key);
    if (!value.isString() || value.toString().isEmpty()) return std::nullopt;
    // Strict mode refuses a malformed address, where the default mode would try to repair it.
    const QUrl parsed(value.toString(), QUrl::StrictMode);
    if (!parsed.isValid()) return std::nullopt;
    return parsed;
}

}  // namespace

QStringList ExtensionLink::allowedIDs(const Bundle& bundle) {
    const QJsonValue value = bundle.infoValue(QStringLiteral("ULAllowedExtensionIDs"));
    if (!value.isArray()) return {};
    const QJsonArray array = value.toArray();
    QStringList ids;
    for (const QJsonValue& item : array) {
        if (!item.isString()) return {};  // not a list of texts
        if (!item.toString().isEmpty()) ids.append(item.toString());
    }
    return ids;
}

std::optional<QUrl> ExtensionLink::storeURL(const Bundle& bundle) {
    return url(bundle, QStringLiteral("ULExtensionStoreURL"));
}

std::optional<QUrl> ExtensionLink::websiteURL(const Bundle& bundle) {
    return url(bundle, QStringLiteral("ULWebsiteURL"));
}

bool ExtensionLink::isAllowed(const std::optional<QString>& origin, const QStringList& allowedIDs) {
    if (!origin) return true;
    if (!origin->startsWith(kScheme)) return false;
    if (allowedIDs.isEmpty()) return true;
    QStringView id = QStringView(*origin).mid(kScheme.size());
    while (id.startsWith(u'/')) id = id.mid(1);
    while (id.endsWith(u'/')) id.chop(1);
    // The whole ID must match, including case.
    return allowedIDs.contains(id.toString());
}
