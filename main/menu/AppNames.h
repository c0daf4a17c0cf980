#pragma once
// The display name of an application, as every menu title, status line, warning and status
// report shows it.
#include <QString>

class Applications;

// name without any scalar of the Unicode General_Category Cf (format: marks, joiners, isolates,
// the byte-order mark, ...). Nothing else changes: no trimming, case or normalization.
QString cleanName(const QString& name);

// The first of: the localized name of the first running application with this ID; the installed
// application's display name without any ".app"; the ID itself, unchanged. Both names are
// cleaned, and returned even when empty.
QString appName(const QString& bundleID, Applications& applications);
