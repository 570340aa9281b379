// The USB read-out over long runs: a storm of plug-ins and pull-outs, an
// hour of polls, and arbitrary input reports. Ticks are made by hand, so an
// hour takes seconds; udev's notifications come through the event loop.
#include "usb_fixture.h"

#include "process_memory.h"
#include "reading_checks.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <random>
#include <vector>

using usbtest::UsbBench;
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
    void replugFasterThanTheEventLoop();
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
    hardening::ResidentGrowth memory(100);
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
        memory.roundDone(i);
    }
    memory.runDone();
    qInfo("%d plug/unplug cycles in %lld ms; VmRSS %ld KiB after 100, %ld KiB at the end", Cycles,
          clock.elapsed(), memory.warmKiB(), memory.endKiB());
    QVERIFY(form.HidCtl->devices().empty());
    form.Timer1Timer();
    QVERIFY(bench_->showsFailure());
}

// Out and back in before the program has seen either event: both arrive in
// one batch, and the program must let the old device go and take the new one.
void TestUsbStorm::replugFasterThanTheEventLoop()
{
    UsbCounterSim &counter = bench_->addCounter();
    counter.plug();
    usb::TForm1 &form = bench_->startProgram();
    QVERIFY(bench_->waitUntilHeld());
    int notifications = 0;
    connect(form.HidCtl, &hid::HidController::deviceChange, this, [&] { ++notifications; });
    for (int i = 0; i < 200; ++i) {
        const int seen = notifications;
        const bool even = i % 2 == 0;
        counter.setReading(even ? 1 : 250, even ? 50000 : 12345);
        counter.unplug();
        counter.plug();
        const bool taken = bench_->waitFor([&] {
            return notifications > seen && form.CounterDevice && form.CounterDevice->isPluggedIn();
        });
        if (!taken)
            QFAIL(qPrintable(QStringLiteral("cycle %1: the replugged counter was not taken").arg(i)));
        QCOMPARE(form.HidCtl->devices().size(), 1u);
        form.Timer1Timer();
        QCOMPARE(bench_->frequencyLabel(), even ? QStringLiteral("50 008 000 Hz") : QStringLiteral("00 049 380 Hz"));
    }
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
    hardening::ResidentGrowth memory(WarmUp);
    for (int i = 0; i < Polls; ++i) {
        const Reading &r = readings[i % std::size(readings)];
        counter.setReading(r.gate, r.count);
        form.Timer1Timer();
        if (bench_->gateLabel() != r.gateText || bench_->frequencyLabel() != r.frequency)
            QFAIL(qPrintable(QStringLiteral("poll %1: \"%2\", \"%3\" instead of \"%4\", \"%5\"")
                                 .arg(i)
                                 .arg(bench_->gateLabel(), bench_->frequencyLabel(), r.gateText, r.frequency)));
        memory.roundDone(i);
    }
    memory.runDone();
    qInfo("%d polls; VmRSS %ld KiB after %d, %ld KiB at the end", Polls, memory.warmKiB(), WarmUp, memory.endKiB());
    QCOMPARE(counter.requests().size(), std::size_t(Polls));
    QVERIFY(memory.warmKiB() > 0);
    if (hardening::ResidentMemoryTellsLeaks)
        QVERIFY2(memory.grownKiB() < 2048, "resident memory grew by more than 2 MiB");
}

void TestUsbStorm::arbitraryReports()
{
    // Mostly reports of the counter's length, which the poll takes at once;
    // a missing one costs the poll its whole 600 ms.
    constexpr unsigned Seed = 20261230;
    std::mt19937 random(Seed);
    std::vector<std::vector<std::uint8_t>> reports;
    auto randomBytes = [&](std::size_t n) {
        std::vector<std::uint8_t> bytes(n);
        for (auto &b : bytes)
            b = std::uint8_t(random());
        return bytes;
    };
    for (int i = 0; i < 2000; ++i)
        reports.push_back(randomBytes(UsbCounterSim::DataBytes));
    for (const std::size_t length : {0, 1, 2, 4, 5, 6, 7, 9, 12, 64})
        reports.insert(reports.begin() + long(random() % reports.size()), randomBytes(length));

    UsbCounterSim &counter = bench_->addCounter();
    counter.plug();
    usb::TForm1 &form = bench_->startProgram();
    QVERIFY(bench_->waitUntilHeld());
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const std::vector<std::uint8_t> &sent = reports[i];
        counter.setReplyBytes(sent);
        form.Timer1Timer();
        // What the poll receives: one read of the counter's report length,
        // with the ID byte that unnumbered devices leave out put in front.
        std::vector<std::uint8_t> received{0x00};
        received.insert(received.end(), sent.begin(),
                        sent.begin() + long(std::min(sent.size(), UsbCounterSim::DataBytes)));
        const QString where = QStringLiteral("seed %1, report %2 of %3 bytes").arg(Seed).arg(i).arg(sent.size());
        if (received.size() < 6) {
            QVERIFY2(bench_->showsFailure(), qPrintable(where));
            continue;
        }
        const measure::MeasurementRecord record{received[3], received[4], received[5]};
        fuzzcheck::checkReadingTexts(record, measure::UsbCorrectionDivisor,
                                     {bench_->gateLabel().toStdString(), bench_->frequencyLabel().toStdString()});
    }
    QCOMPARE(counter.requests().size(), reports.size());
}

int main(int argc, char **argv) { return usbtest::runOnTestbed<TestUsbStorm>(argc, argv); }

#include "tst_usb_storm.moc"
