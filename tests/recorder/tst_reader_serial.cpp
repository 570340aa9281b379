// taravox_read on the serial link: the real program against the simulated
// counter on a real pseudo-terminal. What rows good, silent and broken
// replies give, how the rate holds against slow replies, how a run ends on a
// signal in the middle of a poll, and how it rides out a port that is pulled
// out and plugged back in.
#include "reader_run.h"
#include "serial_counter_sim.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <memory>

using readertest::ReaderRun;
using serial_sim::ReplyMode;
using serial_sim::SerialCounterSim;

Q_DECLARE_METATYPE(measure::MeasurementRecord)
Q_DECLARE_METATYPE(serial_sim::HangUp)

class TestReaderSerial : public QObject {
    Q_OBJECT
    std::unique_ptr<SerialCounterSim> sim_;
    QString port() const { return QString::fromStdString(sim_->slavePath()); }

private Q_SLOTS:
    void init()
    {
        sim_ = std::make_unique<SerialCounterSim>();
        QVERIFY2(sim_->isValid(), sim_->errorString().c_str());
    }
    void cleanup() { sim_.reset(); }

    void rowsForReplies_data();
    void rowsForReplies();
    void comPortNames();
    void slowRepliesDoNotPushTheSchedule();
    void signalEndsTheRunAfterThePollUnderWay_data();
    void signalEndsTheRunAfterThePollUnderWay();
    void signalIgnoredAtTheStartStaysIgnored_data();
    void signalIgnoredAtTheStartStaysIgnored();
    void portThatCannotBeOpened_data();
    void portThatCannotBeOpened();
    void stallGivesOnePollThenTheGrid();
    void portPulledOutAndBack_data();
    void portPulledOutAndBack();
};

void TestReaderSerial::rowsForReplies_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<measure::MeasurementRecord>("reading");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("frequency");   // as CSV has it: empty unless ok
    QTest::addColumn<QString>("gate");
    QTest::addColumn<QString>("record");

    using R = measure::MeasurementRecord;
    // The serial divisor: 50,000 counts in 1 ms is 50 025 000 Hz here, 50 008 000 over USB.
    QTest::newRow("1 ms, 50000 counts") << "reply" << R{1, 0xC3, 0x50} << "csv" << "ok" << "50025000" << "1" << "01c350";
    QTest::newRow("250 ms, 12345 counts") << "reply" << R{250, 0x30, 0x39} << "csv" << "ok" << "49380" << "250"
                                          << "fa3039";
    QTest::newRow("4 ms, 65535 counts, JSON") << "reply" << R{4, 0xFF, 0xFF} << "jsonl" << "ok" << "16385750" << "4"
                                              << "04ffff";
    QTest::newRow("a gate the table lacks") << "reply" << R{7, 0x01, 0x2C} << "csv" << "ok" << "300" << "7" << "07012c";
    QTest::newRow("silent") << "silent" << R{} << "csv" << "no-reply" << "" << "" << "";
    QTest::newRow("silent, JSON") << "silent" << R{} << "jsonl" << "no-reply" << "" << "" << "";
    QTest::newRow("two bytes") << "short" << R{} << "csv" << "no-reply" << "" << "" << "";
    QTest::newRow("five bytes") << "garbage" << R{} << "csv" << "no-reply" << "" << "" << "";
    QTest::newRow("reply after 700 ms") << "delay:700" << R{} << "csv" << "no-reply" << "" << "" << "";
}

