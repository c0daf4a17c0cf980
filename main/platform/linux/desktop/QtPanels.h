#pragma once
// The file dialog for applications (desktop entries), the About panel and opening addresses,
// with Qt widgets and the desktop's URL handler.
#include "Panels.h"

class QtPanels : public Panels {
public:
    std::optional<QString> chooseApplication(const OpenPanelSpec& panel) override;
    void showAbout(const AboutSpec& about) override;
    bool openURL(const QUrl& url) override;
};
