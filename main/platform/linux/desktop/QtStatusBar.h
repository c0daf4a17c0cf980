#pragma once
// The tray item as a QSystemTrayIcon (StatusNotifierItem or XEmbed tray) with a QMenu built from
// the menu model each time it opens.
#include "StatusItem.h"

class QtStatusBar : public StatusBar {
public:
    std::unique_ptr<StatusItem> makeStatusItem() override;
};