void TestReaderSerial::rowsForReplies()
{
    QFETCH(QString, mode);
    QFETCH(measure::MeasurementRecord, reading);
    QFETCH(QString, format);
    QFETCH(QString, status);
    QFETCH(QString, frequency);
    QFETCH(QString, gate);
    QFETCH(QString, record);

    sim_->setReading(reading);
    sim_->setMode(*ReplyMode::parse(mode.toStdString()));
    const auto run = readertest::runToEnd({QStringLiteral("--serial"), port(), QStringLiteral("-n"),
                                           QStringLiteral("2"), QStringLiteral("-f"), format, QStringLiteral("-q")});
    QCOMPARE(run->exitCode(), 0);
    QCOMPARE(run->errors(), QString());

    // Every row is one poll, and each poll asked once.
    QCOMPARE(sim_->requests(), 2);
    QList<readertest::CsvRow> rows;
    if (format == QLatin1String("csv")) {
        bool header = false;
        rows = readertest::csvRows(run->output(), &header);
        QVERIFY(header);
    } else {
        for (const QByteArray &line : run->output().trimmed().split('\n')) {
            QJsonParseError error;
            const QJsonObject o = QJsonDocument::fromJson(line, &error).object();
            QVERIFY2(error.error == QJsonParseError::NoError, line.constData());
            // The columns' keys, in the columns' order.
            QVERIFY2(QRegularExpression(QStringLiteral(
                         R"(^\{"time":[^,]+,"status":[^,]+,"frequency_hz":[^,]+,"gate_ms":[^,]+,"record":[^,]+\}$)"))
                         .match(QString::fromLatin1(line))
                         .hasMatch(),
                     line.constData());
            const bool ok = o.value("status") == QLatin1String("ok");
            // Numbers as numbers, and null where CSV leaves the field empty.
            for (const char *key : {"frequency_hz", "gate_ms", "record"})
                QCOMPARE(o.value(QLatin1String(key)).isNull(), !ok);
            if (ok) {
                QVERIFY(o.value("frequency_hz").isDouble() && o.value("gate_ms").isDouble());
                QVERIFY(o.value("record").isString());
            }
            rows.append({o.value("time").toString(), o.value("status").toString(),
                         ok ? QString::number(o.value("frequency_hz").toInteger()) : QString(),
                         ok ? QString::number(o.value("gate_ms").toInteger()) : QString(), o.value("record").toString()});
        }
    }
    QCOMPARE(rows.size(), 2);
    const readertest::CsvRow expected{{}, status, frequency, gate, record};
    for (const readertest::CsvRow &row : rows) {
        QCOMPARE(row, expected.at(row.time));
        // UTC with milliseconds, and close to now.
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"))
                     .match(row.time)
                     .hasMatch(),
                 qPrintable(row.time));
        const QDateTime when = QDateTime::fromString(row.time, Qt::ISODateWithMs);
        QVERIFY(qAbs(when.secsTo(QDateTime::currentDateTimeUtc())) < 60);
    }
    // The run closed the port behind it.
    QTRY_VERIFY(sim_->hungUp());
}

void TestReaderSerial::comPortNames()
{
    // COM1 and COM2 as the serial window maps them.
    qputenv("TARAVOX_COM2", sim_->slavePath().c_str());
    const auto run = readertest::runToEnd({QStringLiteral("--serial"), QStringLiteral("COM2"), QStringLiteral("-n"),
                                           QStringLiteral("1")});
    qunsetenv("TARAVOX_COM2");
    QCOMPARE(run->exitCode(), 0);
    QCOMPARE(readertest::statuses(run->rows()), QStringList{"ok"});
    QVERIFY2(run->errors().startsWith(QStringLiteral("taravox_read: reading the serial counter on COM2 (%1), "
                                                     "writing CSV to standard output\n")
                                          .arg(port())),
             qPrintable(run->errors()));
}

void TestReaderSerial::slowRepliesDoNotPushTheSchedule()
{
    // Each reply takes 400 ms. Polls start a second apart all the same: a
    // schedule that waited a second after each poll would spread four rows
    // over 4.2 s instead of 3.
    sim_->setMode(*ReplyMode::parse("delay:400"));
    const auto run = readertest::runToEnd({QStringLiteral("--serial"), port(), QStringLiteral("-n"),
                                           QStringLiteral("4"), QStringLiteral("-q")});
    QCOMPARE(run->exitCode(), 0);
    const QList<readertest::CsvRow> rows = run->rows();
    QCOMPARE(readertest::statuses(rows), (QStringList{"ok", "ok", "ok", "ok"}));
    const qint64 span = QDateTime::fromString(rows.first().time, Qt::ISODateWithMs)
                            .msecsTo(QDateTime::fromString(rows.last().time, Qt::ISODateWithMs));
    QVERIFY2(span >= 2900 && span < 3600, qPrintable(QString::number(span) + " ms"));
}

void TestReaderSerial::signalEndsTheRunAfterThePollUnderWay_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGHUP") << SIGHUP;
}

