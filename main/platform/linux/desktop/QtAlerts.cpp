/*
 * Shows an alert as a modal message box and turns the user's answer into a result. runModal builds
 * the box from the spec, blocks in exec() until it closes, then reads the clicked button and the
 * check box back.
 */
#include "QtAlerts.h"

#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>

AlertResult QtAlerts::runModal(const AlertSpec& alert) {
    QMessageBox box;
    box.setWindowTitle(QStringLiteral("Umbraline"));
    switch (alert.style) {
    case AlertSpec::Style::informational: box.setIcon(QMessageBox::Information); break;
    case AlertSpec::Style::warning: box.setIcon(QMessageBox::Warning); break;
    case AlertSpec::Style::critical: box.setIcon(QMessageBox::Critical); break;
    }
    // A pixmap replaces the style's icon. It is fitted into 64 by 64 with its proportions kept, so
    // 128 by 64 becomes 64 by 32.
    if (!alert.icon.isNull())
        box.setIconPixmap(QPixmap::fromImage(alert.icon).scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    box.setText(alert.message);
    box.setInformativeText(alert.informativeText);
    std::vector<QPushButton*> buttons;
    // With no titles a single OK stands in, so buttons.front() below has an element to return.
    const QStringList titles = alert.buttons.isEmpty() ? QStringList{QStringLiteral("OK")} : alert.buttons;
    for (int i = 0; i < titles.size(); ++i)
        buttons.push_back(box.addButton(titles[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    box.setDefaultButton(buttons.front());
    QCheckBox* check = nullptr;
    if (!alert.suppressionTitle.isEmpty()) {
        check = new QCheckBox(alert.suppressionTitle);
        check->setChecked(alert.suppressionTicked);
        // The box takes ownership, so check stays valid only while box exists.
        box.setCheckBox(check);
    }
    box.exec();
    AlertResult result;
    result.button = 1000;
    // Buttons answer by position: three of them give 1000, 1001 and 1002.
    for (size_t i = 0; i < buttons.size(); ++i) {
        if (box.clickedButton() == buttons[i]) result.button = 1000 + static_cast<int>(i);
    }
    // Closing the box without a button answers like the last (dismissing) button.
    if (!box.clickedButton()) result.button = 1000 + static_cast<int>(buttons.size()) - 1;
    result.suppressionTicked = check && check->isChecked();
    return result;
}

void QtAlerts::activateIgnoringOtherApps() {
    // Alerts are raised and activated when shown; nothing else is needed for a tray application.
}
