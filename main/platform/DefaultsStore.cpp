#include "DefaultsStore.h"

#include <QDateTime>
#include <QJsonArray>
#include <cmath>

void DefaultsStore::registerDefaults(const QJsonObject& defaults) {
    for (auto it = defaults.begin(); it != defaults.end(); ++it) m_registered.insert(it.key(), it.value());
}

QJsonValue DefaultsStore::object(const QString& key) const {
    QJsonValue v = storedValue(key);
    if (!v.isUndefined()) return v;
    return m_registered.value(key);
}

std::optional<QString> DefaultsStore::stringForKey(const QString& key) const {
    QJsonValue v = object(key);
    if (!v.isString()) return std::nullopt;
    return v.toString();
}

std::optional<QStringList> DefaultsStore::stringArrayForKey(const QString& key) const {
    QJsonValue v = object(key);
    if (!v.isArray()) return std::nullopt;
    QStringList out;
    for (const QJsonValue& item : v.toArray()) {
        if (!item.isString()) return std::nullopt;
        out.append(item.toString());
    }
    return out;
}

bool DefaultsStore::boolForKey(const QString& key) const {
    QJsonValue v = object(key);
    return v.isBool() && v.toBool();
}

qint64 DefaultsStore::integerForKey(const QString& key) const {
    QJsonValue v = object(key);
    if (!v.isDouble()) return 0;
    double d = v.toDouble();
    // Only integral numbers that fit read as integers.
    if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9.0e15) return 0;
    return static_cast<qint64>(d);
}

double DefaultsStore::doubleForKey(const QString& key) const {
    QJsonValue v = object(key);
    return v.isDouble() ? v.toDouble() : 0.0;
}

std::optional<Date> DefaultsStore::dateForKey(const QString& key) const {
    auto text = stringForKey(key);
    if (!text) return std::nullopt;
    QDateTime dt = QDateTime::fromString(*text, Qt::ISODateWithMs);
    if (!dt.isValid()) dt = QDateTime::fromString(*text, Qt::ISODate);
    if (!dt.isValid()) return std::nullopt;
    return dt.toMSecsSinceEpoch() / 1000.0;
}

void DefaultsStore::setStringArray(const QString& key, const QStringList& v) {
    setValue(key, QJsonArray::fromStringList(v));
}

void DefaultsStore::setDate(const QString& key, Date v) {
    setValue(key, QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(v * 1000.0)), Qt::UTC)
                      .toString(Qt::ISODateWithMs));
}
