#pragma once
// The program's only network endpoint: a minimal HTTP/1.1 server on the loopback interface
// (127.0.0.1 and ::1) for the companion browser extension. One request per connection; only the
// head is read (method, path, Origin); every answer is a JSON document, and the connection is
// closed after it. What a request means is decided by the installed handler.
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>

#include "link/RequestHead.h"

class Log;
class QTcpServer;
class QTimer;
class LinkConnection;

struct LinkResponse {
    int code = 200;
    QJsonObject body;
};

// Answers one request on the main thread: (method, path, origin) -> (status code, body).
using LinkHandler = std::function<QCoro::Task<LinkResponse>(const QString& method, const QString& path,
                                                            const std::optional<QString>& origin)>;

// The listener could not be had (the port is taken by another copy of the program, say).
class LocalServerError : public std::runtime_error {
public:
    explicit LocalServerError(const QString& description)
        : std::runtime_error(description.toStdString()), m_description(description) {}
    const QString& description() const { return m_description; }

private:
    QString m_description;
};

class LocalServer : public QObject {
    Q_OBJECT
public:
    static constexpr quint16 port = 47823;
    // Connections open at once. A new one beyond it closes the oldest that has not sent its head
    // yet (or itself, when every open one is being answered): idle connections cannot use up the
    // process's file descriptors and so shut others out.
    static constexpr int defaultMaxConnections = 512;
    // After the answer, what the peer still sends (a body, a second request) is read and dropped
    // for at least this long (and at most a quarter more), so that closing does not reset the connection under an
    // answer the peer has not read yet.
    static constexpr int lingerMs = 2000;

    // log: where a failure of the listener is written; may be null.
    explicit LocalServer(Log* log = nullptr, QObject* parent = nullptr);
    ~LocalServer() override;

    // Set before start(); a later change affects only requests whose head arrives after it.
    LinkHandler handler;

    // Listens on 127.0.0.1 and ::1 at listenPort with address reuse (0: a free port, for tests).
    // Throws LocalServerError when the IPv4 loopback, or the IPv6 loopback where the system has
    // one, cannot be listened on. Returns at once.
    void start(quint16 listenPort = port);
    quint16 listeningPort() const;
    bool listensOnIPv6() const;

    void setMaxConnections(int n) { m_maxConnections = n; }
    int openConnections() const { return static_cast<int>(m_connections.size()); }

    // The whole response: status line, the four headers, the body as compact JSON.
    static QByteArray responseBytes(int code, const QJsonObject& body);
    static QString reasonPhrase(int code);

private:
    friend class LinkConnection;
    void accept(qintptr descriptor);
    void acceptFailed(QTcpServer* listener);
    void respond(LinkConnection* connection, const QByteArray& head);
    void closed(LinkConnection* connection);
    void lingering();  // a connection's answer is out: the sweep drops it after lingerMs
    static QCoro::Task<> answer(QPointer<LinkConnection> connection, RequestHead request, LinkHandler handler);

    Log* m_log;
    std::unique_ptr<QTcpServer> m_v4;
    std::unique_ptr<QTcpServer> m_v6;
    std::list<LinkConnection*> m_connections;  // in the order they were accepted
    int m_maxConnections = defaultMaxConnections;
    QTimer* m_sweep = nullptr;
    bool m_failed = false;
};
