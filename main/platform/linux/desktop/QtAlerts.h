#pragma once
// Alerts as QMessageBox, with its check box.
#include "Alerts.h"

class QtAlerts : public Alerts {
public:
    AlertResult runModal(const AlertSpec& alert) override;
    void activateIgnoringOtherApps() override;
};
