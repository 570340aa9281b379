#include "broker_sink.h"

#include "credentials.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMetaObject>

#include <mosquitto.h>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

Q_LOGGING_CATEGORY(lcMqtt, "taravox.mqtt", QtWarningMsg)

namespace mqtt {

namespace {

constexpr int KeepAliveSeconds = 30;
// Trying again: a second after a connection that worked was lost, then
// twice as long after each attempt that came to nothing, at most half a
// minute apart.
constexpr unsigned FirstRetrySeconds = 1, LongestRetrySeconds = 30;
// An attempt the broker has not answered (CONNACK) by then has failed: a
// host that drops connection attempts, a broker that takes the connection
// and reads nothing.
constexpr qint64 AnswerWithinMs = 10000;
// How long the network thread sleeps in the library's loop at most, as the
// library's own thread does; the end of the run wakes it at once.
constexpr qint64 LoopMs = 1000;
// At the end: for the queued rows to go out, for "offline" to be taken, then
// for the network thread to say goodbye; together well under a second.
constexpr int DrainMs = 250, OfflineMs = 150;
constexpr auto StopWithin = std::chrono::milliseconds(300);

QByteArray messageOf(const rows::Row &row)
{
    QByteArray line = rows::formatRow(rows::RowFormat::JsonLines, row);
    line.chop(1);   // one object, without the line's end
    return line;
}

// What mosquitto_publish() returns for a QoS 1 message it has queued: only
// a message it refused before queueing (a bad argument, no memory) is not.
bool handedOver(int rc)
{
    return rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO;
}

QString withoutFullStop(const QString &text)
{
    // "Connection Refused: not authorised." -> "not authorised"
    QString s = text.section(QLatin1String(": "), -1).trimmed();
    if (s.endsWith(QLatin1Char('.')))
        s.chop(1);
    if (!s.isEmpty())
        s[0] = s[0].toLower();
    return s;
}

// The library looks at errno after a callback returns: ours leave it as
// they found it.
struct KeepErrno {
    int saved = errno;
    ~KeepErrno() { errno = saved; }
};

// Bytes the kernel has taken in on the connection so far; 0 when it cannot
// tell.
quint64 bytesReceived(int fd)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0
        || length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return 0;
    return info.tcpi_bytes_received;
}

// The client library reads until the socket has nothing more, and keeps an
// incoming packet whole: a small receive buffer makes it come back to the
// loop, where the bytes are counted, every few kilobytes even from a broker
// that sends as fast as loopback goes. A client subscribed to nothing loses
// nothing by it.
void keepIncomingSmall(int fd)
{
    const int bytes = 16 * 1024;
    if (fd >= 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// Ends a connection at once, while the library still owns the socket (it
// closes it on the next attempt): nothing more comes in meanwhile.
void cutOff(int fd)
{
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

// What the network thread shares with the sink. It outlives the sink when
// the thread has to be left behind in a name lookup the library does itself
// at the end of the run: then `sink` is null, and the thread, once the
// lookup returns, ends without touching the sink again.
struct BrokerSink::Control {
    std::mutex mutex;
    std::condition_variable changed;
    BrokerSink *sink = nullptr;
    bool stopping = false;
    bool inLibraryCall = false;   // connecting: a name lookup may block there
    bool done = false;
    std::mutex errorMutex;      // alone: taken from inside the library's calls
    QString lastLibraryError;   // the first error the library logged in an attempt
};

BrokerSink::BrokerSink(const Settings &settings, std::size_t capacity, QObject *parent)
    : QObject(parent),
      settings_(settings),
      host_(settings.url.host.toUtf8()),
      topic_(settings.url.topic.toUtf8()),
      statusTopic_(settings.url.statusTopic().toUtf8()),
      control_(std::make_shared<Control>()),
      outbox_(capacity)
{
    control_->sink = this;
}

BrokerSink::~BrokerSink()
{
    // A run that ended on an error still says "offline" and leaves cleanly.
    finish();
    if (client_) {
        mosquitto_destroy(client_);
        mosquitto_lib_cleanup();
    }
}

bool BrokerSink::start(QString &error)
{
    const CredentialsResult credentials = loadCredentials(settings_.credentialsPath);
    if (!credentials.error.isEmpty()) {
        error = credentials.error;
        return false;
    }
    if (!credentials.warning.isEmpty())
        qCWarning(lcMqtt).noquote() << credentials.warning;
    if (!settings_.caFile.isEmpty()) {
        const QString problem = regularFileProblem(settings_.caFile);
        if (!problem.isEmpty()) {
            error = QStringLiteral("cannot read the certificate authorities in %1: %2").arg(settings_.caFile, problem);
            return false;
        }
    }

    mosquitto_lib_init();
    client_ = mosquitto_new(nullptr, true, control_.get());
    if (!client_) {
        mosquitto_lib_cleanup();
        error = QStringLiteral("cannot make an MQTT client: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (credentials.credentials) {
        const Credentials &c = *credentials.credentials;
        // The client library keeps copies of the password for every
        // reconnection, and frees them unwiped: a process that holds one
        // makes no core dump, for the rest of the run.
        if (!c.password.isEmpty())
            ::prctl(PR_SET_DUMPABLE, 0);
        mosquitto_username_pw_set(client_, c.user.constData(), c.password.isEmpty() ? nullptr : c.password.constData());
    }
    if (!configure(error))
        return false;
    // The connection, the host's name included, is made on the network
    // thread: a name that takes long to look up holds no poll back.
    network_ = std::thread(&BrokerSink::run, control_, this);
    return true;
}

bool BrokerSink::configure(QString &error)
{
    const auto failed = [&](const QString &what, int rc) {
        error = QStringLiteral("%1: %2").arg(what, reason(rc, errno));
        return false;
    };
    // The library's own calls from this thread (publishing) only queue: the
    // network thread alone reads and writes the socket.
    mosquitto_threaded_set(client_, true);
    int rc = mosquitto_will_set(client_, statusTopic_.constData(), 7, "offline", 1, true);
    if (rc != MOSQ_ERR_SUCCESS)
        return failed(QStringLiteral("cannot set the last will on %1").arg(settings_.url.statusTopic()), rc);
    if (settings_.url.tls) {
        rc = settings_.caFile.isEmpty()
                 ? mosquitto_int_option(client_, MOSQ_OPT_TLS_USE_OS_CERTS, 1)
                 : mosquitto_tls_set(client_, QFile::encodeName(settings_.caFile).constData(), nullptr, nullptr,
                                     nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            return failed(QStringLiteral("cannot use the certificate authorities for TLS"), rc);
        // Only TLS needs the log: the library formats a line for every packet
        // once there is a callback.
        mosquitto_log_callback_set(client_, &BrokerSink::onLog);
        if (settings_.insecure) {
            // Asked for in so many words: no check of the chain nor of the name.
            mosquitto_tls_insecure_set(client_, true);
            mosquitto_tls_opts_set(client_, 0, nullptr, nullptr);
        }
    }
    mosquitto_connect_callback_set(client_, &BrokerSink::onConnect);
    mosquitto_publish_callback_set(client_, &BrokerSink::onPublish);
    return true;
}

void BrokerSink::run(std::shared_ptr<Control> control, BrokerSink *sink)
{
    mosquitto *const client = sink->client_;
    const QByteArray host = sink->host_;
    const int port = sink->settings_.url.port;
    for (bool first = true;; first = false) {
        {
            std::lock_guard lock(control->mutex);
            if (control->stopping)
                break;
            control->inLibraryCall = true;
        }
        {
            std::lock_guard lock(control->errorMutex);
            control->lastLibraryError.clear();
        }
        // A name is looked up in here, and may take as long as the resolver
        // likes; the connection itself is made without waiting.
        const int rc = first ? mosquitto_connect_async(client, host.constData(), port, KeepAliveSeconds)
                             : mosquitto_reconnect_async(client);
        const int savedErrno = errno;
        {
            std::lock_guard lock(control->mutex);
            control->inLibraryCall = false;
            if (!control->sink)
                return;   // left behind at the end: the sink may be gone
        }
        if (rc == MOSQ_ERR_SUCCESS) {
            keepIncomingSmall(mosquitto_socket(client));
            sink->serve();
        } else {
            sink->ended(rc, savedErrno, QString());
        }
        if (!sink->waitBeforeRetry())
            break;
    }
    std::lock_guard lock(control->mutex);
    control->done = true;
    control->changed.notify_all();
}

// The library's loop on one connection, until it ends or the run does.
void BrokerSink::serve()
{
    {
        std::lock_guard lock(mutex_);
        proven_ = false;
    }
    answeredAt_ = 0;
    sinceAnswer_.start();
    QElapsedTimer since;
    since.start();
    for (;;) {
        bool stopping;
        {
            std::lock_guard lock(control_->mutex);
            stopping = control_->stopping;
        }
        if (stopping) {
            // Goodbye, so that the broker does not send the last will; the
            // DISCONNECT goes out in the next turn or two of the loop.
            mosquitto_disconnect(client_);
            for (int i = 0; i < 3 && mosquitto_socket(client_) >= 0; ++i)
                mosquitto_loop(client_, 30, 1);
            ended(MOSQ_ERR_SUCCESS, 0, QString());
            return;
        }
        const int rc = mosquitto_loop(client_, int(loopTimeout(since.elapsed())), 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            ended(rc, errno, QString());
            return;
        }
        QString problem = incomingProblem();
        if (problem.isEmpty() && since.elapsed() > AnswerWithinMs) {
            std::lock_guard lock(mutex_);
            if (!connected_)
                problem = QStringLiteral("no answer in %1 s").arg(AnswerWithinMs / 1000);
        }
        if (!problem.isEmpty()) {
            cutOff(mosquitto_socket(client_));
            ended(MOSQ_ERR_CONN_LOST, 0, problem);
            return;
        }
    }
}

// Until the next thing to look at: the deadline for an answer while there
// is none yet.
qint64 BrokerSink::loopTimeout(qint64 sinceAttemptMs) const
{
    std::lock_guard lock(mutex_);
    return connected_ ? LoopMs : std::clamp<qint64>(AnswerWithinMs - sinceAttemptMs + 1, 0, LoopMs);
}

// A broker has only short answers for a client that subscribes to nothing:
// one that sends more between two of them is cut off before the client
// library has kept much of it (the library keeps a packet whole, up to the
// 256 MiB MQTT allows, whatever it is).
QString BrokerSink::incomingProblem()
{
    // A socket already gone, or one whose count cannot be read, says nothing.
    const quint64 now = bytesReceived(mosquitto_socket(client_));
    if (now < answeredAt_)
        return {};
    const quint64 received = now - answeredAt_;
    // A ping's answer every keep-alive, and room for a TLS handshake and the
    // records around each answer.
    const quint64 allowed =
        IncomingAllowance + IncomingPerAnswer * quint64(sinceAnswer_.elapsed() / (1000 * KeepAliveSeconds));
    if (received <= allowed)
        return {};
    return QStringLiteral("the broker sent %1 bytes without an answer among them; at most %2 are taken")
        .arg(received)
        .arg(allowed);
}

void BrokerSink::answered()
{
    answeredAt_ = bytesReceived(mosquitto_socket(client_));
    sinceAnswer_.start();
}

void BrokerSink::ended(int rc, int savedErrno, const QString &why)
{
    const QString libraryError = [this] {
        std::lock_guard lock(control_->errorMutex);
        return control_->lastLibraryError;
    }();
    bool stopping;
    {
        std::lock_guard lock(control_->mutex);
        stopping = control_->stopping;
    }
    std::lock_guard lock(mutex_);
    const bool wasUp = reach_ == Reach::Up && proven_;
    connected_ = false;
    failures_ = proven_ ? 0 : failures_ + 1;
    proven_ = false;
    changed_.notify_all();
    if (rc == MOSQ_ERR_SUCCESS || stopping)
        return;   // we asked for it: the run's end
    // A certificate that fails the check fails the same way next time.
    if (rc == MOSQ_ERR_TLS && libraryError.contains(QLatin1String("verif"), Qt::CaseInsensitive)) {
        wentDown(QStringLiteral("the broker at %1 failed the TLS check (%2)")
                     .arg(settings_.url.text(), withoutFullStop(libraryError.section(QLatin1Char(':'), -1))),
                 true);
        return;
    }
    const QString because = why.isEmpty() ? reason(rc, savedErrno) : why;
    wentDown(QString::fromLatin1(wasUp ? "lost the broker at %1 (%2)" : "cannot reach the broker at %1 (%2)")
                 .arg(settings_.url.text(), because));
}

bool BrokerSink::waitBeforeRetry()
{
    unsigned failures;
    {
        std::lock_guard lock(mutex_);
        if (reach_ == Reach::GivenUp)
            return false;
        failures = failures_;
    }
    const unsigned seconds = std::min(LongestRetrySeconds, FirstRetrySeconds << std::min(failures, 5u));
    std::unique_lock lock(control_->mutex);
    return !control_->changed.wait_for(lock, std::chrono::seconds(seconds), [this] { return control_->stopping; });
}

void BrokerSink::take(const rows::Row &row)
{
    std::lock_guard lock(mutex_);
    outbox_.add(row);
    if (connected_)
        sendWaiting();
}

void BrokerSink::sendWaiting()
{
    while (outbox_.canSend()) {
        const QByteArray message = messageOf(outbox_.next());
        int mid = 0;
        const int rc = mosquitto_publish(client_, &mid, topic_.constData(), int(message.size()), message.constData(), 1,
                                         true);
        // A connection that broke just now still has the message: the
        // library queues it first and sends it again on the next connection,
        // so the row is handed over all the same. Sending it once more would
        // publish it twice.
        if (!handedOver(rc))
            return;
        outbox_.sent(mid);
    }
}

int BrokerSink::publishStatus(const char *status)
{
    int mid = -1;
    mosquitto_publish(client_, &mid, statusTopic_.constData(), int(std::strlen(status)), status, 1, true);
    return mid;
}

void BrokerSink::finish()
{
    if (finished_ || !network_.joinable())
        return;
    finished_ = true;
    // What is queued goes out first, while the broker is there to take it.
    waitUntil([this] { return !connected_ || outbox_.empty(); }, DrainMs);
    {
        std::lock_guard lock(mutex_);
        if (connected_)
            offlineMid_ = publishStatus("offline");
    }
    waitUntil([this] { return !connected_ || offlineAcknowledged_; }, OfflineMs);
    stopNetwork();
    std::lock_guard lock(mutex_);
    unsentAtEnd_ = qint64(outbox_.waiting() + outbox_.inFlight());
}

void BrokerSink::stopNetwork()
{
    std::unique_lock lock(control_->mutex);
    control_->stopping = true;
    control_->changed.notify_all();
    // A DISCONNECT queued wakes the library's loop, which sleeps up to a
    // second; not while the thread is in the middle of connecting, after
    // which it looks at `stopping` anyway. Once `stopping` is set it starts
    // no call of that kind, so the lock need not be held over this one.
    const bool connecting = control_->inLibraryCall;
    lock.unlock();
    if (!connecting)
        mosquitto_disconnect(client_);
    lock.lock();
    const bool ended = control_->changed.wait_for(lock, StopWithin, [this] { return control_->done; });
    if (!ended && control_->inLibraryCall) {
        // Still in a name lookup the library makes itself: the thread is
        // left to it, with the client it uses, and never touches this sink
        // again. The process ends right after.
        control_->sink = nullptr;
        lock.unlock();
        network_.detach();
        client_ = nullptr;
        return;
    }
    lock.unlock();
    network_.join();   // past any lookup: it ends within a turn of the loop
}

bool BrokerSink::waitUntil(const std::function<bool()> &done, int ms)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), done);
}

QStringList BrokerSink::summaryLines() const
{
    std::lock_guard lock(mutex_);
    QString line = QStringLiteral("published %1 %2 to %3")
                       .arg(outbox_.published())
                       .arg(outbox_.published() == 1 ? QStringLiteral("row") : QStringLiteral("rows"))
                       .arg(settings_.url.text());
    if (outbox_.dropped() > 0)
        line += QStringLiteral("; %1 dropped, oldest first, while the broker was away").arg(outbox_.dropped());
    if (unsentAtEnd_ > 0)
        line += QStringLiteral("; %1 not published by the end").arg(unsentAtEnd_);
    return {line};
}

void BrokerSink::onConnect(mosquitto *, void *control, int rc)
{
    KeepErrno keep;
    auto *c = static_cast<Control *>(control);
    std::lock_guard lock(c->mutex);
    if (c->sink)
        c->sink->connected(rc);
}

void BrokerSink::onPublish(mosquitto *, void *control, int mid)
{
    KeepErrno keep;
    auto *c = static_cast<Control *>(control);
    std::lock_guard lock(c->mutex);
    if (c->sink)
        c->sink->published(mid);
}

void BrokerSink::onLog(mosquitto *, void *control, int level, const char *text)
{
    if (!(level & MOSQ_LOG_ERR))
        return;
    KeepErrno keep;
    auto *c = static_cast<Control *>(control);
    // Only the control block and a lock of its own: the library may log from
    // inside calls made under the sink's locks, on either thread.
    // A certificate that fails the check ends the connection with no other
    // word than these lines: "Error: host name verification failed.",
    // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed".
    // The first says most.
    std::lock_guard lock(c->errorMutex);
    if (c->lastLibraryError.isEmpty())
        c->lastLibraryError = QString::fromUtf8(text);
}

void BrokerSink::connected(int rc)
{
    std::lock_guard lock(mutex_);
    if (rc != 0) {
        wentDown(QStringLiteral("the broker at %1 refused the connection (%2)")
                     .arg(settings_.url.text(), withoutFullStop(QString::fromUtf8(mosquitto_connack_string(rc)))));
        return;
    }
    connected_ = true;
    answered();
    publishStatus("online");
    // The library sends the rows it held when the last connection broke again
    // right after this; new ones wait for those to be taken, to keep the order.
    if (outbox_.inFlight() == 0)
        sendWaiting();
    changed_.notify_all();
}

void BrokerSink::published(int mid)
{
    std::lock_guard lock(mutex_);
    answered();
    // The first acknowledgement proves the connection: one the broker drops
    // right after CONNACK is another failed attempt, and said with the rest
    // of the outage.
    if (!proven_) {
        proven_ = true;
        failures_ = 0;
        if (reach_ == Reach::Down)
            tell(QStringLiteral("the broker at %1 is back; publishing the %2 rows kept meanwhile")
                     .arg(settings_.url.text())
                     .arg(outbox_.waiting() + outbox_.inFlight()));
        reach_ = Reach::Up;
    }
    if (mid == offlineMid_)
        offlineAcknowledged_ = true;
    else if (outbox_.acknowledged(mid))
        sendWaiting();
    changed_.notify_all();
}

void BrokerSink::wentDown(const QString &what, bool givingUp)
{
    if (reach_ == Reach::GivenUp || (reach_ == Reach::Down && !givingUp))
        return;   // said once an outage
    reach_ = givingUp ? Reach::GivenUp : Reach::Down;
    tell(what + (givingUp ? QStringLiteral("; not trying again in this run")
                          : QStringLiteral("; keeping the rows until it is back")));
}

QString BrokerSink::reason(int rc, int savedErrno) const
{
    if (rc == MOSQ_ERR_ERRNO)
        return QString::fromLocal8Bit(std::strerror(savedErrno));
    if (rc == MOSQ_ERR_TLS) {
        std::lock_guard lock(control_->errorMutex);
        // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"
        if (!control_->lastLibraryError.isEmpty())
            return withoutFullStop(control_->lastLibraryError.section(QLatin1Char(':'), -1));
    }
    return withoutFullStop(QString::fromUtf8(mosquitto_strerror(rc)));
}

void BrokerSink::tell(const QString &text)
{
    // Said on the reader's thread, where the status line lives.
    QMetaObject::invokeMethod(this, [text] { qCWarning(lcMqtt).noquote() << text; }, Qt::QueuedConnection);
}

}  // namespace mqtt
