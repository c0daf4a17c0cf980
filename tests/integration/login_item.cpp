// The autostart entry as a session starts it: written by the real login item for programs at
// awkward paths and launched by GLib's desktop-entry launcher (gio launch), which must start
// exactly that program; and the program's own path when its file was replaced while it runs.
#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include "XdgLoginItem.h"

void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

bool writeExecutable(const QString& path, const QByteArray& content) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    f.write(content);
    f.close();
    return f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QByteArray readWhenThere(const QString& path, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        QFile f(path);
        if (f.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = f.readAll();
            if (bytes.endsWith("\nend")) return bytes.chopped(4);
        }
        QThread::msleep(20);
    }
    return {};
}

}  // namespace

TEST(LoginItem, EntryStartsTheProgramWhateverItsPathHolds) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString marker = dir.path() + "/started";
    const char* folders[] = {
        "plain",
        "100% sure %f %u %%",
        "quote \" dollar $HOME tick `id`",
        "back\\slash \\\\ and \\n",
        "semi;colon 'single' & amp | pipe > gt < lt * ? # ( ) ~",
        "tab\there",
        "new\nline",
        "ünïcødé",
    };
    for (const char* folder : folders) {
        SCOPED_TRACE(folder);
        const QString programDir = dir.path() + "/" + QString::fromUtf8(folder);
        ASSERT_TRUE(QDir().mkpath(programDir));
        const QString program = programDir + "/umbraline";
        // Records the path it was started by, then the end of the record.
        ASSERT_TRUE(writeExecutable(program, "#!/bin/sh\nprintf '%s\\nend' \"$0\" > \"$UL_MARKER\"\n"));
        QFile::remove(marker);

        XdgLoginItem item(program, dir.path() + "/autostart");
        ASSERT_FALSE(item.registerItem());
        ASSERT_TRUE(item.isRegistered());
        QProcess launcher;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("UL_MARKER", marker);
        launcher.setProcessEnvironment(env);
        launcher.setProcessChannelMode(QProcess::MergedChannels);
        launcher.start("gio", {"launch", item.entryPath()});
        ASSERT_TRUE(launcher.waitForFinished(10000));
        EXPECT_EQ(launcher.exitCode(), 0) << launcher.readAll().toStdString();
        EXPECT_EQ(QString::fromUtf8(readWhenThere(marker, 5000)), program) << "the entry started another program";
        EXPECT_FALSE(item.unregisterItem());
        EXPECT_FALSE(item.isRegistered());
    }
}

TEST(LoginItem, PathsThatCannotBeWrittenAreRefused) {
    QTemporaryDir dir;
    XdgLoginItem item(dir.path() + "/bell\a/umbraline", dir.path() + "/autostart");
    const MaybeError error = item.registerItem();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->message.contains("cannot be written in an autostart entry")) << error->message.toStdString();
    EXPECT_FALSE(item.isRegistered());
}

TEST(LoginItem, ProgramReplacedWhileRunningIsNamedByItsPath) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString program = dir.path() + "/umbraline";
    const QString named = dir.path() + "/really (deleted)";
    ASSERT_TRUE(QFile::copy("/bin/sleep", program));
    ASSERT_TRUE(QFile::copy("/bin/sleep", named));

    QProcess running, other;
    running.start(program, {"30"});
    other.start(named, {"30"});
    ASSERT_TRUE(running.waitForStarted());
    ASSERT_TRUE(other.waitForStarted());
    const QString link = QString("/proc/%1/exe").arg(running.processId());
    const QString otherLink = QString("/proc/%1/exe").arg(other.processId());
    EXPECT_EQ(XdgLoginItem::programPath(link), program);
    EXPECT_EQ(XdgLoginItem::programPath(otherLink), named) << "a file that is really named so";

    // An update: the new program renamed over the one running.
    ASSERT_TRUE(QFile::copy("/bin/sleep", program + ".new"));
    ASSERT_EQ(::rename(QFile::encodeName(program + ".new").constData(), QFile::encodeName(program).constData()), 0);
    ASSERT_EQ(QFile::symLinkTarget(link), program + " (deleted)") << "the kernel's name for a replaced file";
    EXPECT_EQ(XdgLoginItem::programPath(link), program);

    ASSERT_TRUE(QFile::remove(program));  // removed, with nothing in its place
    EXPECT_EQ(XdgLoginItem::programPath(link), std::nullopt);
    running.kill();
    other.kill();
    running.waitForFinished();
    other.waitForFinished();
}
