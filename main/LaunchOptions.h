#pragma once
// The command line: "--probe" prints what is detected and exits; "--selftest" followed by a folder
// runs the self-test into that folder. Arguments match exactly, anywhere in the list.
#include <QString>
#include <QStringList>
#include <optional>

struct LaunchOptions {
    bool probe = false;
    std::optional<QString> selfTestDir;  // absolute
};

// arguments include the program path; a relative folder is resolved against currentDir.
LaunchOptions parseLaunchOptions(const QStringList& arguments, const QString& currentDir);

// The probe's first line's list: ["a", "b \"c\""].
QString probeListLiteral(const QStringList& names);
