/*
 * Shows a file dialog and an About dialog, both blocking until the user closes them, and hands
 * addresses to the desktop. The dialogs live on the stack, so their widgets go when the call
 * returns.
 */
#include "QtPanels.h"

#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

std::optional<QString> QtPanels::chooseApplication(const OpenPanelSpec& panel) {
    QFileDialog dialog(nullptr, panel.message, panel.directory, QStringLiteral("Applications (*.desktop)"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // The message is the dialog's title and its label: the desktop's own dialogs show either.
    dialog.setLabelText(QFileDialog::LookIn, panel.message);
    // Cancelling gives no value, as does an accepted dialog without a file.
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty()) return std::nullopt;
    return files.front();
}

void QtPanels::showAbout(const AboutSpec& about) {
    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("About ") + about.name);
    auto* layout = new QVBoxLayout(&dialog);
    // Adds the label to the layout and returns it, so a caller can go on setting it up in the same
    // expression.
    const auto centred = [&](QLabel* label) {
        label->setAlignment(Qt::AlignCenter);
        layout->addWidget(label);
        return label;
    };
    if (!about.icon.isNull())
        centred(new QLabel(&dialog))
            ->setPixmap(QPixmap::fromImage(about.icon.scaled(96, 96, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    // The name is escaped because it sits inside markup: a < in it shows as a character.
    centred(new QLabel(QStringLiteral("<b>%1</b>").arg(about.name.toHtmlEscaped()), &dialog));
    // The version is not escaped, so the label is told to take it as plain text.
    if (!about.version.isEmpty())
        centred(new QLabel(QStringLiteral("Version ") + about.version, &dialog))->setTextFormat(Qt::PlainText);
    // Credits in a smaller, secondary text, the website as a link in the link colour.
    QString credits = QStringLiteral("<span style=\"font-size:11pt; color:palette(mid)\">%1</span>")
                          .arg(about.credits.trimmed().toHtmlEscaped().replace(u'\n', QStringLiteral("<br>")));
    // Both values go into one arg() call: the encoded address can hold sequences such as %20,
    // which a second, chained arg() would take for a place marker.
    if (about.website)
        credits +=
            QStringLiteral("<br><a href=\"%1\" style=\"font-size:11pt\">%2</a>")
                .arg(about.website->toString(QUrl::FullyEncoded).toHtmlEscaped(), about.websiteText.toHtmlEscaped());
    QLabel* creditLabel = centred(new QLabel(credits, &dialog));
    creditLabel->setTextFormat(Qt::RichText);
    // Without this a click on the link would only emit a signal.
    creditLabel->setOpenExternalLinks(true);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    layout->addWidget(buttons);
    dialog.exec();
}

bool QtPanels::openURL(const QUrl& url) { return QDesktopServices::openUrl(url); }
