// The USB read-out against emulated counters on a umockdev testbed: real
// hidraw nodes, real udev events, the window's own handlers. Ticks are
// driven by hand; device notifications come through the event loop.
#include "usb_fixture.h"
#include "panel_log.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPaintEvent>
#include <QWindow>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

using usbtest::UsbBench;
using usbsim::UsbCounterSim;
using Reply = UsbCounterSim::Reply;

namespace {

std::array<std::uint8_t, UsbCounterSim::DataBytes> dataBytes(const QByteArray &report)
{
    std::array<std::uint8_t, UsbCounterSim::DataBytes> data{};
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = std::uint8_t(report.at(qsizetype(i) + 1));
    return data;
}

// What each paint of the gate label showed, and in which pass of the window's
// painting it came: a pass is one update request of the window, or a paint
// forced outside any.
class PaintLog : public QObject {
public:
    PaintLog(panel::FrontPanel *window, QLabel *label) : window_(window), label_(label)
    {
        window->installEventFilter(this);
        window->windowHandle()->installEventFilter(this);
        window->clientArea()->installEventFilter(this);
        label->installEventFilter(this);
    }
    struct Paint {
        int pass;
        QString text;
    };
    QList<Paint> paints;
    QList<int> lightPasses;   // paints over the light
    int pass = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::UpdateRequest)
            ++pass;
        else if (watched == label_ && event->type() == QEvent::Paint)
            paints.append({pass, label_->text()});
        else if (watched == window_->clientArea() && event->type() == QEvent::Paint
                 && static_cast<QPaintEvent *>(event)->rect().intersects(window_->activityLightRect()))
            lightPasses.append(pass);
        return false;
    }

private:
    panel::FrontPanel *window_;
    QLabel *label_;
};

}  // namespace

class TestUsbCounter : public QObject {
    Q_OBJECT

    std::unique_ptr<UsbBench> bench_;

    UsbCounterSim &plugCounter(std::uint16_t product = 0xA001, std::uint8_t reportId = 0)
    {
        UsbCounterSim &counter = bench_->addCounter(0x04D8, product, reportId);
        counter.plug();
        return counter;
    }
    UsbCounterSim &plugCounter(const UsbCounterSim::Options &options)
    {
        UsbCounterSim &counter = bench_->addCounter(options);
        counter.plug();
        return counter;
    }

    usb::TForm1 &startProgram() { return bench_->startProgram(); }
    QString gateLabel() const { return bench_->gateLabel(); }
    QString frequencyLabel() const { return bench_->frequencyLabel(); }

    void waitUntilHeld()
    {
        QTRY_VERIFY_WITH_TIMEOUT(bench_->form().InterfaceConnected, 5000);
        QCOMPARE(gateLabel(), panel::ConnectedText);
    }

private Q_SLOTS:
    void init();
    void cleanup();

    void firstNotificationHolds_data();
    void firstNotificationHolds();
    void pollShowsReading_data();
    void pollShowsReading();
    void silentCounterFailsWithinBound();
    void unplugWhileWaitingFailsAtOnce();
    void replugResumesPollingAndBlinkCarriesOn();
    void lateReplyIsNeverTheNextReading();
    void tickPaintsOnce();
    void unopenableNodeWarnsOnce();
    void unknownOutputLengthSaysSoOnce();
};

void TestUsbCounter::init()
{
    bench_ = std::make_unique<UsbBench>();
    QVERIFY(bench_->isValid());
}

void TestUsbCounter::cleanup() { bench_.reset(); }

void TestUsbCounter::firstNotificationHolds_data()
{
    QTest::addColumn<QList<int>>("products");   // one counter per entry, /dev/hidraw0 onwards
    QTest::addColumn<QString>("held");
    QTest::addColumn<QString>("state");

    QTest::newRow("the counter") << QList<int>{0xA001} << "/dev/hidraw0" << panel::ConnectedText;
    QTest::newRow("04D8 with another product") << QList<int>{0xA002} << "" << panel::NotConnectedText;
    QTest::newRow("two counters: the first") << QList<int>{0xA001, 0xA001} << "/dev/hidraw0" << panel::ConnectedText;
    QTest::newRow("another product, then the counter")
        << QList<int>{0xA002, 0xA001} << "/dev/hidraw1" << panel::ConnectedText;
}

void TestUsbCounter::firstNotificationHolds()
{
    QFETCH(QList<int>, products);
    QFETCH(QString, held);
    QFETCH(QString, state);

    for (int product : products)
        plugCounter(std::uint16_t(product));
    usb::TForm1 &form = startProgram();

    QTRY_COMPARE_WITH_TIMEOUT(gateLabel(), state, 5000);
    QCOMPARE(form.CounterDevice ? form.CounterDevice->devnode() : QString(), held);
    QCOMPARE(form.InterfaceConnected, !held.isEmpty());
}

