#pragma once
// The tray item: an icon, a tool tip and a menu rebuilt each time it opens.
#include <QImage>
#include <QString>
#include <functional>
#include <vector>

struct MenuEntry {
    QString title;
    bool enabled = true;
    bool checked = false;
    bool separator = false;
    std::function<void()> action;
    std::vector<MenuEntry> submenu;
};

class StatusItem {
public:
    virtual ~StatusItem() = default;
    // template: a monochrome image the tray may tint to its theme.
    virtual void setImage(const QImage& image, bool isTemplate) = 0;
    virtual void setToolTip(const QString& text) = 0;
    // Called each time the menu is about to open; returns the entries to show.
    virtual void setMenuProvider(std::function<std::vector<MenuEntry>()> provider) = 0;
};

class StatusBar {
public:
    virtual ~StatusBar() = default;
    virtual std::unique_ptr<StatusItem> makeStatusItem() = 0;
};
