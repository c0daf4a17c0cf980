#pragma once
// The user's persistent choices, read from and written to the defaults store on every access.
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

class DefaultsStore;

enum class Mode { automatic, always, off };  // raw values "auto", "always", "off"

namespace ModeRaw {
QString rawValue(Mode mode);
std::optional<Mode> fromRawValue(const QString& raw);  // exactly the three texts, case-sensitive
}  // namespace ModeRaw

class Settings {
public:
    // Registers the defaults in the store (once, at construction).
    explicit Settings(DefaultsStore& defaults);

    DefaultsStore& defaults() const { return m_defaults; }

    Mode mode() const;
    void setMode(Mode mode);

    QStringList hiddenBundleIDs() const;
    void setHiddenBundleIDs(const QStringList& ids);

    bool hideNotifications() const;
    void setHideNotifications(bool hide);

    // Keep the hidden applications' windows out of task lists and pagers while the mirror runs.
    bool hideFromTaskList() const;
    void setHideFromTaskList(bool hide);

    uint32_t displayID() const;
    void setDisplayID(uint32_t id);

    // True when bundleID is on the hidden list (with the notification processes while
    // hideNotifications is on), or extends a listed identifier after a ".".
    bool isHidden(const QString& bundleID) const;

    static const QStringList& notificationBundleIDs();

    // What is wrong with the stored settings (a file that cannot be read, a setting of the wrong
    // type), for the menu to show; none when nothing is. Reads every setting first, so that a
    // slip in any of them is found.
    std::optional<QString> readProblem() const;

private:
    DefaultsStore& m_defaults;
};
