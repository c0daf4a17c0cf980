// Settings over the defaults store: registered defaults, typed reads, the hiding rule, and the
// JSON file store's handling of bad files.
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QThread>
#include <functional>

#include "JsonFileDefaultsStore.h"
#include "core/DeviceUsage.h"
#include "core/Settings.h"
#include "fakes/Fakes.h"

TEST(Settings, EmptyStoreReadsTheRegisteredDefaults) {
    FakeDefaultsStore store;
    Settings settings(store);
    EXPECT_EQ(settings.mode(), Mode::automatic);
    EXPECT_EQ(settings.hiddenBundleIDs(), QStringList{"net.whatsapp.WhatsApp"});
    EXPECT_TRUE(settings.hideNotifications());
    EXPECT_TRUE(settings.hideFromTaskList());
    EXPECT_EQ(settings.displayID(), 0u);
    EXPECT_EQ(store.writes, 0) << "registered defaults are never written";
}

// One raw store content and what the four getters must return for it. A row sets at most one key,
// so the other three expectations are the defaults and show that a bad value in one key does not
// disturb the rest.
struct StoredCase {
    const char* name;
    QJsonObject stored;
    Mode mode;
    QStringList hidden;
    bool hideNotifications;
    uint32_t displayID;
};

class SettingsStored : public ::testing::TestWithParam<StoredCase> {};

// The JSON goes straight into the fake store, past the setters, because the setters could not
// produce values of the wrong type such as a number under "mode".
TEST_P(SettingsStored, TypedReads) {
    const StoredCase& c = GetParam();
    FakeDefaultsStore store;
    store.data = c.stored;
    Settings settings(store);
    EXPECT_EQ(settings.mode(), c.mode);
    EXPECT_EQ(settings.hiddenBundleIDs(), c.hidden);
    EXPECT_EQ(settings.hideNotifications(), c.hideNotifications);
    EXPECT_EQ(settings.displayID(), c.displayID);
}

