#pragma once
// The program's own panels: the file dialog that picks an application, the About panel, and
// opening an address with the desktop.
#include <QImage>
#include <QString>
#include <QUrl>
#include <optional>

struct OpenPanelSpec {
    QString directory;  // where it starts
    QString message;    // shown above the files
};

struct AboutSpec {
    QString name;
    QString version;  // empty: not shown
    QImage icon;      // null: none
    // Credits: lines of plain text, then the website's link text pointing to website.
    QString credits;
    QString websiteText;
    std::optional<QUrl> website;
};

class Panels {
public:
    virtual ~Panels() = default;
    // Runs a modal file dialog that accepts installed applications; the chosen file, or none when
    // cancelled.
    virtual std::optional<QString> chooseApplication(const OpenPanelSpec& panel) = 0;
    virtual void showAbout(const AboutSpec& about) = 0;
    // False when no program could open it.
    virtual bool openURL(const QUrl& url) = 0;
};
