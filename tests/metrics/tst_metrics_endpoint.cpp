// taravox_read's metrics endpoint as clients meet it: what it answers, one
// answer for each request whatever it is, the clients it drops (silent,
// huge, not reading) without the polls or another client waiting on them,
// where it listens, the runs it refuses to start, and the metrics file
// nobody else can plant. The real program reads the simulated serial
// counter on a pty; tst_metrics_crowd has the idle clients in numbers.
#include "hostile_clients.h"
#include "loopback_port.h"
#include "reader_run.h"
#include "serial_counter_sim.h"
#include "server_run.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <sys/inotify.h>
#include <sys/stat.h>

#include <memory>

using loopback::freePort;
using monitoringtest::http;
using readertest::ReaderRun;
using serial_sim::SerialCounterSim;

namespace {

// How long until the other end closes the connection; -1 if not within limitMs.
qint64 msecsUntilClosed(QTcpSocket &socket, int limitMs)
{
    QElapsedTimer clock;
    clock.start();
    while (socket.state() != QAbstractSocket::UnconnectedState) {
        if (clock.elapsed() > limitMs)
            return -1;
        socket.waitForReadyRead(50);
        socket.readAll();
    }
    return clock.elapsed();
}

std::unique_ptr<QTcpSocket> connectTo(const QString &host, quint16 port)
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(host, port);
    return socket->waitForConnected(3000) ? std::move(socket) : nullptr;
}

}  // namespace

class TestMetricsEndpoint : public QObject {
    Q_OBJECT
    // One reader for the clients' cases, from the first to the last.
    std::unique_ptr<SerialCounterSim> sim_;
    std::unique_ptr<ReaderRun> reader_;
    quint16 port_ = 0;
    QElapsedTimer running_;

    QString url(const char *path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path); }
    QStringList serial(const SerialCounterSim &sim) const
    {
        return {QStringLiteral("--serial"), QString::fromStdString(sim.slavePath())};
    }

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void answers_data();
    void answers();
    void oneAnswerPerRequest_data();
    void oneAnswerPerRequest();
    void silentClientIsDropped();
    void hugeRequests_data();
    void hugeRequests();
    void clientThatNeverReads();
    void askingWithoutReading_data();
    void askingWithoutReading();
    void listensWhereAsked_data();
    void listensWhereAsked();
    void startRefused_data();
    void startRefused();
    void metricsFileNobodyCanPlant_data();
    void metricsFileNobodyCanPlant();
};

void TestMetricsEndpoint::initTestCase()
{
    sim_ = std::make_unique<SerialCounterSim>();
    QVERIFY2(sim_->isValid(), sim_->errorString().c_str());
    port_ = freePort();
    reader_ = std::make_unique<ReaderRun>(serial(*sim_) << "-q" << "--metrics" << QString::number(port_));
    reader_->start();
    QVERIFY(reader_->waitForRows(1));
    running_.start();
}

void TestMetricsEndpoint::cleanupTestCase()
{
    // Whatever the clients did, the polls kept their second and the reader
    // stayed idle between them.
    const double cpu = readertest::cpuSeconds(reader_->readerPid());
    const double seconds = running_.elapsed() / 1000.0;
    reader_->signal(SIGTERM);
    QVERIFY(reader_->finish());
    QCOMPARE(reader_->exitCode(), 0);
    QCOMPARE(reader_->errors(), QString());
    const QList<readertest::CsvRow> rows = reader_->rows();
    QVERIFY2(rows.size() >= seconds - 1, qPrintable(QString::number(rows.size())));
    for (qsizetype i = 1; i < rows.size(); ++i) {
        const qint64 gap = QDateTime::fromString(rows[i - 1].time, Qt::ISODateWithMs)
                               .msecsTo(QDateTime::fromString(rows[i].time, Qt::ISODateWithMs));
        QVERIFY2(qAbs(gap - 1000) < 150, qPrintable(QStringLiteral("row %1 came %2 ms after the one before")
                                                        .arg(i)
                                                        .arg(gap)));
        QCOMPARE(rows[i].status, QStringLiteral("ok"));
    }
    QVERIFY2(cpu / seconds < 0.05, qPrintable(QStringLiteral("%1 s of CPU in %2 s").arg(cpu).arg(seconds)));
}

