// What keeps one HTTP client from holding up the endpoint or the reader: a
// request must come whole within RequestTimeout of the connection or of the
// last answer, and may be at most MaxRequestBytes; a client that does not
// read its answers is dropped before they pile up. The HTTP server reads the
// socket after the guard has counted what came.
#pragma once

#include <QObject>
#include <QTcpServer>
#include <QTimer>

#include <chrono>

class QTcpSocket;

namespace metrics {

inline constexpr std::chrono::milliseconds RequestTimeout{5000};
inline constexpr qint64 MaxRequestBytes = 64 * 1024;
inline constexpr qint64 MaxUnreadAnswerBytes = 256 * 1024;
inline constexpr int MaxClients = 32;

class ClientGuard : public QObject {
    Q_OBJECT
public:
    // Becomes the socket's child: it lives as long as the connection.
    explicit ClientGuard(QTcpSocket *socket);

private:
    void received();
    void answered();
    void drop();

    QTcpSocket *socket_;
    QTimer deadline_;
    qint64 requestBytes_ = 0;
};

// A QTcpServer whose connections each get a guard before the HTTP server
// sees them, and that takes no more than MaxClients at once.
class GuardedTcpServer : public QTcpServer {
    Q_OBJECT
public:
    using QTcpServer::QTcpServer;

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    int clients_ = 0;
};

}  // namespace metrics
