#include "QtStatusBar.h"

#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace {

void fillMenu(QMenu* menu, const std::vector<MenuEntry>& entries) {
    for (const MenuEntry& entry : entries) {
        if (entry.separator) {
            menu->addSeparator();
            continue;
        }
        if (!entry.submenu.empty()) {
            QMenu* sub = menu->addMenu(entry.title);
            sub->setEnabled(entry.enabled);
            fillMenu(sub, entry.submenu);
            continue;
        }
        QAction* action = menu->addAction(entry.title);
        action->setEnabled(entry.enabled);
        if (entry.checked) {
            action->setCheckable(true);
            action->setChecked(true);
        }
        if (entry.action) QObject::connect(action, &QAction::triggered, action, entry.action);
    }
}

class QtStatusItem : public StatusItem {
public:
    QtStatusItem() {
        QObject::connect(&m_menu, &QMenu::aboutToShow, &m_menu, [this] {
            m_menu.clear();
            if (m_provider) fillMenu(&m_menu, m_provider());
        });
        m_tray.setContextMenu(&m_menu);
    }
    void setImage(const QImage& image, bool isTemplate) override {
        QIcon icon(QPixmap::fromImage(image));
        icon.setIsMask(isTemplate);
        m_tray.setIcon(icon);
        m_tray.show();  // shown once it has its first icon
    }
    void setToolTip(const QString& text) override { m_tray.setToolTip(text); }
    void setMenuProvider(std::function<std::vector<MenuEntry>()> provider) override {
        m_provider = std::move(provider);
        // Some trays show the menu without asking first: keep a current copy in it.
        m_menu.clear();
        if (m_provider) fillMenu(&m_menu, m_provider());
    }

private:
    QSystemTrayIcon m_tray;
    QMenu m_menu;
    std::function<std::vector<MenuEntry>()> m_provider;
};

}  // namespace

std::unique_ptr<StatusItem> QtStatusBar::makeStatusItem() { return std::make_unique<QtStatusItem>(); }
