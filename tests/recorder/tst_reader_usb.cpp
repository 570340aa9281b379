// taravox_read on the USB link, as a user runs it on the emulated counter:
// `taravox_usb_sim [timeline] -- taravox_read ...`. What rows each kind of
// reply gives, that a counter there at the start gives a reading at the first
// poll, how the rows follow the counter out and back in, and that a second
// program on the same counter leaves it to the first.
#include "reader_run.h"

#include "namespaces_required.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

using readertest::ReaderRun;

namespace {

const QString UsbSim = QStringLiteral(TARAVOX_USB_SIM);

QStringList underUsbSim(QStringList simulatorArguments)
{
    simulatorArguments.prepend(UsbSim);
    simulatorArguments.append(QStringLiteral("--"));
    return simulatorArguments;
}

}  // namespace

class TestReaderUsb : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void rowsForReplies_data();
    void rowsForReplies();
    void followsTheCounterOutAndBackIn();
    void signalEndsTheRun();
    void oneProgramPerCounter();
    void choosesTheCounter_data();
    void choosesTheCounter();
    void twoReadersSideBySide();
    void list_data();
    void list();
};

void TestReaderUsb::rowsForReplies_data()
{
    QTest::addColumn<QStringList>("simulator");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("frequency");
    QTest::addColumn<QString>("gate");
    QTest::addColumn<QString>("record");
    QTest::addColumn<bool>("waits");   // says once that it waits for a counter

    // The USB divisor: 50,000 counts in 1 ms is 50 008 000 Hz here, 50 025 000 on the serial link.
    QTest::newRow("1 ms, 50000 counts") << QStringList{"--gate", "1", "--count", "50000"} << "ok" << "50008000"
                                        << "1" << "01c350" << false;
    QTest::newRow("250 ms, 12345 counts") << QStringList{"--gate", "250", "--count", "12345"} << "ok" << "49380"
                                          << "250" << "fa3039" << false;
    QTest::newRow("4 ms, 65535 counts") << QStringList{"--gate", "4", "--count", "65535"} << "ok" << "16384250"
                                        << "4" << "04ffff" << false;
    QTest::newRow("numbered reports") << QStringList{"--report-id", "7", "--gate", "250", "--count", "12345"} << "ok"
                                      << "49380" << "250" << "fa3039" << false;
    QTest::newRow("silent") << QStringList{"--reply", "never"} << "no-reply" << "" << "" << "" << false;
    // Each late answer is thrown away before the next request, never taken for its reply.
    QTest::newRow("reply after 800 ms") << QStringList{"--reply", "late:800"} << "no-reply" << "" << "" << "" << false;
    QTest::newRow("04D8 with another product") << QStringList{"--product", "a002"} << "no-counter" << "" << "" << "" << true;
    QTest::newRow("nothing plugged in") << QStringList{"--start-unplugged"} << "no-counter" << "" << "" << "" << true;
}

void TestReaderUsb::rowsForReplies()
{
    QFETCH(QStringList, simulator);
    QFETCH(QString, status);
    QFETCH(QString, frequency);
    QFETCH(QString, gate);
    QFETCH(QString, record);
    QFETCH(bool, waits);

    const auto run = readertest::runToEnd({QStringLiteral("-n"), QStringLiteral("3")}, underUsbSim(simulator));
    QCOMPARE(run->exitCode(), 0);
    // The counter plugged in before the start is held by the first poll: the
    // first row is already what the counter says.
    const QList<readertest::CsvRow> rows = run->rows();
    QCOMPARE(rows.size(), 3);
    const readertest::CsvRow expected{{}, status, frequency, gate, record};
    for (const readertest::CsvRow &row : rows)
        QCOMPARE(row, expected.at(row.time));
    const QStringList errors = run->readerErrorLines();
    QCOMPARE(errors.value(0), QStringLiteral("taravox_read: reading the USB counter, writing CSV to standard output"));
    if (waits)
        QCOMPARE(errors.value(1), QStringLiteral("taravox_read: waiting for the USB counter (none is plugged in, or "
                                                 "another program holds it); no-counter rows until then; --serial "
                                                 "PORT reads a counter on a serial port"));
    QCOMPARE(errors.size(), waits ? 4 : 3);   // and the summary; no warnings
}