// Expected wherever the "hiddenBundleIDs" key is absent. A key that is present but holds the wrong
// type gives an empty list instead, so the two cases must not be merged.
const QStringList kDefaultHidden{"net.whatsapp.WhatsApp"};

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsStored,
    ::testing::Values(
        StoredCase{"capitalAuto", {{"mode", "Auto"}}, Mode::automatic, kDefaultHidden, true, 0},
        StoredCase{"capitalAlways", {{"mode", "Always"}}, Mode::automatic, kDefaultHidden, true, 0},
        StoredCase{"modeNotText", {{"mode", 3}}, Mode::automatic, kDefaultHidden, true, 0},
        StoredCase{"always", {{"mode", "always"}}, Mode::always, kDefaultHidden, true, 0},
        StoredCase{"off", {{"mode", "off"}}, Mode::off, kDefaultHidden, true, 0},
        StoredCase{"emptyListStaysEmpty", {{"hiddenBundleIDs", QJsonArray{}}}, Mode::automatic, {}, true, 0},
        StoredCase{"listOfOtherType", {{"hiddenBundleIDs", "net.whatsapp.WhatsApp"}}, Mode::automatic, {}, true, 0},
        StoredCase{"listWithNumber", {{"hiddenBundleIDs", QJsonArray{"a", 1}}}, Mode::automatic, {}, true, 0},
        StoredCase{"boolAsText", {{"hideNotifications", "yes"}}, Mode::automatic, kDefaultHidden, false, 0},
        StoredCase{"hideOff", {{"hideNotifications", false}}, Mode::automatic, kDefaultHidden, false, 0},
        StoredCase{"display", {{"displayID", 4294967295.0}}, Mode::automatic, kDefaultHidden, true, 4294967295u},
        StoredCase{"displayNegative", {{"displayID", -5}}, Mode::automatic, kDefaultHidden, true, 0},
        StoredCase{"displayTooLarge", {{"displayID", 4294967296.0}}, Mode::automatic, kDefaultHidden, true, 0},
        StoredCase{"displayFraction", {{"displayID", 2.5}}, Mode::automatic, kDefaultHidden, true, 0},
        StoredCase{"displayText", {{"displayID", "7"}}, Mode::automatic, kDefaultHidden, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Settings, HideFromTaskListReadsABooleanAndStoresTheChoice) {
    struct {
        const char* name;
        QJsonObject stored;
        bool expected;
    } cases[] = {
        {"unset", {}, true},
        {"off", {{"hideFromTaskList", false}}, false},
        {"on", {{"hideFromTaskList", true}}, true},
        {"text", {{"hideFromTaskList", "false"}}, false},  // the wrong type reads as nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDefaultsStore store;
        store.data = c.stored;
        Settings settings(store);
        EXPECT_EQ(settings.hideFromTaskList(), c.expected);
    }
    FakeDefaultsStore store;
    Settings settings(store);
    settings.setHideFromTaskList(false);
    EXPECT_EQ(store.data.value("hideFromTaskList"), QJsonValue(false));
    EXPECT_FALSE(settings.hideFromTaskList());
}

// An entry hides its own identifier and anything that continues it after a dot. With
// "net.whatsapp.WhatsApp" listed, "net.whatsapp.WhatsApp.helper" is hidden, but
// "net.whatsapp.WhatsAppX" is not, since no dot follows the match. The shorter "net.whatsapp" and
// a different letter case do not match either. The two com.apple identifiers are hidden without
// being in the list, through the notification setting.
TEST(Settings, HidingRule) {
    FakeDefaultsStore store;
    Settings settings(store);
    struct {
        const char* id;
        bool hidden;
    } cases[] = {
        {"net.whatsapp.WhatsApp", true},
        {"net.whatsapp.WhatsApp.helper", true},
        {"net.whatsapp.WhatsAppX", false},
        {"net.whatsapp", false},
        {"NET.whatsapp.WhatsApp", false},
        {"com.apple.notificationcenterui", true},
        {"com.apple.UserNotificationCenter", true},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(settings.isHidden(c.id), c.hidden) << c.id;

    // With the notification setting off, the identifier is no longer hidden by itself, but it can
    // still be hidden by listing it like any other.
    settings.setHideNotifications(false);
    EXPECT_FALSE(settings.isHidden("com.apple.notificationcenterui"));
    // The setter replaces the whole list, including the registered default, which is why WhatsApp
    // stops being hidden two lines below.
    settings.setHiddenBundleIDs({"com.apple.notificationcenterui"});
    EXPECT_TRUE(settings.isHidden("com.apple.notificationcenterui"));
    EXPECT_FALSE(settings.isHidden("net.whatsapp.WhatsApp"));
    // An empty identifier is hidden only by an equally empty entry. In the table above it was not
    // hidden, because no entry was empty.
    settings.setHiddenBundleIDs({""});
    EXPECT_TRUE(settings.isHidden(""));
}

// 4000000000 lies above 2147483647, so it would come back changed if it passed through a signed
// 32-bit number on the way. The list is given as b, a to show that the order is kept and not
// sorted.
TEST(Settings, WritesRoundTrip) {
    FakeDefaultsStore store;
    Settings settings(store);
    settings.setMode(Mode::off);
    settings.setDisplayID(4000000000u);
    settings.setHiddenBundleIDs({"b", "a"});
    // Looks at the raw value because the spelling matters: the getter accepts lower case names, so
    // the setter has to write exactly those.
    EXPECT_EQ(store.data.value("mode").toString(), "off");
    EXPECT_EQ(settings.mode(), Mode::off);
    EXPECT_EQ(settings.displayID(), 4000000000u);
    EXPECT_EQ(settings.hiddenBundleIDs(), (QStringList{"b", "a"}));
}

// ---- The JSON file store -------------------------------------------------------------------

class FileStore : public ::testing::Test {
protected:
    // Made anew for each test and deleted with its contents when the fixture goes, so no settings
    // file carries over from one test to the next.
    QTemporaryDir dir;
    FakeLog log;
    // The umbraline folder does not exist until writeFile makes it. Tests that build a store first
    // therefore start with both the file and its folder absent.
    QString path() const { return dir.path() + "/umbraline/defaults.json"; }
    // Writes the file in place, as saved a while ago (a file that does not parse is taken for a
    // save in progress only within a moment of its last change).
    void writeFile(const QByteArray& bytes) {
        QDir().mkpath(dir.path() + "/umbraline");
        QFile f(path());
        // A failed ASSERT returns from this helper alone, which is why the helper returns void.
        // The failure is recorded, but the calling test goes on.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        // The bytes have to reach the file before its time is set back. If they were still
        // buffered, the write on closing would move the modification time to now again.
        ASSERT_TRUE(f.flush());
        ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(-10), QFileDevice::FileModificationTime));
    }
    // Reads the file without going through the store, so tests see what is really on disk. Content
    // that does not parse gives an empty object. EXPECT is used because ASSERT cannot stand in a
    // function that returns a value.
    QJsonObject readFile() {
        QFile f(path());
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return QJsonDocument::fromJson(f.readAll()).object();
    }
    QStringList asideFiles() {
        return QDir(dir.path() + "/umbraline").entryList({"defaults.json.unreadable-*"}, QDir::Files);
    }
};

