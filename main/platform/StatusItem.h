#pragma once
// The tray item: an icon, a tool tip and a menu rebuilt each time it opens.
#include <QImage>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>
#include <vector>

// One entry of a menu, as the program builds it; whatever draws menus renders exactly this.
struct MenuEntry {
    QString title;
    bool separator = false;
    bool enabled = true;
    bool checked = false;
    // One character, chosen with the desktop's command modifier (Ctrl); empty: none.
    QString keyEquivalent;
    // The method the entry calls (by its name, for whoever reads the menu) and the call itself,
    // which receives the chosen entry; neither when the entry does nothing.
    QString actionName;
    std::function<void(const MenuEntry&)> action;
    // Handed to the action: a mode's raw value (text), a display ID (integer) or an application
    // ID (text); invalid when there is none.
    QVariant parameter;
    QString symbol;  // a tray symbol's name; empty: none
    QImage image;    // an application's icon; null: none
    bool hasSubmenu = false;
    std::vector<MenuEntry> submenu;

    static MenuEntry makeSeparator() {
        MenuEntry e;
        e.separator = true;
        return e;
    }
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