void TestMetricsEndpoint::answers_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("contentType");

    const QString metrics = QStringLiteral("text/plain; version=0.0.4; charset=utf-8");
    QTest::newRow("GET /metrics") << "GET" << "/metrics" << 200 << metrics;
    QTest::newRow("with a query") << "GET" << "/metrics?name[]=x" << 200 << metrics;
    QTest::newRow("the root") << "GET" << "/" << 404 << "text/plain";
    QTest::newRow("another path") << "GET" << "/metrics/x" << 404 << "text/plain";
    QTest::newRow("POST") << "POST" << "/metrics" << 405 << "text/plain";
    QTest::newRow("DELETE") << "DELETE" << "/metrics" << 405 << "text/plain";
    QTest::newRow("POST elsewhere") << "POST" << "/x" << 404 << "text/plain";
}

void TestMetricsEndpoint::answers()
{
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(QString, contentType);

    const auto reply = http(url(qPrintable(path)), {"-X", method});
    QCOMPARE(reply.status, status);
    QCOMPARE(QString::fromLatin1(reply.contentType), contentType);
    if (status == 200) {
        QVERIFY(reply.body.contains("taravox_frequency_hertz{link=\"serial\",port=\"" + serial(*sim_).last().toUtf8()
                                    + "\"} 49380\n"));
        QVERIFY(reply.body.contains("taravox_polls_total{"));
    }
}

void TestMetricsEndpoint::oneAnswerPerRequest_data()
{
    QTest::addColumn<QByteArray>("requests");
    QTest::addColumn<QList<int>>("statuses");   // the answers, in order, until the endpoint closes
    QTest::addColumn<int>("headAt");            // the answer to a HEAD request, which has no body; -1: none

    const QByteArray get = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const QByteArray upgrade = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade";
    // Cases the endpoint keeps the connection open after end with a last
    // request that closes it: every case ends with the endpoint's close.
    const QByteArray last = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    QTest::newRow("a WebSocket upgrade") << upgrade + "\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" + last
                                         << QList<int>{200, 200} << -1;
    QTest::newRow("an HTTP/2 upgrade") << upgrade + ", HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQAAP__\r\n\r\n"
                                                 + last
                                       << QList<int>{200, 200} << -1;
    QTest::newRow("three at once") << get + get + last << QList<int>{200, 200, 200} << -1;
    QTest::newRow("GET, POST, another path") << get + "POST /metrics HTTP/1.1\r\nHost: a\r\n\r\n"
                                                    + "GET /x HTTP/1.1\r\nHost: a\r\n\r\n" + last
                                             << QList<int>{200, 405, 404, 200} << -1;
    QTest::newRow("HEAD") << "HEAD /metrics HTTP/1.1\r\nHost: a\r\n\r\n" + last << QList<int>{405, 200} << 0;
    QTest::newRow("a small body") << "POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello" + last
                                  << QList<int>{405, 200} << -1;
    QTest::newRow("the absolute form") << "GET http://127.0.0.1/metrics?x=1 HTTP/1.1\r\nHost: a\r\n\r\n" + last
                                       << QList<int>{200, 200} << -1;
    QTest::newRow("bare line feeds, empty lines first") << "\r\n\nGET /metrics HTTP/1.1\nHost: a\n\n" + last
                                                        << QList<int>{200, 200} << -1;
    QTest::newRow("Connection: close") << last + get << QList<int>{200} << -1;
    QTest::newRow("HTTP/1.0") << "GET /metrics HTTP/1.0\r\n\r\n" + get << QList<int>{200} << -1;
    QTest::newRow("HTTP/2 spoken at once") << "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + get << QList<int>{505} << -1;
    QTest::newRow("not HTTP") << "hello\r\n\r\n" + get << QList<int>{400} << -1;
    QTest::newRow("a header without a colon") << "GET /metrics HTTP/1.1\r\nHost a\r\n\r\n" + get
                                              << QList<int>{400} << -1;
    QTest::newRow("a folded header") << "GET /metrics HTTP/1.1\r\nHost: a\r\n b\r\n\r\n" + get
                                     << QList<int>{400} << -1;
    QTest::newRow("two lengths") << QByteArray("POST /metrics HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab")
                                 << QList<int>{400} << -1;
    QTest::newRow("a chunked body") << "POST /metrics HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       "5\r\nhello\r\n0\r\n\r\n" + get
                                    << QList<int>{501} << -1;
}

