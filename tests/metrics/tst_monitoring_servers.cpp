// taravox_read's monitoring outputs taken in by the real servers from
// Debian's packages, each started here on a free loopback port with a folder
// of its own and stopped at the end: Prometheus scraping the endpoint every
// second (also while idle clients crowd it), node_exporter's textfile
// collector reading --metrics-file, and InfluxDB 1.x taking the -f influx
// rows through curl.
#include "hostile_clients.h"
#include "measurement.h"
#include "reader_run.h"
#include "serial_case.h"
#include "serial_counter_sim.h"
#include "server_run.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cmath>

using loopback::freePort;
using monitoringtest::http;
using monitoringtest::ServerProcess;
using readertest::ReaderRun;
using serial_sim::ReplyMode;
using serial_sim::SerialCounterSim;

namespace {

const measure::MeasurementRecord FirstReading{250, 0x30, 0x39};    // 49 380 Hz
// Differs from the first reading in gate as well as in data, so a mix of old and new values would
// show up.
const measure::MeasurementRecord SecondReading{10, 0x12, 0x34};

// What the simulator does at each poll: a reading, silence, another reading.
struct Step {
    // When false the simulator stays silent and the reading is a mere filler.
    bool answers;
    measure::MeasurementRecord reading;
};
// Each state lasts two polls, so the tests also see a state that holds and not just the changes
// between them.
const QList<Step> Steps = {{true, FirstReading}, {true, FirstReading}, {false, {}},
                           {false, {}},          {true, SecondReading}, {true, SecondReading}};

// Sets up what the next poll will meet. The reading goes in before the mode, so a simulator coming
// out of silence already has the new one when it starts to reply.
void play(SerialCounterSim &sim, const Step &step)
{
    sim.setReading(step.reading);
    sim.setMode(step.answers ? ReplyMode{ReplyMode::Reply, 0} : ReplyMode{ReplyMode::Silent, 0});
}

// The reader's rows so far, CSV or line protocol.
qsizetype lines(const QByteArray &out)
{
    // Counts line ends, so a row still being written does not count yet. The CSV header begins
    // with "time," and is taken off; line protocol has no header.
    return out.count('\n') - (out.startsWith("time,") ? 1 : 0);
}

// False if the file can't be opened or takes fewer bytes than given. The file is closed on return,
// so a server started afterwards finds the content in place.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

// Asks for the value as of a given moment, in seconds since the epoch, so a test can look back
// after the reader has gone. A failed request or unreadable reply ends up as an empty array,
// because Qt's JSON lookups give empty values for what isn't there; callers therefore check the
// size.
QJsonArray queryResult(quint16 port, const QString &query, double time)
{
    // With -G curl puts the encoded pairs into the address of a GET request, so braces and quotes
    // in a query need no care here.
    const auto reply = http(QStringLiteral("http://127.0.0.1:%1/api/v1/query").arg(port),
                            {"-G", "--data-urlencode", "query=" + query, "--data-urlencode",
                             "time=" + QString::number(time, 'f', 3)});
    return QJsonDocument::fromJson(reply.body).object().value("data").toObject().value("result").toArray();
}

}  // namespace

// The simulator sim_, the folder dir_, and the helpers file() and port() come from the base class.
class TestMonitoringServers : public SerialCaseTest {
    Q_OBJECT

    // Runs the reader through Steps, one poll at a time, and hands back its output.
    QByteArray readThroughSteps(ReaderRun &run);
    // Prometheus on a free port, scraping 127.0.0.1:readerPort every second.
    std::unique_ptr<ServerProcess> startPrometheus(quint16 readerPort, quint16 prometheusPort);

private Q_SLOTS:
    void prometheusScrapes();
    void prometheusScrapesWhateverOthersDo_data();
    void prometheusScrapesWhateverOthersDo();
    void nodeExporterReadsTheFile();
    void influxTakesEveryRow();
};

