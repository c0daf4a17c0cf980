#pragma once
// Reading an HTTP request head off a connection, and the three things taken from it: method, path
// and the Origin header, plus whether the Host header (when sent) names this computer's loopback.
// No sockets here, so the parsing can be tested and fuzzed alone.
#include <QByteArray>
#include <QString>
#include <QStringView>
#include <optional>

struct RequestHead {
    QString method;                 // empty when missing
    QString path;                   // whole, query string included, escapes not decoded; empty when missing
    std::optional<QString> origin;  // the first Origin line's value, trimmed of spaces and tabs
    // False when a Host line names anything but 127.0.0.1, localhost or [::1] (with or without a
    // port): a web page that reaches the loopback through a host name of its own (DNS rebinding)
    // sends its own name there. True when no Host line is sent.
    bool hostIsLoopback = true;
};

// Parses a head (the bytes before the first CR LF CR LF), decoded as UTF-8 with invalid sequences
// replaced.
RequestHead parseRequestHead(const QByteArray& head);

// A Host header value that names the loopback: "127.0.0.1", "localhost" (any letter case) or
// "[::1]", each optionally followed by ":" and a decimal port.
bool isLoopbackHost(QStringView host);

// The bytes of one connection until the end of its head.
class HeadBuffer {
public:
    static constexpr qsizetype maxBuffered = 32768;  // dropped once more than this came without the end
    static constexpr qsizetype maxReceive = 8192;    // bytes taken per receive

    enum class State { needMore, complete, tooLarge };

    // Appends one receive (at most maxReceive bytes) and looks for the end of the head in it.
    State append(const char* data, qsizetype size);
    State state() const { return m_state; }
    // The bytes before the first CR LF CR LF, once complete.
    QByteArray head() const { return m_state == State::complete ? m_buffer.left(m_headLength) : QByteArray(); }
    qsizetype buffered() const { return m_buffer.size(); }

private:
    QByteArray m_buffer;
    qsizetype m_headLength = 0;
    State m_state = State::needMore;
};
