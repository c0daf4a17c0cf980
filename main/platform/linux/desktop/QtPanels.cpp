#include "QtPanels.h"

#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

#include "ApplicationChooser.h"

std::optional<QString> QtPanels::chooseApplication(const ApplicationChooserSpec& chooser) {
    ApplicationChooser dialog(m_installed.listApplications(), chooser.message,
                              [this](const QString& icon) { return m_installed.entryIcon(icon); });
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.chosenID();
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
