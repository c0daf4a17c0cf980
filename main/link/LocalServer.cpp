#include "LocalServer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTimer>
#include <algorithm>
#include <cerrno>

#include "Log.h"

namespace {

// A listener that hands each accepted socket to the server as a plain descriptor: the server
// reads and writes it itself, so that it can answer a peer that already finished sending and
// close gracefully after the answer (a QTcpSocket closes as soon as the peer finishes).
class Listener : public QTcpServer {
public:
    explicit Listener(std::function<void(qintptr)> onAccept) : m_onAccept(std::move(onAccept)) {}

protected:
    void incomingConnection(qintptr descriptor) override { m_onAccept(descriptor); }

private:
    std::function<void(qintptr)> m_onAccept;
};

}  // namespace

// One accepted connection: receiving its head, then answering, then reading and dropping what
// the peer still sends until it closes (or the linger time runs out).
class LinkConnection : public QObject {
public:
    enum class State { receiving, answering, lingering };

    LinkConnection(LocalServer* server, int fd) : QObject(server), m_server(server), m_fd(fd) {
        m_read = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        m_write = new QSocketNotifier(fd, QSocketNotifier::Write, this);
        m_write->setEnabled(false);
        QObject::connect(m_read, &QSocketNotifier::activated, this, [this] { readable(); });
        QObject::connect(m_write, &QSocketNotifier::activated, this, [this] { flush(); });
    }
    ~LinkConnection() override {
        if (m_fd >= 0) ::close(m_fd);
    }

    State state() const { return m_state; }

    // Sends the whole answer, then lingers.
    void send(const QByteArray& bytes) {
        if (m_state != State::answering) return;
        m_out = bytes;
        flush();
    }

    // Closes at once, without an answer.
    void drop() {
        if (m_closed) return;
        m_closed = true;
        m_read->setEnabled(false);
        m_write->setEnabled(false);
        m_server->closed(this);
        deleteLater();
    }

private:
    void readable() {
        char chunk[HeadBuffer::maxReceive];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (m_state == State::lingering) {
            if (n <= 0) drop();  // the peer has closed (or failed): done
            return;
        }
        // receiving: the head is looked for first, so a head is answered even when the peer
        // finished right after it.
        if (n > 0 && m_buffer.append(chunk, n) == HeadBuffer::State::complete) {
            m_state = State::answering;
            m_read->setEnabled(false);  // nothing more is read until the answer is out
            m_server->respond(this, m_buffer.head());
            return;
        }
        if (n <= 0 || m_buffer.state() == HeadBuffer::State::tooLarge) drop();
    }

    void flush() {
        while (m_sent < m_out.size()) {
            const ssize_t n =
                ::send(m_fd, m_out.constData() + m_sent, static_cast<size_t>(m_out.size() - m_sent), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                m_write->setEnabled(true);
                return;
            }
            if (n <= 0) {  // the send failed: the connection goes all the same
                drop();
                return;
            }
            m_sent += n;
        }
        m_write->setEnabled(false);
        // The answer is out: finish our side and drop what still comes until the peer closes.
        ::shutdown(m_fd, SHUT_WR);
        m_state = State::lingering;
        m_lingerSince.start();
        m_read->setEnabled(true);
        m_server->lingering();
    }

public:
    bool lingeredOut() const { return m_state == State::lingering && m_lingerSince.hasExpired(LocalServer::lingerMs); }

private:
    LocalServer* m_server;
    int m_fd;
    QSocketNotifier* m_read;
    QSocketNotifier* m_write;
    HeadBuffer m_buffer;
    State m_state = State::receiving;
    QByteArray m_out;
    qsizetype m_sent = 0;
    bool m_closed = false;
    QElapsedTimer m_lingerSince;
};

LocalServer::LocalServer(Log* log, QObject* parent) : QObject(parent), m_log(log) {
    // One sweep for every lingering connection (a timer each would cost more with many).
    m_sweep = new QTimer(this);
    m_sweep->setInterval(lingerMs / 4);
    connect(m_sweep, &QTimer::timeout, this, [this] {
        std::vector<LinkConnection*> done;
        bool lingering = false;
        for (LinkConnection* c : m_connections) {
            if (c->lingeredOut())
                done.push_back(c);
            else if (c->state() == LinkConnection::State::lingering)
                lingering = true;
        }
        for (LinkConnection* c : done) c->drop();
        if (!lingering) m_sweep->stop();
    });
}

void LocalServer::lingering() {
    if (!m_sweep->isActive()) m_sweep->start();
}

// Connections are children: they close their descriptors as they go, without reporting back.
LocalServer::~LocalServer() = default;

