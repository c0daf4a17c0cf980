/*
 * Supplies the texts and places of the extension set-up and runs the flow itself. A configured
 * store address decides the route and ends the flow early. On the other route the order matters:
 * the folder is copied first, because the clipboard, the browser page and the instructions all
 * rely on it being in place.
 */
#include "link/ExtensionSetup.h"

#include "AppDelegate.h"
#include "Browsers.h"
#include "Bundle.h"
#include "Clipboard.h"
#include "UserFiles.h"
#include "link/ExtensionLink.h"

namespace ExtensionSetup {

const QString& resourceName() {
    static const QString name = QStringLiteral("ChromeExtension");
    return name;
}

// Expects no "/" at the end: "/data" gives "/data/umbraline/ChromeExtension".
QString installFolder(const QString& userDataFolder) {
    return userDataFolder + QStringLiteral("/umbraline/") + resourceName();
}

const QUrl& extensionsPage() {
    static const QUrl page(QStringLiteral("chrome://extensions"));
    return page;
}

const QString& instructionsMessage() {
    static const QString text = QStringLiteral("Add the extension to Chrome");
    return text;
}

// The steps say that the path is already copied, so show this only after the clipboard is set. The
// title is joined on rather than filled in with arg(), so a "%1" in it would stay as it is.
QString instructionsText(const QString& windowTitle) {
    return QStringLiteral("In Chrome, open ") + extensionsPage().toString() +
           QStringLiteral(
               " (it may already be open), then:\n\n"
               "1. Turn on \u201CDeveloper mode\u201D (top right).\n"
               "2. Click \u201CLoad unpacked\u201D.\n"
               "3. Press Ctrl+L, press Ctrl+V (the folder path is already copied), press Return, then "
               "click Select.\n\n"
               "From then on, when you share your screen in Meet, choose the window \u201C") +
           windowTitle + QStringLiteral("\u201D.");
}

}  // namespace ExtensionSetup

void AppDelegate::setUpChromeExtension() {
    // Without the desktop services the command does nothing.
    if (!m_s.extensionSetup) return;
    ExtensionSetupServices& desktop = *m_s.extensionSetup;

    // A store listing: open it, in the browser when there is one. Nothing else is touched.
    if (const std::optional<QUrl> store = ExtensionLink::storeURL(m_s.bundle)) {
        if (const std::optional<QString> browser = desktop.browsers.chromeLocation())
            desktop.browsers.openURL(*store, *browser);
        else
            desktop.browsers.openURLWithDefaultHandler(*store);
        return;
    }

    // An unpacked install of the bundle's folder.
    const std::optional<QString> source = m_s.bundle.resourcePath(ExtensionSetup::resourceName(), QString());
    // A bundle without the extension folder ends the flow silently, as does a missing data folder
    // below.
    if (!source) return;
    const std::optional<QString> dataFolder = desktop.files.userDataFolder();
    if (!dataFolder) return;
    const QString destination = ExtensionSetup::installFolder(*dataFolder);
    if (const MaybeError error = desktop.files.replaceFolder(*source, destination)) {
        // The error's own alert, and nothing more: no clipboard, page or instructions.
        m_s.alerts.activateIgnoringOtherApps();
        AlertSpec alert;
        alert.style = AlertSpec::Style::warning;
        alert.message = error->message;
        (void)runModalAlert(alert);
        return;
    }

    // Set only after the copy has succeeded, so the pasted path leads to the new folder.
    desktop.clipboard.setText(destination);
    // Unlike the store address, this page is not passed to the default handler when Chrome is not
    // found; the instructions still name it.
    if (const std::optional<QString> browser = desktop.browsers.chromeLocation())
        desktop.browsers.openURL(ExtensionSetup::extensionsPage(), *browser);

    m_s.alerts.activateIgnoringOtherApps();
    AlertSpec alert;
    alert.message = ExtensionSetup::instructionsMessage();
    alert.informativeText = ExtensionSetup::instructionsText(MirrorController::windowTitle());
    (void)runModalAlert(alert);  // the single OK button
    // Runs once the modal alert has returned; the early returns above leave the mirror where it
    // is.
    m_mirror.sendToBack();
}