// Step 0 is set before the start, since the first poll may come at once. After k rows, step k is
// set for the next poll. The run needs an -n of Steps.size(), as nothing here tells it to stop.
// Gives empty output if a row takes longer than 15 s.
QByteArray TestMonitoringServers::readThroughSteps(ReaderRun &run)
{
    play(*sim_, Steps[0]);
    run.start();
    for (qsizetype k = 1; k < Steps.size(); ++k) {
        // The next poll is an interval away: time enough to set it up.
        if (!run.waitFor([k](const QByteArray &out) { return lines(out) >= k; }, 15000))
            return {};
        play(*sim_, Steps[k]);
    }
    run.finish(20000);
    return run.output();
}

// Returns once the server says it is ready, or null if the configuration can't be written or the
// server doesn't come up. The reader's port goes into the configuration, so it has to be chosen
// beforehand, but the reader itself need not be running yet.
std::unique_ptr<ServerProcess> TestMonitoringServers::startPrometheus(quint16 readerPort, quint16 prometheusPort)
{
    // The time-out may not be longer than the interval, or Prometheus refuses the configuration;
    // at 1 s both are equal.
    if (!writeFile(file("prometheus.yml"),
                   QStringLiteral("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                  "scrape_configs:\n  - job_name: taravox\n    static_configs:\n"
                                  "      - targets: ['127.0.0.1:%1']\n")
                       .arg(readerPort)
                       .toUtf8()))
        return nullptr;
    auto prometheus = std::make_unique<ServerProcess>(
        QStringLiteral("prometheus"),
        QStringList{"--config.file=" + file("prometheus.yml"), "--storage.tsdb.path=" + file("data"),
                    QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(prometheusPort), "--log.level=warn"});
    if (!prometheus->start(QStringLiteral("http://127.0.0.1:%1/-/ready").arg(prometheusPort))) {
        // The log is printed here because the process object, and the log with it, goes away on
        // return.
        qWarning("%s: %s", qPrintable(prometheus->program()), qPrintable(prometheus->log()));
        return nullptr;
    }
    return prometheus;
}

