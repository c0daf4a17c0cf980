// The "Apps to Hide" submenu: the running desktop applications and the hidden list, and the
// actions that change the list.
#include <QCollator>
#include <QPointer>
#include <algorithm>
#include <map>

#include "AppDelegate.h"
#include "Applications.h"
#include "Bundle.h"
#include "Panels.h"
#include "core/Settings.h"
#include "menu/AppNames.h"

const QString& AppDelegate::chooseAppMessage() {
    static const QString text = QStringLiteral("Choose an app to hide from screen sharing");
    return text;
}

std::vector<MenuEntry> AppDelegate::appsMenu() {
    Applications& lookup = applications();
    const QStringList hidden = m_s.settings.hiddenBundleIDs();
    const QJsonValue ownValue = m_s.bundle.infoValue(QStringLiteral("CFBundleIdentifier"));
    const QString ownID = ownValue.isString() ? ownValue.toString() : QString();

    // ID -> name; a later application with the same ID replaces the earlier name.
    std::map<QString, QString> candidates;
    for (const RunningApplication& app : lookup.regularApplications()) {
        if (app.bundleIdentifier.isEmpty()) continue;
        if (app.bundleIdentifier == ownID || (m_ownPID > 0 && app.processID == m_ownPID)) continue;
        candidates[app.bundleIdentifier] = cleanName(app.localizedName.value_or(app.bundleIdentifier));
    }
    // Hidden applications that are not running are listed too.
    for (const QString& id : hidden)
        if (!candidates.count(id)) candidates[id] = appName(id, lookup);

    std::vector<std::pair<QString, QString>> pairs(candidates.begin(), candidates.end());
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) {
        const bool ah = hidden.contains(a.first), bh = hidden.contains(b.first);
        if (ah != bh) return ah;
        return collator.compare(a.second, b.second) < 0;
    });

    std::vector<MenuEntry> menu;
    QPointer<AppDelegate> weak(this);
    for (const auto& [id, name] : pairs) {
        MenuEntry e;
        e.title = name;
        e.actionName = QStringLiteral("toggleApp");
        e.parameter = id;
        e.action = [weak](const MenuEntry& chosen) {
            if (weak) weak->toggleApp(chosen);
        };
        e.checked = hidden.contains(id);
        e.image = lookup.icon(id, appIconSize);
        menu.push_back(std::move(e));
    }
    menu.push_back(MenuEntry::makeSeparator());
    MenuEntry choose;
    choose.title = QStringLiteral("Choose Another App\u2026");
    choose.actionName = QStringLiteral("chooseApp");
    choose.action = [weak](const MenuEntry&) {
        if (weak) weak->chooseApp();
    };
    menu.push_back(std::move(choose));
    return menu;
}

void AppDelegate::toggleApp(const MenuEntry& entry) {
    // An entry without a string parameter, such as the separator, changes nothing.
    if (entry.parameter.typeId() != QMetaType::QString) return;
    const QString id = entry.parameter.toString();
    QStringList list = m_s.settings.hiddenBundleIDs();
    if (const qsizetype at = list.indexOf(id); at >= 0)
        list.removeAt(at);
    else
        list.append(id);
    // Stored before settingsChanged is told, so whatever reads the setting from there on finds the
    // new list.
    m_s.settings.setHiddenBundleIDs(list);
    // The same path as an edit of the settings file: the running filter follows at once.
    settingsChanged({QStringLiteral("hiddenBundleIDs")});
    refreshIcon();
}

void AppDelegate::chooseApp() {
    std::optional<QString> id;
    if (m_s.panels) {
        m_s.alerts.activateIgnoringOtherApps();
        ModalScope modal(*this);
        id = m_s.panels->chooseApplication(ApplicationChooserSpec{chooseAppMessage()});
    }
    if (!id || id->isEmpty()) {
        m_mirror.sendToBack();
        return;
    }
    QStringList list = m_s.settings.hiddenBundleIDs();
    if (!list.contains(*id)) {
        list.append(*id);
        m_s.settings.setHiddenBundleIDs(list);
        settingsChanged({QStringLiteral("hiddenBundleIDs")});
    }
    m_mirror.sendToBack();
    refreshIcon();
}
