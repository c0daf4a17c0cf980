#pragma once
// The hiding rule for application IDs: an ID is hidden by a listed ID equal to it, or by one it
// extends after a "." (the helpers of an application), exactly and case-sensitively.
#include <QString>
#include <QStringList>

inline bool isHiddenBy(const QString& id, const QStringList& hidden) {
    for (const QString& h : hidden) {
        if (id == h) return true;
        if (id.size() > h.size() && id.startsWith(h) && id.at(h.size()) == QLatin1Char('.')) return true;
    }
    return false;
}
