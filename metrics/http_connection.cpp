#include "http_connection.h"

#include "tally.h"

#include <QTcpSocket>

#include <sys/ioctl.h>
#include <sys/socket.h>

namespace metrics {

HttpConnection::HttpConnection(QTcpSocket *socket, Answerer answerer, QObject *parent)
    : QObject(parent), socket_(socket), answerer_(std::move(answerer)), peer_(socket->peerAddress())
{
    socket_->setParent(this);
    // What Qt reads from the kernel ahead of this is bounded as well.
    socket_->setReadBufferSize(MaxRequestBytes);
    deadline_.setSingleShot(true);
    connect(&deadline_, &QTimer::timeout, this,
            [this] { drop(closing_ ? "did not close after its last answer" : "no whole request in time"); });
    connect(socket_, &QTcpSocket::readyRead, this, &HttpConnection::received);
    connect(socket_, &QTcpSocket::bytesWritten, this, &HttpConnection::written);
    connect(socket_, &QTcpSocket::disconnected, this, [this] { close(); });
    connect(socket_, &QTcpSocket::errorOccurred, this, [this] { close(); });
    enter(Stage::Connected);
    deadline_.start(RequestTimeout);
}

HttpConnection::~HttpConnection() = default;

HttpConnection::Stage HttpConnection::stage() const
{
    // A request the client has sent and that is not read yet counts as asked.
    if ((stage_ == Stage::Connected || stage_ == Stage::Waiting) && bytesWaiting())
        return Stage::Asking;
    return stage_;
}

bool HttpConnection::bytesWaiting() const
{
    int inKernel = 0;
    return !buffer_.isEmpty() || socket_->bytesAvailable() > 0
           || (::ioctl(int(socket_->socketDescriptor()), FIONREAD, &inKernel) == 0 && inKernel > 0);
}

// What the client has not taken of its answers: in Qt's buffer, and in the
// kernel's (sent but not acknowledged, or not sent for want of room).
qint64 HttpConnection::unreadAnswerBytes() const
{
    int inKernel = 0;
    if (::ioctl(int(socket_->socketDescriptor()), TIOCOUTQ, &inKernel) != 0)
        inKernel = 0;
    return socket_->bytesToWrite() + inKernel;
}

// A scraper asks once a second or less often; a client that asks many
// times a second on one connection only costs the reader, and is dropped.
bool HttpConnection::withinRequestRate()
{
    if (!rateWindow_.isValid() || rateWindow_.elapsed() >= 1000) {
        rateWindow_.start();
        requestsInWindow_ = 0;
    }
    return ++requestsInWindow_ <= MaxRequestsPerSecond;
}

void HttpConnection::drop(const char *why)
{
    qCDebug(lcMetrics) << "client" << peer_.toString() << "dropped:" << why;
    close();
}

void HttpConnection::received()
{
    if (closing_) {
        socket_->readAll();   // after the last answer: nothing more is answered
        return;
    }
    answerWhatCame();
}

// Every whole request that came, in turn, while the client reads its answers.
void HttpConnection::answerWhatCame()
{
    qsizetype done = 0;   // what this turn answered, taken off the buffer at its end
    // A turn's worth at a time; the rest once Qt has handed it to the kernel.
    while (!closing_ && !ended_ && socket_->bytesToWrite() < AnswersPerTurn) {
        const qint64 room = MaxRequestBytes + 1 - (buffer_.size() - done);
        if (room > 0 && socket_->bytesAvailable() > 0)
            buffer_ += socket_->read(room);
        if (buffer_.size() == done)
            break;
        const ParsedRequest parsed = parseRequest(QByteArrayView(buffer_).sliced(done), MaxRequestBytes);
        HttpAnswer refusal{0, "text/plain", {}, {}};
        switch (parsed.outcome) {
        case ParsedRequest::Incomplete:
            enter(Stage::Asking);
            buffer_.remove(0, done);
            return;
        case ParsedRequest::TooLong:
            drop("request too long");
            return;
        case ParsedRequest::Bad: refusal = {400, "text/plain", "bad request\n", {}}; break;
        case ParsedRequest::VersionNotSupported: refusal = {505, "text/plain", "HTTP/1.1 only\n", {}}; break;
        case ParsedRequest::BodyNotSupported: refusal = {501, "text/plain", "no request bodies\n", {}}; break;
        case ParsedRequest::Complete: break;
        }
        if (unreadAnswerBytes() > MaxUnreadAnswerBytes) {
            drop("answers not read");
            return;
        }
        if (!withinRequestRate()) {
            drop("too many requests");
            return;
        }
        // One answer for each request, whatever it asked for.
        const bool keepAlive = refusal.status == 0 && parsed.request.keepAlive;
        const HttpAnswer answer = refusal.status == 0 ? answerer_(parsed.request) : refusal;
        socket_->write(answerBytes(answer, parsed.request.method != "HEAD", !keepAlive));
        done += parsed.size;
        enter(Stage::Answering);
        if (!keepAlive) {
            closing_ = true;
            buffer_.clear();
            deadline_.start(RequestTimeout);   // to read the last answer
            written();
            return;
        }
    }
    buffer_.remove(0, done);
}

void HttpConnection::written()
{
    if (socket_->bytesToWrite() > 0) {
        if (!closing_)
            answerWhatCame();
        return;
    }
    if (closing_) {
        // All said: the client closes first, so that its last answer is
        // never lost to a reset for what it sent after it.
        ::shutdown(int(socket_->socketDescriptor()), SHUT_WR);
        deadline_.start(LingerTimeout);
        return;
    }
    enter(buffer_.isEmpty() ? Stage::Waiting : Stage::Asking);
    deadline_.start(RequestTimeout);
    answerWhatCame();   // the requests that waited for the client to read
}

void HttpConnection::close()
{
    if (ended_)
        return;
    ended_ = true;
    deadline_.stop();
    socket_->disconnect(this);
    socket_->abort();
    Q_EMIT closed(this);
    deleteLater();
}

void HttpConnection::enter(Stage stage)
{
    if (stage != stage_ || !inStage_.isValid())
        inStage_.start();
    stage_ = stage;
}

}  // namespace metrics
