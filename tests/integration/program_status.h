#pragma once
// The running program's link answer (GET /status on its port), for tests that start the program
// and wait until it runs.
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QThread>

// GET /status of the program's link; an empty object while nothing answers.
inline QJsonObject status(quint16 port) {
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", port);
    if (!socket.waitForConnected(1000)) return {};
    socket.write(
        QStringLiteral("GET /status HTTP/1.1\r\nHost: 127.0.0.1:%1\r\nConnection: close\r\n\r\n").arg(port).toUtf8());
    QByteArray reply;
    while (socket.waitForReadyRead(3000)) reply += socket.readAll();
    reply += socket.readAll();
    const qsizetype body = reply.indexOf("\r\n\r\n");
    if (!reply.startsWith("HTTP/1.1 200") || body < 0) return {};
    return QJsonDocument::fromJson(reply.mid(body + 4)).object();
}

inline QJsonObject waitForStatus(quint16 port) {
    for (int i = 0; i < 150; ++i) {
        const QJsonObject answer = status(port);
        if (!answer.isEmpty()) return answer;
        QThread::msleep(100);
    }
    return {};
}
