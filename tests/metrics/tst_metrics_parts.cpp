// What the monitoring outputs write, as tables: the metrics' text after a
// run of polls, the addresses --metrics takes, the endpoint's reading of
// requests, and the rows in InfluxDB's line protocol with its escapes.
#include "http.h"
#include "listen_address.h"
#include "options.h"
#include "tally.h"

#include <QTest>

using rows::Status;

// Lets a Row travel in QTest's data tables, which hold each cell as a QVariant-style value. The
// macro has to stand at global scope, outside the unnamed namespace below.
Q_DECLARE_METATYPE(rows::Row)

namespace {

// Only an Ok row gets a record and a frequency; for the other statuses hz and gate are ignored and
// the fields keep their defaults. The frequency is given on its own and not worked out from the
// record, so a table can pair 50008000 with the same two data bytes. The gate is in milliseconds
// and has to fit a quint8.
rows::Row row(Status status, qint64 msecsSinceEpoch, std::int32_t hz = 0, quint8 gate = 0)
{
    rows::Row r;
    r.time = QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch, Qt::UTC);
    r.status = status;
    if (status == Status::Ok) {
        r.record = {gate, 0x30, 0x39};
        r.frequencyHz = hz;
    }
    return r;
}

// Text expected only once a good reading exists. The %-marks are filled in by exposition(): %L the
// labels, %F the frequency, %G the gate time in seconds, %T the time stamp.
const QByteArray Families =
    "# HELP taravox_frequency_hertz Frequency of the last good reading.\n"
    "# TYPE taravox_frequency_hertz gauge\n"
    "taravox_frequency_hertz{%L} %F\n"
    "# HELP taravox_gate_seconds Gate time of the last good reading.\n"
    "# TYPE taravox_gate_seconds gauge\n"
    "taravox_gate_seconds{%L} %G\n"
    "# HELP taravox_last_reading_timestamp_seconds When the last good reading was taken, in seconds since the "
    "epoch.\n"
    "# TYPE taravox_last_reading_timestamp_seconds gauge\n"
    "taravox_last_reading_timestamp_seconds{%L} %T\n";
// Expected after any run of polls, even an empty one: the counters start at 0 instead of being
// left out.
const QByteArray Polls =
    "# HELP taravox_last_poll_ok 1 if the last poll gave a reading, 0 if not.\n"
    "# TYPE taravox_last_poll_ok gauge\n"
    "taravox_last_poll_ok{%L} %U\n"
    "# HELP taravox_polls_total Polls of the counter, by how they ended.\n"
    "# TYPE taravox_polls_total counter\n"
    "taravox_polls_total{%L,status=\"ok\"} %O\n"
    "taravox_polls_total{%L,status=\"no-reply\"} %R\n"
    "taravox_polls_total{%L,status=\"no-counter\"} %C\n";

}  // namespace

// Each test slot has a partner ending in _data, which QTest calls first to fill the table; the
// slot then runs once per row. Columns are fetched by name and type, so a change to an addColumn
// needs the same change in the matching QFETCH.
class TestMetricsParts : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void exposition_data();
    void exposition();
    void labelValues_data();
    void labelValues();
    void listenAddresses_data();
    void listenAddresses();
    void requests_data();
    void requests();
    void influxLines_data();
    void influxLines();
    void influxEscapes_data();
    void influxEscapes();
};

