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

int main(int argc, char **argv)
{
    testsupport::skipWhereNamespacesAreRefused(argv[0]);
    QCoreApplication app(argc, argv);
    TestReaderUsb test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_reader_usb.moc"