TEST_F(FileStore, PersistsAcrossInstancesAndKeepsOtherKeys) {
    writeFile(R"({"placement": "behind", "cornerVisiblePoints": 4, "custom": [1, 2]})");
    {
        // The first store is gone before the second is built, so the values read below can only
        // have come from the file.
        JsonFileDefaultsStore store(path(), log);
        Settings settings(store);
        settings.setMode(Mode::always);
        // The half second shows that a date keeps its fraction through the file.
        store.setDate("extensionLastSeen", 1700000000.5);
    }
    JsonFileDefaultsStore again(path(), log);
    Settings settings(again);
    EXPECT_EQ(settings.mode(), Mode::always);
    EXPECT_EQ(again.stringForKey("placement"), QString("behind"));
    EXPECT_EQ(again.doubleForKey("cornerVisiblePoints"), 4.0);
    EXPECT_EQ(again.dateForKey("extensionLastSeen"), 1700000000.5);
    EXPECT_EQ(readFile().value("custom").toArray().size(), 2) << "keys the program does not know survive a write";
    EXPECT_TRUE(log.lines.isEmpty());
}

// No events are processed here, so the change cannot arrive by notification: the getter itself has
// to notice that the file is now there.
TEST_F(FileStore, SeesEditsMadeWhileRunning) {
    JsonFileDefaultsStore store(path(), log);
    Settings settings(store);
    EXPECT_EQ(settings.mode(), Mode::automatic);
    writeFile(R"({"mode": "off"})");
    EXPECT_EQ(settings.mode(), Mode::off);
}

TEST_F(FileStore, UnreadableFileIsKeptAsideBeforeTheFirstWrite) {
    // Cut off after the comma. The "off" in it must not be salvaged: mode reads as automatic, the
    // default.
    const QByteArray broken = R"({"mode": "off", )";
    writeFile(broken);
    JsonFileDefaultsStore store(path(), log);
    Settings settings(store);
    EXPECT_EQ(settings.mode(), Mode::automatic) << "nothing can be read from a broken file";
    EXPECT_TRUE(asideFiles().isEmpty()) << "reading moves nothing";
    settings.setMode(Mode::always);
    const QStringList aside = asideFiles();
    // Stops the test here if nothing was kept aside, since front() on an empty list is not
    // allowed.
    ASSERT_EQ(aside.size(), 1);
    QFile kept(dir.path() + "/umbraline/" + aside.front());
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    // The copy must match byte for byte, so that a user can still repair the file by hand.
    EXPECT_EQ(kept.readAll(), broken);
    EXPECT_EQ(readFile().value("mode").toString(), "always");
    ASSERT_EQ(log.lines.size(), 2) << "the slip when read, then the file kept aside";
    EXPECT_TRUE(log.lines[0].contains("is not valid JSON"));
    EXPECT_TRUE(log.lines[1].startsWith("Umbraline: settings file " + path() + " could not be read; kept it as "));
    EXPECT_FALSE(store.readProblem()) << "the file written is a good one";
    settings.setMode(Mode::off);
    // By the second write the file on disk is the good one from the first, so there is nothing
    // more to rescue.
    EXPECT_EQ(asideFiles().size(), 1) << "only the unreadable file is kept aside";
}

