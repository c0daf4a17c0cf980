// The real settings file store where others write the file too: writers in other processes and
// other store instances, an editor rewriting the file in place faster than timestamps tick, and
// the program writing while an editor's in-place save is half done.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <memory>
#include <vector>

#include "JsonFileDefaultsStore.h"
#include "Log.h"
#include "support/Pump.h"

namespace {

// Keeps the lines in order, so a test can demand silence as well as a certain sequence of
// messages.
class RecordingLog : public Log {
public:
    void write(const QString& line) override { lines.append(line); }
    QStringList lines;
};

// GoogleTest builds a new fixture for each test, so folder, log and reports start out empty.
// Stores are locals of the test bodies and go before the fixture's members, which they refer to
// through log and the callback of watch().
class SettingsStore : public ::testing::Test {
protected:
    QTemporaryDir dir;
    RecordingLog log;
    std::vector<QStringList> reports;

    QString folder() const { return dir.path() + "/umbraline"; }
    QString path() const { return folder() + "/defaults.json"; }
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(QDir().mkpath(folder()));
    }
    // A file that cannot be opened gives empty bytes, and fileObject() turns those into an empty
    // object, so a missing file shows up as a failed comparison.
    QByteArray fileBytes() const {
        QFile f(path());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QJsonObject fileObject() const { return QJsonDocument::fromJson(fileBytes()).object(); }
    // An editor that saves in place: the same file truncated and written again.
    void saveInPlace(const QByteArray& bytes) {
        // The file is closed, and so fully written, when f goes out of scope. A failed ASSERT
        // leaves only this helper; the calling test goes on, marked as failed.
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }
    QStringList asideFiles() const { return QDir(folder()).entryList({"defaults.json.unreadable-*"}, QDir::Files); }
    void watch(JsonFileDefaultsStore& store) {
        store.setOnExternalChange([this](const QStringList& keys) { reports.push_back(keys); });
    }
};

// The compact form has no optional whitespace, so values of equal length give files of equal size,
// which the in-place test depends on.
QByteArray json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

}  // namespace

// Three writers share one file, each with its own key prefix: a0 to a199, b0 to b199 and c0 to
// c199. No key is written twice, so a key that is absent at the end is a write that another
// writer's save wiped out.
TEST_F(SettingsStore, WritersInOtherProcessesAndHereLoseNoWrite) {
    constexpr int kCount = 200;
    std::vector<std::unique_ptr<QProcess>> writers;
    for (const char* prefix : {"a", "b"}) {
        auto p = std::make_unique<QProcess>();
        // Errors of the child go straight to the test's own output, which keeps its standard
        // output clean for the exact comparison with "done" below.
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start(UL_SETTINGS_WRITER, {path(), prefix, QString::number(kCount)});
        ASSERT_TRUE(p->waitForStarted(5000));
        writers.push_back(std::move(p));
    }
    {
        // The inner scope destroys the store before the file is examined, because writes held back
        // by another writer's lock may reach the file only then.
        JsonFileDefaultsStore store(path(), log);
        for (int i = 0; i < kCount; ++i) {
            store.setInteger("c" + QString::number(i), i);
            // Lets a held-back write retry between two new ones, as the event loop of a real
            // program would.
            QCoreApplication::processEvents();
        }
    }
    for (auto& p : writers) {
        // waitForFinished() returns false for a process that has already ended, so the state is
        // asked first.
        if (p->state() != QProcess::NotRunning) {
            ASSERT_TRUE(p->waitForFinished(60000));
        }
        EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p->exitCode(), 0);
        EXPECT_EQ(p->readAllStandardOutput(), "done\n");
    }
    const QJsonObject file = fileObject();
    int missing = 0;
    // The default of -1 can't equal an index, so a missing a0 counts as missing instead of passing
    // for the value 0.
    for (const char* prefix : {"a", "b", "c"})
        for (int i = 0; i < kCount; ++i)
            if (file.value(prefix + QString::number(i)).toDouble(-1) != i) ++missing;
    EXPECT_EQ(missing, 0) << "of " << 3 * kCount << " writes by three writers, these are not in the file";
    EXPECT_EQ(file.size(), 3 * kCount);
    EXPECT_TRUE(asideFiles().isEmpty());
    EXPECT_FALSE(QFile::exists(path() + ".lock")) << "the lock is let go";
    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join('\n').toStdString();
}

