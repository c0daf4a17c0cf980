// The real clipboard adapter on a private X server: what it puts there is what another program
// pastes (a second process reads the clipboard while this one serves it from its event loop).
#include <gtest/gtest.h>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QProcess>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "QtClipboard.h"
#include "support/ClipboardPrinter.h"
#include "support/Pump.h"
#include "support/XServer.h"

void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// The clipboard as another program on the display reads it.
QString pastedByAnotherProgram() {
    QProcess reader;
    reader.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kPrintClipboardArgument)});
    // This process owns the clipboard: its event loop must run to answer the reader.
    const bool done = pumpUntil([&] { return reader.state() == QProcess::NotRunning; }, 15000, 10);
    if (!done) {
        reader.kill();
        reader.waitForFinished();
        return QStringLiteral("<reader did not finish>");
    }
    return QString::fromUtf8(reader.readAllStandardOutput());
}

}  // namespace

TEST(Clipboard, AnotherProgramPastesWhatWasPutThere) {
    QtClipboard clipboard;
    for (const QString& text : {QStringLiteral("/home/u/.local/share/umbraline/ChromeExtension"),
                                QStringLiteral("/home/ünï cødé/with spaces/ChromeExtension")}) {
        SCOPED_TRACE(text.toStdString());
        clipboard.setText(text);
        EXPECT_EQ(pastedByAnotherProgram(), text);
    }
}

int main(int argc, char** argv) {
    if (const std::optional<int> printed = printClipboardIfAsked(argc, argv)) return *printed;
    XServer x(XServer::Options{.windowManager = XServer::WindowManager::none});
    if (!x.ok()) {
        std::fprintf(stderr, "no X server: %s\n", x.error().toUtf8().constData());
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
