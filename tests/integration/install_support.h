#pragma once
// The install tests' tools: running a command to its end, installing the build into a folder, and
// reading a tree of files.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

struct CommandRun {
    bool finished = false;
    int exitCode = -1;
    QString out, err;
};

// extraEnv: "NAME=value" entries added to (or replacing in) the environment.
inline CommandRun runCommand(const QString& program, const QStringList& args, const QStringList& extraEnv = {},
                             int timeoutMs = 120000) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& entry : extraEnv) env.insert(entry.section('=', 0, 0), entry.section('=', 1));
    p.setProcessEnvironment(env);
    p.start(program, args);
    CommandRun r;
    r.finished = p.waitForFinished(timeoutMs);
    if (!r.finished) {
        p.kill();
        p.waitForFinished();
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// The build's install rules run into destDir under the prefix /usr (stripped, as the package is,
// when strip is set). An error message, empty on success.
inline QString installBuild(const QString& destDir, bool strip = false) {
    QStringList args{"--install", UL_BUILD_DIR, "--prefix", "/usr"};
    if (strip) args << "--strip";
    const CommandRun r = runCommand("cmake", args, {"DESTDIR=" + destDir});
    if (!r.finished || r.exitCode != 0) return "cmake --install failed: " + r.out + r.err;
    return {};
}

// Every file under root by its path relative to root, with its content.
inline QMap<QString, QByteArray> filesUnder(const QString& root) {
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        files.insert(QDir(root).relativeFilePath(path), f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("?"));
    }
    return files;
}