// Whatever a client sends, each request gets one answer and one only, and
// what cannot be answered ends the connection after saying why.
void TestMetricsEndpoint::oneAnswerPerRequest()
{
    QFETCH(QByteArray, requests);
    QFETCH(QList<int>, statuses);
    QFETCH(int, headAt);

    const auto client = connectTo(QStringLiteral("127.0.0.1"), port_);
    QVERIFY(client);
    client->write(requests);
    QByteArray reply;
    QElapsedTimer clock;
    clock.start();
    while (client->state() == QAbstractSocket::ConnectedState && clock.elapsed() < 20000) {
        client->waitForReadyRead(50);
        reply += client->readAll();
    }
    reply += client->readAll();
    QCOMPARE(client->state(), QAbstractSocket::UnconnectedState);
    QList<int> seen;
    for (qsizetype at = 0; at < reply.size();) {
        const qsizetype end = reply.indexOf("\r\n\r\n", at);
        QVERIFY2(reply.mid(at).startsWith("HTTP/1.1 ") && end > at, reply.mid(at, 200).constData());
        const QByteArray head = reply.mid(at, end - at);
        seen << head.mid(9, 3).toInt();
        const qsizetype length = head.indexOf("\r\nContent-Length: ");
        QVERIFY(length > 0);
        at = end + 4 + (seen.size() - 1 == headAt ? 0 : head.mid(length + 18).split('\r').first().toLongLong());
    }
    QCOMPARE(seen, statuses);
}

void TestMetricsEndpoint::silentClientIsDropped()
{
    const auto silent = connectTo(QStringLiteral("127.0.0.1"), port_);
    QVERIFY(silent);
    // Another client is answered meanwhile, without waiting for the silent
    // one to be dropped.
    QCOMPARE(http(url("/metrics")).status, 200);
    silent->waitForReadyRead(0);
    QCOMPARE(silent->state(), QAbstractSocket::ConnectedState);
    const qint64 closedAfter = msecsUntilClosed(*silent, 12000);
    QVERIFY2(closedAfter >= 0 && closedAfter <= 10000, qPrintable(QString::number(closedAfter)));
}

void TestMetricsEndpoint::hugeRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("pieces");   // sent in this many writes, each after the last has gone out
    QTest::addColumn<bool>("answered");

    const QByteArray head = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const QByteArray pad60 = head + "X-Pad: " + QByteArray(60 * 1024, 'a') + "\r\n\r\n";
    QTest::newRow("60 KiB of headers") << pad60 << 1 << true;
    // Every byte counts once, however many times the client's data comes.
    QTest::newRow("60 KiB of headers, in 20 pieces") << pad60 << 20 << true;
    QTest::newRow("70 KiB of headers, unfinished") << head + "X-Pad: " + QByteArray(70 * 1024, 'a') << 1 << false;
    QTest::newRow("70 KiB of headers, in 20 pieces") << head + "X-Pad: " + QByteArray(70 * 1024, 'a') << 20 << false;
    QTest::newRow("4 MiB of headers") << head + "X-Pad: " + QByteArray(4 * 1024 * 1024, 'a') + "\r\n\r\n" << 1
                                      << false;
    QTest::newRow("a 1 MiB body") << "POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n"
                                         + QByteArray(1024 * 1024, 'b')
                                  << 1 << false;
}

