// The loopback server over real sockets: raw TCP clients on their own threads (and curl) against
// a LocalServer on a free port, while the test's main thread runs the event loop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <atomic>
#include <future>
#include <thread>

#include "fakes/Fakes.h"
#include "link/LocalServer.h"
#include "support/Pump.h"

namespace {

// A blocking client socket.
class Client {
public:
    // Connects at once and blocks until that is decided. A failure is kept for connected() instead
    // of being thrown, so callers that care must ask.
    explicit Client(quint16 port, bool ipv6 = false) {
        if (ipv6) {
            m_fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            a.sin6_addr = in6addr_loopback;
            m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        } else {
            m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        }
        // Without this the kernel may hold back small writes and join them, and the test that
        // sends a head byte by byte would no longer deliver single bytes.
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Client() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool connected() const { return m_connected; }
    // True only if one call took all the bytes. MSG_NOSIGNAL turns writing to a connection the
    // server has closed into an error; otherwise SIGPIPE would end the test program.
    bool send(const QByteArray& bytes) {
        return ::send(m_fd, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }
    // Closes just the sending half: the server reads the end of the stream, while its answer can
    // still be received.
    void finishSending() { ::shutdown(m_fd, SHUT_WR); }
    // Whether bytes (or the end) arrive within ms.
    bool readable(int ms) {
        // A hang-up or socket error also makes poll return a positive count, so true does not
        // promise data. A timeout gives 0.
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }
    // Everything until the server closes; none when it resets the connection or 10 s pass.
    std::optional<QByteArray> readToEnd() {
        // The result tells two endings apart: a clean close without a byte gives an empty array, a
        // reset gives nullopt. The 10 s start again with each piece that arrives.
        QByteArray all;
        while (readable(10000)) {
            char buf[4096];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n == 0) return all;
            if (n < 0) return std::nullopt;
            all.append(buf, n);
        }
        return std::nullopt;
    }
    // The peer closed (or reset) the connection: a read gives the end or an error.
    bool closedByPeer(int ms) {
        // Polling first keeps the blocking recv from waiting past ms. MSG_PEEK leaves a waiting
        // byte in place, so data still to be read counts as open and is not lost.
        if (!readable(ms)) return false;
        char buf[1];
        return ::recv(m_fd, buf, 1, MSG_PEEK) <= 0;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

// Runs f on a thread of its own while the event loop runs here; returns its result.
template <class F>
auto offThread(F f) -> decltype(f()) {
    // launch::async forces a real thread; a deferred task would never report ready. The server
    // answers from the event loop of the calling thread, so blocking in get() straight away would
    // leave the client without an answer.
    auto future = std::async(std::launch::async, std::move(f));
    pumpUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30000);
    return future.get();
}

// What the handler was given. An origin of nullopt means no Origin header; an empty string means a
// header without a value.
struct Request {
    QString method, path;
    std::optional<QString> origin;
};

class Server : public ::testing::Test {
protected:
    // The server holds a pointer to the log, so the log is declared first and destroyed last.
    FakeLog log;
    LocalServer server{&log};
    std::vector<Request> requests;
    quint16 port = 0;

    void SetUp() override {
        // The default handler records the request and echoes its path. Tests that need another
        // answer replace it after SetUp.
        server.handler = [this](const QString& m, const QString& p, const std::optional<QString>& o) {
            return record(m, p, o);
        };
        // Port 0 lets the system pick a free port, so the real number is known only after start.
        server.start(0);
        port = server.listeningPort();
        ASSERT_NE(port, 0);
    }
    // The parameters are taken by value because a coroutine copies them into its frame, where they
    // stay valid even if the caller's strings are gone. It runs on the event loop's thread, so
    // requests needs no lock.
    QCoro::Task<LinkResponse> record(QString m, QString p, std::optional<QString> o) {
        requests.push_back({m, p, o});
        co_return LinkResponse{200, QJsonObject{{"path", p}}};
    }
    // One request on a new connection; the whole answer.
    std::optional<QByteArray> exchange(const QByteArray& bytes) {
        // Port and bytes are copied into the lambda, so the client thread never touches the
        // fixture.
        const quint16 p = port;
        return offThread([p, bytes] {
            Client c(p);
            if (!c.connected() || !c.send(bytes)) return std::optional<QByteArray>();
            return c.readToEnd();
        });
    }
    static QJsonObject body(const QByteArray& answer) {
        // Skips the four bytes of the empty line that ends the head. An answer without one is cut
        // at index 3 (-1 + 4), does not parse as JSON and gives an empty object.
        return QJsonDocument::fromJson(answer.mid(answer.indexOf("\r\n\r\n") + 4)).object();
    }
};

}  // namespace

TEST_F(Server, AnswersOnceAndClosesWithTheExactBytes) {
    server.handler = [](const QString&, const QString&, const std::optional<QString>&) -> QCoro::Task<LinkResponse> {
        co_return LinkResponse{
            200,
            QJsonObject{
                {"app", "Umbraline"}, {"running", true}, {"error", QJsonValue::Null}, {"hiding", QJsonArray{"A b"}}}};
    };
    const auto answer = exchange("GET /status HTTP/1.1\r\nHost: 127.0.0.1:47823\r\n\r\n");
    ASSERT_TRUE(answer) << "answered, then closed by the server (a clean end, no reset)";
    // QJsonObject keeps its keys sorted, so "error" and "hiding" come before "running" although
    // the handler lists them in another order.
    const QByteArray json = R"({"app":"Umbraline","error":null,"hiding":["A b"],"running":true})";
    EXPECT_EQ(*answer, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           QByteArray::number(json.size()) +
                           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + json);
}

TEST_F(Server, ReasonPhrasesAndNotReadyWithoutAHandler) {
    // 24 bytes are exactly the status line: 13 for "HTTP/1.1 403 ", 9 for the phrase and 2 for the
    // line end. "Not Found" has 9 letters too.
    EXPECT_EQ(LocalServer::responseBytes(403, {}).left(24), "HTTP/1.1 403 Forbidden\r\n");
    EXPECT_EQ(LocalServer::responseBytes(404, {}).left(24), "HTTP/1.1 404 Not Found\r\n");
    // With no handler the server still answers, with 503 and a body, instead of leaving the client
    // to wait.
    server.handler = nullptr;
    const auto answer = exchange("GET /status HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->startsWith("HTTP/1.1 503 Error\r\n")) << answer->constData();
    EXPECT_TRUE(answer->endsWith("\r\n\r\n{\"error\":\"not ready\"}")) << answer->constData();
}

TEST_F(Server, HeadSplitIntoSingleBytesIsAnsweredWhenTheEmptyLineArrives) {
    const quint16 p = port;
    std::atomic<bool> earlyAnswer{false};
    const auto answer = offThread([p, &earlyAnswer] {
        Client c(p);
        const QByteArray head = "GET /status HTTP/1.1\r\nOrigin: chrome-extension://abc\r\n\r\n";
        // The head has 56 bytes. After each of the first 54 the client listens for 2 ms; after the
        // 55th, when just the last line feed is still to come, for 200 ms, since an answer that
        // comes too early is likeliest there.
        for (qsizetype i = 0; i < head.size(); ++i) {
            if (!c.send(head.mid(i, 1))) return std::optional<QByteArray>();
            // Nothing comes before the last byte of the empty line.
            if (i + 1 < head.size() && c.readable(i + 2 == head.size() ? 200 : 2)) earlyAnswer = true;
        }
        return c.readToEnd();
    });
    EXPECT_FALSE(earlyAnswer);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->startsWith("HTTP/1.1 200 OK"));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].origin, "chrome-extension://abc");
}

