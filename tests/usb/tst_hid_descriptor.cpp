// The report descriptor parser: report lengths as the host counts them, and
// refusal of anything malformed without reading past the end.
#include "hid_report_descriptor.h"

#include <QTest>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

using Bytes = std::vector<std::uint8_t>;
// Lets QTest store Bytes in its data tables: addColumn and QFETCH find the type through Qt's
// metatype system.
Q_DECLARE_METATYPE(Bytes)

namespace {

// Joins the parts in the order given. Taking Bytes lists lets a row mix the named items below with
// raw ones such as {0xA4}.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Three items of 3, 2 and 2 bytes, so item boundaries fall after bytes 3, 5 and 7. The two-byte
// page value is little-endian: 00 FF is 0xFF00.
const Bytes Open = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01};   // vendor page, application collection
const Bytes Close = {0xC0};
Bytes size(std::uint8_t bits) { return {0x75, bits}; }
Bytes count(std::uint8_t n) { return {0x95, n}; }
Bytes reportId(std::uint8_t id) { return {0x85, id}; }
// A usage followed by the main item that declares the field. Size, count and report ID are global
// items and stay in force, so one size and count can serve several fields; a usage is local and
// ends with its main item, so each of these brings its own.
const Bytes Input = {0x09, 0x01, 0x81, 0x02};
const Bytes Output = {0x09, 0x01, 0x91, 0x02};
const Bytes Feature = {0x09, 0x01, 0xB1, 0x02};

}  // namespace

// QTest runs each test slot once per row of the _data slot with the same name, so the column names
// and types there must match the QFETCH lines.
class TestHidDescriptor : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void lengths_data();
    void lengths();
    void malformed_data();
    void malformed();
};

// An expected length is the largest report of that kind in whole bytes plus one for the ID,
// counted even when reports are unnumbered; a kind with no report gives 0. Eight fields of 8 bits
// make 8 + 1 = 9.
void TestHidDescriptor::lengths_data()
{
    QTest::addColumn<Bytes>("descriptor");
    QTest::addColumn<int>("input");
    QTest::addColumn<int>("output");
    QTest::addColumn<int>("feature");
    QTest::addColumn<QString>("numbered");   // the kinds whose reports carry an ID
    QTest::addColumn<QString>("inputReports");   // ID:data bytes, in the order declared

    QTest::newRow("8 in, 8 out, unnumbered")
        << cat({Open, size(8), count(8), Input, Output, Close}) << 9 << 9 << 0 << "" << "0:8";
    QTest::newRow("numbered") << cat({Open, reportId(1), size(8), count(8), Input, Output, Close}) << 9 << 9 << 0
                              << "input output" << "1:8";
    // The kernel numbers each kind on its own: the input reports of this one
    // come without an ID byte.
    QTest::newRow("unnumbered input and output, feature with an ID")
        << cat({Open, size(8), count(8), Input, Output, reportId(5), Feature, Close}) << 9 << 9 << 9 << "feature"
        << "0:8";
    QTest::newRow("numbered output only")
        << cat({Open, size(8), count(8), Input, reportId(2), Output, Close}) << 9 << 9 << 0 << "output" << "0:8";
    QTest::newRow("input reports in the order declared")
        << cat({Open, reportId(3), size(8), count(2), Input, reportId(1), count(8), Input, Output, Close}) << 9 << 9
        << 0 << "input output" << "3:2 1:8";
    QTest::newRow("largest output report wins")
        << cat({Open, reportId(1), size(8), count(4), Output, reportId(2), count(32), Output, reportId(3), count(8),
                Output, Input, Close})
        << 9 << 33 << 0 << "input output" << "3:8";
    // 16 + 4 + 4 = 24 bits in one report: 3 bytes, plus 1 for the ID.
    QTest::newRow("fields of one report add up")
        << cat({Open, size(8), count(2), Output, size(1), count(4), Output, size(4), count(1), Output, Close}) << 0 << 4
        << 0 << "" << "";
    QTest::newRow("feature reports are apart") << cat({Open, size(8), count(64), Feature, count(2), Output, Close})
                                               << 0 << 3 << 65 << "" << "";
    // Inside the push, 8 fields of 16 bits give 16 + 1 = 17. The pop brings back both size 8 and
    // count 4, so the output is 4 + 1 = 5.
    QTest::newRow("push and pop restore the size")
        << cat({Open, size(8), count(4), {0xA4}, size(16), count(8), Input, {0xB4}, Output, Close}) << 17 << 5 << 0
        << "" << "0:16";
    // The long item has a three-byte header, its second byte giving 3 data bytes. Those bytes look
    // like the start of an output item, so a parser that skipped only the header would read them
    // as items.
    QTest::newRow("long item is stepped over")
        << cat({Open, {0xFE, 0x03, 0x10, 0x91, 0x02, 0x75}, size(8), count(8), Output, Close}) << 0 << 9 << 0 << ""
        << "";
    QTest::newRow("4-byte item data") << cat({Open, {0x77, 0x08, 0, 0, 0}, {0x97, 0x10, 0, 0, 0}, Output, Close}) << 0
                                      << 17 << 0 << "" << "";
    QTest::newRow("no reports") << cat({Open, Close}) << 0 << 0 << 0 << "" << "";
}

