#include "client_guard.h"

#include "tally.h"

#include <QTcpSocket>

#include <unistd.h>

namespace metrics {

ClientGuard::ClientGuard(QTcpSocket *socket) : QObject(socket), socket_(socket)
{
    deadline_.setSingleShot(true);
    deadline_.setInterval(RequestTimeout);
    connect(&deadline_, &QTimer::timeout, this, [this] {
        qCDebug(lcMetrics) << "no whole request within" << RequestTimeout.count() << "ms; dropped";
        drop();
    });
    connect(socket, &QTcpSocket::readyRead, this, &ClientGuard::received);
    connect(socket, &QTcpSocket::bytesWritten, this, &ClientGuard::answered);
    deadline_.start();
}

void ClientGuard::received()
{
    // The HTTP server takes everything that came each time it reads, so what
    // is waiting now is what came since the last time.
    requestBytes_ += socket_->bytesAvailable();
    const bool tooLong = requestBytes_ > MaxRequestBytes;
    const bool notReading = socket_->bytesToWrite() > MaxUnreadAnswerBytes;
    if (!tooLong && !notReading)
        return;
    qCDebug(lcMetrics) << (tooLong ? "request too long" : "answers not read") << "; dropped";
    // The HTTP server reads after this, in the same signal: it finds nothing
    // and the socket still open, and the drop follows before the next event.
    socket_->readAll();
    deadline_.stop();
    QMetaObject::invokeMethod(this, &ClientGuard::drop, Qt::QueuedConnection);
}

void ClientGuard::answered()
{
    requestBytes_ = 0;
    deadline_.start();
}

void ClientGuard::drop()
{
    deadline_.stop();
    socket_->abort();
}

void GuardedTcpServer::incomingConnection(qintptr socketDescriptor)
{
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        ::close(int(socketDescriptor));
        delete socket;
        return;
    }
    if (clients_ >= MaxClients) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    ++clients_;
    connect(socket, &QObject::destroyed, this, [this] { --clients_; });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    new ClientGuard(socket);
    addPendingConnection(socket);
}

}  // namespace metrics