void LocalServer::start(quint16 listenPort) {
    auto make = [this] {
        auto listener = std::make_unique<Listener>([this](qintptr fd) { accept(fd); });
        listener->setListenBacklogSize(1024);
        QTcpServer* raw = listener.get();
        connect(raw, &QTcpServer::acceptError, this, [this, raw] { acceptFailed(raw); });
        return listener;
    };
    // QTcpServer listens with SO_REUSEADDR on Unix: a port left in TIME_WAIT is taken again.
    auto v4 = make();
    if (!v4->listen(QHostAddress::LocalHost, listenPort)) throw LocalServerError(v4->errorString());
    auto v6 = make();
    if (!v6->listen(QHostAddress::LocalHostIPv6, v4->serverPort())) {
        const QAbstractSocket::SocketError error = v6->serverError();
        // A system without an IPv6 loopback is served over IPv4 alone; a port taken there is not.
        if (error != QAbstractSocket::UnsupportedSocketOperationError &&
            error != QAbstractSocket::SocketAddressNotAvailableError)
            throw LocalServerError(v6->errorString());
        v6.reset();
    }
    m_v4 = std::move(v4);
    m_v6 = std::move(v6);
}

quint16 LocalServer::listeningPort() const { return m_v4 ? m_v4->serverPort() : 0; }

bool LocalServer::listensOnIPv6() const { return m_v6 != nullptr; }

void LocalServer::accept(qintptr descriptor) {
    const int fd = static_cast<int>(descriptor);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (static_cast<int>(m_connections.size()) >= m_maxConnections) {
        auto idle = std::find_if(m_connections.begin(), m_connections.end(),
                                 [](LinkConnection* c) { return c->state() == LinkConnection::State::receiving; });
        if (idle == m_connections.end()) {
            ::close(fd);  // every open connection is being answered: this one waits for none
            return;
        }
        (*idle)->drop();
    }
    auto* connection = new LinkConnection(this, fd);
    m_connections.push_back(connection);
}

void LocalServer::acceptFailed(QTcpServer* listener) {
    if (listener->serverError() == QAbstractSocket::SocketResourceError) {
        // Out of descriptors (or memory) for the moment: not a failed listener. The oldest idle
        // connection makes room, and accepting goes on (a moment later, when there was none).
        auto idle = std::find_if(m_connections.begin(), m_connections.end(),
                                 [](LinkConnection* c) { return c->state() == LinkConnection::State::receiving; });
        if (idle != m_connections.end()) {
            (*idle)->drop();
            listener->resumeAccepting();
        } else {
            QPointer<QTcpServer> weak(listener);
            QTimer::singleShot(200, this, [weak] {
                if (weak) weak->resumeAccepting();
            });
        }
        return;
    }
    // Any other failure leaves the listener down until the program is started again.
    if (m_log) m_log->write(QStringLiteral("Umbraline: server failed: ") + listener->errorString());
}

void LocalServer::respond(LinkConnection* connection, const QByteArray& head) {
    RequestHead request = parseRequestHead(head);
    LinkHandler current = handler;  // a later change of the handler does not affect this request
    QPointer<LinkConnection> weak(connection);
    QMetaObject::invokeMethod(
        this,
        [weak, request = std::move(request), current = std::move(current)] { (void)answer(weak, request, current); },
        Qt::QueuedConnection);
}

QCoro::Task<> LocalServer::answer(QPointer<LinkConnection> connection, RequestHead request, LinkHandler handler) {
    LinkResponse response;
    if (!request.hostIsLoopback)
        response = {403, QJsonObject{{QStringLiteral("error"), QStringLiteral("forbidden")}}};
    else if (!handler)
        response = {503, QJsonObject{{QStringLiteral("error"), QStringLiteral("not ready")}}};
    else
        response = co_await handler(request.method, request.path, request.origin);
    if (connection) connection->send(responseBytes(response.code, response.body));
}

void LocalServer::closed(LinkConnection* connection) { m_connections.remove(connection); }

QString LocalServer::reasonPhrase(int code) {
    switch (code) {
    case 200: return QStringLiteral("OK");
    case 403: return QStringLiteral("Forbidden");
    case 404: return QStringLiteral("Not Found");
    default: return QStringLiteral("Error");
    }
}

QByteArray LocalServer::responseBytes(int code, const QJsonObject& body) {
    // A JSON object always serializes; "{}" stands in should it ever give nothing.
    QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
    if (json.isEmpty()) json = "{}";
    const QString head = QStringLiteral("HTTP/1.1 ") + QString::number(code) + QLatin1Char(' ') + reasonPhrase(code) +
                         QStringLiteral("\r\nContent-Type: application/json\r\n") + QStringLiteral("Content-Length: ") +
                         QString::number(json.size()) +
                         QStringLiteral("\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
    return head.toUtf8() + json;
}