TEST_F(Server, RequestLineAndOriginAreReadAsTheyCome) {
    struct {
        QByteArray head;
        QString method, path;
        std::optional<QString> origin;
    } cases[] = {
        {"GET    /status   HTTP/1.1\r\n\r\n", "GET", "/status", std::nullopt},
        {"GET /status?x=1 HTTP/1.1\r\n\r\n", "GET", "/status?x=1", std::nullopt},
        {"GET /a%20b HTTP/1.1\r\n\r\n", "GET", "/a%20b", std::nullopt},
        {"POST\r\n\r\n", "POST", "", std::nullopt},
        {"GET / HTTP/1.1\r\nORIGIN: chrome-extension://Up\r\n\r\n", "GET", "/", QString("chrome-extension://Up")},
        {"GET / HTTP/1.1\r\noRiGiN:   \tchrome-extension://x/ \t\r\n\r\n", "GET", "/",
         QString("chrome-extension://x/")},
        {"GET / HTTP/1.1\r\nOrigin: first\r\nOrigin: second\r\n\r\n", "GET", "/", QString("first")},
        {"GET / HTTP/1.1\r\nX-Origin: no\r\nOrigin:\r\n\r\n", "GET", "/", QString("")},
        {"GET / HTTP/1.1\r\nOrigins: x\r\n\r\n", "GET", "/", std::nullopt},
        {"GET /caf\xc3\xa9 HTTP/1.1\r\nOrigin: \xff\r\n\r\n", "GET", QString::fromUtf8("/caf\xc3\xa9"),
         QString(QChar(0xFFFD))},
    };
    // The table fixes these rules: runs of spaces separate the words, the path is neither decoded
    // nor cut at the query, and a lone method has an empty path. The name Origin matches in any
    // case, its value is trimmed, the first of two wins, and bytes that are not UTF-8 become
    // U+FFFD.
    for (const auto& c : cases) {
        // Cleared for each case, so that a count of 1 belongs to this request.
        requests.clear();
        const auto answer = exchange(c.head);
        ASSERT_TRUE(answer) << c.head.constData();
        ASSERT_EQ(requests.size(), 1u) << c.head.constData();
        EXPECT_EQ(requests[0].method, c.method) << c.head.constData();
        EXPECT_EQ(requests[0].path, c.path) << c.head.constData();
        EXPECT_EQ(requests[0].origin, c.origin) << c.head.constData();
    }
}

