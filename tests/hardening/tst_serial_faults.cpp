// The serial read-out running (MARCHE) while the line misbehaves: each fault
// shows the failure texts for as long as it lasts, and the first tick after
// it shows the counter's reading again. The port itself can vanish too (the
// far end closes, as when an adapter is pulled out); a new port at the same
// path is then taken by the next MARCHE.
#include "Unit1.h"
#include "serial_counter_sim.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <memory>
#include <thread>

using rs232::TForm1;
using serial_sim::ReplyMode;
using serial_sim::SerialCounterSim;

namespace {

const measure::MeasurementRecord Before{250, 0x30, 0x39};   // "250 ms", "00 049 380 Hz"
const measure::MeasurementRecord After{1, 0xC3, 0x50};      // "1 ms", "50 025 000 Hz"

}  // namespace

class TestSerialFaults : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void lineFaults_data();
    void lineFaults();
    void portVanishes_data();
    void portVanishes();

private:
    // A new counter behind the same path, as a replugged adapter would be.
    void plugCounter(measure::MeasurementRecord reading);
    void unplugCounter();
    std::unique_ptr<TForm1> startRunning();
    void expectReading(const TForm1 &form, const QString &gate, const QString &frequency);
    void expectFailure(const TForm1 &form);

    QTemporaryDir dir_;
    QString path_;
    std::unique_ptr<SerialCounterSim> sim_;
};

void TestSerialFaults::init()
{
    QVERIFY(dir_.isValid());
    path_ = dir_.filePath(QStringLiteral("ttyCounter"));
    qputenv("TARAVOX_COM1", QFile::encodeName(path_));
    plugCounter(Before);
}

void TestSerialFaults::cleanup()
{
    sim_.reset();
    QFile::remove(path_);
    qunsetenv("TARAVOX_COM1");
}

void TestSerialFaults::plugCounter(measure::MeasurementRecord reading)
{
    sim_ = std::make_unique<SerialCounterSim>();
    QVERIFY2(sim_->isValid(), sim_->errorString().c_str());
    sim_->setReading(reading);
    QFile::remove(path_);
    QVERIFY(QFile::link(QString::fromStdString(sim_->slavePath()), path_));
}

void TestSerialFaults::unplugCounter()
{
    sim_.reset();   // closes the far end: the read-out's side hangs up
}

std::unique_ptr<TForm1> TestSerialFaults::startRunning()
{
    auto form = std::make_unique<TForm1>();
    form->Timer1->stop();   // the test makes the ticks itself
    form->MARCHE2Click();
    return form;
}

void TestSerialFaults::expectReading(const TForm1 &form, const QString &gate, const QString &frequency)
{
    QCOMPARE(form.Label1->text(), gate);
    QCOMPARE(form.Label4->text(), frequency);
}

void TestSerialFaults::expectFailure(const TForm1 &form)
{
    QCOMPARE(form.Label1->text(), panel::NotConnectedText);
    QCOMPARE(form.Label4->text(), panel::IdleFrequencyText);
}

void TestSerialFaults::lineFaults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("bytesAfterThePoll");   // the counter still sends once the poll has given up
    QTest::newRow("falls silent") << "silent" << false;
    QTest::newRow("replies late") << "delay:800" << true;
    QTest::newRow("replies too slowly") << "trickle:400" << true;
    QTest::newRow("breaks off after two bytes") << "short" << false;
    QTest::newRow("sends garbage after the reply") << "garbage" << false;
}

void TestSerialFaults::lineFaults()
{
    QFETCH(QString, fault);
    QFETCH(bool, bytesAfterThePoll);
    auto form = startRunning();
    form->Timer1Timer();
    expectReading(*form, QStringLiteral("250 ms"), QStringLiteral("00 049 380 Hz"));

    sim_->setMode(*ReplyMode::parse(fault.toStdString()));
    for (int tick = 0; tick < 2; ++tick) {
        form->Timer1Timer();
        expectFailure(*form);
        // They arrive here, as between real ticks; each reply is three bytes.
        if (bytesAfterThePoll)
            QTRY_COMPARE_WITH_TIMEOUT(sim_->bytesSent(), 3 * (tick + 2), 5000);
    }

    sim_->setMode({ReplyMode::Reply, 0});
    sim_->setReading(After);
    for (int tick = 0; tick < 2; ++tick) {
        form->Timer1Timer();
        expectReading(*form, QStringLiteral("1 ms"), QStringLiteral("50 025 000 Hz"));
    }
    QVERIFY(form->link().isOpen());
}

void TestSerialFaults::portVanishes_data()
{
    QTest::addColumn<bool>("duringPoll");        // the far end closes while a poll waits
    QTest::addColumn<bool>("absentAtMarche");    // the user tries MARCHE before the new port is there
    QTest::newRow("between polls") << false << false;
    QTest::newRow("while a poll waits") << true << false;
    QTest::newRow("MARCHE before the port is back") << false << true;
}

void TestSerialFaults::portVanishes()
{
    QFETCH(bool, duringPoll);
    QFETCH(bool, absentAtMarche);
    auto form = startRunning();
    form->Timer1Timer();
    expectReading(*form, QStringLiteral("250 ms"), QStringLiteral("00 049 380 Hz"));

    if (duringPoll) {
        sim_->setMode({ReplyMode::Silent, 0});
        const int seen = sim_->requests();
        std::thread puller([&] {
            for (int i = 0; i < 500 && sim_->requests() == seen; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            unplugCounter();
        });
        form->Timer1Timer();
        puller.join();
    } else {
        unplugCounter();
        form->Timer1Timer();
    }
    expectFailure(*form);
    form->Timer1Timer();
    expectFailure(*form);
    QFile::remove(path_);

    if (absentAtMarche) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^cannot open %1: No such file")
                                                                  .arg(QRegularExpression::escape(path_))));
        form->MARCHE2Click();
        QVERIFY(!form->link().isOpen());
        form->Timer1Timer();
        expectFailure(*form);
    }

    plugCounter(After);
    // The old port is dead; a poll never reopens it by itself.
    if (!absentAtMarche) {
        form->Timer1Timer();
        expectFailure(*form);
    }
    form->MARCHE2Click();
    QVERIFY(form->link().isOpen());
    for (int tick = 0; tick < 2; ++tick) {
        form->Timer1Timer();
        expectReading(*form, QStringLiteral("1 ms"), QStringLiteral("50 025 000 Hz"));
    }
}

QTEST_MAIN(TestSerialFaults)
#include "tst_serial_faults.moc"
