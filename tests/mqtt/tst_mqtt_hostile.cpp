// taravox_read --mqtt against brokers and networks that misbehave: a broker
// of the test's own that sends garbage, closes right after CONNACK, sends a
// huge packet or never answers; a host that drops connection attempts; a
// name lookup that never returns. After each fault the reader runs on and
// is watched (CPU, memory, lines on standard error, rows on the grid) until
// a good broker is back; and the end of the run never waits on the network.
#include "broker_run.h"
#include "fake_broker.h"
#include "loopback_port.h"
#include "reader_run.h"
#include "serial_case.h"
#include "serial_counter_sim.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

using mqtttest::FakeBroker;
using mqtttest::lines;
using mqtttest::linesWith;
using mqtttest::msecsOf;
using mqtttest::Topic;
using readertest::ReaderRun;

namespace {

// Resident memory of a process, in KiB.
qint64 rssKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

}  // namespace

class TestMqttHostile : public SerialCaseTest {
    Q_OBJECT

    QStringList readerArguments(const QString &url, const QStringList &more = {}) const
    {
        return serial() + QStringList{QStringLiteral("-f"), QStringLiteral("jsonl"), QStringLiteral("--mqtt"), url} + more;
    }
    static QString urlOf(int port, const QString &host = QStringLiteral("127.0.0.1"))
    {
        return QStringLiteral("mqtt://%1:%2/%3").arg(host).arg(port).arg(Topic);
    }

private Q_SLOTS:
    void hostileBrokerThenAGoodOne_data();
    void hostileBrokerThenAGoodOne();
    void endWhateverTheNetworkDoes_data();
    void endWhateverTheNetworkDoes();
};

void TestMqttHostile::hostileBrokerThenAGoodOne_data()
{
    QTest::addColumn<FakeBroker::Mode>("mode");
    QTest::addColumn<int>("watchMs");          // how long the fault is watched
    QTest::addColumn<int>("mostAttempts");     // connections the reader makes meanwhile, at most
    QTest::addColumn<QString>("why");          // in the one line that says the broker is away

    // Once a second, as before, would be 8 attempts in 8 s; the back-off
    // tries at 0, 2 and 6 s.
    QTest::newRow("garbage after CONNACK") << FakeBroker::Mode::Garbage << 8000 << 4 << "protocol error";
    QTest::newRow("closed right after CONNACK") << FakeBroker::Mode::CloseAfterConnack << 8000 << 4
                                                << "the connection was lost";
    QTest::newRow("a 256 MiB packet trickled") << FakeBroker::Mode::HugePacket << 8000 << 4
                                               << "without an answer among them";
    // No CONNACK within 10 s: the attempt has failed.
    QTest::newRow("never answers") << FakeBroker::Mode::Silent << 14000 << 3 << "no answer in 10 s";
}

void TestMqttHostile::hostileBrokerThenAGoodOne()
{
    QFETCH(FakeBroker::Mode, mode);
    QFETCH(int, watchMs);
    QFETCH(int, mostAttempts);
    QFETCH(QString, why);

    FakeBroker broker(mode);
    ReaderRun run(readerArguments(urlOf(broker.port())));
    run.start();
    QVERIFY(run.waitFor([](const QByteArray &out) { return lines(out).size() >= 1; }));
    const qint64 pid = run.readerPid();
    const qint64 rssBefore = rssKiB(pid);
    const double cpuBefore = readertest::cpuSeconds(pid);
    QElapsedTimer watched;
    watched.start();
    QVERIFY(run.waitFor([&](const QByteArray &) { return watched.elapsed() >= watchMs; }, watchMs + 5000));

    // Meanwhile: few attempts, next to no CPU, no memory to speak of, the
    // rows on at their rate, and one line that says so.
    const double cpu = readertest::cpuSeconds(pid) - cpuBefore;
    const qint64 grown = rssKiB(pid) - rssBefore;
    QVERIFY2(broker.connections() >= 1 && broker.connections() <= mostAttempts,
             qPrintable(QStringLiteral("%1 connections in %2 ms").arg(broker.connections()).arg(watchMs)));
    // Under 5 % of a core: the polls and a few attempts, no spinning.
    QVERIFY2(cpu < 0.05 * watchMs / 1000, qPrintable(QStringLiteral("%1 s of CPU in %2 ms").arg(cpu).arg(watchMs)));
    QVERIFY2(grown < 8 * 1024, qPrintable(QStringLiteral("resident memory grew by %1 KiB").arg(grown)));
    if (mode == FakeBroker::Mode::HugePacket)
        QVERIFY2(broker.hugePacketsRefused() >= 1, "the reader went on taking the huge packet");
    QVERIFY(lines(run.output()).size() >= watchMs / 1000 - 1);
    run.finish(0);   // standard error so far; the reader runs on
    QString errors = run.errors();
    QVERIFY2(linesWith(errors, QStringLiteral("taravox.mqtt")) == 1, qPrintable(errors));
    QVERIFY2(linesWith(errors, QStringLiteral("taravox.mqtt: cannot reach the broker at %1 (")
                                   .arg(urlOf(broker.port()))) == 1,
             qPrintable(errors));
    QVERIFY2(errors.contains(why), qPrintable(errors));
    QVERIFY2(!errors.contains(QStringLiteral("not trying again")), qPrintable(errors));

    // A good broker on the same port: every row kept comes, and the new ones.
    broker.setMode(FakeBroker::Mode::Good);
    const qsizetype kept = lines(run.output()).size();
    QVERIFY2(run.waitFor([&](const QByteArray &) { return broker.payloads(Topic.toUtf8()).size() > kept; }, 45000),
             qPrintable(QStringLiteral("%1 of %2 rows").arg(broker.payloads(Topic.toUtf8()).size()).arg(kept)));
    run.signal(SIGTERM);
    QVERIFY(run.finish());
    QCOMPARE(run.exitCode(), 0);
    const QList<QByteArray> rows = lines(run.output());
    QCOMPARE(broker.payloads(Topic.toUtf8()), rows);   // each once, in order
    errors = run.errors();
    QVERIFY2(linesWith(errors, QStringLiteral("taravox.mqtt: the broker at %1 is back").arg(urlOf(broker.port()))) == 1,
             qPrintable(errors));
    QVERIFY2(linesWith(errors, QStringLiteral("taravox.mqtt")) == 2, qPrintable(errors));
    // The polls never noticed: every row on the grid of whole seconds.
    const qint64 first = msecsOf(rows.first());
    for (qsizetype k = 0; k < rows.size(); ++k) {
        const qint64 off = msecsOf(rows[k]) - first - 1000 * k;
        QVERIFY2(qAbs(off) < 100, qPrintable(QStringLiteral("row %1 is %2 ms off the grid").arg(k).arg(off)));
    }
}

