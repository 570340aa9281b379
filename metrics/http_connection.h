// One client of the endpoint, over its socket: it reads what the client
// sends into a buffer of its own (so every byte is counted once), answers
// each whole request in turn, and ends the connection of a client that
// holds it up: a request must come whole within RequestTimeout of the
// connection or of the last answer and may be at most MaxRequestBytes; a
// client that leaves more than MaxUnreadAnswerBytes of its answers unread, or
// asks more than MaxRequestsPerSecond times in a second, is dropped. Whoever holds the connection may drop it to
// make room for another (HttpServer), so it says how far the client got.
#pragma once

#include "http.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

class QTcpSocket;

namespace metrics {

inline constexpr std::chrono::milliseconds RequestTimeout{5000};
// After "Connection: close": how long the client may take to read the last
// answer and close its end before the connection is cut.
inline constexpr std::chrono::milliseconds LingerTimeout{2000};
inline constexpr qint64 MaxRequestBytes = 64 * 1024;
inline constexpr qint64 MaxUnreadAnswerBytes = 256 * 1024;
// Pipelined requests are answered this much at a time, so that a client that
// asks many at once and reads them is not taken for one that does not read.
inline constexpr qint64 AnswersPerTurn = 64 * 1024;
inline constexpr int MaxRequestsPerSecond = 32;   // on one connection

using Answerer = std::function<HttpAnswer(const HttpRequest &)>;

class HttpConnection : public QObject {
    Q_OBJECT
public:
    // How far the client got: what a connection that has to make room for
    // another is chosen by, the least first.
    enum class Stage {
        Connected,   // nothing sent since the connection
        Asking,      // part of a request
        Waiting,     // answered, kept alive for the next request
        Answering,   // answers not all written out yet, or closing after the last
    };

    // Takes the socket, connected; ended by closed() and then deleted.
    HttpConnection(QTcpSocket *socket, Answerer answerer, QObject *parent = nullptr);
    ~HttpConnection() override;

    Stage stage() const;
    qint64 msecsInStage() const { return inStage_.elapsed(); }
    const QHostAddress &peer() const { return peer_; }
    void drop(const char *why);

Q_SIGNALS:
    // Once, when the connection has ended whichever way.
    void closed(HttpConnection *connection);

private:
    void received();
    void answerWhatCame();
    void written();
    void close();
    void enter(Stage stage);
    bool bytesWaiting() const;
    qint64 unreadAnswerBytes() const;
    bool withinRequestRate();

    QTcpSocket *socket_;
    Answerer answerer_;
    QHostAddress peer_;
    QByteArray buffer_;
    Stage stage_ = Stage::Connected;
    bool closing_ = false, ended_ = false;
    QElapsedTimer inStage_;
    QElapsedTimer rateWindow_;   // since the first request of this second
    int requestsInWindow_ = 0;
    QTimer deadline_;
};

}  // namespace metrics
