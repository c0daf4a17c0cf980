#pragma once
// Writing the files a test sets up (desktop entries, stand-in programs, resources): the folders
// are made as needed; a failure fails the calling test.
#include <gtest/gtest.h>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

// executable: the owner may run it (a stand-in program).
inline void writeTestFile(const QString& path, const QByteArray& content, bool executable = false) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath())) << path.toStdString();
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(content), content.size()) << path.toStdString();
    f.close();
    if (executable) {
        ASSERT_TRUE(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
}
