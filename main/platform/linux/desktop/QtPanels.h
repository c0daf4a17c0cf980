#pragma once
// The chooser of installed applications (desktop entries), the About panel and opening addresses,
// with Qt widgets and the desktop's URL handler.
#include "DesktopEntryApplications.h"
#include "Panels.h"

class QtPanels : public Panels {
public:
    // installed: where the chooser finds the applications it lists, read anew at each opening.
    explicit QtPanels(const DesktopEntryApplications& installed) : m_installed(installed) {}

    std::optional<QString> chooseApplication(const ApplicationChooserSpec& chooser) override;
    void showAbout(const AboutSpec& about) override;
    bool openURL(const QUrl& url) override;

private:
    const DesktopEntryApplications& m_installed;
};
