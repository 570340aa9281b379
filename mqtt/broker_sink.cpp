#include "broker_sink.h"

#include "credentials.h"

#include <QFile>
#include <QMetaObject>

#include <mosquitto.h>

#include <cerrno>
#include <chrono>
#include <cstring>

Q_LOGGING_CATEGORY(lcMqtt, "taravox.mqtt", QtWarningMsg)

namespace mqtt {

namespace {

constexpr int KeepAliveSeconds = 30;
// Reconnecting: the first try a second after the loss, the later ones
// further apart, none more than half a minute apart.
constexpr unsigned FirstRetrySeconds = 1, LongestRetrySeconds = 30;
// At the end: for the queued rows to go out, then for "offline" to be taken;
// together short enough for a signal to end the run within a second.
constexpr int DrainMs = 250, OfflineMs = 150;

QByteArray messageOf(const rows::Row &row)
{
    QByteArray line = rows::formatRow(rows::RowFormat::JsonLines, row);
    line.chop(1);   // one object, without the line's end
    return line;
}

// The errors after which the client library's loop ends instead of
// reconnecting.
bool endsTheLoop(int rc)
{
    switch (rc) {
    case MOSQ_ERR_NOMEM:
    case MOSQ_ERR_PROTOCOL:
    case MOSQ_ERR_INVAL:
    case MOSQ_ERR_NOT_FOUND:
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_NOT_SUPPORTED:
    case MOSQ_ERR_AUTH:
    case MOSQ_ERR_ACL_DENIED:
    case MOSQ_ERR_UNKNOWN:
    case MOSQ_ERR_EAI:
    case MOSQ_ERR_PROXY:
        return true;
    default:
        return false;
    }
}

// What mosquitto_publish() returns for a QoS 1 message it has queued: only
// a message it refused before queueing (a bad argument, no memory) is not.
bool handedOver(int rc)
{
    return rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO;
}

QString withoutFullStop(const char *text)
{
    // "Connection Refused: not authorised." -> "not authorised"
    QString s = QString::fromUtf8(text).section(QLatin1String(": "), -1);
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

}  // namespace

BrokerSink::BrokerSink(const Settings &settings, std::size_t capacity, QObject *parent)
    : QObject(parent),
      settings_(settings),
      topic_(settings.url.topic.toUtf8()),
      statusTopic_(settings.url.statusTopic().toUtf8()),
      outbox_(capacity)
{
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
        QFile ca(settings_.caFile);
        if (!ca.open(QIODevice::ReadOnly)) {
            error = QStringLiteral("cannot read the certificate authorities in %1: %2")
                        .arg(settings_.caFile, ca.errorString());
            return false;
        }
    }

