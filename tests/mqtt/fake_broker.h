// A broker of the test's own, for what no real broker does: it answers as
// a broker should (CONNACK, PUBACK, PINGRESP) or misbehaves in one chosen
// way on each new connection. It runs its own event loop on a thread of its
// own, so that a test may block waiting on the reader meanwhile.
#pragma once

#include <QByteArray>
#include <QEventLoop>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>

namespace mqtttest {

class FakeBroker {
public:
    enum class Mode {
        Good,
        Garbage,             // CONNACK, then a packet of a type MQTT does not have
        CloseAfterConnack,   // CONNACK, then the connection closed
        HugePacket,          // CONNACK, then a 256 MiB PUBLISH announced and trickled
        Silent,              // takes the connection, never reads nor answers
    };

    explicit FakeBroker(Mode mode) : mode_(mode)
    {
        std::promise<int> port;
        auto portFuture = port.get_future();
        thread_.reset(QThread::create([this, &port] { serve(port); }));
        thread_->start();
        port_ = portFuture.get();
    }
    ~FakeBroker()
    {
        stopping_ = true;
        thread_->wait();
    }

    int port() const { return port_; }
    void setMode(Mode mode) { mode_ = mode; }
    int connections() const { return connections_; }
    // Connections with a huge packet on its way that the client closed.
    int hugePacketsRefused() const { return hugePacketsRefused_; }
    QList<QByteArray> payloads(const QByteArray &topic) const
    {
        std::lock_guard lock(mutex_);
        QList<QByteArray> p;
        for (const auto &[t, payload] : published_)
            if (t == topic)
                p.append(payload);
        return p;
    }

private:
    void serve(std::promise<int> &port)
    {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this, &server] {
            while (QTcpSocket *socket = server.nextPendingConnection())
                take(socket);
        });
        QTimer stop;
        QEventLoop loop;
        QObject::connect(&stop, &QTimer::timeout, &loop, [&] {
            if (stopping_)
                loop.quit();
        });
        stop.start(20);
        port.set_value(server.serverPort());
        loop.exec();
    }

    void take(QTcpSocket *socket)
    {
        ++connections_;
        const Mode mode = mode_;
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        if (mode == Mode::Silent) {
            socket->setReadBufferSize(1);
            return;
        }
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer, mode] {
            buffer->append(socket->readAll());
            while (handleOne(socket, *buffer, mode)) {
            }
        });
    }

    // One whole packet from the front of `buffer`, if there is one.
    bool handleOne(QTcpSocket *socket, QByteArray &buffer, Mode mode)
    {
        qsizetype at = 1;
        quint32 length = 0, factor = 1;
        for (;; ++at, factor *= 128) {
            if (at >= buffer.size() || at > 4)
                return false;
            length += quint32(quint8(buffer[at]) & 127) * factor;
            if (!(quint8(buffer[at]) & 128))
                break;
        }
        ++at;
        if (buffer.size() < at + qsizetype(length))
            return false;
        const quint8 type = quint8(buffer[0]) >> 4, flags = quint8(buffer[0]) & 15;
        const QByteArray body = buffer.mid(at, length);
        buffer.remove(0, at + length);
        if (type == 1)
            connected(socket, mode);
        else if (type == 3)
            publish(socket, flags, body, mode);
        else if (type == 12)
            socket->write(QByteArray("\xd0\x00", 2));
        else if (type == 14)
            socket->disconnectFromHost();
        return true;
    }

    void connected(QTcpSocket *socket, Mode mode)
    {
        socket->write(QByteArray("\x20\x02\x00\x00", 4));
        if (mode == Mode::Garbage) {
            socket->write(QByteArray("\x00\x00", 2));
        } else if (mode == Mode::CloseAfterConnack) {
            socket->flush();
            socket->disconnectFromHost();
        } else if (mode == Mode::HugePacket) {
            // PUBLISH, QoS 0, remaining length 268435455: the most MQTT has.
            socket->write(QByteArray("\x30\xff\xff\xff\x7f", 5));
            auto *trickle = new QTimer(socket);
            QObject::connect(trickle, &QTimer::timeout, socket, [socket] {
                if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < 65536)
                    socket->write(QByteArray(16384, 'x'));
            });
            QObject::connect(socket, &QTcpSocket::disconnected, trickle, [this] { ++hugePacketsRefused_; });
            trickle->start(20);   // some 800 KiB a second
        }
    }

    // Taken, and acknowledged, by a good broker only: a misbehaving one may
    // have it again on the next connection, as QoS 1 has it.
    void publish(QTcpSocket *socket, quint8 flags, const QByteArray &body, Mode mode)
    {
        const int qos = (flags >> 1) & 3;
        if (body.size() < 2)
            return;
        const int topicLength = (quint8(body[0]) << 8) | quint8(body[1]);
        const QByteArray topic = body.mid(2, topicLength);
        qsizetype at = 2 + topicLength;
        if (mode != Mode::Good)
            return;
        if (qos > 0) {
            socket->write(QByteArray("\x40\x02", 2) + body.mid(at, 2));
            at += 2;
        }
        std::lock_guard lock(mutex_);
        published_.append({topic, body.mid(at)});
    }

    std::atomic<Mode> mode_;
    std::atomic<bool> stopping_ = false;
    std::atomic<int> connections_ = 0;
    std::atomic<int> hugePacketsRefused_ = 0;
    int port_ = 0;
    std::unique_ptr<QThread> thread_;
    mutable std::mutex mutex_;
    QList<std::pair<QByteArray, QByteArray>> published_;
};

}  // namespace mqtttest