TEST_F(SettingsStore, TwoInstancesSeeAndKeepEachOthersWrites) {
    JsonFileDefaultsStore one(path(), log), two(path(), log);
    // Both stores read before anything is written, so each starts from the knowledge of an absent
    // key. Saving from that old view would drop the other's keys, which the three writes below
    // would reveal.
    EXPECT_FALSE(one.stringForKey("mode"));
    EXPECT_FALSE(two.stringForKey("mode"));
    one.setString("mode", "off");
    two.setBool("didFirstLaunch", true);  // two has not read the file since one wrote it
    one.setInteger("displayID", 3);
    EXPECT_EQ(fileObject(), (QJsonObject{{"mode", "off"}, {"didFirstLaunch", true}, {"displayID", 3}}));
    EXPECT_TRUE(one.boolForKey("didFirstLaunch"));
    EXPECT_EQ(two.integerForKey("displayID"), 3);
}

TEST_F(SettingsStore, SameSizeEditsInPlaceAreReadAndNeverOverwritten) {
    // An editor changes one value in place twice in a row (the same file, the same size, the
    // same modification time: within one tick of a coarse filesystem clock, or a sync tool that
    // keeps times), the program reads between the two and after them, then writes a key of its
    // own; round after round, as fast as they can.
    saveInPlace(json({{"editor", "e0000"}, {"program", "p000"}, {"mode", "always"}}));
    JsonFileDefaultsStore store(path(), log);
    watch(store);
    constexpr int kRounds = 200;
    int staleReads = 0, lostEdits = 0, lostWrites = 0;
    QString edit;
    // Rewrites the file from its present bytes, so the program's last value survives the edit. The
    // pattern needs a quoted e with four digits and so matches the editor's value alone. Padding
    // keeps the size constant: round 1 writes e0002 and e0003, round 200 writes e0400 and e0401.
    const auto editInPlace = [&](int n) {
        edit = QString("e%1").arg(n, 4, 10, QChar('0'));
        QString content = QString::fromUtf8(fileBytes());
        content.replace(QRegularExpression("\"e[0-9]{4}\""), '"' + edit + '"');
        saveInPlace(content.toUtf8());
    };
    for (int i = 1; i <= kRounds; ++i) {
        editInPlace(2 * i);
        // No events are processed between edit and read, so the store has to notice the change
        // during the read itself and can't wait for a file notification.
        if (store.stringForKey("editor") != edit) ++staleReads;
        struct stat first {};
        ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &first), 0);
        editInPlace(2 * i + 1);
        // Puts back the times of the first edit. The second edit then has the same inode, size and
        // modification time, so a store comparing just those would keep the old value. The content
        // differs, and utimensat cannot set the change time.
        const struct timespec times[2] = {first.st_atim, first.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path()).constData(), times, 0), 0);
        if (store.stringForKey("editor") != edit) ++staleReads;
        const QString own = QString("p%1").arg(i, 3, 10, QChar('0'));
        // The store must merge its key into the editor's latest content; saving an older copy
        // would bring back the previous edit and count as lost.
        store.setString("program", own);
        const QJsonObject after = fileObject();
        if (after.value("editor").toString() != edit) ++lostEdits;
        if (after.value("program").toString() != own) ++lostWrites;
    }
    // Failures are counted in the loop and checked once here, so a flaw shows as a rate instead of
    // hundreds of messages.
    EXPECT_EQ(staleReads, 0) << "of " << 2 * kRounds << " edits, not read at once";
    EXPECT_EQ(lostEdits, 0) << "of " << kRounds << " rounds, the editor's last edit overwritten by the program";
    EXPECT_EQ(lostWrites, 0);
    EXPECT_EQ(fileObject().value("mode").toString(), "always");
    // The listener hears of the editor's key, never of the program's own.
    ASSERT_TRUE(pumpUntil([&] { return !reports.empty(); }));
    // Goes on collecting for six settle times, so that a late report naming the program's own key
    // would still be caught.
    pumpFor(JsonFileDefaultsStore::settleMs * 6);
    for (const QStringList& keys : reports) EXPECT_EQ(keys, QStringList{"editor"});
    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join('\n').toStdString();
}