// An array is valid JSON but has no keys to merge a new value into. The write therefore sets it
// aside and starts a new object, as for a file that does not parse.
TEST_F(FileStore, NonObjectJsonCountsAsUnreadable) {
    writeFile("[1, 2, 3]");
    JsonFileDefaultsStore store(path(), log);
    store.setBool("didFirstLaunch", true);
    EXPECT_EQ(asideFiles().size(), 1);
    EXPECT_TRUE(readFile().value("didFirstLaunch").toBool());
}

// The file as a whole is a good object here, so a wrong type inside it costs that one value and
// does not send the file aside.
TEST_F(FileStore, WrongTypesAreReadAsNothingAndKept) {
    writeFile(R"({"mode": 5, "hiddenBundleIDs": {"x": 1}, "displayID": "one"})");
    JsonFileDefaultsStore store(path(), log);
    Settings settings(store);
    EXPECT_EQ(settings.mode(), Mode::automatic);
    EXPECT_TRUE(settings.hiddenBundleIDs().isEmpty());
    EXPECT_EQ(settings.displayID(), 0u);
    settings.setHideNotifications(false);
    EXPECT_EQ(readFile().value("displayID").toString(), "one") << "a write replaces only its own key";
    EXPECT_TRUE(asideFiles().isEmpty());
}

// ---- Slips in the file ----------------------------------------------------------------------

// Readable failure messages.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

// Each row is one faulty file. Where faultEnd is empty the check of the ending accepts any line,
// so those rows carry the full wording in faultStart.
struct SlipCase {
    const char* name;
    QByteArray file;
    QStringList hidden;  // what the hidden list reads as
    QString faultStart;  // the log line after "Umbraline: settings file <path>" ...
    QString faultEnd;    // ... and how it ends (the parser's own words lie between)
};

// Takes the parameter through WithParamInterface because FileStore already derives from
// ::testing::Test, and TestWithParam would bring in that base a second time.
class FileSlips : public FileStore, public ::testing::WithParamInterface<SlipCase> {};

TEST_P(FileSlips, LoggedOncePerChangeOfTheFile) {
    const SlipCase& c = GetParam();
    writeFile(c.file);
    JsonFileDefaultsStore store(path(), log);
    Settings settings(store);
    EXPECT_EQ(settings.hiddenBundleIDs(), c.hidden) << "the reading rules hold";
    ASSERT_EQ(log.lines.size(), 1);
    const QString line = log.lines.front();
    EXPECT_TRUE(line.startsWith("Umbraline: settings file " + path() + c.faultStart)) << line.toStdString();
    EXPECT_TRUE(line.endsWith(c.faultEnd)) << line.toStdString();
    // The problem reported to callers is the log line without its prefix. "Umbraline: " is 11
    // characters long, so the text starts at "settings file".
    EXPECT_EQ(settings.readProblem(), line.mid(QString("Umbraline: ").size()));
    (void)settings.hiddenBundleIDs();
    (void)settings.mode();
    EXPECT_EQ(log.lines.size(), 1) << "the same file read again: not repeated";

    // A newline after the JSON changes the file but neither its values nor the place of the error,
    // so the second log line equals the first.
    writeFile(c.file + "\n");  // changed again, with the same slip
    (void)settings.hiddenBundleIDs();
    EXPECT_EQ(log.lines, (QStringList{line, line}));

    // Once the file is good the problem clears by itself, and the recovery adds no log line.
    writeFile(R"({"hiddenBundleIDs": ["net.example.Chat"]})");
    EXPECT_EQ(settings.hiddenBundleIDs(), QStringList{"net.example.Chat"});
    EXPECT_FALSE(settings.readProblem());
    EXPECT_EQ(log.lines.size(), 2);
}

