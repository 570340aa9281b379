// Each row, as its JSON object, to a topic on an MQTT broker, with QoS 1 and
// retained, and the reader's presence on TOPIC/status: "online" while it is
// connected, "offline" when it ends or, as the connection's last will, dies.
//
// The network runs on a thread of the sink's own, which drives the client
// library's loop on a non-blocking socket, looks the broker's name up and
// waits between attempts; the reader's thread only hands rows over, under a
// lock, and never waits on the network. While the broker is away the rows
// are kept, up to a bound, and go out in order once it is back. Whatever the
// network does, the end of a run waits well under a second for it.
#pragma once

#include "settings.h"
#include "outbox.h"
#include "row_sink.h"

#include <QLoggingCategory>
#include <QElapsedTimer>
#include <QObject>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

struct mosquitto;

Q_DECLARE_LOGGING_CATEGORY(lcMqtt)   // "taravox.mqtt": the broker gone, back, refusing

namespace mqtt {

class BrokerSink : public QObject, public rows::RowSink {
    Q_OBJECT
public:
    explicit BrokerSink(const Settings &settings, std::size_t capacity = Outbox::DefaultCapacity,
                        QObject *parent = nullptr);
    ~BrokerSink() override;

    bool start(QString &error) override;
    void take(const rows::Row &row) override;
    void finish() override;
    QStringList summaryLines() const override;

    // What a broker may send between two answers (CONNACK, PUBACK) before
    // it is cut off: the reader subscribes to nothing, so a broker has only
    // short answers to send, and a TLS handshake first.
    static constexpr quint64 IncomingAllowance = 64 * 1024;
    static constexpr quint64 IncomingPerAnswer = 64;   // and this for each keep-alive (PINGRESP)

private:
    // Down: away, said once; Up: a connection the broker has acknowledged
    // something on; GivenUp: a certificate that failed the check.
    enum class Reach { NotYet, Up, Down, GivenUp };
    struct Control;

    // On the network thread.
    static void run(std::shared_ptr<Control> control, BrokerSink *sink);
    void serve();
    void ended(int rc, int savedErrno, const QString &why);
    bool waitBeforeRetry();
    qint64 loopTimeout(qint64 sinceAttemptMs) const;
    QString incomingProblem();
    void answered();   // a CONNACK or PUBACK taken: the count of bytes starts again
    static void onConnect(mosquitto *, void *control, int rc);
    static void onPublish(mosquitto *, void *control, int mid);
    static void onLog(mosquitto *, void *control, int level, const char *text);
    void connected(int rc);
    void published(int mid);

    bool configure(QString &error);
    void sendWaiting();                       // mutex_ held
    int publishStatus(const char *status);    // mutex_ held
    void wentDown(const QString &what, bool givingUp = false);   // mutex_ held; once an outage
    QString reason(int rc, int savedErrno) const;
    void tell(const QString &text);           // from any thread; said on the sink's
    bool waitUntil(const std::function<bool()> &done, int ms);
    void stopNetwork();

    Settings settings_;
    QByteArray host_, topic_, statusTopic_;
    mosquitto *client_ = nullptr;
    std::shared_ptr<Control> control_;
    std::thread network_;
    bool finished_ = false;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Outbox outbox_;
    bool connected_ = false;    // CONNACK taken: rows may be handed over
    bool proven_ = false;       // something acknowledged on this connection
    unsigned failures_ = 0;     // attempts in a row that came to nothing
    quint64 answeredAt_ = 0;     // network thread only: bytes received by the last answer
    QElapsedTimer sinceAnswer_;  // network thread only
    Reach reach_ = Reach::NotYet;
    int offlineMid_ = -1;
    bool offlineAcknowledged_ = false;
    qint64 unsentAtEnd_ = 0;
};

}  // namespace mqtt