void TestHidDescriptor::lengths()
{
    QFETCH(Bytes, descriptor);
    QFETCH(int, input);
    QFETCH(int, output);
    QFETCH(int, feature);
    QFETCH(QString, numbered);
    QFETCH(QString, inputReports);

    const hid::DescriptorParse parsed = hid::parseReportDescriptor(descriptor);
    // Returns from the test on failure, so the dereference below is reached only with a result.
    QVERIFY2(parsed.capabilities, parsed.error.c_str());
    const hid::HidCapabilities &caps = *parsed.capabilities;
    QCOMPARE(caps.inputReportByteLength, input);
    QCOMPARE(caps.outputReportByteLength, output);
    QCOMPARE(caps.featureReportByteLength, feature);
    QStringList kinds;
    // The fixed order input, output, feature is the order the "numbered" column has to use.
    for (const auto &[kind, on] : {std::pair{"input", caps.numberedInputReports},
                                   std::pair{"output", caps.numberedOutputReports},
                                   std::pair{"feature", caps.numberedFeatureReports}})
        if (on)
            kinds << QString::fromLatin1(kind);
    QCOMPARE(kinds.join(u' '), numbered);
    QStringList reports;
    for (const hid::InputReport &r : caps.inputReports)
        reports << QStringLiteral("%1:%2").arg(r.id).arg(r.dataBytes);
    QCOMPARE(reports.join(u' '), inputReports);
}

// Rows hold only the bytes, since the same two checks apply to each.
void TestHidDescriptor::malformed_data()
{
    QTest::addColumn<Bytes>("descriptor");

    const Bytes good = cat({Open, size(8), count(8), Input, Output, Close});
    QTest::newRow("empty") << Bytes{};
    // Every cut of a good descriptor ends inside an item or leaves the
    // collection open; only the two cuts before the collection opens leave
    // a well-formed (if useless) descriptor.
    for (std::size_t n = 1; n < good.size(); ++n)
        if (n != 3 && n != 5)
            QTest::addRow("cut after %zu bytes", n) << Bytes(good.begin(), good.begin() + long(n));
    QTest::newRow("2-byte item cut short") << Bytes{0x26, 0xFF};
    QTest::newRow("4-byte item cut short") << cat({Open, {0x97, 0x10, 0x00}});
    QTest::newRow("long item header cut short") << cat({Open, {0xFE, 0x05}});
    QTest::newRow("long item data cut short") << cat({Open, {0xFE, 0x05, 0x10, 0x01, 0x02}});
    QTest::newRow("end collection without collection") << Bytes{0xC0};
    QTest::newRow("report ID 0") << cat({Open, reportId(0), size(8), count(8), Output, Close});
    // Two-byte data, little-endian: 00 01 is 256, one more than an ID byte can hold.
    QTest::newRow("report ID above 255") << cat({Open, {0x86, 0x00, 0x01}, size(8), count(8), Output, Close});
    QTest::newRow("pop without push") << cat({Open, {0xB4}, Close});
    QTest::newRow("huge report size") << cat({Open, {0x77, 0xFF, 0xFF, 0xFF, 0xFF}, count(1), Output, Close});
    // 8 × 0xFFFFFFFF does not fit in 32 bits, so a product taken in that width would wrap.
    QTest::newRow("huge report count") << cat({Open, size(8), {0x97, 0xFF, 0xFF, 0xFF, 0xFF}, Output, Close});
    // One field is 255 × 0x3000 = 3,133,440 bits, or 391,680 bytes; the four outputs add up in the
    // same report.
    QTest::newRow("report longer than any device")
        << cat({Open, size(255), {0x96, 0x00, 0x30}, Output, Output, Output, Output, Close});
    // Parentheses matter: they make 64 push items, where braces would make a list of two bytes.
    QTest::newRow("push stack overflow") << cat({Open, Bytes(64, 0xA4), Close});
    QTest::newRow("collections nested too deep") << Bytes(200, 0xA0);
}

void TestHidDescriptor::malformed()
{
    QFETCH(Bytes, descriptor);
    // Parsed from an exact-size heap copy, so a read past the end shows
    // under a sanitizer build.
    const auto copy = std::make_unique<std::uint8_t[]>(descriptor.size());
    std::copy(descriptor.begin(), descriptor.end(), copy.get());
    const hid::DescriptorParse parsed = hid::parseReportDescriptor({copy.get(), descriptor.size()});
    // A refusal has to show both ways: no capabilities, and a message saying why.
    QVERIFY(!parsed.capabilities);
    QVERIFY(!parsed.error.empty());
}

QTEST_APPLESS_MAIN(TestHidDescriptor)
#include "tst_hid_descriptor.moc"
