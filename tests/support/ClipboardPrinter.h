#pragma once
// A test that checks the desktop clipboard as another program reads it starts its own binary
// again with "--print-clipboard": that run prints the clipboard's text and ends.
#include <QClipboard>
#include <QGuiApplication>
#include <cstdio>
#include <cstring>
#include <optional>

inline constexpr const char* kPrintClipboardArgument = "--print-clipboard";

// In main, first: the exit code of a printing run, or none for a normal run.
inline std::optional<int> printClipboardIfAsked(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], kPrintClipboardArgument) != 0) return std::nullopt;
    QGuiApplication app(argc, argv);
    const QByteArray text = QGuiApplication::clipboard()->text(QClipboard::Clipboard).toUtf8();
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    return 0;
}
