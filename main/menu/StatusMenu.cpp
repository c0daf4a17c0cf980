// The tray item: its symbol, its tool tip, the menu built anew on every opening, and the small
// actions behind the menu's entries.
#include <QCoreApplication>
#include <QPointer>
#include <limits>

#include "AppDelegate.h"
#include "Bundle.h"
#include "DefaultsStore.h"
#include "LoginItem.h"
#include "Panels.h"
#include "Permission.h"
#include "Screens.h"
#include "artwork/Symbols.h"
#include "core/Settings.h"
#include "link/ExtensionLink.h"

namespace {

// U+FE0F asks for the emoji form of the sign before it.
const QString kWarningPrefix = QStringLiteral("\u26A0\uFE0F ");
constexpr int kTraySymbolPoints = 22;
constexpr double kTraySymbolScale = 2;

// An entry that calls member of app with the chosen entry, held weakly.
MenuEntry actionEntry(AppDelegate* app, const QString& title, const QString& name,
                      void (AppDelegate::*member)(const MenuEntry&), QVariant parameter = {}) {
    // The parameter travels inside the entry and comes back to the member through the chosen
    // entry, so the member must check its type itself.
    MenuEntry e;
    e.title = title;
    e.actionName = name;
    e.parameter = std::move(parameter);
    QPointer<AppDelegate> weak(app);
    e.action = [weak, member](const MenuEntry& chosen) {
        if (weak) (weak.data()->*member)(chosen);
    };
    return e;
}

// For members that need nothing from the entry: the chosen entry is dropped.
MenuEntry actionEntry(AppDelegate* app, const QString& title, const QString& name, void (AppDelegate::*member)()) {
    MenuEntry e;
    e.title = title;
    e.actionName = name;
    QPointer<AppDelegate> weak(app);
    e.action = [weak, member](const MenuEntry&) {
        if (weak) (weak.data()->*member)();
    };
    return e;
}

MenuEntry plainEntry(const QString& title) {
    MenuEntry e;
    e.title = title;
    return e;
}

// QVariant would also convert a string or a double to a number; testing the type first keeps such
// parameters out of chooseScreen.
bool isInteger(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong: return true;
    default: return false;
    }
}

}  // namespace

// The order of the tests decides: an error counts only while the mirror is wanted and then wins
// over everything else, and a mirror still running shows as running even if the mode is off
// already.
QString AppDelegate::iconSymbol() const {
    if (m_mirror.lastError() && wantsMirror()) return QStringLiteral("exclamationmark.triangle.fill");
    if (m_mirror.isRunning()) return QStringLiteral("eye.slash.fill");
    if (m_s.settings.mode() == Mode::off) return QStringLiteral("eye");
    return QStringLiteral("eye.slash");
}

void AppDelegate::refreshIcon() {
    // Nothing to draw on until the tray item exists.
    if (!m_statusItem) return;
    const QString symbol = iconSymbol();
    const QString toolTip = statusLines().join(QLatin1Char('\n'));
    // Called on every tick: redrawn only on a change.
    if (m_iconShown && m_iconShown->first == symbol && m_iconShown->second == toolTip) return;
    // Symbol and tool tip are remembered as a pair, so a change of either one redraws both.
    m_iconShown = std::make_pair(symbol, toolTip);
    // The tray tints a template image for its panel; an unknown symbol gives a null image.
    m_statusItem->setImage(Symbols::image(symbol, kTraySymbolPoints, kTraySymbolScale), true);
    m_statusItem->setToolTip(toolTip);
}

// Gives the text for both the tool tip and the top of the menu, so the two agree. A mirror error
// replaces the summary, and a settings problem is added last in either case.
QStringList AppDelegate::statusLines() const {
    QStringList lines;
    const std::optional<QString>& error = m_mirror.lastError();
    if (error && wantsMirror()) {
        lines << kWarningPrefix + *error;
    } else {
        QString summary = hiddenAppNames().join(QStringLiteral(", "));
        // Keeps the sentences whole when the list is empty: "Hiding no apps".
        if (summary.isEmpty()) summary = QStringLiteral("no apps");
        if (m_mirror.isRunning()) {
            lines << QStringLiteral("\u25CF Hiding ") + summary
                  << QStringLiteral("When sharing, pick the \u201CShare privately\u201D tile");
        } else {
            // Reached only when the mirror is not running. In automatic mode with Mail and Notes
            // hidden, the lines are the waiting notice and "Will hide: Mail, Notes".
            switch (m_s.settings.mode()) {
            case Mode::always: lines << QStringLiteral("Starting\u2026"); break;
            case Mode::off: lines << QStringLiteral("Off: nothing is hidden"); break;
            case Mode::automatic:
                lines << QStringLiteral("Waiting: turns on during meetings") << QStringLiteral("Will hide: ") + summary;
                break;
            }
            // The link server's error is shown only in this branch: a running mirror or a mirror
            // error leaves it out.
            if (m_serverError) lines << kWarningPrefix + *m_serverError;
        }
    }
    // A slip in a hand edit of the settings file (the text names the file) is shown whatever the
    // mirror does, as those settings are not in effect.
    if (const std::optional<QString> problem = m_s.settings.readProblem()) lines << kWarningPrefix + *problem;
    return lines;
}