void TestUsbCounter::pollShowsReading_data()
{
    QTest::addColumn<int>("reportId");          // of the input and output reports; 0 unnumbered
    QTest::addColumn<int>("featureReportId");   // a feature report with this ID as well
    QTest::addColumn<int>("otherReportId");     // an input report sent before each reply
    QTest::addColumn<bool>("descriptorInSysfs");
    QTest::addColumn<QByteArray>("reply");   // as the program sees it: report ID first
    QTest::addColumn<QString>("gate");
    QTest::addColumn<QString>("frequency");

    const QByteArray reading = QByteArray::fromHex("000000FA3039000000");
    QTest::newRow("250 ms") << 0 << 0 << 0 << true << reading << "250 ms" << "00 049 380 Hz";
    QTest::newRow("1 ms") << 0 << 0 << 0 << true << QByteArray::fromHex("00000001C350000000") << "1 ms"
                          << "50 008 000 Hz";
    // A device that numbers its reports sends the ID itself; nothing is put in front.
    QTest::newRow("numbered reports") << 7 << 0 << 0 << true << QByteArray::fromHex("070000FA3039000000") << "250 ms"
                                      << "00 049 380 Hz";
    // Numbering goes by kind: the input reports still come without an ID.
    QTest::newRow("feature report with an ID") << 0 << 5 << 0 << true << reading << "250 ms" << "00 049 380 Hz";
    // The report sent first would read as "50 ms".
    QTest::newRow("a report with another ID first")
        << 3 << 0 << 4 << true << QByteArray::fromHex("030000FA3039000000") << "250 ms" << "00 049 380 Hz";
    QTest::newRow("descriptor from the node only") << 0 << 0 << 0 << false << reading << "250 ms" << "00 049 380 Hz";
}

void TestUsbCounter::pollShowsReading()
{
    QFETCH(int, reportId);
    QFETCH(int, featureReportId);
    QFETCH(int, otherReportId);
    QFETCH(bool, descriptorInSysfs);
    QFETCH(QByteArray, reply);
    QFETCH(QString, gate);
    QFETCH(QString, frequency);

    UsbCounterSim::Options options;
    options.reportId = std::uint8_t(reportId);
    options.featureReportId = std::uint8_t(featureReportId);
    options.otherInputReportId = std::uint8_t(otherReportId);
    options.descriptorInSysfs = descriptorInSysfs;
    UsbCounterSim &counter = plugCounter(options);
    counter.setReplyData(dataBytes(reply));
    usb::TForm1 &form = startProgram();
    waitUntilHeld();

    for (int tick = 0; tick < 2; ++tick) {
        form.Timer1Timer();
        QCOMPARE(gateLabel(), gate);
        QCOMPARE(frequencyLabel(), frequency);
    }
    // Report ID 0 and the request, as the device gets it: without the ID.
    const auto requests = counter.requests();
    QCOMPARE(requests.size(), 2u);
    QCOMPARE(requests[0], (std::vector<std::uint8_t>{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x00}));
}

void TestUsbCounter::silentCounterFailsWithinBound()
{
    UsbCounterSim &counter = plugCounter();
    counter.setReply(Reply::Never);
    usb::TForm1 &form = startProgram();
    waitUntilHeld();

    QElapsedTimer clock;
    clock.start();
    form.Timer1Timer();
    const qint64 waited = clock.elapsed();
    QCOMPARE(frequencyLabel(), panel::IdleFrequencyText);
    QCOMPARE(gateLabel(), panel::NotConnectedText);
    QVERIFY2(waited >= 550 && waited < 3000, qPrintable(QString::number(waited) + " ms"));
    // The counter is still held: only this reading failed.
    QVERIFY(form.InterfaceConnected);
    QCOMPARE(counter.requests().size(), 1u);
}

void TestUsbCounter::unplugWhileWaitingFailsAtOnce()
{
    UsbCounterSim &counter = plugCounter();
    counter.setReply(Reply::Never);
    usb::TForm1 &form = startProgram();
    waitUntilHeld();

    // Pulled out while the tick waits for its reply.
    std::thread puller([&] {
        if (counter.waitForRequests(1, 5000))
            counter.unplug();
    });
    QElapsedTimer clock;
    clock.start();
    form.Timer1Timer();
    const qint64 waited = clock.elapsed();
    puller.join();
    QCOMPARE(frequencyLabel(), panel::IdleFrequencyText);
    QCOMPARE(gateLabel(), panel::NotConnectedText);
    QVERIFY2(waited < 500, qPrintable(QString::number(waited) + " ms: waited for the bound, not for the hang-up"));

    QTRY_VERIFY_WITH_TIMEOUT(!form.InterfaceConnected, 5000);
    QCOMPARE(form.CounterDevice, nullptr);
    QVERIFY(form.HidCtl->devices().empty());   // given back and gone
    QCOMPARE(gateLabel(), panel::NotConnectedText);

    form.writeFrequencyLabel(QStringLiteral("stale"));
    form.Timer1Timer();
    QCOMPARE(frequencyLabel(), panel::IdleFrequencyText);
    QCOMPARE(gateLabel(), panel::NotConnectedText);
}

