#pragma once
// The web browser the companion extension is made for, and opening addresses.
#include <QString>
#include <QUrl>
#include <optional>

class Browsers {
public:
    virtual ~Browsers() = default;
    // Where the browser is installed (Google Chrome, else Chromium): a location openURL() takes;
    // none when neither is installed.
    virtual std::optional<QString> chromeLocation() const = 0;
    // Runs the browser at location with the address, without waiting for it. False when it could
    // not be started.
    virtual bool openURL(const QUrl& url, const QString& location) = 0;
    // Opens the address with the desktop's default handler, without waiting for it. False when
    // that handler could not be started.
    virtual bool openURLWithDefaultHandler(const QUrl& url) = 0;
};
