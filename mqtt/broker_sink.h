// Each row, as its JSON object, to a topic on an MQTT broker, with QoS 1 and
// retained, and the reader's presence on TOPIC/status: "online" while it is
// connected, "offline" when it ends or, as the connection's last will, dies.
//
// The client library's network loop runs on a thread of its own; the
// reader's thread only hands rows over, under a lock, and never waits on the
// network. While the broker is away the rows are kept, up to a bound, and
// go out in order once it is back.
#pragma once

#include "settings.h"
#include "outbox.h"
#include "row_sink.h"

#include <QLoggingCategory>
#include <QObject>

#include <condition_variable>
#include <functional>
#include <mutex>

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

private:
    enum class Reach { NotYet, Up, Down, GivenUp };

    // On the client library's thread.
    static void onConnect(mosquitto *, void *self, int rc);
    static void onDisconnect(mosquitto *, void *self, int rc);
    static void onPublish(mosquitto *, void *self, int mid);
    static void onLog(mosquitto *, void *self, int level, const char *text);
    void connected(int rc);
    void disconnected(int rc);

    bool configure(QString &error);
    void sendWaiting();                       // mutex_ held
    int publishStatus(const char *status);    // mutex_ held
    void wentDown(const QString &what, bool givingUp = false);   // mutex_ held; says it once
    QString reason(int rc) const;
    void failedTls(const QString &why);       // from any thread; the loop has ended
    void tell(const QString &text);           // from any thread; said on the sink's
    bool waitUntil(const std::function<bool()> &done, int ms);

    Settings settings_;
    QByteArray topic_, statusTopic_;
    mosquitto *client_ = nullptr;
    bool looping_ = false;
    bool finished_ = false;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Outbox outbox_;
    bool connected_ = false;
    Reach reach_ = Reach::NotYet;
    QString lastSaid_;
    mutable std::mutex errorMutex_;
    QString lastLibraryError_;   // under errorMutex_
    int offlineMid_ = -1;
    bool offlineAcknowledged_ = false;
    qint64 unsentAtEnd_ = 0;
};

}  // namespace mqtt