void TestMqttHostile::endWhateverTheNetworkDoes_data()
{
    QTest::addColumn<QString>("network");   // what the broker's address leads to
    QTest::addColumn<QStringList>("end");   // empty: SIGTERM after two rows

    for (const char *network : {"dropped SYN", "never answers", "name lookup that hangs"}) {
        QTest::addRow("%s, SIGTERM", network) << QString::fromLatin1(network) << QStringList{};
        QTest::addRow("%s, -n", network) << QString::fromLatin1(network) << QStringList{"-n", "3"};
        QTest::addRow("%s, -t", network) << QString::fromLatin1(network) << QStringList{"-t", "3s"};
    }
}

void TestMqttHostile::endWhateverTheNetworkDoes()
{
    QFETCH(QString, network);
    QFETCH(QStringList, end);
    const bool bySignal = end.isEmpty();

    std::unique_ptr<loopback::DroppingPort> dropping;
    std::unique_ptr<FakeBroker> silent;
    QStringList wrapper;
    QString url;
    if (network == QLatin1String("dropped SYN")) {
        dropping = std::make_unique<loopback::DroppingPort>();
        QVERIFY2(dropping->drops(), "a full listen queue does not drop connection attempts here");
        url = urlOf(dropping->port());
    } else if (network == QLatin1String("never answers")) {
        silent = std::make_unique<FakeBroker>(FakeBroker::Mode::Silent);
        url = urlOf(silent->port());
    } else {
        // Names come from /etc/hosts first; here it is a FIFO nobody writes
        // to, in a mount namespace of the reader's own: the lookup never
        // returns, and nothing leaves the machine.
        if (QProcess::execute(QStringLiteral("unshare"), {QStringLiteral("-m"), QStringLiteral("true")}) != 0)
            QSKIP("a private mount namespace cannot be made here (not root, or in a chroot)");
        const QString fifo = dir_->filePath(QStringLiteral("hosts"));
        QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
        wrapper = {QStringLiteral("unshare"), QStringLiteral("-m"), QStringLiteral("--propagation"),
                   QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"),
                   QStringLiteral("mount --bind \"$0\" /etc/hosts && exec \"$@\""), fifo};
        url = urlOf(1883, QStringLiteral("broker.lab.test"));
    }
    ReaderRun run(readerArguments(url, end), wrapper);
    run.start();
    // The third row is the last of -n 3 and of -t 3s (at 0, 1 and 2 s): the
    // run ends as it is written.
    QVERIFY(run.waitFor([&](const QByteArray &out) { return lines(out).size() >= (bySignal ? 2 : 3); }, 15000));
    QElapsedTimer sinceEnd;
    sinceEnd.start();
    if (bySignal)
        run.signal(SIGTERM);
    // It took two minutes when the end waited on a blocking connect(); the
    // run itself waits well under a second, this bound holds on a loaded
    // machine (bench/ measures the time).
    QVERIFY(run.finish(5000));
    QVERIFY2(sinceEnd.elapsed() < 5000, qPrintable(QStringLiteral("%1 ms").arg(sinceEnd.elapsed())));
    QVERIFY2(run.exitCode() == 0, qPrintable(run.errors()));
    const QString errors = run.errors();
    QVERIFY2(errors.contains(QStringLiteral(" not published by the end\n")), qPrintable(errors));
    QVERIFY2(linesWith(errors, QStringLiteral("taravox.mqtt")) <= 1, qPrintable(errors));
}

QTEST_GUILESS_MAIN(TestMqttHostile)
#include "tst_mqtt_hostile.moc"