void TestMetricsParts::exposition_data()
{
    QTest::addColumn<QList<rows::Row>>("rows");
    QTest::addColumn<QByteArray>("values");   // "" for no reading yet, else "frequency gate time"
    QTest::addColumn<QByteArray>("polls");    // "last-ok ok no-reply no-counter"

    const qint64 t = 1767086102123;
    QTest::newRow("before the first poll") << QList<rows::Row>{} << QByteArray() << QByteArray("0 0 0 0");
    QTest::newRow("no reading yet") << QList<rows::Row>{row(Status::NoCounter, t)} << QByteArray()
                                    << QByteArray("0 0 0 1");
    // The gate of 250 ms comes out as 0.25 s and the 1767086102123 ms as 1767086102.123 s.
    QTest::newRow("a reading") << QList<rows::Row>{row(Status::Ok, t, 49380, 250)}
                               << QByteArray("49380 0.25 1767086102.123") << QByteArray("1 1 0 0");
    // A reading gone stale keeps its values; the gauge and the time say so.
    QTest::newRow("failed after a reading")
        << QList<rows::Row>{row(Status::Ok, t, 49380, 250), row(Status::NoReply, t + 1000),
                              row(Status::NoReply, t + 2000)}
        << QByteArray("49380 0.25 1767086102.123") << QByteArray("0 1 2 0");
    // A later good reading replaces frequency, gate and time together: t + 2000 ms gives
    // 1767086104.123. The failure in between stays in the counters, hence 2 ok and 1 no-reply,
    // while last-ok is back at 1.
    QTest::newRow("the last good one counts")
        << QList<rows::Row>{row(Status::Ok, t, 49380, 250), row(Status::NoReply, t + 1000),
                              row(Status::Ok, t + 2000, 50008000, 1)}
        << QByteArray("50008000 0.001 1767086104.123") << QByteArray("1 2 1 0");
    // No trailing zeros are written: 1767086102000 ms is 1767086102, without ".000".
    QTest::newRow("a whole second, a 10 ms gate")
        << QList<rows::Row>{row(Status::Ok, 1767086102000, 5, 10)} << QByteArray("5 0.01 1767086102")
        << QByteArray("1 1 0 0");
}

void TestMetricsParts::exposition()
{
    QFETCH(QList<rows::Row>, rows);
    QFETCH(QByteArray, values);
    QFETCH(QByteArray, polls);

    metrics::Tally tally(QStringLiteral("serial"), QStringLiteral("/dev/ttyUSB0"));
    for (const rows::Row &r : rows)
        tally.add(r);
    // Without a good reading the three value families must be missing altogether, not written as
    // zeros.
    QByteArray expected = values.isEmpty() ? Polls : Families + Polls;
    const QList<QByteArray> v = values.split(' '), p = polls.split(' ');
    // An empty text does not split into three parts, so v may be indexed only when there are
    // values.
    if (!values.isEmpty())
        expected.replace("%F", v[0]).replace("%G", v[1]).replace("%T", v[2]);
    expected.replace("%U", p[0]).replace("%O", p[1]).replace("%R", p[2]).replace("%C", p[3]);
    expected.replace("%L", "link=\"serial\",port=\"/dev/ttyUSB0\"");
    // The whole text is compared, so the order of the families, the HELP and TYPE lines and the
    // final line break count too.
    QCOMPARE(metrics::exposition(tally), expected);
}

void TestMetricsParts::labelValues_data()
{
    // A bare literal streamed into a QTest row becomes a QString. That suits this column; the
    // QByteArray column needs its type spelled out.
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("written");

    QTest::newRow("plain") << "/dev/ttyS0" << QByteArray("/dev/ttyS0");
    QTest::newRow("empty, for USB") << "" << QByteArray("");
    QTest::newRow("quote") << "a\"b" << QByteArray("a\\\"b");
    QTest::newRow("backslash") << "COM1\\x" << QByteArray("COM1\\\\x");
    // One line break turns into two characters, a backslash and an n, which keeps the sample on a
    // single line.
    QTest::newRow("line break") << "a\nb" << QByteArray("a\\nb");
    // The é becomes the two bytes c3 a9. The escape \xa9 ends there only because the r after it is
    // no hex digit; a letter from a to f would be drawn into it.
    QTest::newRow("UTF-8") << QString::fromUtf8("/dev/série") << QByteArray("/dev/s\xc3\xa9rie");
}

void TestMetricsParts::labelValues()
{
    QFETCH(QString, value);
    QFETCH(QByteArray, written);
    QCOMPARE(metrics::escapeLabelValue(value), written);
}

void TestMetricsParts::listenAddresses_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("address");   // as ListenAddress::text() says it; "" refused

    QTest::newRow("a port: loopback") << "9464" << "127.0.0.1:9464";
    QTest::newRow("all IPv4") << "0.0.0.0:9464" << "0.0.0.0:9464";
    // The brackets keep the address's own colons apart from the one before the port, and text()
    // writes them back.
    QTest::newRow("all IPv6") << "[::]:9464" << "[::]:9464";
    QTest::newRow("IPv6 loopback") << "[::1]:80" << "[::1]:80";
    // 65535 is the highest port there is; 65536 and 0 are refused further down.
    QTest::newRow("one address") << "192.0.2.7:65535" << "192.0.2.7:65535";
    QTest::newRow("port 0") << "0" << "";
    QTest::newRow("port too big") << "65536" << "";
    QTest::newRow("IPv6 without brackets") << ":::9464" << "";
    QTest::newRow("host name") << "localhost:9464" << "";
    QTest::newRow("short IPv4") << "127.1:9464" << "";
    QTest::newRow("bad IPv4") << "300.1.1.1:9464" << "";
    QTest::newRow("no port") << "127.0.0.1" << "";
    QTest::newRow("empty") << "" << "";
}

