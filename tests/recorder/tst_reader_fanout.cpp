// One run of the real taravox_read on the simulated serial counter with every
// output at once: the row file, the metrics endpoint and the metrics file,
// MQTT to a real mosquitto on loopback, and the summary. Each must tell of the
// same rows in the same order: the broker gets every row of the file, the
// metrics at every moment count the file's first rows and no others, and the
// summary sums up the file. The counter changes its reading and falls silent
// for a while, so that the rows differ from one another.
#include "broker_run.h"
#include "reader_run.h"
#include "serial_case.h"
#include "server_run.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QRegularExpression>
#include <QTest>

#include <signal.h>

#include <algorithm>
#include <functional>
#include <memory>

using readertest::ReaderRun;

namespace {

const QString Topic = QStringLiteral("lab/fanout/counter");

// A row as each output tells it. The line protocol has no record, so it is
// left out of all of them in a run that writes that.
struct SeenRow {
    QString time, status, frequency, gate, record;
    bool operator==(const SeenRow &) const = default;
};

char *toString(const SeenRow &row)
{
    return QTest::toString(QStringList{row.time, row.status, row.frequency, row.gate, row.record}.join(','));
}

// Only whole lines: a row may be on its way while it is read.
QList<QByteArray> wholeLines(const QByteArray &text)
{
    QList<QByteArray> lines = text.left(text.lastIndexOf('\n') + 1).split('\n');
    lines.removeAll(QByteArray());
    return lines;
}

QString numberOrEmpty(const QJsonValue &value)
{
    return value.isDouble() ? QString::number(value.toInteger()) : QString();
}

SeenRow fromJson(const QByteArray &line)
{
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    return {o.value(QLatin1String("time")).toString(), o.value(QLatin1String("status")).toString(),
            numberOrEmpty(o.value(QLatin1String("frequency_hz"))), numberOrEmpty(o.value(QLatin1String("gate_ms"))),
            o.value(QLatin1String("record")).toString()};
}

// taravox,link=serial,port=/dev/pts/3 frequency_hz=49380i,gate_ms=250i,status="ok" 1767086102123000000
SeenRow fromInflux(const QByteArray &line)
{
    const QList<QByteArray> parts = line.split(' ');
    if (parts.size() != 3)
        return {QString::fromLatin1(line), {}, {}, {}, {}};
    SeenRow row;
    const qint64 ms = parts[2].toLongLong() / 1000000;
    row.time = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
    for (const QByteArray &field : parts[1].split(',')) {
        const QByteArray name = field.left(field.indexOf('=')), value = field.mid(field.indexOf('=') + 1);
        if (name == "status")
            row.status = QString::fromLatin1(value).remove(QLatin1Char('"'));
        else if (name == "frequency_hz")
            row.frequency = QString::fromLatin1(value.chopped(1));
        else if (name == "gate_ms")
            row.gate = QString::fromLatin1(value.chopped(1));
    }
    return row;
}

QList<SeenRow> rowsIn(const QString &format, const QByteArray &text)
{
    QList<SeenRow> rows;
    if (format == QLatin1String("csv")) {
        for (const readertest::CsvRow &r : readertest::csvRows(text.left(text.lastIndexOf('\n') + 1)))
            rows.append({r.time, r.status, r.frequency, r.gate, r.record});
        return rows;
    }
    for (const QByteArray &line : wholeLines(text))
        rows.append(format == QLatin1String("jsonl") ? fromJson(line) : fromInflux(line));
    return rows;
}

QList<SeenRow> withoutRecords(QList<SeenRow> rows)
{
    for (SeenRow &row : rows)
        row.record.clear();
    return rows;
}

// What the metrics say of the rows they counted, in whole milliseconds and
// hertz; the reading's values are empty (-1) before the first good one.
struct MetricsView {
    QMap<QString, qint64> polls;   // by status
    qint64 lastPollOk = -1, frequencyHz = -1, gateMs = -1, readingMs = -1;
    bool operator==(const MetricsView &) const = default;
    qint64 pollsInAll() const
    {
        qint64 n = 0;
        for (const qint64 p : polls)
            n += p;
        return n;
    }
};

char *toString(const MetricsView &view)
{
    QStringList polls;
    for (auto i = view.polls.cbegin(); i != view.polls.cend(); ++i)
        polls << QStringLiteral("%1=%2").arg(i.key()).arg(i.value());
    return QTest::toString(QStringLiteral("polls {%1}, last poll ok %2, %3 Hz, gate %4 ms, reading at %5")
                               .arg(polls.join(','))
                               .arg(view.lastPollOk)
                               .arg(view.frequencyHz)
                               .arg(view.gateMs)
                               .arg(view.readingMs));
}

MetricsView metricsIn(const QByteArray &text)
{
    static const QRegularExpression series(QStringLiteral("^(taravox_[a-z_]+)\\{[^}]*?(?:status=\"([a-z-]+)\")?\\} (\\S+)$"));
    MetricsView view;
    for (const QByteArray &line : wholeLines(text)) {
        const QRegularExpressionMatch m = series.match(QString::fromUtf8(line));
        if (!m.hasMatch())
            continue;
        const QString name = m.captured(1);
        const double value = m.captured(3).toDouble();
        if (name == QLatin1String("taravox_polls_total"))
            view.polls[m.captured(2)] = qint64(value);
        else if (name == QLatin1String("taravox_last_poll_ok"))
            view.lastPollOk = qint64(value);
        else if (name == QLatin1String("taravox_frequency_hertz"))
            view.frequencyHz = qint64(value);
        else if (name == QLatin1String("taravox_gate_seconds"))
            view.gateMs = qRound64(value * 1000);
        else if (name == QLatin1String("taravox_last_reading_timestamp_seconds"))
            view.readingMs = qRound64(value * 1000);
    }
    return view;
}

// What the metrics should say once they have counted these rows.
MetricsView metricsOf(const QList<SeenRow> &rows)
{
    MetricsView view;
    for (const char *status : {"ok", "no-reply", "no-counter"})
        view.polls[QLatin1String(status)] = 0;
    for (const SeenRow &row : rows) {
        ++view.polls[row.status];
        view.lastPollOk = row.status == QLatin1String("ok") ? 1 : 0;
        if (row.status != QLatin1String("ok"))
            continue;
        view.frequencyHz = row.frequency.toLongLong();
        view.gateMs = row.gate.toLongLong();
        view.readingMs = QDateTime::fromString(row.time, Qt::ISODateWithMs).toMSecsSinceEpoch();
    }
    return view;
}

// The metrics of both kinds, read once while the run goes on, and how many
// rows the row file held just before.
struct Observation {
    qsizetype rowsWritten = 0;
    MetricsView endpoint, file;
};

}  // namespace

