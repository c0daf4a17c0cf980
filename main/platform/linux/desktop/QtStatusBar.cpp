#include "QtStatusBar.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QSaveFile>
#include <QSystemTrayIcon>

namespace {

// Whether a StatusNotifierItem host takes the icon (it tints mask icons itself); otherwise Qt
// embeds it in an XEmbed tray, which shows the pixels as they are.
bool hasStatusNotifierHost() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return false;
    return bus.interface()->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher")).value();
}

// A black-on-transparent image in the colour of the panel's text.
QImage tinted(const QImage& image, const QColor& color) {
    QImage out = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter p(&out);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(out.rect(), color);
    return out;
}

QIcon iconFor(const MenuEntry& entry) {
    if (entry.image.isNull()) return {};
    // Symbols are drawn black: tinted like the menu's text, so they show on dark themes too.
    if (!entry.symbol.isEmpty())
        return QIcon(QPixmap::fromImage(tinted(entry.image, QApplication::palette().color(QPalette::Text))));
    return QIcon(QPixmap::fromImage(entry.image));
}

void fillMenu(QMenu* menu, const std::vector<MenuEntry>& entries) {
    for (const MenuEntry& entry : entries) {
        if (entry.separator) {
            menu->addSeparator();
            continue;
        }
        if (entry.hasSubmenu) {
            QMenu* sub = menu->addMenu(iconFor(entry), entry.title);
            sub->setEnabled(entry.enabled);
            fillMenu(sub, entry.submenu);
            continue;
        }
        QAction* action = menu->addAction(iconFor(entry), entry.title);
        action->setEnabled(entry.enabled);
        action->setIconVisibleInMenu(true);
        if (entry.checked) {
            action->setCheckable(true);
            action->setChecked(true);
        }
        if (!entry.keyEquivalent.isEmpty())
            action->setShortcut(QKeySequence(QStringLiteral("Ctrl+") + entry.keyEquivalent.toUpper()));
        if (entry.action) {
            // The entry is copied into the call: the model is rebuilt on the next opening.
            QObject::connect(action, &QAction::triggered, action, [entry] { entry.action(entry); });
        }
    }
}

// The rendered menu, one line per action of the QMenu: its kind, check state, enabled state and
// text, submenus indented. Written only where UL_TEST_MENU_FILE names a file (tests).
void describe(const QMenu* menu, int depth, QString& out) {
    for (const QAction* a : menu->actions()) {
        out += QString(depth * 2, u' ');
        if (a->isSeparator()) {
            out += QStringLiteral("---\n");
            continue;
        }
        out += a->menu() ? QStringLiteral("> ") : (a->isChecked() ? QStringLiteral("x ") : QStringLiteral("- "));
        out += a->isEnabled() ? QString() : QStringLiteral("(disabled) ");
        out += a->text() + u'\n';
        if (a->menu()) describe(a->menu(), depth + 1, out);
    }
}

class QtStatusItem : public StatusItem {
public:
    QtStatusItem() : m_statusNotifier(hasStatusNotifierHost()) {
        QObject::connect(&m_menu, &QMenu::aboutToShow, &m_menu, [this] { rebuild(); });
        m_tray.setContextMenu(&m_menu);
        // A left click opens the menu as well: the tray item has no other use.
        QObject::connect(&m_tray, &QSystemTrayIcon::activated, &m_menu, [this](QSystemTrayIcon::ActivationReason r) {
            if (r == QSystemTrayIcon::Trigger && !m_menu.isVisible()) m_menu.popup(QCursor::pos());
        });
    }
    void setImage(const QImage& image, bool isTemplate) override {
        QImage shown = image;
        // An XEmbed tray shows the pixels as they are, and its panel's colour is not known: light
        // symbols, as panels are dark far more often than light.
        if (isTemplate && !m_statusNotifier && !image.isNull()) shown = tinted(image, QColor(0xee, 0xee, 0xee));
        QIcon icon(QPixmap::fromImage(shown));
        icon.setIsMask(isTemplate && m_statusNotifier);
        m_tray.setIcon(icon);
        m_tray.show();  // shown once it has its first icon
    }
    void setToolTip(const QString& text) override { m_tray.setToolTip(text); }
    void setMenuProvider(std::function<std::vector<MenuEntry>()> provider) override {
        m_provider = std::move(provider);
        // Some trays show the menu without asking first: keep a current copy in it.
        rebuild();
    }

private:
    void rebuild() {
        // The submenus of the last opening are children of the menu, which clear() keeps.
        for (QAction* a : m_menu.actions())
            if (QMenu* sub = a->menu(); sub && sub->parent() == &m_menu) sub->deleteLater();
        m_menu.clear();
        if (m_provider) fillMenu(&m_menu, m_provider());
        const QString dump = qEnvironmentVariable("UL_TEST_MENU_FILE");
        if (dump.isEmpty()) return;
        QString text;
        describe(&m_menu, 0, text);
        QSaveFile file(dump);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(text.toUtf8());
            file.commit();
        }
    }

    bool m_statusNotifier;
    QSystemTrayIcon m_tray;
    QMenu m_menu;
    std::function<std::vector<MenuEntry>()> m_provider;
};

}  // namespace

std::unique_ptr<StatusItem> QtStatusBar::makeStatusItem() { return std::make_unique<QtStatusItem>(); }
