#pragma once
// The browser the extension is made for, as the desktop knows it: Google Chrome, else Chromium,
// each found first by its desktop entry (google-chrome; chromium, chromium-browser) in the XDG
// data directories, then by its executable on PATH. A desktop entry counts when it is an
// application entry that is not hidden and whose TryExec and Exec programs exist. Pages open by
// running that browser with the address: the entry's Exec line, the address at its file or URL
// field code (or at the end), or the executable with the address as its one argument. Every call
// looks afresh.
#include <QStringList>

#include "Browsers.h"

class XdgBrowsers : public Browsers {
public:
    // dataDirs: XDG data directories in precedence order; searchPath: the folders of PATH.
    explicit XdgBrowsers(QStringList dataDirs = defaultDataDirs(), QStringList searchPath = defaultSearchPath());
    static QStringList defaultDataDirs();
    static QStringList defaultSearchPath();

    // A desktop entry's path, or an executable's.
    std::optional<QString> chromeLocation() const override;
    bool openURL(const QUrl& url, const QString& location) override;
    // Runs xdg-open with the address.
    bool openURLWithDefaultHandler(const QUrl& url) override;

    // The program and arguments of an Exec value with the address put in (the program as
    // written); none when the value is malformed or empty.
    static std::optional<QStringList> commandLine(const QString& exec, const QString& address);

private:
    // The program and arguments that run the browser at location with the address.
    std::optional<QStringList> command(const QString& location, const QString& address) const;
    // The program named as an Exec or TryExec value names it: a path, or a name looked up on PATH.
    QString findProgram(const QString& program) const;
    bool entryRuns(const QString& path) const;

    QStringList m_dataDirs;
    QStringList m_searchPath;
};