class TestReaderFanout : public SerialCaseTest {
    Q_OBJECT
private Q_SLOTS:
    void everyOutputTellsOfTheSameRows_data();
    void everyOutputTellsOfTheSameRows();

private:
    // The rows so far, from the file or from standard output.
    QList<SeenRow> rowsSoFar(ReaderRun &reader, const QString &format, const QString &rowFile) const;
    // Runs until the rows so far satisfy the condition, reading the metrics
    // each time the row file has grown.
    bool runUntil(ReaderRun &reader, const std::function<bool(const QList<SeenRow> &)> &condition);
    void checkSummary(const QString &errors, const QList<SeenRow> &rows, const QString &brokerUrl) const;

    QString format_, rowFile_, metricsFile_, metricsUrl_;
    QList<Observation> observations_;
};

QList<SeenRow> TestReaderFanout::rowsSoFar(ReaderRun &reader, const QString &format, const QString &rowFile) const
{
    if (rowFile.isEmpty()) {
        reader.waitFor([](const QByteArray &) { return true; });   // what standard output holds by now
        return rowsIn(format, reader.output());
    }
    QFile file(rowFile);
    return file.open(QIODevice::ReadOnly) ? rowsIn(format, file.readAll()) : QList<SeenRow>();
}

bool TestReaderFanout::runUntil(ReaderRun &reader, const std::function<bool(const QList<SeenRow> &)> &condition)
{
    const QDeadlineTimer deadline(30000);
    qsizetype seen = observations_.isEmpty() ? 0 : observations_.constLast().rowsWritten;
    for (;;) {
        const QList<SeenRow> rows = rowsSoFar(reader, format_, rowFile_);
        if (rows.size() > seen) {
            seen = rows.size();
            QFile file(metricsFile_);
            const QByteArray fileText = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
            observations_.append({seen, metricsIn(monitoringtest::http(metricsUrl_).body), metricsIn(fileText)});
        }
        if (condition(rows))
            return true;
        if (deadline.hasExpired() || reader.process().state() == QProcess::NotRunning)
            return false;
        // Standard output, or a pause while the rows go to a file.
        reader.process().waitForReadyRead(50);
    }
}

