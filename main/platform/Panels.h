#pragma once
// The program's own panels: the chooser that picks an installed application, the About panel,
// and opening an address with the desktop.
#include <QImage>
#include <QString>
#include <QUrl>
#include <optional>

struct ApplicationChooserSpec {
    QString message;  // the chooser's title and the prompt above its list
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
    // Runs a modal chooser of the installed applications; the chosen application's ID, or none
    // when cancelled.
    virtual std::optional<QString> chooseApplication(const ApplicationChooserSpec& chooser) = 0;
    virtual void showAbout(const AboutSpec& about) = 0;
    // False when no program could open it.
    virtual bool openURL(const QUrl& url) = 0;
};
