#include "RequestHead.h"

#include <QList>
#include <algorithm>

namespace {

// Spaces and tabs at both ends removed; other white space (line breaks cannot occur in a line) kept.
QStringView trimBlanks(QStringView s) {
    qsizetype begin = 0, end = s.size();
    while (begin < end && (s[begin] == u' ' || s[begin] == u'\t')) ++begin;
    while (end > begin && (s[end - 1] == u' ' || s[end - 1] == u'\t')) --end;
    return s.mid(begin, end - begin);
}

bool startsWithHeaderName(QStringView line, QStringView lowerName) {
    // Header names are ASCII: only A-Z fold to a-z (no other scalar lowercases into a name).
    if (line.size() < lowerName.size()) return false;
    for (qsizetype i = 0; i < lowerName.size(); ++i) {
        char16_t c = line[i].unicode();
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != lowerName[i].unicode()) return false;
    }
    return true;
}

}  // namespace

bool isLoopbackHost(QStringView host) {
    QStringView name = host;
    if (host.startsWith(u'[')) {
        const qsizetype close = host.indexOf(u']');
        if (close < 0) return false;
        name = host.left(close + 1);
        host = host.mid(close + 1);
    } else {
        const qsizetype colon = host.indexOf(u':');
        name = colon < 0 ? host : host.left(colon);
        host = colon < 0 ? QStringView() : host.mid(colon);
    }
    // What is left is empty or ":" followed by a port of 1 to 5 digits.
    if (!host.isEmpty()) {
        if (host.front() != u':' || host.size() < 2 || host.size() > 6) return false;
        for (QChar c : host.mid(1))
            if (c < u'0' || c > u'9') return false;
    }
    return name == u"127.0.0.1" || name.compare(u"localhost", Qt::CaseInsensitive) == 0 || name == u"[::1]";
}

RequestHead parseRequestHead(const QByteArray& head) {
    RequestHead r;
    const QString text = QString::fromUtf8(head);
    const QList<QStringView> lines = QStringView(text).split(u"\r\n");
    if (lines.isEmpty()) return r;
    const QList<QStringView> parts = lines.front().split(u' ', Qt::SkipEmptyParts);
    if (parts.size() > 0) r.method = parts[0].toString();
    if (parts.size() > 1) r.path = parts[1].toString();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QStringView line = lines[i];
        if (!r.origin && startsWithHeaderName(line, u"origin:")) {
            r.origin = trimBlanks(line.mid(7)).toString();
        } else if (startsWithHeaderName(line, u"host:")) {
            // Every Host line must name the loopback: a second one naming another host is refused too.
            if (!isLoopbackHost(trimBlanks(line.mid(5)))) r.hostIsLoopback = false;
        }
    }
    return r;
}

HeadBuffer::State HeadBuffer::append(const char* data, qsizetype size) {
    if (m_state != State::needMore) return m_state;
    // The end cannot lie before the last three bytes of what was searched already: only the new
    // bytes and those three are looked at (a head sent one byte at a time costs no more per byte).
    const qsizetype from = std::max<qsizetype>(0, m_buffer.size() - 3);
    if (size > 0) m_buffer.append(data, size);
    const qsizetype end = m_buffer.indexOf("\r\n\r\n", from);
    if (end >= 0) {
        m_headLength = end;
        m_state = State::complete;
    } else if (m_buffer.size() > maxBuffered) {
        m_state = State::tooLarge;
    }
    return m_state;
}