// The name is checked, and a port must be a number but not the server's own: 80 passes, while
// "localhost:" and "localhost:47823x" do not. Two Host headers are refused even when the first is
// a good one.
TEST_F(Server, HostMustNameTheLoopback) {
    struct {
        QByteArray host;
        bool allowed;
    } cases[] = {
        {"", true},  // no Host header at all (a local tool)
        {"Host: 127.0.0.1\r\n", true},
        {"Host: 127.0.0.1:47823\r\n", true},
        {"host:  LocalHost:80 \r\n", true},
        {"HOST: [::1]:47823\r\n", true},
        {"Host: [::1]\r\n", true},
        {"Host: rebind.example.com:47823\r\n", false},
        {"Host: localhost.example.com\r\n", false},
        {"Host: 127.0.0.2:47823\r\n", false},
        {"Host: localhost:\r\n", false},
        {"Host: localhost:47823x\r\n", false},
        {"Host: [::1]x\r\n", false},
        {"Host: \r\n", false},
        {"Host: 127.0.0.1\r\nHost: evil.example\r\n", false},
    };
    for (const auto& c : cases) {
        requests.clear();
        // Each host entry brings its own line end, so the "\r\n" added here is the empty line. For
        // the entry without a header it comes right after the request line.
        const auto answer = exchange("GET /status HTTP/1.1\r\n" + c.host + "\r\n");
        ASSERT_TRUE(answer) << c.host.constData();
        if (c.allowed) {
            EXPECT_EQ(requests.size(), 1u) << c.host.constData();
            EXPECT_TRUE(answer->startsWith("HTTP/1.1 200 OK")) << c.host.constData();
        } else {
            // A refused request must not reach the handler at all; a 403 sent after the handler
            // had run would not be enough.
            EXPECT_TRUE(requests.empty()) << "the handler never sees it: " << c.host.constData();
            EXPECT_TRUE(answer->startsWith("HTTP/1.1 403 Forbidden\r\n")) << c.host.constData();
            EXPECT_EQ(body(*answer), (QJsonObject{{"error", "forbidden"}})) << c.host.constData();
        }
    }
}