void TestMonitoringServers::prometheusScrapes()
{
    const quint16 readerPort = freePort(), prometheusPort = freePort();
    const auto prometheus = startPrometheus(readerPort, prometheusPort);
    QVERIFY(prometheus);
    const QString api = QStringLiteral("http://127.0.0.1:%1/api/v1/").arg(prometheusPort);

    // Three seconds a poll: a scrape or two in the two seconds after each.
    play(*sim_, Steps[0]);
    ReaderRun run({"--serial", port(), "-i", "3", "-q", "--metrics", QString::number(readerPort)});
    run.start();
    // Prometheus takes up new targets some seconds after its start: the
    // steps begin once it has scraped the reader.
    QDeadlineTimer upDeadline(30000);
    while (!http(api + "targets").body.contains("\"health\":\"up\"") && !upDeadline.hasExpired())
        QThread::msleep(200);
    QVERIFY2(!upDeadline.hasExpired(), qPrintable(http(api + "targets").body));
    QVERIFY(run.waitForRows(1));
    // More than one row may have come by now, all of them from step 0. Later counts build on this
    // number instead of on a fixed 1.
    const qsizetype firstScraped = run.rows().size();
    // Step k is set first and its row awaited next, so row firstScraped + k - 1 belongs to step k.
    // With 2 rows at the start, step 1 gives the third row and step 5 the seventh.
    for (qsizetype k = 1; k < Steps.size(); ++k) {
        play(*sim_, Steps[k]);
        QVERIFY(run.waitForRows(int(firstScraped + k), 15000));
    }
    const auto seconds = [](const readertest::CsvRow &r) {
        return QDateTime::fromString(r.time, Qt::ISODateWithMs).toMSecsSinceEpoch() / 1000.0;
    };
    // Scraped after the last row and before the next poll; a reader that is
    // gone would mark its series stale at the next scrape.
    while (QDateTime::currentMSecsSinceEpoch() / 1000.0 < seconds(run.rows().constLast()) + 2.4)
        QThread::msleep(50);
    // By now 2.4 s have passed since the last row: beyond the 2.0 s at which that row is looked up
    // below, and short of the next poll at 3 s, which would add a row.
    run.signal(SIGTERM);
    QVERIFY(run.finish());
    QCOMPARE(run.exitCode(), 0);
    const QList<readertest::CsvRow> rows = run.rows();
    // Exactly one row per step after the first; one more or one less would shift the rows against
    // the steps.
    QCOMPARE(rows.size(), firstScraped + Steps.size() - 1);

    // What Prometheus had two seconds after each row, against the rows so far.
    QStringList seen, expected;
    // The reader counts from its first poll, so these counts start at row 0 too, although rows
    // before firstScraped are not compared.
    qint64 ok = 0, noReply = 0;
    double lastGoodTime = 0;
    QString lastGoodHz;
    for (qsizetype k = 0; k < rows.size(); ++k) {
        const bool good = rows[k].status == QLatin1String("ok");
        (good ? ok : noReply) += 1;
        if (good) {
            lastGoodTime = seconds(rows[k]);
            lastGoodHz = rows[k].frequency;
        }
        if (k < firstScraped)
            continue;
        // Gives the value as text. Anything but a single series, or one with the wrong labels,
        // gives a description instead, which then shows up in the failed comparison.
        const auto value = [&](const QString &query) {
            const QJsonArray result = queryResult(prometheusPort, query, seconds(rows[k]) + 2.0);
            if (result.size() != 1)
                return QStringLiteral("%1 series").arg(result.size());
            const QJsonObject labels = result[0].toObject().value("metric").toObject();
            if (labels.value("link").toString() != QLatin1String("serial") || labels.value("port").toString() != port())
                return QStringLiteral("labels ") + QString::fromUtf8(QJsonDocument(labels).toJson());
            return result[0].toObject().value("value").toArray().at(1).toString();
        };
        // An error text from value() turns into 0 here, far from any real time, and so is printed
        // as a number instead of "then".
        const double stamp = value("taravox_last_reading_timestamp_seconds").toDouble();
        // The seven values go into one arg() call, which fills %2 to %8 in a single pass; a
        // percent sign inside a value is not taken for a placeholder.
        seen << QStringLiteral("row %1: %2 Hz, %3 s gate, taken %4, last poll %5, %6 ok, %7 no-reply, %8 no-counter")
                    .arg(k)
                    .arg(value("taravox_frequency_hertz"), value("taravox_gate_seconds"),
                         std::abs(stamp - lastGoodTime) < 0.0005 ? QStringLiteral("then") : QString::number(stamp, 'f', 3),
                         value("taravox_last_poll_ok"), value("taravox_polls_total{status=\"ok\"}"),
                         value("taravox_polls_total{status=\"no-reply\"}"),
                         value("taravox_polls_total{status=\"no-counter\"}"));
        // Frequency and gate are those of the last good row, so they hold during silence. With
        // firstScraped at 1, row 3 is the second silent poll: 49380 Hz, 0.25 s, last poll 0, 2 ok,
        // 2 no-reply.
        expected << QStringLiteral("row %1: %2 Hz, %3 s gate, taken then, last poll %4, %5 ok, %6 no-reply, 0 no-counter")
                        .arg(k)
                        .arg(lastGoodHz, lastGoodHz == QLatin1String("49380") ? "0.25" : "0.01", good ? "1" : "0")
                        .arg(ok)
                        .arg(noReply);
    }
    QCOMPARE(seen, expected);
    // The simulator's steps all came through: silence, then another reading.
    QVERIFY(noReply >= 2);
    // Makes sure the run ended on the second reading; otherwise the comparison above could pass
    // without a change of frequency.
    QCOMPARE(lastGoodHz.toInt(), measure::DecodeMeasurement(SecondReading, measure::SerialCorrectionDivisor));
    prometheus->stop();
}

void TestMonitoringServers::prometheusScrapesWhateverOthersDo_data()
{
    QTest::addColumn<int>("idle");          // clients that connect and never ask
    QTest::addColumn<int>("backAfterMs");   // how soon each is back after a drop; 0: in a loop

    QTest::newRow("32 idle, back 0.3 s after each drop") << 32 << 300;
    QTest::newRow("40 idle, back at once, in a loop") << 40 << 0;
}