std::vector<MenuEntry> AppDelegate::menuNeedsUpdate() {
    std::vector<MenuEntry> menu;
    for (const QString& line : statusLines()) {
        MenuEntry e = plainEntry(line);
        e.enabled = false;
        menu.push_back(std::move(e));
    }
    menu.push_back(MenuEntry::makeSeparator());

    const Mode mode = m_s.settings.mode();
    const std::pair<Mode, QString> modes[] = {
        {Mode::automatic, QStringLiteral("Automatic (meetings and screen sharing)")},
        {Mode::always, QStringLiteral("Always On")},
        {Mode::off, QStringLiteral("Off")},
    };
    for (const auto& [m, title] : modes) {
        MenuEntry e = actionEntry(this, title, QStringLiteral("setMode"), &AppDelegate::setMode, ModeRaw::rawValue(m));
        e.checked = mode == m;
        menu.push_back(std::move(e));
    }
    menu.push_back(MenuEntry::makeSeparator());

    MenuEntry apps = plainEntry(QStringLiteral("Apps to Hide"));
    apps.hasSubmenu = true;
    apps.submenu = appsMenu();
    menu.push_back(std::move(apps));
    if (mode != Mode::off)
        menu.push_back(actionEntry(this, QStringLiteral("Show \u201CShare Privately\u201D Tile"),
                                   QStringLiteral("showPickTile"), &AppDelegate::showPickTile));
    MenuEntry notifications = actionEntry(this, QStringLiteral("Hide Notification Pop-ups from Viewers"),
                                          QStringLiteral("toggleNotifications"), &AppDelegate::toggleNotifications);
    notifications.checked = m_s.settings.hideNotifications();
    menu.push_back(std::move(notifications));
    MenuEntry taskList = actionEntry(this, QStringLiteral("Hide from Task Lists"), QStringLiteral("toggleTaskList"),
                                     &AppDelegate::toggleTaskList);
    taskList.checked = m_s.settings.hideFromTaskList();
    menu.push_back(std::move(taskList));

    const std::vector<Screen> screens = m_screens.screens();
    if (screens.size() >= 2) {
        const uint32_t chosen = m_s.settings.displayID();
        MenuEntry screenMenu = plainEntry(QStringLiteral("Screen to Share"));
        screenMenu.hasSubmenu = true;
        MenuEntry main = actionEntry(this, QStringLiteral("Main Display"), QStringLiteral("chooseScreen"),
                                     &AppDelegate::chooseScreen, QVariant(qlonglong(0)));
        main.checked = chosen == 0;
        screenMenu.submenu.push_back(std::move(main));
        for (const Screen& screen : screens) {
            MenuEntry e = actionEntry(this, screen.name, QStringLiteral("chooseScreen"), &AppDelegate::chooseScreen,
                                      QVariant(qlonglong(screen.displayID())));
            e.checked = screen.displayID() == chosen;
            screenMenu.submenu.push_back(std::move(e));
        }
        menu.push_back(std::move(screenMenu));
    }
    menu.push_back(MenuEntry::makeSeparator());

    if (!m_s.permission.preflight())
        menu.push_back(actionEntry(this, QStringLiteral("Allow Screen Recording\u2026"),
                                   QStringLiteral("openScreenRecordingSettings"),
                                   &AppDelegate::openScreenRecordingSettings));
    if (!m_s.settings.defaults().storedValue(QStringLiteral("extensionLastSeen")).isUndefined()) {
        MenuEntry e = plainEntry(QStringLiteral("Chrome Extension Connected"));
        e.symbol = QStringLiteral("checkmark.circle.fill");
        e.image = Symbols::image(e.symbol, appIconSize, kTraySymbolScale);
        e.enabled = false;
        menu.push_back(std::move(e));
    } else {
        menu.push_back(actionEntry(this, QStringLiteral("Get Chrome Extension\u2026"),
                                   QStringLiteral("setUpChromeExtension"), &AppDelegate::setUpChromeExtension));
    }
    MenuEntry login =
        actionEntry(this, QStringLiteral("Open at Login"), QStringLiteral("toggleLogin"), &AppDelegate::toggleLogin);
    login.checked = m_s.loginItem.isRegistered();
    menu.push_back(std::move(login));
    menu.push_back(MenuEntry::makeSeparator());

    menu.push_back(
        actionEntry(this, QStringLiteral("About Umbraline"), QStringLiteral("showAbout"), &AppDelegate::showAbout));
    MenuEntry quitEntry =
        actionEntry(this, QStringLiteral("Quit Umbraline"), QStringLiteral("quit"), &AppDelegate::quit);
    quitEntry.keyEquivalent = QStringLiteral("q");
    menu.push_back(std::move(quitEntry));
    return menu;
}