void TestUsbCounter::replugResumesPollingAndBlinkCarriesOn()
{
    UsbCounterSim &counter = plugCounter();
    usb::TForm1 &form = startProgram();
    waitUntilHeld();
    testcommon::PanelLog log;

    form.Timer1Timer();
    QCOMPARE(frequencyLabel(), QStringLiteral("00 049 380 Hz"));

    counter.unplug();
    QTRY_VERIFY_WITH_TIMEOUT(!form.InterfaceConnected, 5000);
    form.Timer1Timer();
    form.Timer1Timer();

    counter.setReading(1, 0xC350);
    counter.plug();
    waitUntilHeld();
    form.Timer1Timer();
    QCOMPARE(gateLabel(), QStringLiteral("1 ms"));
    QCOMPARE(frequencyLabel(), QStringLiteral("50 008 000 Hz"));

    // Green, then red while it is out, then yellow: the phase went on where it stopped.
    QCOMPARE(log.values(QStringLiteral("light = ")), (QStringList{"#008000", "#ff0000", "#ff0000", "#ffff00"}));
}

void TestUsbCounter::lateReplyIsNeverTheNextReading()
{
    UsbCounterSim &counter = plugCounter();
    counter.setReply(Reply::Late, 800);   // after the tick has given up
    usb::TForm1 &form = startProgram();
    waitUntilHeld();

    form.Timer1Timer();
    QCOMPARE(frequencyLabel(), panel::IdleFrequencyText);
    QVERIFY(counter.waitForReplies(1, 5000));   // now waiting in the node

    counter.setReply(Reply::AtOnce);
    counter.setReading(1, 0xC350);
    form.Timer1Timer();
    QCOMPARE(gateLabel(), QStringLiteral("1 ms"));
    QCOMPARE(frequencyLabel(), QStringLiteral("50 008 000 Hz"));
}

// The light, the connected text and the reading go to the screen in one
// paint: no paint ever shows the text the tick writes first.
void TestUsbCounter::tickPaintsOnce()
{
    plugCounter();
    usb::TForm1 &form = startProgram();
    waitUntilHeld();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QTest::qWait(100);
    PaintLog log(&form, form.Label1);

    for (int tick = 0; tick < 3; ++tick) {
        log.paints.clear();
        log.lightPasses.clear();
        const int before = log.pass;
        form.Timer1Timer();
        QTRY_VERIFY(!log.paints.isEmpty());
        QTest::qWait(100);
        QCOMPARE(log.paints.size(), 1);
        QCOMPARE(log.paints.front().text, QStringLiteral("250 ms"));
        QVERIFY2(log.paints.front().pass > before, "painted inside the tick, not with the window's next paint");
        QCOMPARE(log.lightPasses, QList<int>{log.paints.front().pass});
    }
}

void TestUsbCounter::unopenableNodeWarnsOnce()
{
    UsbCounterSim &counter = plugCounter();
    QCOMPARE(::unlink(counter.nodePath().c_str()), 0);
    const QRegularExpression warning(QStringLiteral("^cannot open \"/dev/hidraw0\": No such file or directory$"));
    QTest::ignoreMessage(QtWarningMsg, warning);
    QTest::failOnWarning(warning);   // a second one
    usb::TForm1 &form = startProgram();
    waitUntilHeld();

    form.Timer1Timer();
    form.Timer1Timer();
    QCOMPARE(frequencyLabel(), panel::IdleFrequencyText);
    QCOMPARE(gateLabel(), panel::NotConnectedText);
}

void TestUsbCounter::unknownOutputLengthSaysSoOnce()
{
    // Input reports only: there is no request to send.
    UsbCounterSim::Options options;
    options.descriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x08, 0x09, 0x01, 0x81, 0x02, 0xC0};
    UsbCounterSim &counter = plugCounter(options);
    usb::TForm1 &form = startProgram();
    waitUntilHeld();

    const QRegularExpression warning(QStringLiteral(
        "^cannot ask \"/dev/hidraw0\" for a reading: its output report length is unknown \\(its report descriptor"
        " declares no output report\\)$"));
    QTest::ignoreMessage(QtWarningMsg, warning);
    QTest::failOnWarning(warning);
    for (int tick = 0; tick < 3; ++tick) {
        QElapsedTimer clock;
        clock.start();
        form.Timer1Timer();
        QVERIFY(bench_->showsFailure());
        // No request went out, so no reply is waited for.
        QVERIFY2(clock.elapsed() < 300, qPrintable(QString::number(clock.elapsed()) + " ms"));
    }
    QVERIFY(counter.requests().empty());
}

int main(int argc, char **argv) { return usbtest::runOnTestbed<TestUsbCounter>(argc, argv); }

#include "tst_usb_counter.moc"