void TestReaderSerial::signalEndsTheRunAfterThePollUnderWay()
{
    QFETCH(int, signalNumber);

    // A silent counter: every poll waits out its 600 ms, so the signal lands
    // in the middle of one.
    sim_->setMode(*ReplyMode::parse("silent"));
    ReaderRun run({QStringLiteral("--serial"), port()});
    run.start();
    QTRY_VERIFY_WITH_TIMEOUT(sim_->requests() >= 3, 10000);
    // Waiting costs next to nothing: two seconds of silent polls are far
    // below a second of CPU.
    const double cpu = readertest::cpuSeconds(run.readerPid());
    QTRY_VERIFY_WITH_TIMEOUT(sim_->requests() >= 5, 10000);
    QVERIFY2(readertest::cpuSeconds(run.readerPid()) - cpu < 0.3, "the reader spins while it waits");

    QTest::qWait(200);
    const int asked = sim_->requests();
    QElapsedTimer sinceSignal;
    sinceSignal.start();
    run.signal(signalNumber);
    QVERIFY(run.finish());
    QVERIFY2(sinceSignal.elapsed() < 2000, qPrintable(QString::number(sinceSignal.elapsed()) + " ms"));
    QCOMPARE(run.exitCode(), 0);

    // The poll under way made its row; no poll began after the signal.
    QCOMPARE(sim_->requests(), asked);
    QVERIFY(run.output().endsWith('\n'));
    const QList<readertest::CsvRow> rows = run.rows();
    QCOMPARE(rows.size(), asked);
    QCOMPARE(readertest::statuses(rows), QStringList(asked, QStringLiteral("no-reply")));
    QVERIFY2(run.errors().contains(QStringLiteral("taravox_read: %1 polls, 0 ok, %1 failed (%1 no-reply, 0 "
                                                  "no-counter), from ")
                                       .arg(asked)),
             qPrintable(run.errors()));
    QVERIFY(run.errors().contains(QStringLiteral("taravox_read: frequency_hz: no ok rows\n")));
    QTRY_VERIFY(sim_->hungUp());
}

void TestReaderSerial::signalIgnoredAtTheStartStaysIgnored_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGHUP under nohup") << SIGHUP;
    QTest::newRow("SIGINT in a background job of a script") << SIGINT;
}

void TestReaderSerial::signalIgnoredAtTheStartStaysIgnored()
{
    QFETCH(int, signalNumber);

    // `nohup taravox_read -o FILE &`: the run goes on when the login ends.
    ReaderRun run({QStringLiteral("--serial"), port(), QStringLiteral("-q")});
    run.ignoreAtStart(signalNumber);
    run.start();
    QVERIFY(run.waitForRows(1));
    run.signal(signalNumber);
    const int rowsAtSignal = int(run.rows().size());
    QVERIFY(run.waitForRows(rowsAtSignal + 2));
    QCOMPARE(run.process().state(), QProcess::Running);

    // The other signals still end it the orderly way.
    run.signal(SIGTERM);
    QVERIFY(run.finish());
    QCOMPARE(run.exitCode(), 0);
    const QList<readertest::CsvRow> rows = run.rows();
    QCOMPARE(readertest::statuses(rows), QStringList(rows.size(), QStringLiteral("ok")));
    QCOMPARE(run.errors(), QString());
    QTRY_VERIFY(sim_->hungUp());
}

void TestReaderSerial::portThatCannotBeOpened_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("tried");   // the path the error names; DIR is the folder the reader runs in

    QTest::newRow("a path that does not exist") << "DIR/no-such-port" << "DIR/no-such-port";
    // A file c1 in the folder the reader runs in is not the port "c1".
    QTest::newRow("a bare name, beside a file of that name") << "c1" << "/dev/c1";
}

void TestReaderSerial::portThatCannotBeOpened()
{
    QFETCH(QString, port);
    QFETCH(QString, tried);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile beside(dir.filePath(QStringLiteral("c1")));
    QVERIFY(beside.open(QIODevice::WriteOnly));
    ReaderRun run({QStringLiteral("--serial"), port.replace(QStringLiteral("DIR"), dir.path())});
    run.process().setWorkingDirectory(dir.path());
    run.start();
    QVERIFY(run.finish());
    QCOMPARE(run.exitCode(), 1);
    QCOMPARE(run.output(), QByteArray());
    // Said once, naming the path that was tried and why it failed.
    QCOMPARE(run.errors(), QStringLiteral("taravox_read: cannot open \"%1\": No such file or directory\n")
                               .arg(tried.replace(QStringLiteral("DIR"), dir.path())));
}

