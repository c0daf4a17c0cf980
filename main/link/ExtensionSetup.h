#pragma once
// Helping the user install the companion browser extension: with a store listing configured the
// listing opens in the browser; otherwise the bundle's extension folder is copied into the user's
// data folder, its path put on the clipboard, the browser's extensions page opened, and the steps
// to load it as an unpacked extension shown. AppDelegate::setUpChromeExtension() runs it.
#include <QString>
#include <QUrl>

class Browsers;
class Clipboard;
class UserFiles;

// What the set-up flow reaches of the desktop.
struct ExtensionSetupServices {
    Browsers& browsers;
    Clipboard& clipboard;
    UserFiles& files;
};

namespace ExtensionSetup {

// The bundle resource folder that holds the extension.
const QString& resourceName();
// Where the extension is installed inside the user's data folder.
QString installFolder(const QString& userDataFolder);
// The browser's extensions management page, which the flow opens and names.
const QUrl& extensionsPage();
// The alert that tells how to load the installed folder.
const QString& instructionsMessage();
QString instructionsText(const QString& windowTitle);

}  // namespace ExtensionSetup