void TestReaderFanout::everyOutputTellsOfTheSameRows_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("toFile");   // -o FILE, or standard output

    QTest::newRow("CSV to a file") << "csv" << true;
    QTest::newRow("JSON lines on standard output") << "jsonl" << false;
    QTest::newRow("InfluxDB lines to a file") << "influx" << true;
}

void TestReaderFanout::everyOutputTellsOfTheSameRows()
{
    QFETCH(QString, format);
    QFETCH(bool, toFile);
    format_ = format;
    rowFile_ = toFile ? file(QStringLiteral("rows")) : QString();
    metricsFile_ = file(QStringLiteral("taravox.prom"));
    observations_.clear();

    mqtttest::Broker broker(dir_->path());
    QVERIFY2(broker.start(), qPrintable(broker.log()));
    mqtttest::Subscriber dashboard(broker.port(), Topic);
    QVERIFY(dashboard.ensureRunning());
    const int metricsPort = loopback::freePort();
    QVERIFY(metricsPort > 0);
    metricsUrl_ = QStringLiteral("http://127.0.0.1:%1/metrics").arg(metricsPort);
    const QString brokerUrl = QStringLiteral("mqtt://127.0.0.1:%1/%2").arg(broker.port()).arg(Topic);

    QStringList arguments = serial() << "-f" << format << "--metrics" << QString::number(metricsPort)
                                     << "--metrics-file" << metricsFile_ << "--mqtt" << brokerUrl;
    if (toFile)
        arguments << "-o" << rowFile_;
    ReaderRun reader(arguments);
    reader.start();

    // Two readings, a silence of two polls, the second reading again.
    const measure::MeasurementRecord second = *serial_sim::recordForFrequency(123456);
    const auto count = [](const QList<SeenRow> &rows, const QString &status) {
        return std::count_if(rows.begin(), rows.end(), [&](const SeenRow &r) { return r.status == status; });
    };
    QVERIFY(runUntil(reader, [](const QList<SeenRow> &rows) { return rows.size() >= 2; }));
    const QString firstReading = rowsSoFar(reader, format, rowFile_).constFirst().frequency;
    sim_->setReading(second);
    QVERIFY(runUntil(reader, [&](const QList<SeenRow> &rows) {
        return !rows.isEmpty() && rows.constLast().status == QLatin1String("ok")
               && rows.constLast().frequency != firstReading;
    }));
    sim_->setMode(*serial_sim::ReplyMode::parse("silent"));
    QVERIFY(runUntil(reader, [&](const QList<SeenRow> &rows) { return count(rows, QStringLiteral("no-reply")) >= 2; }));
    sim_->setMode(*serial_sim::ReplyMode::parse("reply"));
    QVERIFY(runUntil(reader, [](const QList<SeenRow> &rows) {
        return !rows.isEmpty() && rows.constLast().status == QLatin1String("ok");
    }));
    reader.signal(SIGTERM);
    QVERIFY(reader.finish());
    QCOMPARE(reader.exitCode(), 0);

    const QList<SeenRow> rows = rowsSoFar(reader, format, rowFile_);
    QVERIFY2(rows.size() >= 6, qPrintable(QString::number(rows.size())));

    // The broker: every row, in order, each once.
    dashboard.waitFor([&] { return dashboard.rows().size() >= rows.size(); });
    QList<SeenRow> published;
    for (const QByteArray &payload : dashboard.rows())
        published.append(fromJson(payload));
    QCOMPARE(format == QLatin1String("influx") ? withoutRecords(published) : published, rows);

    // The metrics, at every moment: the file's first rows, as many as the
    // polls they count, which are the rows written by then or the one on its
    // way; and after the end the metrics file holds the last of them.
    QVERIFY(!observations_.isEmpty());
    for (const Observation &o : std::as_const(observations_)) {
        for (const MetricsView &view : {o.endpoint, o.file}) {
            const qint64 counted = view.pollsInAll();
            QVERIFY2(counted >= o.rowsWritten && counted <= rows.size(),
                     qPrintable(QStringLiteral("%1 polls counted with %2 rows written").arg(counted).arg(o.rowsWritten)));
            QCOMPARE(view, metricsOf(rows.first(counted)));
        }
    }
    QFile metricsFile(metricsFile_);
    QVERIFY(metricsFile.open(QIODevice::ReadOnly));
    QCOMPARE(metricsIn(metricsFile.readAll()), metricsOf(rows));

    checkSummary(reader.errors(), rows, brokerUrl);
}

