// One poll over a real pseudo-terminal, with the simulated counter on the far
// side: what the window shows for good, slow, late, broken and missing replies.
#include "Unit1.h"
#include "serial_counter_sim.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <memory>

using rs232::SerialLink;
using rs232::TForm1;
using serial_sim::ReplyMode;
using serial_sim::SerialCounterSim;

Q_DECLARE_METATYPE(measure::MeasurementRecord)

namespace {

const QString Failed = QStringLiteral("failed");   // stands for the two failure texts
const measure::MeasurementRecord Reading250{250, 0x30, 0x39};   // 12,345 counts in 250 ms
const measure::MeasurementRecord Reading10{10, 0x00, 0x64};     // 100 counts in 10 ms

}  // namespace

class TestSerialPoll : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void reply_data();
    void reply();
    void leftoversDoNotAnswerTheNextRequest_data();
    void leftoversDoNotAnswerTheNextRequest();
    void portThatCannotOpenWaitsOutThePoll();
    void openFailureWarnsOnce_data();
    void openFailureWarnsOnce();
    void portFarSideGone();
    void portNames_data();
    void portNames();

private:
    std::unique_ptr<TForm1> makeForm();
    void expectTexts(const TForm1 &form, const QString &gate, const QString &frequency);

    std::unique_ptr<SerialCounterSim> sim_;
};

void TestSerialPoll::init()
{
    sim_ = std::make_unique<SerialCounterSim>();
    QVERIFY2(sim_->isValid(), sim_->errorString().c_str());
    qputenv("TARAVOX_COM1", QByteArray::fromStdString(sim_->slavePath()));
}

void TestSerialPoll::cleanup()
{
    sim_.reset();
    qunsetenv("TARAVOX_COM1");
    qunsetenv("TARAVOX_COM2");
}

std::unique_ptr<TForm1> TestSerialPoll::makeForm()
{
    auto form = std::make_unique<TForm1>();
    form->Timer1->stop();   // the test makes the polls itself
    return form;
}

void TestSerialPoll::expectTexts(const TForm1 &form, const QString &gate, const QString &frequency)
{
    if (gate == Failed) {
        QCOMPARE(form.Label1->text(), panel::NotConnectedText);
        QCOMPARE(form.Label4->text(), panel::IdleFrequencyText);
    } else {
        QCOMPARE(form.Label1->text(), gate);
        QCOMPARE(form.Label4->text(), frequency);
    }
}

void TestSerialPoll::reply_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<measure::MeasurementRecord>("reading");
    QTest::addColumn<QString>("gateText");
    QTest::addColumn<QString>("frequencyText");

    QTest::newRow("reply") << "reply" << Reading250 << "250 ms" << "00 049 380 Hz";
    QTest::newRow("reply, corrected above 1 MHz") << "reply" << measure::MeasurementRecord{1, 0xC3, 0x50} << "1 ms" << "50 025 000 Hz";
    QTest::newRow("trickled within the time") << "trickle:150" << Reading250 << "250 ms" << "00 049 380 Hz";
    QTest::newRow("silent") << "silent" << Reading250 << Failed << "";
    QTest::newRow("complete only after 600 ms") << "delay:800" << Reading250 << Failed << "";
    QTest::newRow("trickled too slowly") << "trickle:400" << Reading250 << Failed << "";
    QTest::newRow("two bytes") << "short" << Reading250 << Failed << "";
    QTest::newRow("five bytes") << "garbage" << Reading250 << Failed << "";
}

void TestSerialPoll::reply()
{
    QFETCH(QString, mode);
    QFETCH(measure::MeasurementRecord, reading);
    QFETCH(QString, gateText);
    QFETCH(QString, frequencyText);

    auto form = makeForm();
    form->com11Click();
    QVERIFY(form->link().isOpen());

    // A good reading first, so every text this poll writes shows.
    sim_->setReading(Reading10);
    form->recevoirClick();
    expectTexts(*form, QStringLiteral("10 ms"), QStringLiteral("00 010 000 Hz"));

    sim_->setMode(*ReplyMode::parse(mode.toStdString()));
    sim_->setReading(reading);
    form->recevoirClick();
    expectTexts(*form, gateText, frequencyText);
    QCOMPARE(sim_->requests(), 2);
}

void TestSerialPoll::leftoversDoNotAnswerTheNextRequest_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("bytesOfFirstReply");
    QTest::newRow("late reply") << "delay:800" << 3;
    QTest::newRow("two bytes") << "short" << 2;
}