void TestMetricsParts::listenAddresses()
{
    QFETCH(QString, text);
    QFETCH(QString, address);
    const auto parsed = metrics::parseListenAddress(text);
    // A refused text becomes a null QString, which compares equal to the "" in the table.
    QCOMPARE(parsed ? parsed->text() : QString(), address);
}

void TestMetricsParts::requests_data()
{
    using P = metrics::ParsedRequest;
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QByteArray>("path");    // for a whole request
    QTest::addColumn<bool>("keepAlive");
    QTest::addColumn<int>("size");           // the bytes it takes

    // 23 bytes for the first line, 9 for the Host line and 2 for the empty one, line ends
    // included.
    const QByteArray get = "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n";   // 34 bytes
    QTest::newRow("whole") << get << int(P::Complete) << QByteArray("/metrics") << true << 34;
    // The size stops at 34 of the 68 bytes, which tells a caller where the second request begins.
    QTest::newRow("with the next one behind") << get + get << int(P::Complete) << QByteArray("/metrics") << true << 34;
    QTest::newRow("half a head") << get.first(20) << int(P::Incomplete) << QByteArray() << true << 0;
    QTest::newRow("no line end yet") << QByteArray("GET /met") << int(P::Incomplete) << QByteArray() << true << 0;
    // Refused as soon as its line is complete, without waiting for the empty line that ends a
    // head.
    QTest::newRow("a bad first line, before its headers") << QByteArray("GET\r\n") << int(P::Bad) << QByteArray()
                                                          << true << 0;
    // %6d is an m, so the path reads /metrics, and the query is cut off. The size still counts the
    // bytes as sent: 29 for the line and 4 for the line ends.
    QTest::newRow("a query, percent-encoded") << QByteArray("GET /%6detrics?a=%20 HTTP/1.1\r\n\r\n")
                                              << int(P::Complete) << QByteArray("/metrics") << true << 33;
    // Close wins over the keep-alive next to it, and its capital letter makes no difference.
    QTest::newRow("close among the options") << QByteArray("GET / HTTP/1.1\r\nConnection: keep-alive, Close\r\n\r\n")
                                             << int(P::Complete) << QByteArray("/") << false << 49;
    QTest::newRow("HTTP/1.0 asking to keep alive") << QByteArray("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
                                                   << int(P::Complete) << QByteArray("/") << false << 42;
    // 38 bytes of head and 3 of body make 41; the GET behind them belongs to the next request.
    QTest::newRow("a body") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET") << int(P::Complete)
                            << QByteArray("/") << true << 41;
    QTest::newRow("a body still coming") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nab")
                                         << int(P::Incomplete) << QByteArray() << true << 0;
    // The limit here is 100 bytes.
    QTest::newRow("a head past the limit") << "GET / HTTP/1.1\r\nX: " + QByteArray(100, 'x') << int(P::TooLong)
                                           << QByteArray() << true << 0;
    // The head takes 39 bytes and announces 70 more. As 109 is past 100, the answer comes before
    // any of the body has arrived.
    QTest::newRow("a body that will be past it") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 70\r\n\r\n")
                                                 << int(P::TooLong) << QByteArray() << true << 0;
    QTest::newRow("a length not a number") << QByteArray("POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n")
                                           << int(P::Bad) << QByteArray() << true << 0;
    QTest::newRow("space before the colon") << QByteArray("GET / HTTP/1.1\r\nHost : a\r\n\r\n") << int(P::Bad)
                                            << QByteArray() << true << 0;
    QTest::newRow("HTTP/3") << QByteArray("GET / HTTP/3.0\r\n\r\n") << int(P::VersionNotSupported) << QByteArray()
                            << true << 0;
    // A minor version of two digits is a malformed line, whereas HTTP/3.0 above is well formed and
    // merely not supported.
    QTest::newRow("HTTP/1.12") << QByteArray("GET / HTTP/1.12\r\n\r\n") << int(P::Bad) << QByteArray() << true << 0;
    QTest::newRow("chunked") << QByteArray("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n")
                             << int(P::BodyNotSupported) << QByteArray() << true << 0;
}

void TestMetricsParts::requests()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, outcome);
    QFETCH(QByteArray, path);
    QFETCH(bool, keepAlive);
    QFETCH(int, size);

    const metrics::ParsedRequest parsed = metrics::parseRequest(bytes, 100);
    QCOMPARE(int(parsed.outcome), outcome);
    // For the other outcomes the table's path, keepAlive and size are mere fillers and are not
    // compared.
    if (outcome != metrics::ParsedRequest::Complete)
        return;
    QCOMPARE(parsed.request.path, path);
    QCOMPARE(parsed.request.keepAlive, keepAlive);
    QCOMPARE(parsed.size, qsizetype(size));
}

