// The serial read-out over a long run and on hostile input, ticked by hand
// so that an hour of polls takes seconds: every reading right, memory flat,
// and for any bytes the line delivers either their decoding or the failure
// texts, never anything else.
#include "Unit1.h"
#include "process_memory.h"
#include "reading_checks.h"
#include "serial_counter_sim.h"

#include <QLabel>
#include <QTest>
#include <QTimer>

#include <memory>
#include <random>
#include <vector>

using rs232::TForm1;
using serial_sim::SerialCounterSim;

class TestSerialSoak : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void hourOfPolls();
    void arbitraryReplies();

private:
    std::unique_ptr<TForm1> startRunning();
    std::unique_ptr<SerialCounterSim> sim_;
};

void TestSerialSoak::init()
{
    sim_ = std::make_unique<SerialCounterSim>();
    QVERIFY2(sim_->isValid(), sim_->errorString().c_str());
    qputenv("TARAVOX_COM1", QByteArray::fromStdString(sim_->slavePath()));
}

void TestSerialSoak::cleanup()
{
    sim_.reset();
    qunsetenv("TARAVOX_COM1");
}

std::unique_ptr<TForm1> TestSerialSoak::startRunning()
{
    auto form = std::make_unique<TForm1>();
    form->Timer1->stop();   // the test makes the ticks itself
    form->show();
    form->MARCHE2Click();
    return form;
}

void TestSerialSoak::hourOfPolls()
{
    struct Reading {
        measure::MeasurementRecord record;
        QString gate, frequency;
    };
    const Reading readings[] = {
        {{250, 0x30, 0x39}, "250 ms", "00 049 380 Hz"},
        {{1, 0xC3, 0x50}, "1 ms", "50 025 000 Hz"},
        {{4, 0xFF, 0xFF}, "4 ms", "16 385 750 Hz"},
        {{7, 0x01, 0x2C}, "7 ms", "00 000 300 Hz"},
    };
    constexpr int Polls = 3600;
    constexpr int WarmUp = 300;
    auto form = startRunning();
    hardening::ResidentGrowth memory(WarmUp);
    for (int i = 0; i < Polls; ++i) {
        const Reading &r = readings[i % std::size(readings)];
        sim_->setReading(r.record);
        form->Timer1Timer();
        if (form->Label1->text() != r.gate || form->Label4->text() != r.frequency)
            QFAIL(qPrintable(QStringLiteral("poll %1: \"%2\", \"%3\" instead of \"%4\", \"%5\"")
                                 .arg(i)
                                 .arg(form->Label1->text(), form->Label4->text(), r.gate, r.frequency)));
        memory.roundDone(i);
    }
    memory.runDone();
    qInfo("%d polls; VmRSS %ld KiB after %d, %ld KiB at the end", Polls, memory.warmKiB(), WarmUp, memory.endKiB());
    QCOMPARE(sim_->requests(), Polls);
    QVERIFY(memory.warmKiB() > 0);
    if (hardening::ResidentMemoryTellsLeaks)
        QVERIFY2(memory.grownKiB() < 2048, "resident memory grew by more than 2 MiB");
}

void TestSerialSoak::arbitraryReplies()
{
    // Mostly three bytes, which the poll takes at once; other lengths cost
    // the poll its whole 600 ms, so there are fewer of them.
    constexpr unsigned Seed = 20261230;
    std::mt19937 random(Seed);
    std::vector<std::vector<std::uint8_t>> replies;
    for (int i = 0; i < 300; ++i) {
        std::vector<std::uint8_t> r(3);
        for (auto &b : r)
            b = std::uint8_t(random());
        replies.push_back(r);
    }
    for (const std::size_t length : {0, 1, 2, 4, 5, 6, 9, 64}) {
        std::vector<std::uint8_t> r(length);
        for (auto &b : r)
            b = std::uint8_t(random());
        replies.insert(replies.begin() + long(random() % replies.size()), r);
    }
    // Bytes a terminal would act on if the line were not raw.
    replies.push_back({0x11, 0x13, 0x0A});
    replies.push_back({0x0D, 0x00, 0x03});
    replies.push_back({0x04, 0x7F, 0x1A});

    auto form = startRunning();
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const std::vector<std::uint8_t> &bytes = replies[i];
        sim_->setReplyBytes(bytes);
        form->Timer1Timer();
        const QString gate = form->Label1->text(), frequency = form->Label4->text();
        const QString where = QStringLiteral("seed %1, reply %2 of %3 bytes").arg(Seed).arg(i).arg(bytes.size());
        if (bytes.size() != 3) {
            QVERIFY2(gate == panel::NotConnectedText && frequency == panel::IdleFrequencyText, qPrintable(where));
            continue;
        }
        const measure::MeasurementRecord record{bytes[0], bytes[1], bytes[2]};
        // The window's texts must pass the same checks as the fuzzed path.
        fuzzcheck::checkReadingTexts(record, measure::SerialCorrectionDivisor,
                                     {gate.toStdString(), frequency.toStdString()});
    }
    QCOMPARE(sim_->requests(), int(replies.size()));
}

QTEST_MAIN(TestSerialSoak)
#include "tst_serial_soak.moc"