// Prometheus scraping every second with a one-second time-out, its own
// count of the scrapes that worked, while idle clients crowd the endpoint;
// the reader meanwhile stays idle, silent and on its schedule.
void TestMonitoringServers::prometheusScrapesWhateverOthersDo()
{
    QFETCH(int, idle);
    QFETCH(int, backAfterMs);

    const quint16 readerPort = freePort(), prometheusPort = freePort();
    ReaderRun run({"--serial", port(), "-q", "--metrics", QString::number(readerPort)});
    run.start();
    QVERIFY(run.waitForRows(1));
    QByteArray errors;
    double cpu = 0, end = 0;
    // Declared outside the block, as it is still queried after the idle clients are gone.
    std::unique_ptr<ServerProcess> prometheus;
    {
        // The crowd is there first: Prometheus has to get in among it.
        hostile::IdleClients clients(readerPort, idle, backAfterMs);
        prometheus = startPrometheus(readerPort, prometheusPort);
        QVERIFY(prometheus);
        const QString api = QStringLiteral("http://127.0.0.1:%1/api/v1/").arg(prometheusPort);
        QDeadlineTimer scraped(30000);
        // Up or down, either will do: both mean that a first scrape was tried. Waiting for "up"
        // alone would hide an endpoint the crowd has blocked behind a time-out in this loop.
        const auto tried = [&] {
            const QByteArray targets = http(api + "targets").body;
            return targets.contains("\"health\":\"up\"") || targets.contains("\"health\":\"down\"");
        };
        while (!tried() && !scraped.hasExpired())
            QThread::msleep(200);
        QVERIFY2(!scraped.hasExpired(), qPrintable(http(api + "targets").body));
        // The CPU time used up to here, start-up included, is taken off at the end, which leaves
        // the 20 seconds of the window.
        const double cpu0 = readertest::cpuSeconds(run.process().processId());
        for (int k = 0; k < 20; ++k) {
            QThread::msleep(1000);
            // Reading takes the text out of the process's buffer, so it is kept here and put
            // together with run.errors() at the end.
            errors += run.process().readAllStandardError();
        }
        cpu = readertest::cpuSeconds(run.process().processId()) - cpu0;
        // Both queries below look back 20 s from this moment, the stretch in which the crowd was
        // there.
        end = QDateTime::currentMSecsSinceEpoch() / 1000.0;
        qInfo("%d connections of the idle clients, %d dropped", clients.connections(), clients.drops());
    }
    QThread::msleep(1500);   // the last scrape in the window stored
    const auto sample = [&](const char *query) {
        const QJsonArray result = queryResult(prometheusPort, QString::fromLatin1(query), end);
        // Without exactly one series the result is -1, which fails the check for 18 instead of
        // passing for a count.
        return result.size() == 1 ? result[0].toObject().value("value").toArray().at(1).toString().toInt() : -1;
    };
    // Prometheus stores up as 1 for a scrape that worked and 0 for one that failed. The number of
    // samples is thus the number of tries, and their sum the number that worked: 20 tries with one
    // failure give 20 and 19.
    const int scrapes = sample("count_over_time(up{job=\"taravox\"}[20s])");
    const int answered = sample("sum_over_time(up{job=\"taravox\"}[20s])");
    qInfo("Prometheus: %d of %d scrapes in 20 s answered; reader CPU %.3f s", answered, scrapes, cpu);
    // Leaves room for two missed scrapes in about twenty.
    QVERIFY2(answered >= 18, qPrintable(QStringLiteral("%1 of %2").arg(answered).arg(scrapes)));
    // Less than 5 % of one core, that is under 1 s of CPU in the 20 s. A reader spinning on its
    // connections would go well past that.
    QVERIFY2(cpu / 20 < 0.05, qPrintable(QStringLiteral("%1 s of CPU in 20 s").arg(cpu)));

    // The polls went on, one a second, and nothing was said.
    const qsizetype rows = run.rows().size();
    // Two more rows after the crowd has left show that polling still goes on, not just that it
    // once did.
    QVERIFY(run.waitForRows(int(rows) + 2, 10000));
    run.signal(SIGTERM);
    QVERIFY(run.finish());
    QCOMPARE(run.exitCode(), 0);
    QCOMPARE(QString::fromLocal8Bit(errors) + run.errors(), QString());
    QVERIFY2(run.rows().size() >= 20, qPrintable(QString::number(run.rows().size())));
    prometheus->stop();
}

