#pragma once
// The per-user key-value store. Values keep their JSON types; the typed reads give nothing when the
// stored value has another type, and fall back to the registered defaults when nothing is stored.
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>
#include <optional>

#include "Clock.h"

class DefaultsStore {
public:
    virtual ~DefaultsStore() = default;

    // The stored value, or Undefined when nothing is stored under key.
    virtual QJsonValue storedValue(const QString& key) const = 0;
    // Stores value under key and persists the store at once (Undefined removes the key).
    virtual void setValue(const QString& key, const QJsonValue& value) = 0;

    // Values used whenever nothing is stored under a key; never written to the store.
    void registerDefaults(const QJsonObject& defaults);

    // The stored value, else the registered default, else Undefined.
    QJsonValue object(const QString& key) const;

    std::optional<QString> stringForKey(const QString& key) const;
    std::optional<QStringList> stringArrayForKey(const QString& key) const;
    bool boolForKey(const QString& key) const;        // false when absent or not a Boolean
    qint64 integerForKey(const QString& key) const;   // 0 when absent or not an integral number
    double doubleForKey(const QString& key) const;    // 0 when absent or not a number
    std::optional<Date> dateForKey(const QString& key) const;  // ISO 8601 text

    void setString(const QString& key, const QString& v) { setValue(key, v); }
    void setStringArray(const QString& key, const QStringList& v);
    void setBool(const QString& key, bool v) { setValue(key, v); }
    void setInteger(const QString& key, qint64 v) { setValue(key, static_cast<double>(v)); }
    void setDate(const QString& key, Date v);

private:
    QJsonObject m_registered;
};
