// The USB link polling on a cadence, as the recorder does at one poll a
// second: the device's writer thread sends each request just before the
// poll is due and the poll takes the reply already waiting. Against emulated
// counters on a umockdev testbed, with a HID controller of the test's own.
#include "usb_fixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include <chrono>
#include <memory>
#include <tuple>

using usbtest::UsbBench;
using usbsim::UsbCounterSim;
using Reply = UsbCounterSim::Reply;

namespace {

// The link as the recorder holds it, on a controller of its own: no window.
struct HeldLink {
    hid::HidController controller;
    usb::CounterLink link{controller};
    bool hold()
    {
        return QTest::qWaitFor([&] { return link.followDeviceChange(); }, 5000);
    }
};

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::tuple<int, int> gateAndCount(const measure::MeasurementRecord &r)
{
    return {r.GateCode, r.CountHigh << 8 | r.CountLow};
}

}  // namespace

class TestUsbCadence : public QObject {
    Q_OBJECT

    std::unique_ptr<UsbBench> bench_;

    UsbCounterSim &plugCounter()
    {
        UsbCounterSim &counter = bench_->addCounter();
        counter.plug();
        return counter;
    }

private Q_SLOTS:
    void init()
    {
        bench_ = std::make_unique<UsbBench>();
        QVERIFY(bench_->isValid());
    }
    void cleanup() { bench_.reset(); }

    void cadence_data();
    void cadence();
    void cadenceStopsAndEndsWithTheCounter();
};

// On a cadence the writer thread sends each request just before the poll
// is due, and the poll takes the reply already waiting: the reading is the
// one asked for at that moment, a late answer to the last request is thrown
// away before the next goes out, a poll that comes before its request had
// gone sends it then, and a counter that does not take a request fails the
// polls after the first at once rather than each at its bound.
void TestUsbCadence::cadence_data()
{
    QTest::addColumn<QString>("counter");   // what it does at the first poll
    QTest::addColumn<int>("pollAt");         // ms after the poll is due
    QTest::addColumn<bool>("firstReads");

    QTest::newRow("answers: the reply waits for the poll") << "answers" << 0 << true;
    QTest::newRow("the poll comes late") << "answers" << 400 << true;
    QTest::newRow("the poll comes before its request went") << "answers" << -300 << true;
    QTest::newRow("late answer: thrown away before the next request") << "late" << 0 << false;
    QTest::newRow("takes no request: the next poll fails at once") << "takes none" << 0 << false;
}

void TestUsbCadence::cadence()
{
    QFETCH(QString, counter);
    QFETCH(int, pollAt);
    QFETCH(bool, firstReads);
    UsbCounterSim &sim = plugCounter();
    HeldLink held;
    QVERIFY(held.hold());
    QVERIFY(held.link.poll());   // the first poll is a whole one, and opens the node
    QCOMPARE(sim.requests().size(), 1u);

    if (counter == QLatin1String("late"))
        sim.setReply(Reply::Late, 800);
    if (counter == QLatin1String("takes none"))
        sim.setTakesOutputReports(false);
    sim.setReading(1, 0xC350);
    const milliseconds interval{1000};
    const SteadyClock::time_point due = SteadyClock::now() + milliseconds(1000);
    held.link.keepCadence(due, interval);
    // Nothing goes out before its moment.
    QTest::qWait(300);
    QCOMPARE(sim.requests().size() + sim.writesWaiting(), 1u);

    QVERIFY(QTest::qWaitFor([&] { return SteadyClock::now() >= due + milliseconds(pollAt); }, 2000));
    const auto first = held.link.pollOnCadence();
    QCOMPARE(first.has_value(), firstReads);
    // Come early, the poll sent the request itself rather than wait for its moment.
    if (pollAt < 0)
        QVERIFY(SteadyClock::now() < due - usb::CounterLink::RequestLead);
    if (first)
        QCOMPARE(gateAndCount(*first), std::make_tuple(1, 0xC350));
    QCOMPARE(sim.requests().size() + sim.writesWaiting(), 2u);

    // The next poll, one interval on: fresh from a counter back to answering
    // at once; or, from one that takes no request, failed without waiting.
    if (counter == QLatin1String("late")) {
        QVERIFY(sim.waitForReplies(2, 2000));   // the late answer is waiting in the node
        sim.setReply(Reply::AtOnce);
        sim.setReading(4, 0x1234);
    }
    QVERIFY(QTest::qWaitFor([&] { return SteadyClock::now() >= due + interval; }, 2000));
    QElapsedTimer took;
    took.start();
    const auto second = held.link.pollOnCadence();
    if (counter == QLatin1String("takes none")) {
        QVERIFY(!second);
        QVERIFY2(took.elapsed() < usb::CounterLink::ReplyBound.count(),
                 qPrintable(QString::number(took.elapsed()) + " ms: waited on a dead request"));
        QCOMPARE(sim.writesWaiting(), 1u);   // nothing queued behind it
        held.link.stopCadence();
        QVERIFY(QTest::qWaitFor([&] { return sim.writesWaiting() == 0; }, 6000));   // the kernel gives up
        return;
    }
    QVERIFY(second);
    QCOMPARE(gateAndCount(*second), counter == QLatin1String("late") ? std::make_tuple(4, 0x1234) : std::make_tuple(1, 0xC350));
    QCOMPARE(sim.requests().size(), 3u);
}

// Stopped, the cadence sends nothing more; the link polls whole again. The
// counter pulled out ends it with the node, and the counter back is polled
// whole till a cadence is kept for it.
void TestUsbCadence::cadenceStopsAndEndsWithTheCounter()
{
    UsbCounterSim &sim = plugCounter();
    HeldLink held;
    QVERIFY(held.hold());
    QVERIFY(held.link.poll());
    held.link.keepCadence(SteadyClock::now() + milliseconds(200), milliseconds(1000));
    QVERIFY(sim.waitForRequests(2, 2000));
    QVERIFY(held.link.pollOnCadence());
    held.link.stopCadence();
    QTest::qWait(1500);
    QCOMPARE(sim.requests().size(), 2u);
    QVERIFY(held.link.pollOnCadence());   // whole: it sends its own request
    QCOMPARE(sim.requests().size(), 3u);

    held.link.keepCadence(SteadyClock::now() + milliseconds(200), milliseconds(1000));
    QVERIFY(sim.waitForRequests(4, 2000));
    sim.unplug();
    QVERIFY(QTest::qWaitFor([&] { return !held.link.followDeviceChange(); }, 5000));
    QVERIFY(!held.link.pollOnCadence());
    sim.plug();
    QVERIFY(held.hold());
    const std::size_t before = sim.requests().size();
    QTest::qWait(1500);
    QCOMPARE(sim.requests().size(), before);   // the old cadence went with the old node
    QVERIFY(held.link.pollOnCadence());
    QCOMPARE(sim.requests().size(), before + 1);
}

int main(int argc, char **argv) { return usbtest::runOnTestbed<TestUsbCadence>(argc, argv); }

#include "tst_usb_cadence.moc"
