// The USB read-out over long runs: a storm of plug-ins and pull-outs, an
// hour of polls, and arbitrary input reports. Ticks are made by hand, so an
// hour takes seconds; udev's notifications come through the event loop.
#include "usb_fixture.h"

#include "process_memory.h"
#include "reading_checks.h"
#include "umockdev_preload.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include <random>

using hardening::UsbBench;
using usbsim::UsbCounterSim;

class TestUsbStorm : public QObject {
    Q_OBJECT
    std::unique_ptr<UsbBench> bench_;

private Q_SLOTS:
    void init()
    {
        bench_ = std::make_unique<UsbBench>();
        QVERIFY(bench_->isValid());
    }
    void cleanup() { bench_.reset(); }

    void hotPlugStorm();
    void hourOfPolls();
    void arbitraryReports();
};

void TestUsbStorm::hotPlugStorm()
{
    constexpr int Cycles = 1000;
    UsbCounterSim &counter = bench_->addCounter();
    usb::TForm1 &form = bench_->startProgram();
    QElapsedTimer clock;
    clock.start();
    long warm = 0;
    for (int i = 0; i < Cycles; ++i) {
        counter.plug();
        if (!bench_->waitUntilHeld())
            QFAIL(qPrintable(QStringLiteral("cycle %1: the counter was not taken after it was plugged in").arg(i)));
        // Now and then a reading in between, so that the node is opened too.
        if (i % 50 == 0) {
            form.Timer1Timer();
            QCOMPARE(bench_->frequencyLabel(), QStringLiteral("00 049 380 Hz"));
        }
        counter.unplug();
        if (!bench_->waitUntilHeld(false))
            QFAIL(qPrintable(QStringLiteral("cycle %1: the counter was still held after it was pulled out").arg(i)));
        QCOMPARE(form.CounterDevice, nullptr);
        if (i + 1 == 100)
            warm = hardening::residentKiB();
    }
    qInfo("%d plug/unplug cycles in %lld ms; VmRSS %ld KiB after 100, %ld KiB at the end", Cycles,
          clock.elapsed(), warm, hardening::residentKiB());
    QVERIFY(form.HidCtl->devices().empty());
    form.Timer1Timer();
    QVERIFY(bench_->showsFailure());
}

void TestUsbStorm::hourOfPolls()
{
    struct Reading {
        std::uint8_t gate;
        std::uint16_t count;
        QString gateText, frequency;
    };
    const Reading readings[] = {
        {250, 12345, "250 ms", "00 049 380 Hz"},
        {1, 50000, "1 ms", "50 008 000 Hz"},
        {1, 65535, "1 ms", "65 546 000 Hz"},
        {4, 65535, "4 ms", "16 384 250 Hz"},
    };
    constexpr int Polls = 3600;
    constexpr int WarmUp = 300;
    UsbCounterSim &counter = bench_->addCounter();
    counter.plug();
    usb::TForm1 &form = bench_->startProgram();
    QVERIFY(bench_->waitUntilHeld());
    long warm = 0;
    for (int i = 0; i < Polls; ++i) {
        const Reading &r = readings[i % std::size(readings)];
        counter.setReading(r.gate, r.count);
        form.Timer1Timer();
        if (bench_->gateLabel() != r.gateText || bench_->frequencyLabel() != r.frequency)
            QFAIL(qPrintable(QStringLiteral("poll %1: \"%2\", \"%3\" instead of \"%4\", \"%5\"")
                                 .arg(i)
                                 .arg(bench_->gateLabel(), bench_->frequencyLabel(), r.gateText, r.frequency)));
        if (i + 1 == WarmUp)
            warm = hardening::residentKiB();
    }
    const long end = hardening::residentKiB();
    qInfo("%d polls; VmRSS %ld KiB after %d, %ld KiB at the end", Polls, warm, WarmUp, end);
    QCOMPARE(counter.requests().size(), std::size_t(Polls));
    QVERIFY(warm > 0);
    if (hardening::ResidentMemoryTellsLeaks)
        QVERIFY2(end - warm < 2048, "resident memory grew by more than 2 MiB");
}

void TestUsbStorm::arbitraryReports()
{
    constexpr unsigned Seed = 20261230;
    std::mt19937 random(Seed);
    UsbCounterSim &counter = bench_->addCounter();
    counter.plug();
    usb::TForm1 &form = bench_->startProgram();
    QVERIFY(bench_->waitUntilHeld());
    for (int i = 0; i < 2000; ++i) {
        std::array<std::uint8_t, UsbCounterSim::DataBytes> data;
        for (auto &b : data)
            b = std::uint8_t(random());
        counter.setReplyData(data);
        form.Timer1Timer();
        // Bytes 3, 4 and 5 of the report with its ID byte in front.
        const measure::MeasurementRecord record{data[2], data[3], data[4]};
        fuzzcheck::checkReadingTexts(record, measure::UsbCorrectionDivisor,
                                     {bench_->gateLabel().toStdString(), bench_->frequencyLabel().toStdString()});
    }
}

int main(int argc, char **argv)
{
    usbsim::ensureUmockdevPreload(argv);
    QApplication app(argc, argv);
    TestUsbStorm test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_usb_storm.moc"
