// libFuzzer target of the request-head reading: the input, cut into receives, goes through the
// head buffer, and a complete head through the parser. Invariants that fail abort the run.
#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "link/RequestHead.h"

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

bool blankAtEnds(const QString& s) {
    return !s.isEmpty() && (s.front() == u' ' || s.front() == u'\t' || s.back() == u' ' || s.back() == u'\t');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte sets the size of the receives: 1 to 128 bytes, or large ones up to 16 KiB
    // (for heads that grow past the limit), as the server's receives are.
    const qsizetype step = data[0] < 128 ? 1 + data[0] : (data[0] - 127) * 128;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const qsizetype length = static_cast<qsizetype>(size - 1);
    // Where the head ends in the whole input, found once: the buffer must see it exactly when the
    // receives have reached it.
    const qsizetype endAt = QByteArray::fromRawData(bytes, length).indexOf("\r\n\r\n");
    HeadBuffer buffer;
    QByteArray sent;
    HeadBuffer::State state = HeadBuffer::State::needMore;
    for (qsizetype at = 0; at < length && state == HeadBuffer::State::needMore; at += step) {
        const qsizetype n = std::min(step, length - at);
        sent.append(bytes + at, n);
        state = buffer.append(bytes + at, n);
        const bool ended = endAt >= 0 && endAt + 4 <= sent.size();
        check(ended == (state == HeadBuffer::State::complete));
        check(ended || (state == HeadBuffer::State::tooLarge) == (sent.size() > HeadBuffer::maxBuffered));
        check(buffer.buffered() <= HeadBuffer::maxBuffered + step);
    }
    if (state == HeadBuffer::State::complete) {
        const QByteArray head = buffer.head();
        check(head.size() == endAt);
        check(sent.startsWith(head + "\r\n\r\n"));
    }
    // The parser on the whole input as a head, whatever it holds.
    const RequestHead r = parseRequestHead(QByteArray(bytes, length));
    check(!r.method.contains(u' ') && !r.path.contains(u' '));
    check(!r.method.contains(u"\r\n") && !r.path.contains(u"\r\n"));
    check(r.path.isEmpty() || !r.method.isEmpty());
    if (r.origin) check(!blankAtEnds(*r.origin) && !r.origin->contains(u"\r\n"));
    // The Host rule accepts only the three loopback names with an optional port.
    const QString host = QString::fromUtf8(bytes, length);
    if (isLoopbackHost(host)) {
        const qsizetype colon = host.startsWith(u'[') ? host.indexOf(u"]:") + 1 : host.indexOf(u':');
        const QString name = (colon > 0 ? host.left(colon) : host).toLower();
        check(name == u"127.0.0.1" || name == u"localhost" || name == u"[::1]");
        if (colon > 0) {
            bool number = false;
            host.mid(colon + 1).toUInt(&number);
            check(number && host.size() - colon - 1 <= 5);
        }
    }
    return 0;
}