void TestReaderUsb::followsTheCounterOutAndBackIn()
{
    ReaderRun run({QStringLiteral("-n"), QStringLiteral("9"), QStringLiteral("-f"), QStringLiteral("csv")},
                  underUsbSim({"--unplug-after", "2500", "--replug-after", "5500"}));
    run.start();

    // Pulled out: the next poll after the HID layer hears of it says so.
    QVERIFY(run.waitFor([](const QByteArray &out) { return out.contains(",no-counter,"); }, 10000));
    const qint64 reader = run.readerPid();
    const double cpu = readertest::cpuSeconds(reader);
    // While the counter is away the reader goes on at its rate without spinning.
    QVERIFY(run.waitFor([](const QByteArray &out) { return out.count(",no-counter,") >= 2; }, 10000));
    QVERIFY2(readertest::cpuSeconds(reader) - cpu < 0.3, "the reader spins while no counter is there");

    QVERIFY(run.finish(20000));
    QCOMPARE(run.exitCode(), 0);
    // Readings, then no counter, then readings again; a poll that raced the
    // removal may say no-reply once.
    const QString sequence = readertest::statuses(run.rows()).join(QLatin1Char(' '));
    QVERIFY2(QRegularExpression(QStringLiteral("^(ok )+(no-reply )?(no-counter )+(ok ?)+$")).match(sequence).hasMatch(),
             qPrintable(sequence));
    // Said once each way, as the serial link says it of its port.
    const QStringList errors = run.readerErrorLines();
    QCOMPARE(errors.size(), 5);
    QVERIFY2(QRegularExpression(QStringLiteral("^taravox.usb: the USB counter at 1-1 \\(TX1001, /dev/hidraw0\\) was "
                                               "pulled out or went away; reading again when it is back$"))
                 .match(errors[1])
                 .hasMatch(),
             qPrintable(errors[1]));
    QVERIFY2(QRegularExpression(QStringLiteral("^taravox.usb: the USB counter at 1-1 \\(TX1001, /dev/hidraw[0-9]+\\) "
                                               "is back; reading again$"))
                 .match(errors[2])
                 .hasMatch(),
             qPrintable(errors[2]));
    QVERIFY2(errors[3].startsWith(QLatin1String("taravox_read: 9 polls, ")), qPrintable(errors[3]));
}

void TestReaderUsb::signalEndsTheRun()
{
    // taravox_usb_sim hands the signal on to the reader, as a shell's Ctrl-C would reach it.
    ReaderRun run({}, underUsbSim({"--gate", "250", "--count", "12345"}));
    run.start();
    QVERIFY(run.waitForRows(2));
    run.signal(SIGINT);
    QVERIFY(run.finish());
    QCOMPARE(run.exitCode(), 0);
    QVERIFY(run.output().endsWith('\n'));
    const QList<readertest::CsvRow> rows = run.rows();
    QVERIFY(rows.size() >= 2);
    QCOMPARE(readertest::statuses(rows), QStringList(rows.size(), QStringLiteral("ok")));
    const QStringList errors = run.readerErrorLines();
    QCOMPARE(errors.size(), 3);
    QCOMPARE(errors[1].left(errors[1].indexOf(QLatin1String(", from "))),
             QStringLiteral("taravox_read: %1 polls, %1 ok, 0 failed (0 no-reply, 0 no-counter)").arg(rows.size()));
    QCOMPARE(errors[2], QStringLiteral("taravox_read: frequency_hz over %1 ok rows: min 49380, mean 49380.0, max "
                                       "49380, standard deviation 0.0")
                            .arg(rows.size()));
}