void TestMetricsEndpoint::hugeRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(int, pieces);
    QFETCH(bool, answered);

    // A client that sends nothing, connected at the same time: dropped only
    // when its time is up, it tells a drop for the size from one for the time.
    const auto witness = connectTo(QStringLiteral("127.0.0.1"), port_);
    const auto client = connectTo(QStringLiteral("127.0.0.1"), port_);
    QVERIFY(witness && client);
    const qsizetype piece = (request.size() + pieces - 1) / pieces;
    for (qsizetype at = 0; at < request.size() && client->state() == QAbstractSocket::ConnectedState; at += piece) {
        client->write(request.mid(at, piece));
        if (at + piece >= request.size())
            break;   // the rest goes out below, while the answer is awaited
        while (client->bytesToWrite() > 0 && client->waitForBytesWritten(1000)) {
        }
        QTest::qWait(5);
    }
    QElapsedTimer clock;
    clock.start();
    QByteArray reply;
    while (client->state() == QAbstractSocket::ConnectedState && !reply.contains("\r\n\r\n")
           && witness->state() == QAbstractSocket::ConnectedState && clock.elapsed() < 20000) {
        client->waitForReadyRead(50);
        reply += client->readAll();
        witness->waitForReadyRead(0);
    }
    if (answered) {
        QVERIFY2(reply.startsWith("HTTP/1.1 200 OK\r\n"), reply.left(200).constData());
        return;
    }
    QVERIFY2(reply.isEmpty(), reply.left(200).constData());
    QCOMPARE(client->state(), QAbstractSocket::UnconnectedState);
    QVERIFY2(witness->state() == QAbstractSocket::ConnectedState,
             qPrintable(QStringLiteral("dropped only with the silent client, after %1 ms").arg(clock.elapsed())));
    QCOMPARE(http(url("/metrics")).status, 200);
}

void TestMetricsEndpoint::clientThatNeverReads()
{
    // Asks and asks and never reads: the answers would pile up in the reader.
    auto client = std::make_unique<QTcpSocket>();
    client->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    client->connectToHost(QStringLiteral("127.0.0.1"), port_);
    QVERIFY(client->waitForConnected(3000));
    const QByteArray request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    QElapsedTimer clock;
    clock.start();
    while (client->state() == QAbstractSocket::ConnectedState && clock.elapsed() < 10000) {
        if (client->bytesToWrite() < 64 * 1024)
            client->write(request.repeated(100));
        client->waitForBytesWritten(50);
    }
    QVERIFY2(client->state() == QAbstractSocket::UnconnectedState, "still connected after 10 s");
    QCOMPARE(http(url("/metrics")).status, 200);
}

void TestMetricsEndpoint::askingWithoutReading_data()
{
    QTest::addColumn<int>("perBatch");     // requests sent together
    QTest::addColumn<int>("intervalMs");   // between two batches

    // Within the rate a scraper could have: the answers left unread end it.
    QTest::newRow("25 requests a second") << 5 << 200;
    QTest::newRow("a hundred at once, again and again") << 100 << 50;
}

// A client on a socket of its own that asks and never reads a byte, its
// receive window as small as the kernel allows: its connection ends, the
// answers never pile up in the reader, and another client is answered.
void TestMetricsEndpoint::askingWithoutReading()
{
    QFETCH(int, perBatch);
    QFETCH(int, intervalMs);

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(fd >= 0);
    const int window = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in a = loopback::address(port_);
    QVERIFY(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0);
    const QByteArray batch = QByteArray("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").repeated(perBatch);
    bool ended = false;
    int sent = 0;
    QElapsedTimer clock;
    clock.start();
    while (!ended && clock.elapsed() < 30000) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, intervalMs) == 1 && (p.revents & (POLLHUP | POLLERR)))
            ended = true;
        else if ((p.revents & POLLOUT) && ::send(fd, batch.constData(), std::size_t(batch.size()), MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
            ended = errno != EAGAIN;
        else
            sent += perBatch;
        QThread::msleep(std::uint32_t(intervalMs));
    }
    ::close(fd);
    QVERIFY2(ended, qPrintable(QStringLiteral("still connected after %1 requests").arg(sent)));
    QCOMPARE(http(url("/metrics")).status, 200);
}