void TestMonitoringServers::nodeExporterReadsTheFile()
{
    const quint16 exporterPort = freePort();
    // A folder of its own, made before the exporter starts, so the listing at the end shows only
    // what the reader put there.
    QVERIFY(QDir().mkpath(file("textfiles")));
    const QString metricsFile = file("textfiles/taravox.prom");
    // With the default collectors off, the textfile collector is the one left, which keeps the
    // replies short and the scrapes quick.
    ServerProcess exporter(QStringLiteral("prometheus-node-exporter"),
                           {QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(exporterPort),
                            "--collector.disable-defaults", "--collector.textfile",
                            "--collector.textfile.directory=" + file("textfiles")});
    const QString url = QStringLiteral("http://127.0.0.1:%1/metrics").arg(exporterPort);
    QVERIFY2(exporter.start(url), qPrintable(exporter.program() + ": " + exporter.log()));

    // Ends by itself after four polls, which also ends the loop below.
    ReaderRun run({"--serial", port(), "-n", "4", "-q", "--metrics-file", metricsFile});
    run.start();
    // Scraped over and over while the file is replaced after each poll:
    // never half a file, never none.
    int scrapes = 0;
    // Waits up to 20 ms for the end and gives false while the reader still runs, so it is also the
    // pause between two scrapes.
    while (!run.process().waitForFinished(20)) {
        const auto reply = http(url);
        QCOMPARE(reply.status, 200);
        // The first scrape may come before the file exists and is let off if the metrics are
        // missing. From the second on, they have to be there.
        if (scrapes++ > 0 || reply.body.contains("taravox_polls_total")) {
            QVERIFY2(reply.body.contains("\nnode_textfile_scrape_error 0\n"), reply.body.constData());
            QVERIFY2(reply.body.contains("\ntaravox_polls_total{"), reply.body.constData());
        }
    }
    run.finish();
    // After a crash the exit code means nothing, so the kind of exit is checked first.
    QCOMPARE(run.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.exitCode(), 0);
    // With only a few scrapes the loop would hardly have met a file being replaced, and its checks
    // would prove little.
    QVERIFY2(scrapes > 20, qPrintable(QString::number(scrapes)));

    const QByteArray body = http(url).body;
    // The brace is left open on purpose: some lines close it at once, others add a status label
    // first.
    const QByteArray labels = "{link=\"serial\",port=\"" + port().toUtf8() + "\"";
    // Each line is looked up with a line break on both sides, so "} 4" can't match a count of 40.
    for (const QByteArray &line : QByteArrayList{"taravox_frequency_hertz" + labels + "} 49380",
                                   "taravox_gate_seconds" + labels + "} 0.25",
                                   "taravox_last_poll_ok" + labels + "} 1",
                                   "taravox_polls_total" + labels + ",status=\"ok\"} 4",
                                   "taravox_polls_total" + labels + ",status=\"no-reply\"} 0",
                                   "node_textfile_scrape_error 0"})
        QVERIFY2(body.contains('\n' + line + '\n'), line.constData());
    // Nothing but the finished file may remain, so no temporary file is left behind by the
    // replacing.
    QCOMPARE(QDir(file("textfiles")).entryList(QDir::Files), QStringList{"taravox.prom"});
    exporter.stop();
}