// Choosing the mode that is already checked runs through here as well, and so also ends any wait
// before the next start.
void AppDelegate::setMode(const MenuEntry& entry) {
    if (entry.parameter.typeId() != QMetaType::QString) return;
    const std::optional<Mode> mode = ModeRaw::fromRawValue(entry.parameter.toString());
    // Text that names no mode leaves the stored one alone.
    if (!mode) return;
    m_s.settings.setMode(*mode);
    nextStartAllowed = kDistantPast;  // the policy may start the mirror at once
    reconcile();
}

void AppDelegate::toggleNotifications() {
    // Flips the stored value, not the entry's check mark, which may be out of date if the settings
    // changed while the menu was open.
    m_s.settings.setHideNotifications(!m_s.settings.hideNotifications());
    // The same path as an edit of the settings file: the running filter follows at once.
    settingsChanged({QStringLiteral("hideNotifications")});
}

void AppDelegate::toggleTaskList() {
    m_s.settings.setHideFromTaskList(!m_s.settings.hideFromTaskList());
    // Applied at once while the mirror runs.
    settingsChanged({QStringLiteral("hideFromTaskList")});
}

void AppDelegate::chooseScreen(const MenuEntry& entry) {
    if (!isInteger(entry.parameter)) return;
    bool ok = false;
    const qlonglong id = entry.parameter.toLongLong(&ok);
    // The check must come before the narrowing cast: 4294967295 is the largest ID that fits, and
    // 4294967296 would turn into 0, the main display.
    if (!ok || id < 0 || id > qlonglong(std::numeric_limits<uint32_t>::max())) return;
    m_s.settings.setDisplayID(static_cast<uint32_t>(id));
    // A running mirror restarts on the new display (after a start in flight, once it is done).
    settingsChanged({QStringLiteral("displayID")});
}

void AppDelegate::toggleLogin() {
    // The present state is asked again at the click and picks the direction; both calls report
    // failure the same way.
    const MaybeError error =
        m_s.loginItem.isRegistered() ? m_s.loginItem.unregisterItem() : m_s.loginItem.registerItem();
    // Success needs no message: the check mark is read anew when the menu is next built.
    if (!error) return;
    m_s.alerts.activateIgnoringOtherApps();
    AlertSpec alert;
    alert.style = AlertSpec::Style::warning;
    alert.message = error->message;
    (void)runModalAlert(alert);
    // Runs after the alert has closed, as in chooseApp and showAbout, which also brought the
    // program to the front.
    m_mirror.sendToBack();
}

void AppDelegate::showAbout() {
    if (!m_s.panels) return;
    m_s.alerts.activateIgnoringOtherApps();
    AboutSpec about;
    const QJsonValue name = m_s.bundle.infoValue(QStringLiteral("CFBundleName"));
    // A missing or non-string name falls back to the fixed one, while a missing version or logo
    // just leaves its field unset.
    about.name = name.isString() ? name.toString() : QStringLiteral("Umbraline");
    const QJsonValue version = m_s.bundle.infoValue(QStringLiteral("CFBundleShortVersionString"));
    if (version.isString()) about.version = version.toString();
    if (auto icon = m_s.bundle.resourcePath(QStringLiteral("logo-on-dark"), QStringLiteral("png")))
        about.icon = QImage(*icon);
    about.credits = QStringLiteral("Made by Tarrowbeck\n");
    if (const std::optional<QUrl> site = ExtensionLink::websiteURL(m_s.bundle)) {
        about.website = *site;
        // The link keeps the whole URL, but its text is the host alone; a URL without a host is
        // shown in full.
        about.websiteText = site->host().isEmpty() ? site->toString() : site->host();
    }
    {
        // The inner block ends the modal state before the mirror is sent to the back.
        ModalScope modal(*this);
        m_s.panels->showAbout(about);
    }
    m_mirror.sendToBack();
}

// Ends the event loop, so exec() returns in main() and the objects there are destroyed in reverse
// order, the delegate before the services it refers to.
void AppDelegate::quit() { QCoreApplication::quit(); }