void TestMetricsEndpoint::listensWhereAsked_data()
{
    QTest::addColumn<QString>("address");       // before ":PORT"; "" for none
    QTest::addColumn<QStringList>("reachable");
    QTest::addColumn<QStringList>("unreachable");

    // 127.0.0.2 is this machine too, but not the address 127.0.0.1 binds.
    QTest::newRow("default: loopback only") << "" << QStringList{"127.0.0.1"} << QStringList{"127.0.0.2", "::1"};
    QTest::newRow("0.0.0.0") << "0.0.0.0" << QStringList{"127.0.0.1", "127.0.0.2"} << QStringList{"::1"};
    QTest::newRow("[::]") << "[::]" << QStringList{"::1", "127.0.0.1", "127.0.0.2"} << QStringList{};
    QTest::newRow("[::1]") << "[::1]" << QStringList{"::1"} << QStringList{"127.0.0.1"};
}

void TestMetricsEndpoint::listensWhereAsked()
{
    QFETCH(QString, address);
    QFETCH(QStringList, reachable);
    QFETCH(QStringList, unreachable);

    SerialCounterSim sim;
    QVERIFY(sim.isValid());
    const quint16 port = freePort();
    const QString where = address.isEmpty() ? QString::number(port) : address + QLatin1Char(':') + QString::number(port);
    ReaderRun run(serial(sim) << "-q" << "--metrics" << where);
    run.start();
    QVERIFY(run.waitForRows(1));
    for (const QString &host : reachable)
        QVERIFY2(connectTo(host, port), qPrintable(host));
    for (const QString &host : unreachable)
        QVERIFY2(!connectTo(host, port), qPrintable(host));
}

void TestMetricsEndpoint::startRefused_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("value");      // %1: a port held by the test, %2: a folder of the test's
    QTest::addColumn<QString>("message");

    QTest::newRow("port in use") << "--metrics" << "%1"
                                 << "cannot serve the metrics on 127.0.0.1:%1: The bound address is already in use";
    // A documentation address (RFC 5737): on no interface here, and never sent to.
    QTest::newRow("address not on this machine") << "--metrics" << "192.0.2.1:%1"
                                                 << "cannot serve the metrics on 192.0.2.1:%1: The address is not "
                                                    "available";
    QTest::newRow("metrics file in no folder") << "--metrics-file" << "%2/none/m.prom"
                                               << "cannot write the metrics file %2/none/m.prom: No such file or "
                                                  "directory";
}

void TestMetricsEndpoint::startRefused()
{
    QFETCH(QString, option);
    QFETCH(QString, value);
    QFETCH(QString, message);

    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
    const QString port = QString::number(holder.serverPort());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SerialCounterSim sim;
    QVERIFY(sim.isValid());
    const auto fill = [&](QString text) { return text.replace("%1", port).replace("%2", dir.path()); };
    const auto run = readertest::runToEnd(serial(sim) << option << fill(value));
    QCOMPARE(run->exitCode(), 1);
    QCOMPARE(run->readerErrorLines(), QStringList{"taravox_read: " + fill(message)});
    QCOMPARE(run->output(), QByteArray());
    QCOMPARE(sim.requests(), 0);   // found out before the port was used
}

// The names made in a folder while it is watched.
class CreatedNames {
public:
    explicit CreatedNames(const QString &folder)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        ::inotify_add_watch(fd_, QFile::encodeName(folder).constData(), IN_CREATE);
    }
    ~CreatedNames() { ::close(fd_); }
    QStringList take()
    {
        QStringList names;
        alignas(inotify_event) char buffer[64 * 1024];
        for (ssize_t k; (k = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char *p = buffer; p < buffer + k;) {
                const auto *event = reinterpret_cast<const inotify_event *>(p);
                if (event->len > 0)
                    names << QFile::decodeName(event->name);
                p += sizeof(inotify_event) + event->len;
            }
        }
        return names;
    }