void TestMonitoringServers::influxTakesEveryRow()
{
    const quint16 httpPort = freePort(), rpcPort = freePort();
    // Each arg() fills the lowest number still open, wherever it stands in the text: the RPC port,
    // then the HTTP port, then the folder in its three places.
    QVERIFY(writeFile(file("influxdb.conf"),
                      QStringLiteral("reporting-disabled = true\nbind-address = \"127.0.0.1:%1\"\n"
                                     "[meta]\n  dir = \"%3/meta\"\n"
                                     "[data]\n  dir = \"%3/data\"\n  wal-dir = \"%3/wal\"\n"
                                     "[http]\n  bind-address = \"127.0.0.1:%2\"\n  log-enabled = false\n"
                                     "[monitor]\n  store-enabled = false\n"
                                     "[continuous_queries]\n  enabled = false\n")
                          .arg(rpcPort)
                          .arg(httpPort)
                          .arg(dir_->path())
                          .toUtf8()));
    ServerProcess influx(QStringLiteral("influxd"), {"-config", file("influxdb.conf")});
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(httpPort);
    QVERIFY2(influx.start(base + "/ping"), qPrintable(influx.program() + ": " + influx.log()));
    // The database has to exist before rows are written to it.
    QCOMPARE(http(base + "/query", {"-X", "POST", "--data-urlencode", "q=CREATE DATABASE lab"}).status, 200);

    // A port name the line protocol has to escape: a space, a comma, an equals sign.
    const QString oddPort = file("tty a,b=c");
    // The simulator's device gets the odd name first, so that the reader can open it and put it
    // into the port tag.
    QVERIFY(sim_->setLinkPath(oddPort.toStdString()));
    ReaderRun run({"--serial", oddPort, "-n", QString::number(Steps.size()), "-f", "influx", "-q"});
    // Uses the -n given above: the reader stops by itself after as many polls as there are steps.
    const QByteArray out = readThroughSteps(run);
    QCOMPARE(run.exitCode(), 0);
    QCOMPARE(lines(out), Steps.size());
    QVERIFY(writeFile(file("rows"), out));
    // --data-binary keeps the line breaks that separate the rows, which curl's plain -d would
    // strip from a file. The answer 204 means the rows were taken.
    QCOMPARE(http(base + "/write?db=lab&precision=ns", {"--data-binary", "@" + file("rows")}).status, 204);

    // Milliseconds come back as plain numbers small enough for a double to hold exactly; the 19
    // digits of nanoseconds would not fit.
    const auto reply = http(base + "/query", {"-G", "--data-urlencode", "db=lab", "--data-urlencode", "epoch=ms",
                                              "--data-urlencode", "q=SELECT * FROM taravox"});
    const QJsonObject series = QJsonDocument::fromJson(reply.body)
                                   .object()
                                   .value("results")
                                   .toArray()
                                   .at(0)
                                   .toObject()
                                   .value("series")
                                   .toArray()
                                   .at(0)
                                   .toObject();
    // Time comes first and the rest by name, tags and fields mixed, as the comparison by position
    // below expects.
    QCOMPARE(series.value("columns").toArray().toVariantList(),
             QVariantList({"time", "frequency_hz", "gate_ms", "link", "port", "status"}));
    const QJsonArray values = series.value("values").toArray();
    // InfluxDB overwrites a point that has the same tags and time as another, so a full count also
    // shows that no two rows fell together.
    QCOMPARE(values.size(), Steps.size());
    // Without trimming, the last line break would add an empty entry.
    const QList<QByteArray> sent = out.trimmed().split('\n');
    for (qsizetype k = 0; k < Steps.size(); ++k) {
        const QJsonArray v = values[k].toArray();
        // The time follows the last space. The port's escaped space comes earlier in the line, so
        // searching from the end is not misled by it.
        const QByteArray stamp = sent[k].mid(sent[k].lastIndexOf(' ') + 1);
        QVERIFY2(stamp.endsWith("000000"), stamp.constData());
        // 1767086102123000000 without its last six digits is 1767086102123, the unit the query
        // asked for.
        QCOMPARE(qint64(v[0].toDouble()), stamp.chopped(6).toLongLong());
        if (k > 0)
            QVERIFY(v[0].toDouble() > values[k - 1].toArray()[0].toDouble());
        const bool good = Steps[k].answers;
        // What a JSON null becomes as a QVariant. InfluxDB gives null for a field that a row
        // didn't have, here frequency and gate of a silent poll.
        const QVariant none = QVariant::fromValue(nullptr);
        const QVariant hz = good ? QVariant(double(measure::DecodeMeasurement(Steps[k].reading,
                                                                              measure::SerialCorrectionDivisor)))
                                 : none;
        const QVariant gate = good ? QVariant(double(Steps[k].reading.GateCode)) : none;
        // The time has been checked above and is skipped. The port must come back as oddPort
        // itself, without the backslashes it was sent with.
        QCOMPARE(v.toVariantList().mid(1),
                 QVariantList({hz, gate, "serial", oddPort, good ? "ok" : "no-reply"}));
    }
    influx.stop();
}

QTEST_GUILESS_MAIN(TestMonitoringServers)
#include "tst_monitoring_servers.moc"