void TestSerialPoll::leftoversDoNotAnswerTheNextRequest()
{
    QFETCH(QString, mode);
    QFETCH(int, bytesOfFirstReply);

    auto form = makeForm();
    form->com11Click();
    sim_->setMode(*ReplyMode::parse(mode.toStdString()));
    sim_->setReading(Reading10);
    form->recevoirClick();
    expectTexts(*form, Failed, {});

    // What the counter still sent for the failed poll is on the line now.
    QTRY_COMPARE(sim_->bytesSent(), bytesOfFirstReply);
    sim_->setMode({ReplyMode::Reply, 0});
    sim_->setReading(Reading250);
    for (int tick = 0; tick < 2; ++tick) {
        form->recevoirClick();
        expectTexts(*form, QStringLiteral("250 ms"), QStringLiteral("00 049 380 Hz"));
    }
}

void TestSerialPoll::portThatCannotOpenWaitsOutThePoll()
{
    qputenv("TARAVOX_COM1", "/nonexistent/ttyTaravox");
    auto form = makeForm();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cannot open /nonexistent/ttyTaravox")));
    form->com11Click();
    QVERIFY(!form->link().isOpen());

    QElapsedTimer clock;
    clock.start();
    form->recevoirClick();
    const qint64 waited = clock.elapsed();
    QVERIFY2(waited >= 550 && waited < 5000, qPrintable(QString::number(waited)));
    expectTexts(*form, Failed, {});
}

void TestSerialPoll::openFailureWarnsOnce_data()
{
    QTest::addColumn<bool>("heldByAnother");
    QTest::addColumn<QString>("expected");   // after "cannot open <device>: "
    QTest::newRow("missing device") << false << "No such file or directory";
    QTest::newRow("held by another program") << true << "lock.* - is another program using the port\\?";
}

void TestSerialPoll::openFailureWarnsOnce()
{
    QFETCH(bool, heldByAnother);
    QFETCH(QString, expected);

    const QString device = heldByAnother ? QString::fromStdString(sim_->slavePath())
                                         : QStringLiteral("/nonexistent/ttyTaravox");
    SerialLink holder;
    if (heldByAnother)
        QVERIFY(holder.open(device));

    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^cannot open %1: .*%2")
                                                              .arg(QRegularExpression::escape(device), expected)));
    SerialLink link;
    QVERIFY(!link.open(device));
    QVERIFY(!link.isOpen());
    QVERIFY(link.lineRequests().isEmpty());
}

void TestSerialPoll::portFarSideGone()
{
    auto form = makeForm();
    form->com11Click();
    form->recevoirClick();
    expectTexts(*form, QStringLiteral("250 ms"), QStringLiteral("00 049 380 Hz"));

    sim_.reset();   // the adapter is pulled out
    form->recevoirClick();
    expectTexts(*form, Failed, {});
    QVERIFY(form->link().isOpen());   // closing is the menu's business, never the poll's
}

void TestSerialPoll::portNames_data()
{
    QTest::addColumn<QString>("portName");
    QTest::addColumn<QByteArray>("com1");
    QTest::addColumn<QByteArray>("com2");
    QTest::addColumn<QString>("device");

    QTest::newRow("COM1 default") << "COM1:" << QByteArray() << QByteArray() << "/dev/ttyS0";
    QTest::newRow("COM2 default") << "COM2:" << QByteArray() << QByteArray() << "/dev/ttyS1";
    QTest::newRow("COM1 elsewhere") << "COM1:" << QByteArray("/dev/ttyUSB0") << QByteArray() << "/dev/ttyUSB0";
    QTest::newRow("COM2 elsewhere") << "COM2:" << QByteArray("/dev/ttyUSB0") << QByteArray("/dev/serial/by-id/usb-x-port0") << "/dev/serial/by-id/usb-x-port0";
}

void TestSerialPoll::portNames()
{
    QFETCH(QString, portName);
    QFETCH(QByteArray, com1);
    QFETCH(QByteArray, com2);
    QFETCH(QString, device);

    qunsetenv("TARAVOX_COM1");
    if (!com1.isEmpty())
        qputenv("TARAVOX_COM1", com1);
    if (!com2.isEmpty())
        qputenv("TARAVOX_COM2", com2);
    QCOMPARE(SerialLink::devicePath(portName), device);
}

QTEST_MAIN(TestSerialPoll)
#include "tst_serial_poll.moc"