private:
    int fd_;
};

void TestMetricsEndpoint::metricsFileNobodyCanPlant_data()
{
    QTest::addColumn<QString>("planted");   // what is there before the run
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<int>("umask");

    QTest::newRow("nothing, umask 022") << "" << 0755 << 022;
    QTest::newRow("nothing, umask 077") << "" << 0755 << 077;
    QTest::newRow("a group-writable folder") << "" << 02775 << 002;
    // What another user could have made first under the name a run used to write to.
    QTest::newRow("m.prom.tmp a folder") << "folder m.prom.tmp" << 01777 << 022;
    QTest::newRow("m.prom.tmp a link to another's file") << "link m.prom.tmp" << 01777 << 022;
    QTest::newRow("the file itself a link") << "link m.prom" << 01777 << 022;
}

// The file is written through a new name each time, made by the reader and
// by nobody else: whatever another user left in the folder neither stops the
// run nor gets written through.
void TestMetricsEndpoint::metricsFileNobodyCanPlant()
{
    QFETCH(QString, planted);
    QFETCH(int, folderMode);
    QFETCH(int, umask);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath("shared");
    QVERIFY(QDir().mkdir(folder));
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), mode_t(folderMode)) == 0);
    const QString victim = dir.filePath("victim");
    QFile v(victim);
    QVERIFY(v.open(QIODevice::WriteOnly) && v.write("another's\n") == 10);
    v.close();
    QStringList before;
    if (!planted.isEmpty()) {
        const QString kind = planted.section(' ', 0, 0), name = planted.section(' ', 1);
        before << name;
        const QString path = folder + '/' + name;
        QVERIFY(kind == "folder" ? QDir().mkdir(path) : QFile::link(victim, path));
    }

    SerialCounterSim sim;
    QVERIFY(sim.isValid());
    CreatedNames created(folder);
    const mode_t old = ::umask(mode_t(umask));
    const auto run = readertest::runToEnd(serial(sim) << "-n" << "3" << "-q" << "--metrics-file" << folder + "/m.prom");
    ::umask(old);
    QCOMPARE(run->exitCode(), 0);
    QCOMPARE(run->readerErrorLines(), QStringList());

    QFile v2(victim);
    QVERIFY(v2.open(QIODevice::ReadOnly));
    QCOMPARE(v2.readAll(), QByteArray("another's\n"));
    struct stat file {};
    QVERIFY(::lstat(QFile::encodeName(folder + "/m.prom").constData(), &file) == 0);
    QVERIFY(S_ISREG(file.st_mode));
    QCOMPARE(file.st_mode & 07777, mode_t(0666 & ~umask));
    QFile m(folder + "/m.prom");
    QVERIFY(m.open(QIODevice::ReadOnly));
    QVERIFY(m.readAll().contains(",status=\"ok\"} 3\n"));

    // A new name each time, hidden from the collector's *.prom, and none left.
    const QStringList names = created.take();
    static const QRegularExpression temporary(QStringLiteral("^\\.m\\.prom\\.[A-Za-z0-9]{6}$"));
    QCOMPARE(names.size(), 4);   // the start and three polls
    QCOMPARE(QSet<QString>(names.begin(), names.end()).size(), names.size());
    for (const QString &name : names)
        QVERIFY2(temporary.match(name).hasMatch(), qPrintable(name));
    QStringList after = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    QStringList expected = before;
    if (!expected.contains("m.prom"))
        expected << "m.prom";
    after.sort();
    expected.sort();
    QCOMPARE(after, expected);
}

QTEST_GUILESS_MAIN(TestMetricsEndpoint)
#include "tst_metrics_endpoint.moc"
