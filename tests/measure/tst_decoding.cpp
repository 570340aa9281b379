// The counter's three bytes, decoded for both links, and the texts shown.
#include "measurement.h"

#include <QTest>

using measure::MeasurementRecord;

// Checks the decoding and the display texts by table: Qt Test runs each check once per row of the
// function with the same name plus _data. Each decoding row feeds one record through both
// correction divisors, so the serial and USB results are pinned side by side.
class TestDecoding : public QObject {
    Q_OBJECT
private slots:
    void decode_data();
    void decode();
    void frequencyText_data();
    void frequencyText();
};

void TestDecoding::decode_data()
{
    QTest::addColumn<int>("gate");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("serialHz");
    QTest::addColumn<int>("usbHz");
    QTest::addColumn<QString>("gateText");

    QTest::newRow("250 ms, below the threshold") << 250 << 12345 << 49380 << 49380 << "250 ms";
    QTest::newRow("exactly 1 MHz is left alone") << 1 << 1000 << 1000000 << 1000000 << "1 ms";
    // One count at 1 ms is 1000 Hz, so the base is 1001000; serial gains one count here, USB none.
    QTest::newRow("just above 1 MHz") << 1 << 1001 << 1002000 << 1001000 << "1 ms";
    QTest::newRow("50 MHz") << 1 << 50000 << 50025000 << 50008000 << "1 ms";
    // 65535 * 1000 = 65535000, plus 33 counts for serial and 11 for USB.
    QTest::newRow("largest count, 1 ms") << 1 << 65535 << 65568000 << 65546000 << "1 ms";
    QTest::newRow("largest count, 4 ms") << 4 << 65535 << 16385750 << 16384250 << "4 ms";
    QTest::newRow("10 ms") << 10 << 20000 << 2000100 << 2000000 << "10 ms";
    QTest::newRow("50 ms") << 50 << 60000 << 1200020 << 1200000 << "50 ms";
    // The multiplier falls back to 1, so 300 stays 300 Hz, yet the text still shows the raw code.
    QTest::newRow("unknown gate counts as 1") << 7 << 300 << 300 << 300 << "7 ms";
    QTest::newRow("gate 0") << 0 << 65535 << 65535 << 65535 << "0 ms";
    QTest::newRow("count 0") << 250 << 0 << 0 << 0 << "250 ms";
}

void TestDecoding::decode()
{
    QFETCH(int, gate);
    QFETCH(int, count);
    QFETCH(int, serialHz);
    QFETCH(int, usbHz);
    QFETCH(QString, gateText);

    // The count travels high byte first: 12345 is 0x3039, sent as 0x30, 0x39. Rows must keep gate
    // within 0-255 and count within 0-65535, or the casts drop bits.
    const MeasurementRecord r{std::uint8_t(gate), std::uint8_t(count >> 8), std::uint8_t(count & 0xFF)};
    QCOMPARE(measure::DecodeMeasurement(r, measure::SerialCorrectionDivisor), serialHz);
    QCOMPARE(measure::DecodeMeasurement(r, measure::UsbCorrectionDivisor), usbHz);
    QCOMPARE(QString::fromStdString(measure::FormatGateText(r.GateCode)), gateText);
}

void TestDecoding::frequencyText_data()
{
    QTest::addColumn<int>("hz");
    QTest::addColumn<QString>("text");

    QTest::newRow("zero") << 0 << "00 000 000 Hz";
    QTest::newRow("49 380") << 49380 << "00 049 380 Hz";
    QTest::newRow("1 MHz") << 1000000 << "01 000 000 Hz";
    QTest::newRow("50 025 000") << 50025000 << "50 025 000 Hz";
    QTest::newRow("largest reading") << 65568000 << "65 568 000 Hz";
    // The leading 1 is dropped, so the text keeps its width.
    QTest::newRow("only the last eight digits") << 123456789 << "23 456 789 Hz";
}

void TestDecoding::frequencyText()
{
    QFETCH(int, hz);
    QFETCH(QString, text);
    const std::string s = measure::FormatFrequencyText(hz);
    QCOMPARE(QString::fromStdString(s), text);
    // Eight digits, two group spaces and " Hz" make 13 characters.
    QCOMPARE(s.size(), std::size_t(13));
}

QTEST_APPLESS_MAIN(TestDecoding)
#include "tst_decoding.moc"
