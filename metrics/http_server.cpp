/*
 * Accepts connections at a bounded rate and keeps a bounded number of them, each as an
 * HttpConnection. The notifier reports waiting clients, acceptWaiting() takes them from the
 * kernel's queue, and admit() frees a place if needed before it adds the new one to connections_.
 * When a window's share is used up the notifier is switched off, and the resume_ timer switches it
 * on again. A connection leaves the list through its closed() signal, however it ended.
 */
#include "http_server.h"

#include "tally.h"

#include <QHash>
#include <QSocketNotifier>
#include <QTcpSocket>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

namespace metrics {

// The timer's handler uses notifier_ unchecked: the timer is started from acceptWaiting(), which
// runs once listen() has made the notifier.
HttpServer::HttpServer(Answerer answerer, QObject *parent) : QObject(parent), answerer_(std::move(answerer))
{
    resume_.setSingleShot(true);
    connect(&resume_, &QTimer::timeout, this, [this] { notifier_->setEnabled(true); });
}

HttpServer::~HttpServer()
{
    delete notifier_;   // before the descriptor it watches is closed
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

bool HttpServer::listen(const QHostAddress &address, quint16 port, QString &error)
{
    listener_.setListenBacklogSize(128);
    if (!listener_.listen(address, port)) {
        error = listener_.errorString();
        return false;
    }
    // QTcpServer would accept all that comes at once, and only up to a
    // count of pending connections: the accepting is done here instead, on
    // a descriptor of its own so that its notifier is the only one.
    listener_.pauseAccepting();
    // The duplicate shares the listener's queue and its non-blocking mode, so accept4 fails with
    // EAGAIN on an empty queue and does not stall the event loop.
    descriptor_ = ::fcntl(int(listener_.socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    if (descriptor_ < 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        listener_.close();
        return false;
    }
    notifier_ = new QSocketNotifier(descriptor_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &HttpServer::acceptWaiting);
    return true;
}

void HttpServer::acceptWaiting()
{
    if (!window_.isValid() || window_.elapsed() >= AcceptWindow.count()) {
        window_.start();
        acceptedInWindow_ = 0;
    }
    while (acceptedInWindow_ < AcceptsPerWindow) {
        const int descriptor = ::accept4(descriptor_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (descriptor < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            // Out of descriptors or memory: tried again in a while, not at once.
            qCDebug(lcMetrics) << "cannot take a connection:" << std::strerror(errno);
            // The client is still queued, so an enabled notifier would fire again immediately and
            // spin.
            pauseAccepting(AcceptWindow);
            return;
        }
        ++acceptedInWindow_;
        admit(descriptor);
    }
    // With 20 accepted after 30 ms, the pause is the remaining 70 ms.
    pauseAccepting(AcceptWindow - std::chrono::milliseconds(window_.elapsed()));
}

void HttpServer::admit(int descriptor)
{
    auto *socket = new QTcpSocket;
    if (!socket->setSocketDescriptor(descriptor)) {
        ::close(descriptor);
        delete socket;
        return;
    }
    // Done before the newcomer is listed, so it cannot be the one dropped.
    makeRoomFor(socket->peerAddress());
    auto *connection = new HttpConnection(socket, answerer_, this);
    connections_.append(connection);
    connect(connection, &HttpConnection::closed, this, [this](HttpConnection *c) { connections_.removeOne(c); });
}

void HttpServer::makeRoomFor(const QHostAddress &peer)
{
    QHash<QHostAddress, int> held;
    for (const HttpConnection *c : std::as_const(connections_))
        ++held[c->peer()];
    // A peer at its own limit gives up one of its own, even with places free elsewhere. Otherwise
    // the peer with the most pays, and the newcomer's own address if none has more.
    QHostAddress whose = peer;
    if (held.value(peer) < MaxClientsPerPeer) {
        if (connections_.size() < MaxClients)
            return;
        // All are taken: a place is freed where there are most.
        for (auto it = held.cbegin(); it != held.cend(); ++it)
            if (it.value() > held.value(whose))
                whose = it.key();
    }
    HttpConnection *least = nullptr;
    // The smallest tuple goes first, so the order of Stage's enumerators matters: Connected for
    // 3000 ms is (0, -3000), ahead of (0, -10) and of (1, -4000).
    const auto rank = [](const HttpConnection *c) { return std::make_tuple(int(c->stage()), -c->msecsInStage()); };
    for (HttpConnection *c : std::as_const(connections_))
        if (c->peer() == whose && (!least || rank(c) < rank(least)))
            least = c;
    // Dropping emits closed() at once, which changes connections_, so it has to wait until the
    // loop over the list is done.
    if (least)
        least->drop("making room for a new connection");
}

void HttpServer::pauseAccepting(std::chrono::milliseconds howLong)
{
    notifier_->setEnabled(false);
    // The window may have run out during the accepting, which makes the remainder zero or
    // negative.
    resume_.start(std::max(howLong, std::chrono::milliseconds(1)));
}

}  // namespace metrics