TEST_F(Server, BodyIsNeverReadAndTheAnswerComesRightAfterTheHead) {
    const quint16 p = port;
    const auto answer = offThread([p] {
        Client c(p);
        // A long body announced, only its start sent: the answer must not wait for the rest.
        c.send(
            "POST /share-started HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{\"a\":");
        // At this point 5 bytes of the announced 100000 are sent, so a server that waited for the
        // body would let these 10 s run out.
        if (!c.readable(10000)) return std::optional<QByteArray>();
        // The rest of the body (and more) goes into the closing connection without a reset.
        c.send(QByteArray(100000, 'x'));
        // Closing a TCP socket with unread data makes the kernel send a reset, which readToEnd
        // reports as nullopt. A value here shows that the server took in the extra 100000 bytes
        // before it closed.
        return c.readToEnd();
    });
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->startsWith("HTTP/1.1 200 OK"));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/share-started");
}

TEST_F(Server, PeerThatFinishedRightAfterItsHeadIsAnswered) {
    const quint16 p = port;
    const auto answer = offThread([p] {
        Client c(p);
        c.send("GET /status HTTP/1.1\r\n\r\n");
        // The head and the end of the stream may reach the server together. The end must not make
        // it drop a request that is already complete.
        c.finishSending();
        return c.readToEnd();
    });
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->startsWith("HTTP/1.1 200 OK"));
}

TEST_F(Server, SecondRequestOnTheConnectionIsIgnored) {
    // Both requests go out in one write, so the second may already lie in the server's buffer when
    // the first is answered.
    const auto answer = exchange("GET /first HTTP/1.1\r\n\r\nGET /second HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->count("HTTP/1.1"), 1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/first");
}

TEST_F(Server, BareLineFeedHeadGetsNoAnswerAndIsDroppedPastTheLimit) {
    const quint16 p = port;
    struct Seen {
        // The starting values are the failing ones, so a step that did not run cannot pass for a
        // success.
        bool answeredEarly = true, droppedEarly = true, droppedAfter = false;
    };
    const Seen seen = offThread([p] {
        Seen s;
        Client c(p);
        // These line ends are no end of a head for the server. The text has 38 bytes, so the
        // filler below adds 32730 to reach 32768 exactly.
        const QByteArray head = "GET /status HTTP/1.1\nHost: 127.0.0.1\n\n";
        c.send(head);
        s.answeredEarly = c.readable(300);
        // Up to 32768 bytes in all the connection stays open.
        c.send(QByteArray(32768 - head.size(), 'a'));
        // readable is also true on a close, so false means both no answer and no drop.
        s.droppedEarly = c.readable(300);
        c.send("b");
        s.droppedAfter = c.closedByPeer(10000);
        return s;
    });
    EXPECT_FALSE(seen.answeredEarly);
    EXPECT_FALSE(seen.droppedEarly) << "32768 bytes without the end of the head are still read";
    EXPECT_TRUE(seen.droppedAfter) << "one more byte and the connection is dropped";
    EXPECT_TRUE(requests.empty());
}