TEST_F(SettingsStore, ProgramWriteDuringAnInPlaceSaveWaitsForTheSave) {
    const QJsonObject before{{"mode", "always"}, {"hiddenBundleIDs", QJsonArray{"a"}}};
    saveInPlace(json(before));
    JsonFileDefaultsStore store(path(), log);
    watch(store);
    // This read gives the store a last good content, which it has to go on answering from while
    // the file is half written.
    ASSERT_EQ(store.stringForKey("mode"), QString("always"));

    const QByteArray edited = json({{"mode", "off"}, {"hiddenBundleIDs", QJsonArray{"b", "c"}}});
    // Opened by hand rather than through saveInPlace(), because the save has to stay unfinished
    // while the store is used. The first half of the object lacks its closing brace, so it does
    // not parse.
    QFile editor(path());
    ASSERT_TRUE(editor.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_TRUE(editor.write(edited.left(edited.size() / 2)) > 0);
    ASSERT_TRUE(editor.flush());  // half of the new content is on disk, the editor still writing

    store.setBool("didFirstLaunch", true);
    EXPECT_TRUE(store.boolForKey("didFirstLaunch")) << "the program reads back what it wrote";
    EXPECT_EQ(store.stringForKey("mode"), QString("always")) << "the half-saved file is not read as empty";
    EXPECT_TRUE(store.hasPendingWrites()) << "the write waits for the save";
    EXPECT_TRUE(asideFiles().isEmpty());
    EXPECT_EQ(fileBytes(), edited.left(edited.size() / 2)) << "the file the editor is writing is left alone";

    ASSERT_TRUE(editor.write(edited.mid(edited.size() / 2)) > 0);
    editor.close();
    // pumpUntil() keeps events running, which gives the store its chance to see the finished save
    // and complete the waiting write.
    ASSERT_TRUE(pumpUntil([&] { return !store.hasPendingWrites(); }));
    // The expected result is the editor's whole content plus one key: mode "off", hiddenBundleIDs
    // b and c, and didFirstLaunch true. The old "always" must not come back.
    QJsonObject want = QJsonDocument::fromJson(edited).object();
    want["didFirstLaunch"] = true;
    EXPECT_EQ(fileObject(), want) << "the editor's save and the program's write are both kept";
    EXPECT_EQ(store.stringForKey("mode"), QString("off"));
    EXPECT_TRUE(asideFiles().isEmpty());
    EXPECT_TRUE(log.lines.isEmpty()) << "no slip: " << log.lines.join('\n').toStdString();
    pumpFor(JsonFileDefaultsStore::settleMs * 6);
    ASSERT_FALSE(reports.empty());
    // Both keys the editor changed arrive together in one sorted list; didFirstLaunch is missing
    // from it because the program wrote that itself.
    for (const QStringList& keys : reports) EXPECT_EQ(keys, (QStringList{"hiddenBundleIDs", "mode"}));
}

TEST_F(SettingsStore, SaveThatStaysBrokenIsReadAsEmptyAndKeptAsideAfterAMoment) {
    saveInPlace(json({{"mode", "always"}}));
    JsonFileDefaultsStore store(path(), log);
    watch(store);
    ASSERT_EQ(store.stringForKey("mode"), QString("always"));

    // The comma before the closing brace makes this invalid JSON, though it looks complete. The
    // store can't tell it from a save in progress by its content, only by its staying that way.
    const QByteArray broken = R"({"mode": "off",})";
    saveInPlace(broken);
    EXPECT_EQ(store.stringForKey("mode"), QString("always")) << "just saved: it may still be being written";
    store.setBool("didFirstLaunch", true);
    EXPECT_TRUE(asideFiles().isEmpty());
    EXPECT_TRUE(log.lines.isEmpty());

    // Once it has stayed broken for a moment, it is a slip: read as empty, kept aside, replaced.
    ASSERT_TRUE(pumpUntil([&] { return !store.hasPendingWrites(); }, 5000));
    const QStringList aside = asideFiles();
    ASSERT_EQ(aside.size(), 1);
    QFile kept(folder() + "/" + aside.front());
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), broken);
    // The broken content counts as empty, so neither the old "always" nor the "off" inside it is
    // carried over; just the waiting write is left.
    EXPECT_EQ(fileObject(), (QJsonObject{{"didFirstLaunch", true}}));
    ASSERT_EQ(log.lines.size(), 2) << log.lines.join('\n').toStdString();
    EXPECT_TRUE(log.lines[0].contains("is not valid JSON")) << log.lines[0].toStdString();
    EXPECT_TRUE(log.lines[1].contains("could not be read; kept it as")) << log.lines[1].toStdString();
    EXPECT_FALSE(store.stringForKey("mode"));
    ASSERT_TRUE(pumpUntil([&] { return !reports.empty(); }));
    // Going from "always" to absent counts as an outside change of mode, so the listener is told
    // about it.
    EXPECT_EQ(reports.front(), QStringList{"mode"});
}

// The tests need their own main because QProcess, timers and event processing rely on an
// application object that exists before the first test and outlives the last.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
