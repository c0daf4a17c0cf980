/*
 * Builds typed reads, default values and change detection on top of two operations left to a
 * subclass, storedValue() and setValue(). Each typed read hands a type test to typed(), which
 * fetches the stored value or else the registered default, and reports a stored value that fails
 * the test through wrongType(). The read then checks the type again itself, because typed()
 * returns the value even when it is wrong. The setters turn their argument into JSON and pass it
 * to setValue(), so registered defaults are consulted but not written.
 */
#include "DefaultsStore.h"

#include <QDateTime>
#include <QJsonArray>
#include <cmath>

// Merges into what is already registered: a repeated key takes the newer default, and keys missing
// from this call keep theirs.
void DefaultsStore::registerDefaults(const QJsonObject& defaults) {
    for (auto it = defaults.begin(); it != defaults.end(); ++it) m_registered.insert(it.key(), it.value());
}

// Makes no type check and reports nothing. A stored null counts as stored, so it hides the
// registered default.
QJsonValue DefaultsStore::object(const QString& key) const {
    QJsonValue v = storedValue(key);
    if (!v.isUndefined()) return v;
    return m_registered.value(key);
}

namespace {

// What a JSON value is, in the words of a settings slip.
QString kindOf(const QJsonValue& v) {
    switch (v.type()) {
    case QJsonValue::Null: return QStringLiteral("null");
    case QJsonValue::Bool: return QStringLiteral("true or false");
    case QJsonValue::Double: return QStringLiteral("a number");
    case QJsonValue::String: return QStringLiteral("text");
    case QJsonValue::Array: {
        // The first entry that is not text decides the wording, so an empty list is plain "a
        // list".
        for (const QJsonValue& item : v.toArray())
            if (!item.isString()) return QStringLiteral("a list with an entry that is not text");
        return QStringLiteral("a list");
    }
    case QJsonValue::Object: return QStringLiteral("an object");
    case QJsonValue::Undefined: break;
    }
    return QStringLiteral("nothing");
}

bool isStringList(const QJsonValue& v) {
    if (!v.isArray()) return false;
    for (const QJsonValue& item : v.toArray())
        if (!item.isString()) return false;
    return true;
}

// Only integral numbers that fit read as integers.
bool isWholeNumber(const QJsonValue& v) {
    if (!v.isDouble()) return false;
    const double d = v.toDouble();
    // The bound lies below 2^53 (about 9.007e15), so every accepted double is an exact integer and
    // the cast in integerForKey() cannot overflow. 3.0 passes; 3.5 and 1e16 do not.
    return std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= 9.0e15;
}

std::optional<Date> parseDate(const QString& text) {
    QDateTime dt = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!dt.isValid()) dt = QDateTime::fromString(text, Qt::ISODate);
    if (!dt.isValid()) return std::nullopt;
    // Date counts seconds, so 1500 ms becomes 1.5.
    return dt.toMSecsSinceEpoch() / 1000.0;
}

}  // namespace

// A stored value of the wrong kind is still returned, not replaced by the default: with true
// registered and the text "yes" stored, boolForKey() reports the slip and answers false.
// Registered defaults are not tested here.
QJsonValue DefaultsStore::typed(const QString& key, const Fault& fault, const QString& expected) const {
    const QJsonValue stored = storedValue(key);
    if (stored.isUndefined()) return m_registered.value(key);
    if (const std::optional<QString> found = fault(stored)) wrongType(key, *found, expected);
    return stored;
}

std::optional<QString> DefaultsStore::stringForKey(const QString& key) const {
    const auto fault = [](const QJsonValue& v) -> std::optional<QString> {
        if (v.isString()) return std::nullopt;
        return kindOf(v);
    };
    QJsonValue v = typed(key, fault, QStringLiteral("text"));
    if (!v.isString()) return std::nullopt;
    return v.toString();
}

std::optional<QStringList> DefaultsStore::stringArrayForKey(const QString& key) const {
    const auto fault = [](const QJsonValue& v) -> std::optional<QString> {
        if (isStringList(v)) return std::nullopt;
        return kindOf(v);
    };
    QJsonValue v = typed(key, fault, QStringLiteral("a list of texts"));
    if (!isStringList(v)) return std::nullopt;
    QStringList out;
    for (const QJsonValue& item : v.toArray()) out.append(item.toString());
    return out;
}

bool DefaultsStore::boolForKey(const QString& key) const {
    const auto fault = [](const QJsonValue& v) -> std::optional<QString> {
        if (v.isBool()) return std::nullopt;
        return kindOf(v);
    };
    QJsonValue v = typed(key, fault, QStringLiteral("true or false"));
    return v.isBool() && v.toBool();
}

qint64 DefaultsStore::integerForKey(const QString& key) const {
    const auto fault = [](const QJsonValue& v) -> std::optional<QString> {
        if (isWholeNumber(v)) return std::nullopt;
        // Separates 2.5 from values that are no number at all, since kindOf() would call it just
        // "a number".
        return v.isDouble() ? QStringLiteral("a number that is not whole") : kindOf(v);
    };
    QJsonValue v = typed(key, fault, QStringLiteral("a whole number"));
    if (!isWholeNumber(v)) return 0;
    return static_cast<qint64>(v.toDouble());
}

double DefaultsStore::doubleForKey(const QString& key) const {
    const auto fault = [](const QJsonValue& v) -> std::optional<QString> {
        if (v.isDouble()) return std::nullopt;
        return kindOf(v);
    };
    QJsonValue v = typed(key, fault, QStringLiteral("a number"));
    return v.isDouble() ? v.toDouble() : 0.0;
}

std::optional<Date> DefaultsStore::dateForKey(const QString& key) const {
    const auto fault = [](const QJsonValue& v) -> std::optional<QString> {
        if (v.isString() && parseDate(v.toString())) return std::nullopt;
        return v.isString() ? QStringLiteral("text that is no date") : kindOf(v);
    };
    QJsonValue v = typed(key, fault, QStringLiteral("a date (ISO 8601 text)"));
    if (!v.isString()) return std::nullopt;
    // Text that is no date passes the check above and yields none here.
    return parseDate(v.toString());
}

QStringList DefaultsStore::changedKeys(const QJsonObject& before, const QJsonObject& after) const {
    // Gathers the union of keys from both states and the defaults, each once, so added and removed
    // keys are compared too.
    QStringList keys = before.keys();
    for (const QString& k : after.keys())
        if (!before.contains(k)) keys.append(k);
    for (const QString& k : m_registered.keys())
        if (!keys.contains(k)) keys.append(k);
    QStringList changed;
    for (const QString& k : keys) {
        // With 5 registered, going from nothing stored to a stored 5 is no change, while going to
        // a stored 6 is.
        const QJsonValue was = before.contains(k) ? before.value(k) : m_registered.value(k);
        const QJsonValue is = after.contains(k) ? after.value(k) : m_registered.value(k);
        if (was != is) changed.append(k);
    }
    changed.sort();
    return changed;
}

void DefaultsStore::setStringArray(const QString& key, const QStringList& v) {
    setValue(key, QJsonArray::fromStringList(v));
}

void DefaultsStore::setDate(const QString& key, Date v) {
    // Rounds to whole milliseconds rather than truncating, and writes UTC so that reading back
    // does not depend on the local time zone: 1.5 becomes "1970-01-01T00:00:01.500Z".
    setValue(key, QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(v * 1000.0)), Qt::UTC)
                      .toString(Qt::ISODateWithMs));
}
