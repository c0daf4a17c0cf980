#pragma once
// Opening at login: an XDG autostart entry in $XDG_CONFIG_HOME/autostart/umbraline.desktop.
#include <QString>

#include "LoginItem.h"

class XdgLoginItem : public LoginItem {
public:
    // executable: what the entry runs (the running program's path by default).
    explicit XdgLoginItem(QString executable = {}, QString autostartDir = {});
    bool isRegistered() const override;
    MaybeError registerItem() override;
    MaybeError unregisterItem() override;
    QString entryPath() const;

private:
    QString m_executable;
    QString m_dir;
};
