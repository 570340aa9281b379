// The endpoint's listener: it takes every new connection, and when one
// client address holds MaxClientsPerPeer of them, or all together hold
// MaxClients, the new one takes the place of the connection that has done
// least (nothing sent at all before part of a request, before a kept-alive
// one; the longest-waiting first). So clients that connect and say nothing,
// however many and however often they come back, never keep out a scraper
// that asks as soon as it is connected. It accepts at most AcceptsPerWindow
// connections in each AcceptWindow and leaves the rest in the kernel's
// queue meanwhile: a client that connects in a loop costs the reader a
// bounded share of a core.
#pragma once

#include "http_connection.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QTimer>

#include <chrono>

class QSocketNotifier;

namespace metrics {

inline constexpr int MaxClientsPerPeer = 64;
inline constexpr int MaxClients = 128;
inline constexpr int AcceptsPerWindow = 20;
inline constexpr std::chrono::milliseconds AcceptWindow{100};

class HttpServer : public QObject {
    Q_OBJECT
public:
    explicit HttpServer(Answerer answerer, QObject *parent = nullptr);
    ~HttpServer() override;

    // False with the reason, as QTcpServer says it, if it cannot listen there.
    bool listen(const QHostAddress &address, quint16 port, QString &error);

private:
    void acceptWaiting();
    void admit(int descriptor);
    void makeRoomFor(const QHostAddress &peer);
    void pauseAccepting(std::chrono::milliseconds howLong);

    Answerer answerer_;
    QTcpServer listener_;          // binds and listens; the accepting is done here
    int descriptor_ = -1;          // a duplicate of the listener's, for accept4(2)
    QSocketNotifier *notifier_ = nullptr;
    QTimer resume_;
    QElapsedTimer window_;
    int acceptedInWindow_ = 0;
    QList<HttpConnection *> connections_;
};

}  // namespace metrics
