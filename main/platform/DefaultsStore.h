#pragma once
// The per-user key-value store. Values keep their JSON types; the typed reads give nothing when the
// stored value has another type (and tell the store, which may report the slip), and fall back to
// the registered defaults when nothing is stored.
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>
#include <functional>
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
    bool boolForKey(const QString& key) const;                 // false when absent or not a Boolean
    qint64 integerForKey(const QString& key) const;            // 0 when absent or not an integral number
    double doubleForKey(const QString& key) const;             // 0 when absent or not a number
    std::optional<Date> dateForKey(const QString& key) const;  // ISO 8601 text

    void setString(const QString& key, const QString& v) { setValue(key, v); }
    void setStringArray(const QString& key, const QStringList& v);
    void setBool(const QString& key, bool v) { setValue(key, v); }
    void setInteger(const QString& key, qint64 v) { setValue(key, static_cast<double>(v)); }
    void setDate(const QString& key, Date v);

    // fn runs on the main thread with the keys whose value (stored, else registered) was changed
    // by an edit of the store from outside the program; the program's own writes are not reported.
    // A store that cannot be edited from outside never calls it.
    virtual void setOnExternalChange(std::function<void(const QStringList& keys)> fn) { (void)fn; }
    // What is wrong with the store as last read: the file cannot be read, or keys hold values of
    // the wrong type (each found by a typed read). None when nothing is.
    virtual std::optional<QString> readProblem() const { return std::nullopt; }

protected:
    // The keys whose value differs between two stored states, registered defaults standing in for
    // keys that are not stored.
    QStringList changedKeys(const QJsonObject& before, const QJsonObject& after) const;
    // A typed read found the value stored under key to be of another type: found says what it
    // holds, expected what belongs there.
    virtual void wrongType(const QString& key, const QString& found, const QString& expected) const {
        (void)key, (void)found, (void)expected;
    }

private:
    // What a stored value of the wrong kind holds (none: the value is right).
    using Fault = std::function<std::optional<QString>(const QJsonValue&)>;
    // The stored value, else the registered default; tells wrongType() what a stored value of the
    // wrong kind holds.
    QJsonValue typed(const QString& key, const Fault& fault, const QString& expected) const;

    QJsonObject m_registered;
};
