#pragma once
// Modal alerts with an optional check box, and bringing the application to the front.
#include <QImage>
#include <QString>
#include <QStringList>

struct AlertSpec {
    enum class Style { informational, warning, critical };
    Style style = Style::informational;
    QImage icon;  // null: the default icon
    QString message;
    QString informativeText;
    QStringList buttons;       // in order; the first answers 1000, the second 1001, ...
    QString suppressionTitle;  // empty: no check box
    bool suppressionTicked = false;
};

struct AlertResult {
    int button = 1000;
    bool suppressionTicked = false;
};

class Alerts {
public:
    virtual ~Alerts() = default;
    virtual AlertResult runModal(const AlertSpec& alert) = 0;
    // Brings this application to the front, ignoring other applications.
    virtual void activateIgnoringOtherApps() = 0;
};
