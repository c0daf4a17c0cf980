#pragma once
// The companion browser extension's identity as packaged in the bundle's Info.json: which
// extension IDs may talk to the program, and the two web addresses of the menu and the set-up
// flow. Nothing is cached: every read asks the bundle.
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

class Bundle;

namespace ExtensionLink {

// "ULAllowedExtensionIDs": the texts of the list, empty ones dropped, in order; an empty list
// when the key is missing or holds anything but a list of texts.
QStringList allowedIDs(const Bundle& bundle);
// "ULExtensionStoreURL" and "ULWebsiteURL": a non-empty text that parses as an address.
std::optional<QUrl> storeURL(const Bundle& bundle);
std::optional<QUrl> websiteURL(const Bundle& bundle);

// No origin (a local tool): allowed. Otherwise only a "chrome-extension://" origin, whose ID
// (without "/" at either end) is one of allowedIDs, or any such origin when allowedIDs is empty.
bool isAllowed(const std::optional<QString>& origin, const QStringList& allowedIDs);

}  // namespace ExtensionLink
