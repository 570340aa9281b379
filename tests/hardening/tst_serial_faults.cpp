// The serial read-out running (MARCHE) while the line misbehaves: each fault
// shows the failure texts for as long as it lasts, and the first tick after
// it shows the counter's reading again. The port itself can vanish too, as
// a USB-serial adapter pulled out hangs up its tty: the program, its timer
// running, must not spin on the dead port, and must read again by itself
// once the adapter is back at the same path.
#include "Unit1.h"
#include "process_cpu.h"
#include "serial_counter_sim.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using rs232::TForm1;
using serial_sim::HangUp;
using serial_sim::ReplyMode;
using serial_sim::SerialCounterSim;

Q_DECLARE_METATYPE(serial_sim::HangUp)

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
    void marcheWhileThePortIsGone();

private:
    std::unique_ptr<TForm1> startRunning();
    void expectReading(const TForm1 &form, const QString &gate, const QString &frequency);
    void expectFailure(const TForm1 &form);

    QTemporaryDir dir_;
    QString path_;   // where the counter's port is, as a /dev/serial/by-id name would be
    std::unique_ptr<SerialCounterSim> sim_;
};

void TestSerialFaults::init()
{
    QVERIFY(dir_.isValid());
    path_ = dir_.filePath(QStringLiteral("ttyCounter"));
    qputenv("TARAVOX_COM1", QFile::encodeName(path_));
    sim_ = std::make_unique<SerialCounterSim>();
    QVERIFY2(sim_->isValid(), sim_->errorString().c_str());
    QVERIFY(sim_->setLinkPath(QFile::encodeName(path_).toStdString()));
    sim_->setReading(Before);
}

void TestSerialFaults::cleanup()
{
    sim_.reset();
    qunsetenv("TARAVOX_COM1");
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
    QTest::addColumn<HangUp>("how");
    QTest::addColumn<bool>("duringPoll");   // it goes while a poll waits for the reply
    QTest::addColumn<bool>("stopped");      // the port was opened by a port choice, not MARCHE
    QTest::newRow("running, hung up between polls") << HangUp::Vhangup << false << false;
    QTest::newRow("running, master closed between polls") << HangUp::CloseMaster << false << false;
    QTest::newRow("running, hung up while a poll waits") << HangUp::Vhangup << true << false;
    QTest::newRow("running, master closed while a poll waits") << HangUp::CloseMaster << true << false;
    QTest::newRow("stopped, hung up") << HangUp::Vhangup << false << true;
    QTest::newRow("stopped, master closed") << HangUp::CloseMaster << false << true;
}

void TestSerialFaults::portVanishes()
{
    QFETCH(HangUp, how);
    QFETCH(bool, duringPoll);
    QFETCH(bool, stopped);
    if (how == HangUp::Vhangup && !SerialCounterSim::vhangupPermitted())
        QSKIP("TIOCVHANGUP needs CAP_SYS_ADMIN");

    // The real timer ticks throughout: the test only pulls the adapter and plugs it back.
    TForm1 form;
    if (stopped) {
        form.com11Click();
    } else {
        form.MARCHE2Click();
        QTRY_COMPARE_WITH_TIMEOUT(form.Label4->text(), QStringLiteral("00 049 380 Hz"), 5000);
    }
    QVERIFY(form.link().isOpen());

    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
    QTest::ignoreMessage(QtWarningMsg, QStringLiteral("\"%1\" was disconnected; reading again when it is back")
                                           .arg(path_).toUtf8().constData());
    if (duringPoll) {
        sim_->setMode({ReplyMode::Silent, 0});
        const int seen = sim_->requests();
        std::atomic<bool> pulled{false};
        std::thread puller([&] {
            for (int i = 0; i < 3000 && sim_->requests() == seen; ++i)
                std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(50ms);
            sim_->hangUp(how);
            pulled = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(pulled, 5000);   // the ticks go on meanwhile
        puller.join();
    } else {
        sim_->hangUp(how);
    }
    QVERIFY2(sim_->errorString().empty(), sim_->errorString().c_str());
    const int requestsWhenGone = sim_->requests();

    // Two seconds of ticks on a port that is gone.
    const auto cpu = testcommon::cpuWhileRunning(2s);
    QVERIFY2(cpu < 250ms, qPrintable(QStringLiteral("%1 ms of CPU in 2 s").arg(cpu.count())));
    QVERIFY(!form.link().isOpen());
    QVERIFY(form.link().isLost());
    if (stopped) {
        QCOMPARE(form.Label1->text(), panel::NotDefinedText);
        QCOMPARE(form.Label4->text(), panel::IdleFrequencyText);
    } else {
        expectFailure(form);
    }

    sim_->setMode({ReplyMode::Reply, 0});
    sim_->setReading(After);
    QVERIFY(sim_->comeBack());
    if (stopped) {
        // Nothing polls while stopped; MARCHE opens the port that is back.
        testcommon::cpuWhileRunning(1500ms);
        QCOMPARE(sim_->requests(), requestsWhenGone);
        QVERIFY(!form.link().isOpen());
        form.MARCHE2Click();
        QVERIFY(form.link().isOpen());
    } else {
        QTest::ignoreMessage(QtWarningMsg, QStringLiteral("\"%1\" is back; reading again").arg(path_).toUtf8().constData());
    }
    // Within a tick or so, without a menu action while running.
    QTRY_COMPARE_WITH_TIMEOUT(form.Label4->text(), QStringLiteral("50 025 000 Hz"), 3000);
    QCOMPARE(form.Label1->text(), QStringLiteral("1 ms"));
    QVERIFY(form.link().isOpen());
}

void TestSerialFaults::marcheWhileThePortIsGone()
{
    auto form = startRunning();
    form->Timer1Timer();
    expectReading(*form, QStringLiteral("250 ms"), QStringLiteral("00 049 380 Hz"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("was disconnected")));
    sim_->hangUp(HangUp::CloseMaster);
    form->Timer1Timer();
    expectFailure(*form);

    // The menu's open is the one the user asked for: it says why it fails.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^cannot open \"%1\": No such file")
                                                              .arg(QRegularExpression::escape(path_))));
    form->MARCHE2Click();
    QVERIFY(!form->link().isOpen());
    form->Timer1Timer();
    expectFailure(*form);

    sim_->setReading(After);
    QVERIFY(sim_->comeBack());
    form->MARCHE2Click();
    QVERIFY(form->link().isOpen());
    for (int tick = 0; tick < 2; ++tick) {
        form->Timer1Timer();
        expectReading(*form, QStringLiteral("1 ms"), QStringLiteral("50 025 000 Hz"));
    }
}

QTEST_MAIN(TestSerialFaults)
#include "tst_serial_faults.moc"