void TestMetricsParts::influxLines_data()
{
    QTest::addColumn<rows::Row>("row");
    QTest::addColumn<QString>("port");   // "": USB
    QTest::addColumn<QByteArray>("line");

    const qint64 t = 1767086102123;
    // Milliseconds become nanoseconds by six zeros at the end, and the i marks an integer field. A
    // USB row has no port tag.
    QTest::newRow("USB reading") << row(Status::Ok, t, 49380, 250) << ""
                                 << QByteArray("taravox,link=usb frequency_hz=49380i,gate_ms=250i,status=\"ok\" "
                                               "1767086102123000000\n");
    QTest::newRow("serial reading") << row(Status::Ok, t, 50008000, 1) << "/dev/ttyUSB0"
                                    << QByteArray("taravox,link=serial,port=/dev/ttyUSB0 frequency_hz=50008000i,"
                                                  "gate_ms=1i,status=\"ok\" 1767086102123000000\n");
    // A failed poll leaves out frequency and gate. The status stays as a field, since the line
    // protocol wants at least one on a line.
    QTest::newRow("no reply") << row(Status::NoReply, t) << "COM1"
                              << QByteArray("taravox,link=serial,port=COM1 status=\"no-reply\" 1767086102123000000\n");
    QTest::newRow("no counter") << row(Status::NoCounter, t) << ""
                                << QByteArray("taravox,link=usb status=\"no-counter\" 1767086102123000000\n");
    QTest::newRow("a port to escape") << row(Status::NoReply, t) << "/tmp/a b,c=d"
                                      << QByteArray("taravox,link=serial,port=/tmp/a\\ b\\,c\\=d status=\"no-reply\" "
                                                    "1767086102123000000\n");
}

void TestMetricsParts::influxLines()
{
    QFETCH(rows::Row, row);
    QFETCH(QString, port);
    QFETCH(QByteArray, line);

    // Options left as they are stand for USB; only a port given in the table turns them into a
    // serial link.
    recorder::Options options;
    if (!port.isEmpty()) {
        options.link = recorder::Options::Link::Serial;
        options.serialPort = port;
    }
    QCOMPARE(rows::formatRow(rows::RowFormat::Influx, row, options.origin()), line);
    // The line protocol knows no header, so nothing may be written ahead of the first row.
    QCOMPARE(rows::header(rows::RowFormat::Influx), QByteArray());
}

void TestMetricsParts::influxEscapes_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("tag");
    QTest::addColumn<QByteArray>("stringField");

    QTest::newRow("plain") << QByteArray("ok") << QByteArray("ok") << QByteArray("\"ok\"");
    // Tags and string fields have different rules: a tag escapes space, comma and equals sign,
    // while a field puts the value in quotes and leaves those three alone.
    QTest::newRow("space, comma, equals") << QByteArray("a b,c=d") << QByteArray("a\\ b\\,c\\=d")
                                          << QByteArray("\"a b,c=d\"");
    // The other way round: the field escapes the quote and the backslash, and the tag passes both
    // through unchanged.
    QTest::newRow("quote, backslash") << QByteArray("a\"b\\c") << QByteArray("a\"b\\c")
                                      << QByteArray("\"a\\\"b\\\\c\"");
    QTest::newRow("line break") << QByteArray("a\nb") << QByteArray("a\\nb") << QByteArray("\"a\\nb\"");
}

void TestMetricsParts::influxEscapes()
{
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, tag);
    QFETCH(QByteArray, stringField);
    QCOMPARE(rows::influxTagValue(QString::fromUtf8(value)), tag);
    QCOMPARE(rows::influxStringField(value), stringField);
}

// Runs on a QCoreApplication, so the tests need no display. The moc file is included after it
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestMetricsParts)
#include "tst_metrics_parts.moc"
