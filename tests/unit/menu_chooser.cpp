// The installed applications the chooser lists, read from data folders of the test's own (which
// entries are shown, which directory decides an ID, subfolder IDs, localized names, the order),
// and what a search matches.
#include <gtest/gtest.h>
#include <QTemporaryDir>
#include <ostream>

#include "ApplicationChooser.h"
#include "DesktopEntryApplications.h"
#include "support/Files.h"

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const DesktopApplicationEntry& e, std::ostream* os) {
    *os << e.id.toStdString() << " \"" << e.name.toStdString() << "\"";
}

namespace {

class InstalledList : public ::testing::Test {
protected:
    QTemporaryDir home, system, flatpak;
    void SetUp() override { ASSERT_TRUE(home.isValid() && system.isValid() && flatpak.isValid()); }
    static void entry(const QTemporaryDir& dir, const QString& file, const QByteArray& keys) {
        writeTestFile(dir.filePath("applications/" + file), "[Desktop Entry]\n" + keys);
    }
    std::vector<DesktopApplicationEntry> list(const QString& locale = "C") const {
        return DesktopEntryApplications({home.path(), system.path(), flatpak.path()}, locale).listApplications();
    }
    static QStringList ids(const std::vector<DesktopApplicationEntry>& entries) {
        QStringList out;
        for (const DesktopApplicationEntry& e : entries) out << e.id;
        return out;
    }
};

}  // namespace

TEST_F(InstalledList, ShownEntriesOnePerIdTheEarliestDirectoryDeciding) {
    entry(system, "org.example.Editor.desktop", "Type=Application\nName=Editor\nExec=editor\n");
    entry(system, "org.example.Quiet.desktop", "Type=Application\nName=Quiet\nNoDisplay=true\n");
    entry(system, "org.example.Gone.desktop", "Type=Application\nName=Gone\nHidden=true\n");
    entry(system, "org.example.Site.desktop", "Type=Link\nName=Site\nURL=https://example.org\n");
    entry(system, "org.example.Shown.desktop", "Type=Application\nName=Shown\nNoDisplay=false\n");
    writeTestFile(system.filePath("applications/notes.txt"), "[Desktop Entry]\nType=Application\nName=Text\n");
    writeTestFile(system.filePath("applications/.desktop"), "[Desktop Entry]\nType=Application\nName=Nameless\n");
    // The user's own entries come first: one renames the system's Editor, one hides the system's
    // Viewer, one is a broken file that decides nothing.
    entry(home, "org.example.Editor.desktop", "Type=Application\nName=My Editor\n");
    entry(home, "org.example.Viewer.desktop", "Type=Application\nName=Viewer\nHidden=true\n");
    entry(system, "org.example.Viewer.desktop", "Type=Application\nName=Viewer\n");
    writeTestFile(home.filePath("applications/org.example.Shown.desktop"), "not an entry\n");
    // A system entry that only NoDisplay keeps out of menus still wins over a later directory.
    entry(flatpak, "org.example.Quiet.desktop", "Type=Application\nName=Quiet (Flatpak)\n");
    entry(flatpak, "org.example.Flat.desktop", "Type=Application\nName=Flat\nIcon=org.example.Flat\n");
    // Subfolders of "applications" become parts of the ID.
    entry(system, "kde4/okular.desktop", "Type=Application\nName=Okular\n");
    entry(system, "vendor/sub/tool.desktop", "Type=Application\nName=Tool\nIcon=/opt/tool/icon.png\n");
    entry(home, "kde4-okular.desktop", "Type=Application\nName=Okular (mine)\n");

    const std::vector<DesktopApplicationEntry> got = list();
    EXPECT_EQ(ids(got), (QStringList{"org.example.Flat", "org.example.Editor", "kde4-okular", "org.example.Shown",
                                     "vendor-sub-tool"}));
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].icon, "org.example.Flat");
    EXPECT_EQ(got[0].path, flatpak.filePath("applications/org.example.Flat.desktop"));
    EXPECT_EQ(got[1].name, "My Editor");
    EXPECT_EQ(got[2].name, "Okular (mine)") << "the ID kde4-okular, written as a file or in a subfolder";
    EXPECT_EQ(got[4].icon, "/opt/tool/icon.png");
}

TEST_F(InstalledList, LocalizedNamesKeywordsAndCaseInsensitiveOrder) {
    entry(system, "b.desktop",
          "Type=Application\nName=bravo\nName[de]=Bravo-Werk\nName[de_AT]=\nGenericName=Text Editor\n"
          "GenericName[de]=Texteditor\nKeywords=text;write;\nKeywords[de]=Text; schreiben ;\n");
    entry(system, "a.desktop", "Type=Application\nName=Alpha\nName[fr]=Alphe\n");
    entry(system, "c.desktop", "Type=Application\nName=Charlie\nName[de_AT@euro]=Charlie (AT)\n");
    entry(system, "n.desktop", "Type=Application\nComment=no name at all\n");
    entry(system, "a2.desktop", "Type=Application\nName=alpha\n");

    const std::vector<DesktopApplicationEntry> english = list("C");
    EXPECT_EQ(ids(english), (QStringList{"a", "a2", "b", "c", "n"}))
        << "case-insensitive by name (alpha and Alpha by ID), a nameless entry by its ID";
    EXPECT_EQ(english[2].genericName, "Text Editor");
    EXPECT_EQ(english[2].keywords, (QStringList{"text", "write"}));
    EXPECT_EQ(english[4].name, "n");

    const std::vector<DesktopApplicationEntry> austrian = list("de_AT.UTF-8@euro");
    ASSERT_EQ(austrian.size(), 5u);
    EXPECT_EQ(ids(austrian), (QStringList{"a", "a2", "b", "c", "n"}));
    EXPECT_EQ(austrian[2].name, "Bravo-Werk") << "an empty de_AT name falls through to de";
    EXPECT_EQ(austrian[2].genericName, "Texteditor");
    EXPECT_EQ(austrian[2].keywords, (QStringList{"Text", "schreiben"}));
    EXPECT_EQ(austrian[3].name, "Charlie (AT)");
    EXPECT_EQ(austrian[0].name, "Alpha");
}

TEST(ChooserSearch, MatchesNameIdGenericNameAndKeywordsWordByWord) {
    const DesktopApplicationEntry editor{"org.xfce.mousepad",  "/x", "Mousepad", "Text Editor",
                                         {"notepad", "write"}, ""};
    struct {
        QString query;
        bool matches;
    } cases[] = {
        {"", true},          {"   ", true},       {"mouse", true},       {"MOUSEPAD", true},    {"xfce", true},
        {"org.xfce", true},  {"editor", true},    {"text editor", true}, {"editor text", true}, {"notep", true},
        {"pad write", true}, {"Mousepad ", true}, {"vim", false},        {"text vim", false},   {"textedit", false},
        {"/x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(chooserMatches(editor, c.query), c.matches) << c.query.toStdString();
}
