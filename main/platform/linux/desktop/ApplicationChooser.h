#pragma once
// A dialog that picks one installed application: the applications by name and icon in the order
// given, a search field that filters them as the user types, and the keyboard doing everything
// (typing goes to the search field wherever the focus is, Up and Down move through the shown
// applications, Return chooses, Escape cancels).
#include <QDialog>
#include <QIcon>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

#include "DesktopEntryApplications.h"

class QLineEdit;
class QListWidget;
class QPushButton;

// Whether the entry matches what was typed: each word of the query appears, case-insensitively,
// in its name, its ID, its generic name or one of its keywords. An empty query matches all.
bool chooserMatches(const DesktopApplicationEntry& entry, const QString& query);

class ApplicationChooser : public QDialog {
public:
    // message: the window title and the prompt above the list. icon: an entry's icon from its
    // Icon value.
    ApplicationChooser(std::vector<DesktopApplicationEntry> entries, const QString& message,
                       const std::function<QIcon(const QString&)>& icon, QWidget* parent = nullptr);

    // The ID of the application chosen; none until the dialog is accepted.
    std::optional<QString> chosenID() const { return m_chosen; }
    // The IDs the list shows now, in order, and the highlighted one.
    QStringList shownIDs() const;
    std::optional<QString> currentID() const;

    void accept() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void filter(const QString& query);
    // Keeps a shown application highlighted, and the OK button enabled only then.
    void keepCurrentShown();

    std::vector<DesktopApplicationEntry> m_entries;
    QLineEdit* m_search = nullptr;
    QListWidget* m_list = nullptr;
    QPushButton* m_ok = nullptr;
    std::optional<QString> m_chosen;
};
