/*
 * Shows a list of applications that a search field narrows, and hands back the ID of the one
 * picked. The constructor builds one list row per entry. Each edit of the search text runs
 * filter(), which hides the rows that chooserMatches() turns down, and keepCurrentShown() then
 * moves the highlight and sets the OK button. OK, Return and item activation all end in accept(),
 * which records the highlighted ID.
 */
#include "ApplicationChooser.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

namespace {

constexpr int kIdRole = Qt::UserRole;
constexpr int kIconPoints = 24;

}  // namespace

// Words are joined by "and", fields by "or": "fire web" matches an entry named Firefox with the
// generic name Web Browser, as each word is found in some field.
bool chooserMatches(const DesktopApplicationEntry& entry, const QString& query) {
    const QStringList words = query.split(QChar(u' '), Qt::SkipEmptyParts);
    for (const QString& word : words) {
        const auto has = [&](const QString& text) { return text.contains(word, Qt::CaseInsensitive); };
        if (!has(entry.name) && !has(entry.id) && !has(entry.genericName) &&
            std::none_of(entry.keywords.begin(), entry.keywords.end(), has))
            return false;
    }
    return true;
}

ApplicationChooser::ApplicationChooser(std::vector<DesktopApplicationEntry> entries, const QString& message,
                                       const std::function<QIcon(const QString&)>& icon, QWidget* parent)
    : QDialog(parent), m_entries(std::move(entries)) {
    setWindowTitle(message);
    auto* layout = new QVBoxLayout(this);
    auto* prompt = new QLabel(message, this);
    // Without this, QLabel guesses the format and would render a message that looks like HTML as
    // markup.
    prompt->setTextFormat(Qt::PlainText);
    layout->addWidget(prompt);

    m_search = new QLineEdit(this);
    m_search->setPlaceholderText(QStringLiteral("Search"));
    m_search->setClearButtonEnabled(true);
    m_search->installEventFilter(this);
    layout->addWidget(m_search);

    m_list = new QListWidget(this);
    m_list->setIconSize(QSize(kIconPoints, kIconPoints));
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setUniformItemSizes(true);
    m_list->installEventFilter(this);
    // Row n is built from m_entries[n], and filter() relies on that: sorting the list or removing
    // rows would break the match.
    for (const DesktopApplicationEntry& entry : m_entries) {
        auto* item = new QListWidgetItem(icon ? icon(entry.icon) : QIcon(), entry.name, m_list);
        item->setData(kIdRole, entry.id);
        item->setToolTip(entry.id);
    }
    layout->addWidget(m_list);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_ok = buttons->button(QDialogButtonBox::Ok);
    m_ok->setDefault(true);
    layout->addWidget(buttons);

    connect(buttons, &QDialogButtonBox::accepted, this, &ApplicationChooser::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &ApplicationChooser::reject);
    connect(m_search, &QLineEdit::textChanged, this, &ApplicationChooser::filter);
    connect(m_list, &QListWidget::itemActivated, this, &ApplicationChooser::accept);
    // Connected only once m_ok is set, because keepCurrentShown() uses it.
    connect(m_list, &QListWidget::currentItemChanged, this, [this] { keepCurrentShown(); });

    resize(440, 520);
    m_search->setFocus();
    keepCurrentShown();
}

QStringList ApplicationChooser::shownIDs() const {
    QStringList ids;
    for (int row = 0; row < m_list->count(); ++row)
        if (!m_list->item(row)->isHidden()) ids << m_list->item(row)->data(kIdRole).toString();
    return ids;
}

std::optional<QString> ApplicationChooser::currentID() const {
    const QListWidgetItem* item = m_list->currentItem();
    // An item stays current when it is hidden, so being current is not enough to be choosable.
    if (!item || item->isHidden()) return std::nullopt;
    return item->data(kIdRole).toString();
}

void ApplicationChooser::accept() {
    // Return with nothing shown (a search that matches nothing) chooses nothing. Return on the list
    // both activates its item and reaches the OK button: the choice is made once.
    const std::optional<QString> id = currentID();
    if (!id || m_chosen) return;
    // Stored before the dialog closes, so that chosenID() is already set for whoever handles the
    // accepted signal.
    m_chosen = id;
    QDialog::accept();
}

void ApplicationChooser::filter(const QString& query) {
    for (int row = 0; row < m_list->count(); ++row)
        m_list->item(row)->setHidden(!chooserMatches(m_entries[size_t(row)], query));
    // The best match is the first shown: typing and Return choose it.
    m_list->setCurrentItem(nullptr);
    // Needed when no item was current before, as after a search without matches: clearing the
    // current item then emits no signal.
    keepCurrentShown();
}

void ApplicationChooser::keepCurrentShown() {
    if (!currentID()) {
        for (int row = 0; row < m_list->count(); ++row)
            if (!m_list->item(row)->isHidden()) {
                m_list->setCurrentRow(row);  // calls back here, now with a shown item
                // The nested call has already scrolled to the row and enabled OK.
                return;
            }
    }
    if (const QListWidgetItem* item = m_list->currentItem(); item && !item->isHidden()) m_list->scrollToItem(item);
    m_ok->setEnabled(currentID().has_value());
}

bool ApplicationChooser::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) return QDialog::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    if (watched == m_search) {
        // The search field keeps the focus; moving through the list is the list's own keys.
        switch (key->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_PageUp:
        // The list's filter lets these keys through because they carry no text.
        case Qt::Key_PageDown: QCoreApplication::sendEvent(m_list, event); return true;
        default: break;
        }
    } else if (watched == m_list) {
        // Text typed while the list has the focus goes on into the search field.
        const QString text = key->text();
        // Backspace is named because its text is a control character, not a printable one.
        const bool typing = key->key() == Qt::Key_Backspace || (!text.isEmpty() && text.front().isPrint());
        // Shift is left out so that capitals count as typing, while shortcuts such as Ctrl+A stay
        // with the list.
        if (typing && !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
            m_search->setFocus();
            // Moving the focus does not redirect the current event, so it is sent on or the first
            // character would be lost.
            QCoreApplication::sendEvent(m_search, event);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}
