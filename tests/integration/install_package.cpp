// The Debian package: CPack builds umbraline_<version>_<arch>.deb from the build; its control
// fields name the library packages dpkg-shlibdeps found and the run-time packages the program
// loads itself; apt accepts it; unpacked into a temporary root, it holds exactly the (stripped)
// install tree.
#include <gtest/gtest.h>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "install_support.h"

void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

const QString kVersion = QStringLiteral(UL_VERSION);

QString field(const QString& deb, const QString& name) {
    return runCommand("dpkg-deb", {"--field", deb, name}).out.trimmed();
}

// "a (>= 1), b | c, d" -> {a, b, c, d}
QStringList packageNames(const QString& depends) {
    QStringList names;
    for (const QString& alternative : depends.split(QRegularExpression("[,|]"), Qt::SkipEmptyParts))
        names << alternative.trimmed().section(' ', 0, 0).section(':', 0, 0);
    return names;
}

TEST(Package, DebianPackageHoldsTheInstallTreeAndNamesWhatItNeeds) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString out = dir.path() + "/out";
    const CommandRun cpack =
        runCommand("cpack", {"-G", "DEB", "--config", UL_BUILD_DIR "/CPackConfig.cmake", "-B", out}, {}, 280000);
    ASSERT_TRUE(cpack.finished);
    ASSERT_EQ(cpack.exitCode, 0) << cpack.out.toStdString() << cpack.err.toStdString();

    const QString arch = runCommand("dpkg", {"--print-architecture"}).out.trimmed();
    ASSERT_FALSE(arch.isEmpty());
    const QString deb = out + "/umbraline_" + kVersion + "_" + arch + ".deb";
    ASSERT_TRUE(QFileInfo::exists(deb)) << "made: " << QDir(out).entryList(QDir::Files).join(' ').toStdString();

    EXPECT_EQ(field(deb, "Package"), "umbraline");
    EXPECT_EQ(field(deb, "Version"), kVersion);
    EXPECT_EQ(field(deb, "Architecture"), arch);
    EXPECT_FALSE(field(deb, "Maintainer").isEmpty());
    EXPECT_FALSE(field(deb, "Description").isEmpty());
    const QString depends = field(deb, "Depends");
    const QStringList names = packageNames(depends);
    // Loaded by the program at run time, so named by hand: the Qt platform plugin and the font.
    // Found by dpkg-shlibdeps from the libraries the program links: Qt, xcb, libpulse, the C library.
    for (const char* needed : {"qt6-qpa-plugins", "fonts-dejavu-core", "libqt6core6", "libqt6gui6", "libqt6widgets6",
                               "libqt6network6", "libqt6dbus6", "libxcb1", "libxcb-composite0", "libpulse0", "libc6"})
        EXPECT_TRUE(names.contains(needed)) << needed << " missing from Depends: " << depends.toStdString();
    // shlibdeps gives versions, and every package named is a real one: this machine runs the
    // program, so each is installed here.
    EXPECT_TRUE(depends.contains(QRegularExpression("libqt6core6 \\(>= [0-9]"))) << depends.toStdString();
    for (const QString& name : names) {
        const CommandRun status = runCommand("dpkg-query", {"-W", "-f=${Status}", name});
        EXPECT_EQ(status.out, "install ok installed") << name.toStdString();
    }

    // apt takes the file as the README says to install it (simulated: nothing is installed).
    const CommandRun apt = runCommand("apt-get", {"install", "--simulate", "--no-install-recommends", deb});
    EXPECT_EQ(apt.exitCode, 0) << apt.out.toStdString() << apt.err.toStdString();
    EXPECT_TRUE(apt.out.contains("Inst umbraline (" + kVersion)) << apt.out.toStdString();

    // Unpacked into a root of the test's own, the package's files are the install tree's, byte for
    // byte, and its listing says the same, every entry owned by root.
    QTemporaryDir unpacked, installed;
    const CommandRun extract = runCommand("dpkg-deb", {"-x", deb, unpacked.path()});
    ASSERT_EQ(extract.exitCode, 0) << extract.err.toStdString();
    const QString installError = installBuild(installed.path(), true);
    ASSERT_TRUE(installError.isEmpty()) << installError.toStdString();
    const QMap<QString, QByteArray> fromPackage = filesUnder(unpacked.path());
    const QMap<QString, QByteArray> fromInstall = filesUnder(installed.path());
    EXPECT_EQ(fromPackage.keys(), fromInstall.keys());
    for (auto it = fromInstall.begin(); it != fromInstall.end(); ++it)
        EXPECT_TRUE(fromPackage.value(it.key()) == it.value()) << it.key().toStdString() << " differs";
    EXPECT_TRUE(fromPackage.contains("usr/bin/umbraline"));
    EXPECT_TRUE(QFileInfo(unpacked.path() + "/usr/bin/umbraline").isExecutable());

    const CommandRun listing = runCommand("dpkg-deb", {"--contents", deb});
    ASSERT_EQ(listing.exitCode, 0);
    QStringList listedFiles;
    for (const QString& line : listing.out.split('\n', Qt::SkipEmptyParts)) {
        const QStringList columns = line.simplified().split(' ');
        ASSERT_GE(columns.size(), 6) << line.toStdString();
        EXPECT_EQ(columns.at(1), "root/root") << line.toStdString();
        const QString path = columns.at(5);
        if (!line.startsWith('d')) listedFiles << QString(path).remove(0, 2);  // "./usr/..." -> "usr/..."
        EXPECT_TRUE(path.startsWith("./usr/")) << line.toStdString();
    }
    listedFiles.sort();
    EXPECT_EQ(listedFiles, fromInstall.keys());
}

}  // namespace