// A file that is broken as a whole reads as if no key were set, so the hidden list is the default.
// A wrong type under the key itself reads as an empty list. In the first row the closing brace
// after the stray comma is the 42nd character, counting from one.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileSlips,
    ::testing::Values(
        SlipCase{"trailingComma",
                 R"({"hiddenBundleIDs": ["net.example.Chat"],})",
                 {"net.whatsapp.WhatsApp"},
                 " is not valid JSON (",
                 " at character 42), so no setting is read from it"},
        SlipCase{"textWhereAListBelongs",
                 R"({"hiddenBundleIDs": "net.example.Chat"})",
                 {},
                 ": \"hiddenBundleIDs\" holds text where a list of texts belongs, so it is not read",
                 ""},
        SlipCase{"listWithANumber",
                 R"({"hiddenBundleIDs": ["net.example.Chat", 7]})",
                 {},
                 ": \"hiddenBundleIDs\" holds a list with an entry that is not text where a list of texts belongs, "
                 "so it is not read",
                 ""},
        SlipCase{"noObject",
                 R"(["net.example.Chat"])",
                 {"net.whatsapp.WhatsApp"},
                 " holds no JSON object, so no setting is read from it",
                 ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileStore, EverySettingsSlipIsFoundAndTheWrittenKeyIsForgiven) {
    writeFile(R"({"mode": 3, "hideNotifications": "yes", "displayID": 1.5, "hiddenBundleIDs": ["a"]})");
    JsonFileDefaultsStore store(path(), log);
    Settings settings(store);
    // No getter has been called yet, so asking for the problem must itself check every setting.
    // Three of the four keys are wrong, which gives three log lines, while the good list is not
    // mentioned.
    const auto problem = settings.readProblem();
    ASSERT_TRUE(problem);
    EXPECT_TRUE(problem->contains("\"mode\" holds a number where text belongs"));
    EXPECT_TRUE(problem->contains("\"hideNotifications\" holds text where true or false belongs"));
    EXPECT_TRUE(problem->contains("\"displayID\" holds a number that is not whole where a whole number belongs"));
    EXPECT_FALSE(problem->contains("hiddenBundleIDs"));
    EXPECT_EQ(log.lines.size(), 3);
    // Writes a good value under "mode" and leaves the other wrong values in the file, so a problem
    // must remain, now without "mode".
    settings.setMode(Mode::off);
    const auto after = settings.readProblem();
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->contains("\"mode\"")) << "the program wrote a good value there";
    EXPECT_TRUE(after->contains("\"hideNotifications\""));
    EXPECT_EQ(log.lines.size(), 3) << "slips of keys the write left alone are not logged again";
}

// ---- Edits from outside, watched -------------------------------------------------------------

namespace {
// Runs the event loop by hand, since file notices and timers reach the store only while events are
// processed. The predicate is tested first, so a condition that already holds returns at once
// without processing anything. The short sleep keeps the loop from using a full core, and false
// means that the time ran out.
bool pumpUntil(const std::function<bool()>& pred, int timeoutMs = 3000) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}
// A predicate that is never true turns the timeout into a plain waiting time, so the false result
// is expected and ignored.
void pumpFor(int ms) {
    pumpUntil([] { return false; }, ms);
}
}  // namespace

class WatchedStore : public FileStore {
protected:
    // One entry per call of the callback, holding the keys named in that call. The tests use both
    // the number of entries and their content.
    std::vector<QStringList> reports;
    void watch(JsonFileDefaultsStore& store) {
        // The callback keeps a pointer to the fixture. That holds because the tests make their
        // stores as local variables, which are gone before the fixture is.
        store.setOnExternalChange([this](const QStringList& keys) { reports.push_back(keys); });
    }
    // Settles well past the store's settle time, so that a report would have come.
    void settle() { pumpFor(JsonFileDefaultsStore::settleMs * 6); }
    // QSaveFile writes to a temporary file and renames it over the target in commit(), so the path
    // then leads to a different file. Unlike writeFile, it leaves the modification time at the
    // present and needs the folder to exist.
    void replaceAtomically(const QByteArray& bytes) {
        QSaveFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        ASSERT_TRUE(f.commit());
    }
};