void TestReaderFanout::checkSummary(const QString &errors, const QList<SeenRow> &rows, const QString &brokerUrl) const
{
    static const QRegularExpression pollsLine(QStringLiteral(
        "taravox_read: (\\d+) polls, (\\d+) ok, (\\d+) failed \\((\\d+) no-reply, (\\d+) no-counter\\), from (\\S+) to (\\S+) \\("));
    static const QRegularExpression readingsLine(
        QStringLiteral("taravox_read: frequency_hz over (\\d+) ok rows: min (\\d+), mean ([0-9.]+), max (\\d+),"));
    const QRegularExpressionMatch polls = pollsLine.match(errors);
    const QRegularExpressionMatch readings = readingsLine.match(errors);
    QVERIFY2(polls.hasMatch() && readings.hasMatch(), qPrintable(errors));

    QList<qint64> hertz;
    qint64 noReply = 0;
    for (const SeenRow &row : rows) {
        if (row.status == QLatin1String("ok"))
            hertz.append(row.frequency.toLongLong());
        noReply += row.status == QLatin1String("no-reply") ? 1 : 0;
    }
    double mean = 0;
    for (const qint64 f : std::as_const(hertz))
        mean += double(f) / double(hertz.size());
    QCOMPARE(polls.captured(1).toLongLong(), rows.size());
    QCOMPARE(polls.captured(2).toLongLong(), hertz.size());
    QCOMPARE(polls.captured(4).toLongLong(), noReply);
    QCOMPARE(polls.captured(6), rows.constFirst().time);
    QCOMPARE(polls.captured(7), rows.constLast().time);
    QCOMPARE(readings.captured(1).toLongLong(), hertz.size());
    QCOMPARE(readings.captured(2).toLongLong(), *std::min_element(hertz.begin(), hertz.end()));
    QCOMPARE(readings.captured(4).toLongLong(), *std::max_element(hertz.begin(), hertz.end()));
    QVERIFY2(qAbs(readings.captured(3).toDouble() - mean) <= 0.051, qPrintable(QString::number(mean, 'f', 3)));
    // And the broker's line: all of them published, none left.
    QVERIFY2(errors.contains(QStringLiteral("taravox_read: published %1 rows to %2\n").arg(rows.size()).arg(brokerUrl)),
             qPrintable(errors));
}

QTEST_GUILESS_MAIN(TestReaderFanout)
#include "tst_reader_fanout.moc"