    mosquitto_lib_init();
    client_ = mosquitto_new(nullptr, true, this);
    if (!client_) {
        mosquitto_lib_cleanup();
        error = QStringLiteral("cannot make an MQTT client: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (credentials.credentials) {
        const Credentials &c = *credentials.credentials;
        mosquitto_username_pw_set(client_, c.user.constData(), c.password.isEmpty() ? nullptr : c.password.constData());
    }
    if (!configure(error))
        return false;

    // The loop first: then a broker that is down at the start is tried again
    // on the loop's thread as one that went away; a connection that failed
    // before the loop ran would not be. The host's name is looked up here,
    // before the first poll.
    if (mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS) {
        error = QStringLiteral("cannot start the MQTT client's thread");
        return false;
    }
    looping_ = true;
    const int rc = mosquitto_connect_async(client_, settings_.url.host.toUtf8().constData(), settings_.url.port,
                                           KeepAliveSeconds);
    if (rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_EAI) {
        // Not even a connection under way (a name that cannot be looked up,
        // no route): the loop tries again all the same.
        const QString why = reason(rc);
        std::lock_guard lock(mutex_);
        wentDown(QStringLiteral("cannot reach the broker at %1 (%2)").arg(settings_.url.text(), why));
    } else if (rc == MOSQ_ERR_TLS) {
        // The handshake can fail before the call returns; the library's log
        // lines, said first, tell why.
        failedTls(reason(rc));
    } else if (rc != MOSQ_ERR_SUCCESS) {
        error = QStringLiteral("cannot connect to %1: %2").arg(settings_.url.text(), reason(rc));
        return false;
    }
    return true;
}

bool BrokerSink::configure(QString &error)
{
    const auto failed = [&](const QString &what, int rc) {
        error = QStringLiteral("%1: %2").arg(what, reason(rc));
        return false;
    };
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
    mosquitto_reconnect_delay_set(client_, FirstRetrySeconds, LongestRetrySeconds, true);
    mosquitto_connect_callback_set(client_, &BrokerSink::onConnect);
    mosquitto_disconnect_callback_set(client_, &BrokerSink::onDisconnect);
    mosquitto_publish_callback_set(client_, &BrokerSink::onPublish);
    return true;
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
    if (finished_ || !looping_)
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
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    looping_ = false;
    std::lock_guard lock(mutex_);
    unsentAtEnd_ = qint64(outbox_.waiting() + outbox_.inFlight());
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

void BrokerSink::onConnect(mosquitto *, void *self, int rc)
{
    static_cast<BrokerSink *>(self)->connected(rc);
}

void BrokerSink::onDisconnect(mosquitto *, void *self, int rc)
{
    static_cast<BrokerSink *>(self)->disconnected(rc);
}

void BrokerSink::onPublish(mosquitto *, void *self, int mid)
{
    KeepErrno keep;
    auto *sink = static_cast<BrokerSink *>(self);
    std::lock_guard lock(sink->mutex_);
    if (mid == sink->offlineMid_)
        sink->offlineAcknowledged_ = true;
    else if (sink->outbox_.acknowledged(mid))
        sink->sendWaiting();
    sink->changed_.notify_all();
}

void BrokerSink::onLog(mosquitto *, void *self, int level, const char *text)
{
    if (!(level & MOSQ_LOG_ERR))
        return;
    KeepErrno keep;
    auto *sink = static_cast<BrokerSink *>(self);
    const QString line = QString::fromUtf8(text);
    {
        // Its own lock: the library may log from inside calls made under mutex_.
        std::lock_guard lock(sink->errorMutex_);
        sink->lastLibraryError_ = line;
    }
    // A certificate that fails the check ends the library's loop with no
    // other word than these lines: "Error: host name verification failed.",
    // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed".
    if (!line.contains(QLatin1String("OpenSSL Error")) && !line.contains(QLatin1String("verification failed")))
        return;
    QString why = line.section(QLatin1Char(':'), -1).trimmed();
    if (why.endsWith(QLatin1Char('.')))
        why.chop(1);
    sink->failedTls(why);
}

void BrokerSink::failedTls(const QString &why)
{
    // Said on the sink's thread, after whatever this thread said before.
    QMetaObject::invokeMethod(
        this,
        [this, why] {
            std::lock_guard lock(mutex_);
            wentDown(QStringLiteral("the broker at %1 failed the TLS check (%2)").arg(settings_.url.text(), why), true);
        },
        Qt::QueuedConnection);
}

void BrokerSink::connected(int rc)
{
    KeepErrno keep;
    std::lock_guard lock(mutex_);
    if (rc != 0) {
        wentDown(QStringLiteral("the broker at %1 refused the connection (%2)")
                     .arg(settings_.url.text(), withoutFullStop(mosquitto_connack_string(rc))));
        return;
    }
    const bool wasDown = reach_ == Reach::Down;
    connected_ = true;
    reach_ = Reach::Up;
    lastSaid_.clear();
    publishStatus("online");
    // The library sends the rows it held when the last connection broke again
    // right after this; new ones wait for those to be taken, to keep the order.
    if (outbox_.inFlight() == 0)
        sendWaiting();
    if (wasDown)
        tell(QStringLiteral("the broker at %1 is back; publishing the %2 rows kept meanwhile")
                 .arg(settings_.url.text())
                 .arg(outbox_.waiting() + outbox_.inFlight()));
    changed_.notify_all();
}

void BrokerSink::disconnected(int rc)
{
    KeepErrno keep;
    const QString why = reason(rc);
    std::lock_guard lock(mutex_);
    connected_ = false;
    changed_.notify_all();
    if (rc == MOSQ_ERR_SUCCESS)
        return;   // we asked for it
    const bool givingUp = endsTheLoop(rc) || keep.saved == EPROTO;
    if (reach_ == Reach::Down && !givingUp)
        return;   // still away: said already
    const char *what = reach_ == Reach::Up ? "lost the broker at %1 (%2)" : "cannot reach the broker at %1 (%2)";
    wentDown(QString::fromLatin1(what).arg(settings_.url.text(), why), givingUp);
}

void BrokerSink::wentDown(const QString &what, bool givingUp)
{
    if (reach_ == Reach::GivenUp || (reach_ == Reach::Down && what == lastSaid_))
        return;
    reach_ = givingUp ? Reach::GivenUp : Reach::Down;
    lastSaid_ = what;
    tell(what + (givingUp ? QStringLiteral("; not trying again in this run")
                          : QStringLiteral("; keeping the rows until it is back")));
}

QString BrokerSink::reason(int rc) const
{
    if (rc == MOSQ_ERR_ERRNO)
        return QString::fromLocal8Bit(std::strerror(errno));
    if (rc == MOSQ_ERR_TLS) {
        std::lock_guard lock(errorMutex_);
        // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"
        if (!lastLibraryError_.isEmpty())
            return lastLibraryError_.section(QLatin1Char(':'), -1).trimmed();
    }
    return withoutFullStop(mosquitto_strerror(rc));
}

void BrokerSink::tell(const QString &text)
{
    // Said on the reader's thread, where the status line lives.
    QMetaObject::invokeMethod(this, [text] { qCWarning(lcMqtt).noquote() << text; }, Qt::QueuedConnection);
}

}  // namespace mqtt