TEST_F(Server, PeerClosingBeforeTheEndOfItsHeadGetsNothing) {
    const quint16 p = port;
    const auto answer = offThread([p] {
        Client c(p);
        c.send("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        c.finishSending();
        return c.readToEnd();
    });
    ASSERT_TRUE(answer);
    // Empty but present: the server closed cleanly and sent nothing, not even an error status.
    EXPECT_TRUE(answer->isEmpty());
    EXPECT_TRUE(requests.empty());
}

TEST_F(Server, SlowHandlerDoesNotHoldUpAnotherConnection) {
    Gate gate;
    std::vector<QString> answeredOrder;
    server.handler = [&gate](const QString&, const QString& path,
                             const std::optional<QString>&) -> QCoro::Task<LinkResponse> {
        // The inner lambda is the coroutine and captures nothing; its frame holds a copy of the
        // path and a reference to the gate, which lives to the end of the test. So the waiting
        // request does not depend on the handler's arguments.
        return [](Gate& g, QString p) -> QCoro::Task<LinkResponse> {
            if (p == u"/slow") co_await g.wait();
            co_return LinkResponse{200, QJsonObject{{"path", p}}};
        }(gate, path);
    };
    const quint16 p = port;
    // Started without offThread, which would wait for the result; here the main thread has to go
    // on while this client is stuck.
    auto slow = std::async(std::launch::async, [p] {
        Client c(p);
        c.send("POST /slow HTTP/1.1\r\n\r\n");
        return c.readToEnd();
    });
    // The fast request may start only once the slow one is held at the gate. Otherwise it could be
    // answered first without proving anything.
    ASSERT_TRUE(pumpUntil([&] { return gate.hasWaiters(); }, 10000));
    const auto fast = exchange("GET /fast HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(fast);
    EXPECT_EQ(body(*fast).value("path"), "/fast");
    EXPECT_NE(slow.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the slow one is still waiting";
    gate.release();
    // The answer is written by the event loop, so the loop must turn again after the release
    // before get() is called.
    pumpUntil([&] { return slow.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10000);
    const auto slowAnswer = slow.get();
    ASSERT_TRUE(slowAnswer);
    EXPECT_EQ(body(*slowAnswer).value("path"), "/slow");
}

TEST_F(Server, ListensOnBothLoopbacksAndCurlTalksToIt) {
    // A machine without an IPv6 loopback skips this part; the IPv4 part below runs in either case.
    if (server.listensOnIPv6()) {
        const quint16 p = port;
        const auto answer = offThread([p] {
            Client c(p, true);
            c.send("GET /six HTTP/1.1\r\nHost: [::1]\r\n\r\n");
            return c.readToEnd();
        });
        ASSERT_TRUE(answer);
        EXPECT_EQ(body(*answer).value("path"), "/six");
    }
    const QString url = QStringLiteral("http://127.0.0.1:%1/share-ended").arg(port);
    // waitForFinished blocks its thread, so curl runs off the main thread, where the server needs
    // the event loop. The QProcess is made and used on that same thread.
    const auto out = offThread([url] {
        QProcess curl;
        curl.start("curl", {"-s", "-i", "-X", "POST", "-H", "Origin: chrome-extension://abc", "-H",
                            "Content-Type: application/json", "-d", R"({"tab":1})", url});
        curl.waitForFinished(20000);
        return curl.readAllStandardOutput();
    });
    EXPECT_TRUE(out.startsWith("HTTP/1.1 200 OK\r\n")) << out.constData();
    EXPECT_TRUE(out.endsWith("\r\n\r\n{\"path\":\"/share-ended\"}")) << out.constData();
    // back() on an empty vector is undefined, so this has to stop the test. The count is not
    // fixed, as the IPv6 request above may have been recorded too.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method, "POST");
    EXPECT_EQ(requests.back().origin, "chrome-extension://abc");
}

TEST_F(Server, TakenPortIsAnErrorOfStart) {
    LocalServer second;
    try {
        // The fixture's server holds this port, so start must throw. If it returns, FAIL ends the
        // test.
        second.start(port);
        FAIL() << "a second server on the same port started";
    } catch (const LocalServerError& e) {
        EXPECT_FALSE(e.description().isEmpty());
    }
}

TEST_F(Server, IdleConnectionsBeyondTheLimitMakeRoomForNewOnes) {
    server.setMaxConnections(8);
    const quint16 p = port;
    struct Seen {
        int closedIdle = 0;
        std::optional<QByteArray> answer;
    };
    const Seen seen = offThread([p] {
        Seen s;
        std::vector<std::unique_ptr<Client>> idle;
        // These 20 and the real request make 21 connections. With a limit of 8, 13 have to go, and
        // the 7 newest idle ones stay beside the request.
        for (int i = 0; i < 20; ++i) {
            idle.push_back(std::make_unique<Client>(p));
            idle.back()->send("GET /idle");  // a head that never ends
        }
        Client c(p);
        c.send("GET /status HTTP/1.1\r\n\r\n");
        // The answer is read before the idle clients are checked: the request connected last, so
        // by then the server has made its room. Each client that is still open costs the full 200
        // ms below.
        s.answer = c.readToEnd();
        for (auto& i : idle)
            if (i->closedByPeer(200)) ++s.closedIdle;
        return s;
    });
    ASSERT_TRUE(seen.answer);
    EXPECT_TRUE(seen.answer->startsWith("HTTP/1.1 200 OK"));
    EXPECT_EQ(seen.closedIdle, 13) << "the oldest idle ones were closed, the newest 7 stay open";
}

// Out of file descriptors: accepting goes on once an idle connection has made room.
TEST_F(Server, RunningOutOfDescriptorsDoesNotStopTheServer) {
    // Kept to be put back at the end. Lowering just the soft limit leaves the hard one alone, so
    // the process may raise it again.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    // A limit that leaves 24 free descriptor numbers (accept takes the lowest free one).
    int limit = 0;
    // Counts unused numbers from 0 upwards and stops one past the 24th. If 0 to 9 are open, 10 to
    // 33 are the free ones and the limit becomes 34.
    for (int free = 0; free < 24; ++limit)
        if (::fcntl(limit, F_GETFD) == -1) ++free;
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(limit);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // The clients run in a child process, whose descriptors do not count against ours.
    int pipeFds[2];
    // Made under the low limit, so the pipe takes two of the 24 free numbers; the parent gives one
    // back after the fork. The 60 idle clients are still far more than fit.
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    // The child gets the old limit back because it opens 61 sockets. It leaves with _exit, so it
    // neither destroys the fixture nor goes on with the other tests.
    if (child == 0) {
        ::setrlimit(RLIMIT_NOFILE, &old);
        std::vector<std::unique_ptr<Client>> idle;
        for (int i = 0; i < 60; ++i) {
            idle.push_back(std::make_unique<Client>(port));
            idle.back()->send("GET /idle");
        }
        Client c(port);
        c.send("GET /status HTTP/1.1\r\n\r\n");
        const auto answer = c.readToEnd();
        const char result = answer && answer->startsWith("HTTP/1.1 200 OK") ? 'y' : 'n';
        (void)!::write(pipeFds[1], &result, 1);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    char result = 0;
    // poll does not wait, so the event loop keeps serving the child's clients. The child's death
    // also ends the wait, because the parent has closed its own write end; result then stays 0 and
    // the check fails.
    pumpUntil(
        [&] {
            pollfd pf{pipeFds[0], POLLIN, 0};
            return ::poll(&pf, 1, 0) > 0;
        },
        30000);
    (void)!::read(pipeFds[0], &result, 1);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::setrlimit(RLIMIT_NOFILE, &old);
    // The checks come after the child is reaped and the limit restored, so a failure here leaves
    // neither behind for the next test.
    EXPECT_EQ(result, 'y') << "a request after the descriptors ran out is answered";
    EXPECT_TRUE(log.lines.isEmpty()) << "running short of descriptors is not a failure of the listener";
}

TEST_F(Server, AnsweredConnectionIsClosedAfterALingerEvenWhenThePeerStaysOpen) {
    const quint16 p = port;
    // This client can live on the main thread because the kernel completes the connect and takes
    // the short request without the event loop. Nothing reads from it until the server has let go.
    Client c(p);
    ASSERT_TRUE(c.send("GET /status HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(pumpUntil([&] { return requests.size() == 1; }));
    // The peer reads nothing and never closes: the server lets go of it once the linger is over.
    EXPECT_TRUE(pumpUntil([&] { return server.openConnections() == 0; }, 3 * LocalServer::lingerMs));
    // The answer has waited in the client's receive buffer. It can still be read in full after the
    // server closed, followed by a clean end, which a reset would have spoiled.
    const auto answer = offThread([&c] { return c.readToEnd(); });
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->startsWith("HTTP/1.1 200 OK"));
}
