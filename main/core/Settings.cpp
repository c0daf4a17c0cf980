/*
 * Translates between the typed choices the program works with and the plain values kept in the
 * defaults store. Construction registers the fallback values, getters then turn what the store
 * returns into something usable, and setters pass their value straight on. Two queries build on
 * the getters: one merges the hidden list with the notification processes, the other reads each
 * setting before asking the store for a problem.
 */
#include "Settings.h"

#include <QJsonArray>
#include <QJsonObject>

#include "DefaultsStore.h"
#include "HiddenIDs.h"

namespace {
const QString kMode = QStringLiteral("mode");
const QString kHidden = QStringLiteral("hiddenBundleIDs");
const QString kHideNotifications = QStringLiteral("hideNotifications");
const QString kHideFromTaskList = QStringLiteral("hideFromTaskList");
const QString kDisplayID = QStringLiteral("displayID");
}  // namespace

QString ModeRaw::rawValue(Mode mode) {
    switch (mode) {
    case Mode::automatic: return QStringLiteral("auto");
    case Mode::always: return QStringLiteral("always");
    case Mode::off: return QStringLiteral("off");
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return QStringLiteral("auto");
}

std::optional<Mode> ModeRaw::fromRawValue(const QString& raw) {
    if (raw == QLatin1String("auto")) return Mode::automatic;
    if (raw == QLatin1String("always")) return Mode::always;
    if (raw == QLatin1String("off")) return Mode::off;
    return std::nullopt;
}

Settings::Settings(DefaultsStore& defaults) : m_defaults(defaults) {
    m_defaults.registerDefaults(QJsonObject{
        {kMode, QStringLiteral("auto")},
        {kHidden, QJsonArray{QStringLiteral("net.whatsapp.WhatsApp")}},
        {kHideNotifications, true},
        {kHideFromTaskList, true},
        {kDisplayID, 0},
    });
}

Mode Settings::mode() const {
    auto raw = m_defaults.stringForKey(kMode);
    if (!raw) return Mode::automatic;
    // An unknown text, "Always" with a capital for instance, counts as automatic; the stored text
    // is left alone.
    return ModeRaw::fromRawValue(*raw).value_or(Mode::automatic);
}

void Settings::setMode(Mode mode) { m_defaults.setString(kMode, ModeRaw::rawValue(mode)); }

QStringList Settings::hiddenBundleIDs() const { return m_defaults.stringArrayForKey(kHidden).value_or(QStringList{}); }

void Settings::setHiddenBundleIDs(const QStringList& ids) { m_defaults.setStringArray(kHidden, ids); }

bool Settings::hideNotifications() const { return m_defaults.boolForKey(kHideNotifications); }

void Settings::setHideNotifications(bool hide) { m_defaults.setBool(kHideNotifications, hide); }

bool Settings::hideFromTaskList() const { return m_defaults.boolForKey(kHideFromTaskList); }

void Settings::setHideFromTaskList(bool hide) { m_defaults.setBool(kHideFromTaskList, hide); }

uint32_t Settings::displayID() const {
    // Read as signed 64-bit so the range check sees the real number: cast directly, 4294967297
    // would become display 1.
    qint64 v = m_defaults.integerForKey(kDisplayID);
    // A value outside the unsigned 32-bit range (stored by hand) means the main display.
    if (v < 0 || v > 0xFFFFFFFFLL) return 0;
    return static_cast<uint32_t>(v);
}

void Settings::setDisplayID(uint32_t id) { m_defaults.setInteger(kDisplayID, id); }

bool Settings::isHidden(const QString& bundleID) const {
    QStringList ids = hiddenBundleIDs();
    // Extends a local copy, so the notification identifiers never enter the stored list.
    if (hideNotifications()) ids += notificationBundleIDs();
    return isHiddenBy(bundleID, ids);
}

const QStringList& Settings::notificationBundleIDs() {
    static const QStringList ids{QStringLiteral("com.apple.notificationcenterui"),
                                 QStringLiteral("com.apple.UserNotificationCenter")};
    return ids;
}

// A new setting needs its getter called here too, ahead of the final query.
std::optional<QString> Settings::readProblem() const {
    (void)mode();
    (void)hiddenBundleIDs();
    (void)hideNotifications();
    (void)hideFromTaskList();
    (void)displayID();
    return m_defaults.readProblem();
}
