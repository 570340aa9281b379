// A real mosquitto of the test's own, on a free loopback port with its own
// configuration file in the test's folder, and mosquitto_sub as the
// dashboard that watches the reader's topics.
#pragma once

#include "loopback_port.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTest>

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <utility>

namespace mqtttest {

// The topic the tests publish to, and what their checks read: the lines of
// a text, how many of them hold a part, a row's time.
inline const QString Topic = QStringLiteral("lab/bench-1/counter");

inline QList<QByteArray> lines(const QByteArray &text)
{
    QList<QByteArray> l = text.split('\n');
    l.removeAll(QByteArray());
    return l;
}

inline qsizetype linesWith(const QString &text, const QString &part)
{
    qsizetype n = 0;
    for (const QString &line : text.split(QLatin1Char('\n')))
        n += line.contains(part) ? 1 : 0;
    return n;
}

inline qint64 msecsOf(const QByteArray &row)
{
    const QString time = QJsonDocument::fromJson(row).object().value(QLatin1String("time")).toString();
    return QDateTime::fromString(time, Qt::ISODateWithMs).toMSecsSinceEpoch();
}

inline bool listening(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(quint16(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Runs a program to its end: its exit code, and its output in `output`.
inline int run(const QString &program, const QStringList &arguments, QByteArray *output = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    if (!p.waitForFinished(30000))
        return -1;
    if (output)
        *output = p.readAll();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

class Broker {
public:
    // `settings`: lines of mosquitto.conf for the listener (TLS files, a
    // password file); anonymous clients are let in unless they say otherwise.
    // With `persistent`, sessions and queued messages outlive a restart, in
    // the test's own folder.
    Broker(const QString &folder, QStringList settings = {}, bool persistent = false)
        : folder_(folder), settings_(std::move(settings)), persistent_(persistent)
    {
    }
    ~Broker() { stop(); }

    int port() const { return port_; }
    QString log() const { return QString::fromLocal8Bit(log_); }

    // The first start picks the port; a restart takes the same one.
    bool start()
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (port_ == 0 || attempt > 0) {
                if (started_)
                    return false;   // the port is someone else's now
                port_ = loopback::freePort();
            }
            if (launch())
                return started_ = true;
        }
        return false;
    }

    // Hung: the connections stay open and nothing is answered.
    void freeze() { ::kill(pid_t(process_.processId()), SIGSTOP); }

    // As an administrator stops it: the clients see the connection close.
    void stop()
    {
        if (process_.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(process_.processId()), SIGCONT);
        process_.terminate();
        if (!process_.waitForFinished(10000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
        log_ += process_.readAll();
    }

private:
    bool launch()
    {
        const QString config = QDir(folder_).filePath(QStringLiteral("mosquitto.conf"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        // Both loopback addresses: clients try "localhost" at ::1 first.
        QStringList lines{QStringLiteral("listener %1 localhost").arg(port_)};
        lines << settings_;
        if (!settings_.join(QLatin1Char('\n')).contains(QLatin1String("allow_anonymous")))
            lines << QStringLiteral("allow_anonymous true");
        lines << QStringLiteral("log_dest stdout") << QStringLiteral("log_type all");
        if (persistent_)
            lines << QStringLiteral("persistence true")
                  << QStringLiteral("persistence_location %1/").arg(folder_)
                  << QStringLiteral("autosave_interval 1");
        else
            lines << QStringLiteral("persistence false");
        // As root it would switch to a user of its own, which a build
        // machine may not have; the test's files are root's anyway.
        if (::geteuid() == 0)
            lines << QStringLiteral("user root");
        file.write(lines.join(QLatin1Char('\n')).toUtf8() + '\n');
        file.close();

        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(QStringLiteral("mosquitto"), {QStringLiteral("-c"), config});
        if (!process_.waitForStarted(5000))
            return false;
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            if (process_.state() == QProcess::NotRunning) {
                log_ += process_.readAll();
                return false;
            }
            if (listening(port_))
                return true;
            process_.waitForFinished(50);
        }
        stop();
        return false;
    }

    QString folder_;
    QStringList settings_;
    bool persistent_;
    int port_ = 0;
    bool started_ = false;   // once: the port is ours
    QProcess process_;
    QByteArray log_;
};

// mosquitto_sub on the reader's topic and its status: what a dashboard sees,
// message by message. With a session id it keeps its subscription across a
// broker's restart, and the broker keeps the messages it missed meanwhile.
class Subscriber {
public:
    struct Message {
        QString topic;
        QByteArray payload;
    };

    Subscriber(int port, const QString &topic, QStringList extra = {}) : topic_(topic)
    {
        arguments_ << QStringLiteral("-p") << QString::number(port) << QStringLiteral("-t") << topic
                   << QStringLiteral("-t") << topic + QStringLiteral("/status") << QStringLiteral("-v")
                   << QStringLiteral("-q") << QStringLiteral("1") << QStringLiteral("-d") << extra;
        // Live messages only: a retained one that a new subscription brings
        // again is not a row published twice.
        arguments_ << QStringLiteral("-R");
        if (!extra.contains(QStringLiteral("-h")))
            arguments_ << QStringLiteral("-h") << QStringLiteral("127.0.0.1");
    }
    ~Subscriber()
    {
        process_.kill();
        process_.waitForFinished(5000);
    }

    // Starts it, or starts it again after the broker went away; true once it
    // has its subscription.
    bool ensureRunning()
    {
        if (process_.state() == QProcess::NotRunning) {
            collect();
            // Line by line into the pipe, its notes included.
            process_.start(QStringLiteral("stdbuf"), QStringList{QStringLiteral("-oL"), QStringLiteral("mosquitto_sub")}
                                                         + arguments_);
            if (!process_.waitForStarted(5000))
                return false;
            subacks_ = 0;
        }
        return waitFor([this] { return subacks_ > 0; }, 10000);
    }

    // Runs until the condition on what came so far holds.
    bool waitFor(const std::function<bool()> &condition, int timeoutMs = 10000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            collect();
            if (condition())
                return true;
            if (deadline.hasExpired())
                return false;
            if (process_.state() == QProcess::NotRunning)
                QTest::qWait(50);
            else
                process_.waitForReadyRead(int(std::min<qint64>(100, deadline.remainingTime() + 1)));
        }
    }

    QList<QByteArray> rows()
    {
        collect();
        return payloads(topic_);
    }
    QList<QByteArray> statuses()
    {
        collect();
        return payloads(topic_ + QStringLiteral("/status"));
    }

private:
    void collect()
    {
        if (process_.isOpen())
            pending_ += process_.readAllStandardOutput();
        qsizetype end;
        while ((end = pending_.indexOf('\n')) >= 0) {
            const QByteArray line = pending_.left(end);
            pending_.remove(0, end + 1);
            // -d's notes, one of which tells that the subscription holds.
            if (line.startsWith("Client ")) {
                if (line.contains("received SUBACK"))
                    ++subacks_;
                continue;
            }
            const qsizetype space = line.indexOf(' ');
            if (line.startsWith("Subscribed") || space < 0)
                continue;
            messages_.append({QString::fromUtf8(line.left(space)), line.mid(space + 1)});
        }
    }
    QList<QByteArray> payloads(const QString &topic) const
    {
        QList<QByteArray> p;
        for (const Message &m : messages_)
            if (m.topic == topic)
                p.append(m.payload);
        return p;
    }

    QString topic_;
    QStringList arguments_;
    QProcess process_;
    QByteArray pending_;
    QList<Message> messages_;
    int subacks_ = 0;
};

}  // namespace mqtttest
