#pragma once
// Errors are values: a domain, a code and a one-line message for people.
#include <QString>
#include <optional>
#include <variant>

struct Error {
    QString domain;
    int code = 0;
    QString message;  // the localized description

    bool operator==(const Error&) const = default;
};

// Domain of the errors the capture service reports; kCaptureUserDeclined means capture is not
// permitted (no access to the desktop's pixels).
inline const QString kCaptureErrorDomain = QStringLiteral("umbraline.capture");
constexpr int kCaptureUserDeclined = -3801;

// A value or an error.
template <class T>
class Expected {
public:
    // A default-made result holds an error, so that awaiting helpers that need a default value
    // never produce a value nobody gave.
    Expected() : m_v(Error{QStringLiteral("Umbraline"), 1, QStringLiteral("No result")}) {}
    Expected(T value) : m_v(std::move(value)) {}
    Expected(Error error) : m_v(std::move(error)) {}
    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(m_v); }
    const T& value() const { return std::get<0>(m_v); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const Error& error() const { return std::get<1>(m_v); }

private:
    std::variant<T, Error> m_v;
};

// No value, or an error.
using MaybeError = std::optional<Error>;