void TestReaderSerial::stallGivesOnePollThenTheGrid()
{
    // Stopped for over three intervals, as Ctrl-Z and fg or a busy machine
    // would: one poll when it goes on, then polls on the grid again.
    ReaderRun run({QStringLiteral("--serial"), port(), QStringLiteral("-q")});
    run.start();
    QVERIFY(run.waitForRows(2));
    ::kill(pid_t(run.process().processId()), SIGSTOP);
    QTest::qWait(3300);
    ::kill(pid_t(run.process().processId()), SIGCONT);
    QVERIFY(run.waitForRows(6));
    run.signal(SIGINT);
    QVERIFY(run.finish());
    QCOMPARE(run.exitCode(), 0);

    const QList<readertest::CsvRow> rows = run.rows();
    QCOMPARE(readertest::statuses(rows), QStringList(rows.size(), QStringLiteral("ok")));
    const QDateTime first = QDateTime::fromString(rows.first().time, Qt::ISODateWithMs);
    qint64 previous = -1;
    int afterTheStall = 0;
    for (const readertest::CsvRow &row : rows) {
        const qint64 at = first.msecsTo(QDateTime::fromString(row.time, Qt::ISODateWithMs));
        // Unique, rising times; the poll made on going on runs late, at once,
        // and the ones after it are whole intervals after the first again: a
        // second poll at once would be off the grid.
        QVERIFY2(at > previous, qPrintable(row.time));
        const bool resumed = previous >= 0 && at - previous > 3000;
        afterTheStall += resumed ? 1 : 0;
        const qint64 offGrid = (at + 500) % 1000 - 500;
        QVERIFY2(resumed || std::abs(offGrid) < 250,
                 qPrintable(QStringLiteral("%1 is %2 ms off the grid").arg(row.time).arg(offGrid)));
        previous = at;
    }
    QCOMPARE(afterTheStall, 1);
}

void TestReaderSerial::portPulledOutAndBack_data()
{
    QTest::addColumn<serial_sim::HangUp>("how");
    QTest::newRow("adapter pulled out (vhangup)") << serial_sim::HangUp::Vhangup;
    QTest::newRow("far end closed") << serial_sim::HangUp::CloseMaster;
}

void TestReaderSerial::portPulledOutAndBack()
{
    QFETCH(serial_sim::HangUp, how);
    if (how == serial_sim::HangUp::Vhangup && !SerialCounterSim::vhangupPermitted())
        QSKIP("TIOCVHANGUP needs CAP_SYS_ADMIN");

    // A name that stays the same across the pull-out, as /dev/serial/by-id/... does.
    const QString link = QDir::tempPath() + QStringLiteral("/by-id-counter");
    QVERIFY(sim_->setLinkPath(link.toStdString()));
    ReaderRun run({QStringLiteral("--serial"), link, QStringLiteral("-q")});
    run.start();
    QVERIFY(run.waitForRows(2));

    sim_->hangUp(how);
    QVERIFY(run.waitFor([](const QByteArray &out) { return out.count(",no-reply,") >= 1; }));
    // While the port is gone the reader goes on at its rate and does not spin.
    const double cpu = readertest::cpuSeconds(run.readerPid());
    QVERIFY(run.waitFor([](const QByteArray &out) { return out.count(",no-reply,") >= 3; }));
    QVERIFY2(readertest::cpuSeconds(run.readerPid()) - cpu < 0.3, "the reader spins while the port is gone");

    // Back at the same name: readings again without a restart.
    QVERIFY(sim_->comeBack());
    const int rowsBefore = int(run.rows().size());
    QVERIFY(run.waitFor([rowsBefore](const QByteArray &out) {
        const QList<readertest::CsvRow> rows = readertest::csvRows(out);
        return rows.size() > rowsBefore + 1 && rows.constLast().status == QLatin1String("ok");
    }));
    QCOMPARE(run.process().state(), QProcess::Running);
    run.signal(SIGINT);
    QVERIFY(run.finish());
    QCOMPARE(run.exitCode(), 0);

    const QString sequence = readertest::statuses(run.rows()).join(QLatin1Char(' '));
    QVERIFY2(QRegularExpression(QStringLiteral("^(ok )+(no-reply )+(ok ?)+$")).match(sequence).hasMatch(),
             qPrintable(sequence));
    // One word when it goes, one when it is back; nothing for each failed poll.
    QCOMPARE(run.errors(),
             QStringLiteral("taravox.serial: \"%1\" was disconnected; reading again when it is back\n"
                            "taravox.serial: \"%1\" is back; reading again\n")
                 .arg(link));
}

QTEST_GUILESS_MAIN(TestReaderSerial)
#include "tst_reader_serial.moc"
