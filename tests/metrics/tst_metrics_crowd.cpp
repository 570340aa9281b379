// taravox_read's metrics endpoint crowded by clients that connect and never
// ask, coming back after each drop: a scraper asking once a second is
// answered all the same, with a kept-alive connection (keptAlive) and with a
// new one each time (newConnectionEachTime), each run by CTest as a process
// of its own so that the two go side by side. The reader meanwhile stays
// idle, says nothing and keeps polling. The real program reads the
// simulated serial counter on a pty.
#include "hostile_clients.h"
#include "reader_run.h"
#include "serial_counter_sim.h"
#include "server_run.h"

#include <QElapsedTimer>
#include <QTest>

#include <memory>

using loopback::freePort;
using readertest::ReaderRun;
using serial_sim::SerialCounterSim;

class TestMetricsCrowd : public QObject {
    Q_OBJECT
    // One reader for all the cases, from the first to the last.
    std::unique_ptr<SerialCounterSim> sim_;
    std::unique_ptr<ReaderRun> reader_;
    quint16 port_ = 0;
    QElapsedTimer running_;
    QByteArray errors_;

    void crowds();
    void scrapeAmongThem(bool keepAlive);

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void keptAlive_data() { crowds(); }
    void keptAlive() { scrapeAmongThem(true); }
    void newConnectionEachTime_data() { crowds(); }
    void newConnectionEachTime() { scrapeAmongThem(false); }
};

void TestMetricsCrowd::initTestCase()
{
    sim_ = std::make_unique<SerialCounterSim>();
    QVERIFY2(sim_->isValid(), sim_->errorString().c_str());
    port_ = freePort();
    reader_ = std::make_unique<ReaderRun>(QStringList{"--serial", QString::fromStdString(sim_->slavePath()), "-q",
                                                      "--metrics", QString::number(port_)});
    reader_->start();
    QVERIFY(reader_->waitForRows(1));
    running_.start();
}

void TestMetricsCrowd::cleanupTestCase()
{
    const double seconds = running_.elapsed() / 1000.0;
    reader_->signal(SIGTERM);
    QVERIFY(reader_->finish());
    QCOMPARE(reader_->exitCode(), 0);
    QCOMPARE(QString::fromLocal8Bit(errors_) + reader_->errors(), QString());
    // A poll a second all along, every one answered.
    const QList<readertest::CsvRow> rows = reader_->rows();
    QVERIFY2(rows.size() >= seconds - 2, qPrintable(QStringLiteral("%1 rows in %2 s").arg(rows.size()).arg(seconds)));
    QCOMPARE(readertest::statuses(rows), QStringList(rows.size(), QStringLiteral("ok")));
}

void TestMetricsCrowd::crowds()
{
    QTest::addColumn<int>("idle");          // clients that connect and never ask
    QTest::addColumn<int>("backAfterMs");   // how soon each is back after a drop; 0: in a loop

    QTest::newRow("32 idle, back 0.3 s after each drop") << 32 << 300;
    QTest::newRow("40 idle, back at once, in a loop") << 40 << 0;
    // More than one address may hold, all from the scraper's own.
    QTest::newRow("100 idle, back 0.3 s after each drop") << 100 << 300;
}

// A scrape a second for 20 s, each given the second Prometheus gives it by
// default here, while the idle clients hold connections.
void TestMetricsCrowd::scrapeAmongThem(bool keepAlive)
{
    QFETCH(int, idle);
    QFETCH(int, backAfterMs);

    int answered = 0, fd = -1;
    double cpu = 0, seconds = 0;
    {
        hostile::IdleClients clients(port_, idle, backAfterMs);
        QTest::qWait(1000);   // all of them in
        const double cpu0 = readertest::cpuSeconds(reader_->readerPid());
        QElapsedTimer clock;
        clock.start();
        for (int k = 0; k < 20; ++k) {
            answered += hostile::scrape(port_, fd, keepAlive);
            while (clock.elapsed() < (k + 1) * 1000)
                QTest::qWait(int(std::min<qint64>(50, (k + 1) * 1000 - clock.elapsed())));
        }
        cpu = readertest::cpuSeconds(reader_->readerPid()) - cpu0;
        seconds = clock.elapsed() / 1000.0;
        errors_ += reader_->process().readAllStandardError();
        qInfo("%d connections of the idle clients, %d dropped; %d of 20 scrapes answered; reader CPU %.3f s in %.1f s",
              clients.connections(), clients.drops(), answered, cpu, seconds);
    }
    if (fd >= 0)
        ::close(fd);
    QVERIFY2(answered >= 18, qPrintable(QString::number(answered)));
    QVERIFY2(cpu / seconds < 0.05, qPrintable(QStringLiteral("%1 s of CPU in %2 s").arg(cpu).arg(seconds)));
    // Once they are gone: answered at once, and still nothing said.
    QCOMPARE(monitoringtest::http(QStringLiteral("http://127.0.0.1:%1/metrics").arg(port_)).status, 200);
    errors_ += reader_->process().readAllStandardError();
    QCOMPARE(QString::fromLocal8Bit(errors_), QString());
}

QTEST_GUILESS_MAIN(TestMetricsCrowd)
#include "tst_metrics_crowd.moc"