void TestReaderUsb::oneProgramPerCounter()
{
    // Two readers on one emulated counter: the first holds it for its whole
    // run, the second, started while the first polls, never sees it.
    const QString first = QDir::tempPath() + QStringLiteral("/first.csv");
    const QString second = QDir::tempPath() + QStringLiteral("/second.csv");
    QFile::remove(first);
    QFile::remove(second);
    const QString script = QStringLiteral("\"$0\" -q -n 6 -o \"$1\" & sleep 1.5; \"$0\" -q -n 3 -o \"$2\"; wait");
    // The shell gets the reader as $0 and the two files after it.
    const auto run = readertest::runToEnd(
        {first, second}, {UsbSim, QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"), script}, 30000);
    QCOMPARE(run->exitCode(), 0);

    const auto rowsOf = [](const QString &path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? readertest::statuses(readertest::csvRows(f.readAll())) : QStringList();
    };
    // The first reader's replies were its own: every one a reading.
    QCOMPARE(rowsOf(first), QStringList(6, QStringLiteral("ok")));
    QCOMPARE(rowsOf(second), QStringList(3, QStringLiteral("no-counter")));
    // Said once, by the reader that was left without it.
    const QStringList inUse = run->readerErrorLines().filter(QStringLiteral("in use by another program"));
    QCOMPARE(inUse.size(), 1);
    QVERIFY2(inUse[0].startsWith(QLatin1String("taravox.hid: \"/dev/hidraw")), qPrintable(inUse[0]));
}

// Two counters that read apart: the one at 1-1 (TX1001) 4000 Hz, the one at
// 1-2 (TX1002) 8000 Hz.
const QStringList TwoCounters{"--devices", "2", "--gate", "250", "--count", "1000", "--count-step", "1000"};

void TestReaderUsb::choosesTheCounter_data()
{
    QTest::addColumn<QStringList>("simulator");
    QTest::addColumn<QStringList>("reader");
    QTest::addColumn<QString>("rows");   // a pattern over "ok:HZ" and the failures' names
    QTest::addColumn<QString>("port");   // the rows' port tag; empty: none
    QTest::addColumn<QString>("said");   // the line after "reading ..." that the start brings, if any
    QTest::addColumn<int>("warnings");   // lines on the counter going and coming back

    QTest::newRow("by port path") << TwoCounters << QStringList{"--usb", "1-2", "-n", "3"}
                                  << "(ok:8000 ){2}ok:8000" << "1-2" << "" << 0;
    QTest::newRow("by serial number") << TwoCounters << QStringList{"--usb", "TX1001", "-n", "3"}
                                      << "(ok:4000 ){2}ok:4000" << "TX1001" << "" << 0;
    QTest::newRow("any, the first") << TwoCounters << QStringList{"--usb", "-n", "3"} << "(ok:4000 ){2}ok:4000" << ""
                                    << "" << 0;
    // The other counter, there all along, is never taken in its place.
    QTest::newRow("away and back while the other stays")
        << (TwoCounters + QStringList{"--timeline-on", "2", "--unplug-after", "1500", "--replug-after", "3500"})
        << QStringList{"--usb", "1-2", "-n", "6"} << "(ok:8000 )+(no-reply )?(no-counter )+(ok:8000 ?)+" << "1-2" << ""
        << 2;
    QTest::newRow("plugged in later") << (TwoCounters + QStringList{"--timeline-on", "2", "--start-unplugged",
                                                                    "--plug-after", "1500"})
                                      << QStringList{"--usb", "1-2", "-n", "4"} << "(no-counter )+(ok:8000 ?)+"
                                      << "1-2" << "waiting for the USB counter 1-2" << 0;
    QTest::newRow("never there") << TwoCounters << QStringList{"--usb", "1-3", "-n", "2"} << "no-counter no-counter"
                                 << "1-3" << "waiting for the USB counter 1-3" << 0;
}

void TestReaderUsb::choosesTheCounter()
{
    QFETCH(QStringList, simulator);
    QFETCH(QStringList, reader);
    QFETCH(QString, rows);
    QFETCH(QString, port);
    QFETCH(QString, said);
    QFETCH(int, warnings);

    // The metrics carry the same port as the rows.
    const QString metrics = QDir::tempPath() + QStringLiteral("/chosen.prom");
    QFile::remove(metrics);
    const auto run =
        readertest::runToEnd(reader + QStringList{"-f", "influx", "--metrics-file", metrics}, underUsbSim(simulator));
    QCOMPARE(run->exitCode(), 0);
    QFile metricsText(metrics);
    QVERIFY(metricsText.open(QIODevice::ReadOnly));
    QVERIFY(metricsText.readAll().contains("{link=\"usb\",port=\"" + port.toUtf8() + "\"}"));
    static const QRegularExpression line(QStringLiteral(
        "^taravox,link=usb(?:,port=([^ ]+))? (?:frequency_hz=([0-9]+)i,gate_ms=[0-9]+i,)?status=\"([a-z-]+)\" [0-9]+$"));
    QStringList seen;
    for (const QByteArray &text : run->output().trimmed().split('\n')) {
        const QRegularExpressionMatch m = line.match(QString::fromLatin1(text));
        QVERIFY2(m.hasMatch(), text.constData());
        QCOMPARE(m.captured(1), port);
        seen << (m.captured(3) == QLatin1String("ok") ? QStringLiteral("ok:") + m.captured(2) : m.captured(3));
    }
    const QString sequence = seen.join(QLatin1Char(' '));
    QVERIFY2(QRegularExpression(QLatin1Char('^') + rows + QLatin1Char('$')).match(sequence).hasMatch(),
             qPrintable(sequence));

    const QStringList lines = run->readerErrorLines();
    QVERIFY2(lines.value(0).startsWith(QLatin1String("taravox_read: reading the USB counter")), qPrintable(lines.value(0)));
    if (!said.isEmpty())
        QVERIFY2(lines.value(1).startsWith(QLatin1String("taravox_read: ") + said), qPrintable(lines.value(1)));
    const QStringList goneAndBack = lines.filter(QRegularExpression(QStringLiteral("^taravox.usb: ")));
    QCOMPARE(goneAndBack.size(), warnings);
    if (warnings == 2) {
        QVERIFY2(goneAndBack[0].contains(QLatin1String("at 1-2 (TX1002, /dev/hidraw1) was pulled out")),
                 qPrintable(goneAndBack[0]));
        QVERIFY2(goneAndBack[1].contains(QLatin1String("at 1-2 (TX1002, /dev/hidraw")), qPrintable(goneAndBack[1]));
        QVERIFY2(goneAndBack[1].endsWith(QLatin1String(" is back; reading again")), qPrintable(goneAndBack[1]));
    }
}

void TestReaderUsb::twoReadersSideBySide()
{
    // Two readers, each on its own counter by port path, and --list while
    // both poll: each counter held by its own reader.
    const QString dir = QDir::tempPath();
    const QStringList files{dir + QStringLiteral("/left.csv"), dir + QStringLiteral("/right.csv"),
                            dir + QStringLiteral("/list.txt")};
    for (const QString &f : files)
        QFile::remove(f);
    const QString script = QStringLiteral("\"$0\" -q --usb 1-1 -n 5 -o \"$1\" & \"$0\" -q --usb 1-2 -n 5 -o \"$2\" & "
                                          "sleep 2; \"$0\" --list > \"$3\"; wait");
    const auto run = readertest::runToEnd(
        files, QStringList{UsbSim} + TwoCounters + QStringList{"--", "sh", "-c", script}, 30000);
    QCOMPARE(run->exitCode(), 0);
    // Two readers that start at once under the emulator now and then get no
    // udev monitor from it (seen only on a loaded machine); the reader then
    // says so and looks every second instead, as it should. Any other line
    // is a fault of this case.
    QStringList said = run->readerErrorLines();
    said.removeIf([](const QString &line) { return line.startsWith(QLatin1String("taravox.hid: no udev monitor:")); });
    QVERIFY2(said.isEmpty(), qPrintable(said.join(QLatin1Char('\n'))));

    const auto contents = [](const QString &path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    for (const auto &[file, hertz] : {std::pair{files[0], "4000"}, std::pair{files[1], "8000"}}) {
        const QList<readertest::CsvRow> rows = readertest::csvRows(contents(file));
        QCOMPARE(rows.size(), 5);
        for (const readertest::CsvRow &row : rows)
            QCOMPARE(row, (readertest::CsvRow{row.time, "ok", hertz, "250", row.record}));
    }
    const QStringList listed = QString::fromUtf8(contents(files[2])).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(listed.size(), 2);
    static const QRegularExpression held(QStringLiteral("^usb (1-[12]) (TX100[12]) /dev/hidraw[01] held by ([0-9]+) "
                                                        "\\(taravox_read\\)$"));
    const QRegularExpressionMatch first = held.match(listed[0]), second = held.match(listed[1]);
    QVERIFY2(first.hasMatch(), qPrintable(listed[0]));
    QVERIFY2(second.hasMatch(), qPrintable(listed[1]));
    QCOMPARE(first.captured(1) + QLatin1Char(' ') + first.captured(2), QStringLiteral("1-1 TX1001"));
    QCOMPARE(second.captured(1) + QLatin1Char(' ') + second.captured(2), QStringLiteral("1-2 TX1002"));
    QVERIFY(first.captured(3) != second.captured(3));
}

void TestReaderUsb::list_data()
{
    QTest::addColumn<QStringList>("simulator");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("two free") << TwoCounters
                              << QStringList{"usb 1-1 TX1001 /dev/hidraw0 free", "usb 1-2 TX1002 /dev/hidraw1 free"};
    QTest::newRow("none plugged in") << QStringList{"--start-unplugged"} << QStringList();
    QTest::newRow("another product") << QStringList{"--product", "a002"} << QStringList();
}

void TestReaderUsb::list()
{
    QFETCH(QStringList, simulator);
    QFETCH(QStringList, lines);

    const auto run = readertest::runToEnd({QStringLiteral("--list")}, underUsbSim(simulator));
    QCOMPARE(run->exitCode(), 0);
    QCOMPARE(QString::fromUtf8(run->output()).split(QLatin1Char('\n'), Qt::SkipEmptyParts), lines);
    QCOMPARE(run->readerErrorLines(), QStringList());
}

int main(int argc, char **argv)
{
    testsupport::skipWhereNamespacesAreRefused(argv[0]);
    QCoreApplication app(argc, argv);
    TestReaderUsb test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_reader_usb.moc"