TEST_F(WatchedStore, ReportsEditsInPlaceAndByRenameOnce) {
    writeFile(R"({"mode": "always", "hiddenBundleIDs": ["a"], "displayID": 0})");
    JsonFileDefaultsStore store(path(), log);
    Settings settings(store);
    watch(store);

    writeFile(R"({"mode": "always", "hiddenBundleIDs": ["b"], "displayID": 0})");
    ASSERT_TRUE(pumpUntil([&] { return !reports.empty(); }));
    // Waits on after the first report, so that a second one for the same edit would show up in the
    // comparison below.
    settle();
    EXPECT_EQ(reports, std::vector<QStringList>{{"hiddenBundleIDs"}});

    // An editor's save: a new file renamed over the old one, which ends a watch on the file.
    replaceAtomically(R"({"mode": "always", "hiddenBundleIDs": ["b"], "displayID": 0, "hideNotifications": false})");
    ASSERT_TRUE(pumpUntil([&] { return reports.size() == 2; }));
    // The key was absent before and read as true by default, so its arrival with false counts as a
    // change.
    EXPECT_EQ(reports.back(), QStringList{"hideNotifications"});
    // ... and the file is still watched afterwards, also for an edit of the same size.
    writeFile(R"({"mode": "always", "hiddenBundleIDs": ["c"], "displayID": 0, "hideNotifications": false})");
    ASSERT_TRUE(pumpUntil([&] { return reports.size() == 3; }));
    EXPECT_EQ(reports.back(), QStringList{"hiddenBundleIDs"});

    // A burst (truncate, then write in two steps) is one report of its net change.
    {
        // Between the steps the file is empty or cut short, and a reader at that moment would find
        // no settings. The last part may reach the disk only when the closing brace destroys f.
        // Compared with the state before, the list is still c and displayID went from 0 to 2, so
        // displayID alone may be reported.
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.flush();
        f.write(R"({"mode": "always", "hiddenBundleIDs": ["c"],)");
        f.flush();
        f.write(R"( "displayID": 2, "hideNotifications": false})");
    }
    ASSERT_TRUE(pumpUntil([&] { return reports.size() == 4; }));
    settle();
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports.back(), QStringList{"displayID"});
    EXPECT_EQ(settings.displayID(), 2u);
}

TEST_F(WatchedStore, SilentForOwnWritesAndForEditsThatChangeNoValue) {
    writeFile(R"({"mode": "always", "displayID": 0})");
    JsonFileDefaultsStore store(path(), log);
    Settings settings(store);
    watch(store);
    settings.setMode(Mode::off);
    settings.setHiddenBundleIDs({"x"});
    settle();
    EXPECT_TRUE(reports.empty()) << "the program's own writes";
    // Values are compared, not text: the keys have changed places, and the missing displayID reads
    // as 0, the same as before.
    writeFile(R"({"hiddenBundleIDs": ["x"], "mode": "off"})");  // the same values, displayID now its default
    settle();
    EXPECT_TRUE(reports.empty());
    // An outside edit the program has not heard of yet survives its next own write.
    writeFile(R"({"hiddenBundleIDs": ["y"], "mode": "off"})");
    // This write comes before any events are processed, so the outside edit is still unreported.
    // It must neither overwrite "y" nor take the edit as the program's own: the report has to name
    // hiddenBundleIDs and leave out mode.
    settings.setMode(Mode::always);
    ASSERT_TRUE(pumpUntil([&] { return !reports.empty(); }));
    settle();
    EXPECT_EQ(reports, std::vector<QStringList>{{"hiddenBundleIDs"}});
}

TEST_F(WatchedStore, FileMadeOrRemovedLaterAndBrokenFiles) {
    // Neither the file nor its folder exists yet, so the watch has to begin without them and still
    // notice both being made.
    JsonFileDefaultsStore store(path(), log);
    Settings settings(store);
    watch(store);
    // An empty list is not the same as no list: it replaces the default WhatsApp entry, so making
    // this file is a change.
    writeFile(R"({"hiddenBundleIDs": []})");
    ASSERT_TRUE(pumpUntil([&] { return reports.size() == 1; })) << "a file made after the watch began";
    EXPECT_EQ(reports.back(), QStringList{"hiddenBundleIDs"});
    // A slip reads as nothing: the hidden list falls back to its default, which is a change.
    writeFile(R"({"hiddenBundleIDs": [],})");
    ASSERT_TRUE(pumpUntil([&] { return reports.size() == 2; }));
    EXPECT_EQ(reports.back(), QStringList{"hiddenBundleIDs"});
    EXPECT_EQ(log.lines.size(), 1);
    writeFile(R"({"hiddenBundleIDs": []})");
    ASSERT_TRUE(pumpUntil([&] { return reports.size() == 3; }));
    // Removing the file brings the default list back in place of the empty one, which is reported
    // like an edit.
    QFile::remove(path());
    ASSERT_TRUE(pumpUntil([&] { return reports.size() == 4; }));
    EXPECT_EQ(reports.back(), QStringList{"hiddenBundleIDs"});
    EXPECT_EQ(settings.hiddenBundleIDs(), QStringList{"net.whatsapp.WhatsApp"});
}

// ---- Device usage --------------------------------------------------------------------------

TEST(DeviceUsage, MicrophoneUsersFilterAndNaming) {
    FakeAudioProcesses audio;
    FakeCameraDevices cameras;
    // The last argument is the program's own process number. The entry below with 4242 carries it
    // and must not be counted as a user of the microphone.
    DeviceUsage usage(audio, cameras, 4242);
    audio.result = std::vector<AudioProcess>{
        {true, 812, std::nullopt},                         // command-line recorder
        {true, 4242, QString("org.umbraline.Umbraline")},  // ourselves
        {false, 900, QString("org.example.Idle")},         // not recording
        {std::nullopt, 901, QString("org.example.Unknown")},
        {true, 902, QString("com.apple.siri.helper")},
        {true, 903, QString("com.apple.assistantd")},
        {true, std::nullopt, std::nullopt},  // process number unreadable
        {true, 904, QString("org.example.Meet")},
        {true, 905, QString("org.example.Meet")},
    };
    // The result follows the input order and keeps duplicates, so two Meet processes give two
    // entries. Without a bundle identifier the name is made from the process number, as in "pid
    // 812", and -1 stands in when that is missing too. Entries that are not recording, or whose
    // state is unknown, are left out, and so are the two Apple assistant processes.
    EXPECT_EQ(usage.microphoneUsers(), (QStringList{"pid 812", "pid -1", "org.example.Meet", "org.example.Meet"}));
    // Having no process list at all reads as no users, not as an error.
    audio.result.reset();
    EXPECT_TRUE(usage.microphoneUsers().isEmpty());
}

TEST(DeviceUsage, CameraInUse) {
    FakeAudioProcesses audio;
    FakeCameraDevices cameras;
    DeviceUsage usage(audio, cameras, 1);
    EXPECT_FALSE(usage.cameraInUse());
    // A camera whose state is unknown does not count as in use.
    cameras.result = std::vector<CameraDevice>{{false}, {std::nullopt}};
    EXPECT_FALSE(usage.cameraInUse());
    // One running camera is enough, whatever the others report.
    cameras.result = std::vector<CameraDevice>{{false}, {true}};
    EXPECT_TRUE(usage.cameraInUse());
    // With no device list the answer falls back to not in use, even though the call before gave
    // true, so no earlier result is held on to.
    cameras.result.reset();
    EXPECT_FALSE(usage.cameraInUse());
}
