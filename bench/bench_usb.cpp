// What the USB read-out costs: the time from the counter's reply to the new
// reading in Label4, the CPU of one active tick broken down, the time from
// plugging the counter in to "interface connecté", what handing each request
// to the device's writer thread adds, and what looking for devices once a
// second costs where udev does not run. The window is the real TForm1 with
// our HID layer on emulated counters (umockdev: sysfs, udev events, a
// /dev/hidraw node); its tick is called directly instead of by its timer.
// The reference is a second emulated counter on the same testbed, asked by a
// few lines of plain open/write/poll/read.
// glib's headers first: they use "signals" as a name, which Qt defines away.
#include <umockdev.h>

#include "Unit1.h"
#include "bench_support.h"
#include "measurement.h"
#include "udev_runtime.h"
#include "umockdev_preload.h"
#include "usb_counter_sim.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QLoggingCategory>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

using bench::drain;
using bench::fmt;
using bench::median;
using bench::note;
using bench::nowNs;
using bench::option;
using bench::percentile;
using bench::ReplyClock;
using bench::row;
using bench::timeCpu;
using bench::timeCpuAndWall;
using bench::timeCpuPerRun;
using usbsim::UsbCounterSim;

namespace {

struct Reading {
    std::uint8_t gate;
    std::uint16_t count;
};
// Each poll shows other texts than the one before it, so every label write
// really changes the label: two readings for the ticks, two for the steps.
constexpr Reading Readings[2] = {{250, 12345}, {10, 100}};
constexpr Reading StepReadings[2] = {{50, 4660}, {4, 7}};

QString frequencyText(Reading r)
{
    const measure::MeasurementRecord record{r.gate, std::uint8_t(r.count >> 8), std::uint8_t(r.count & 0xFF)};
    return QString::fromStdString(measure::readingTexts(record, measure::UsbCorrectionDivisor).frequency);
}

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "taravox_bench_usb: %s\n", what);
    std::exit(1);
}

// Runs the event loop until the condition holds; false after the timeout.
bool waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer elapsed;
    elapsed.start();
    QTimer wake;   // the loop checks the time at least this often
    wake.start(5);
    while (!condition()) {
        if (elapsed.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// The reference side: the emulated node used directly.
class RawNode {
public:
    explicit RawNode(const std::string &path)
    {
        fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0)
            fail("cannot open the reference node");
    }
    ~RawNode() { ::close(fd_); }

    // The request written on the calling thread, as the layer did before it
    // had a writer thread.
    bool writeRequest()
    {
        static const unsigned char request[9] = {0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x00};
        return ::write(fd_, request, sizeof request) == ssize_t(sizeof request);
    }

    void drainReplies()
    {
        unsigned char buffer[64];
        while (::read(fd_, buffer, sizeof buffer) > 0) {
        }
    }

    // One output report, then poll() and read() until the eight data bytes
    // of the reply are in; the moment they are.
    bool roundTrip(std::int64_t &doneNs)
    {
        unsigned char buffer[64];
        drainReplies();
        if (!writeRequest())
            return false;
        const std::int64_t deadline = nowNs() + 600'000'000;
        std::size_t have = 0;
        while (have < UsbCounterSim::DataBytes) {
            const std::int64_t left = deadline - nowNs();
            if (left <= 0)
                return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, int(left / 1'000'000) + 1) <= 0)
                continue;
            const ssize_t k = ::read(fd_, buffer + have, sizeof buffer - have);
            if (k > 0)
                have += std::size_t(k);
        }
        doneNs = nowNs();
        return have == UsbCounterSim::DataBytes;
    }

private:
    int fd_ = -1;
};

std::unique_ptr<usb::TForm1> startWindow()
{
    auto form = std::make_unique<usb::TForm1>();
    form->Timer1->stop();   // the benchmark ticks
    form->show();
    return form;
}

void benchPoll(int polls, int ticks)
{
    UMockdevTestbed *testbed = umockdev_testbed_new();
    {
        UsbCounterSim::Options programOptions, referenceOptions;
        referenceOptions.index = 1;
        referenceOptions.product = 0xA002;   // not a counter to the window: it stays ours
        referenceOptions.serial = "TX0002";
        UsbCounterSim programCounter(testbed, programOptions), referenceCounter(testbed, referenceOptions);
        programCounter.plug();
        referenceCounter.plug();
        auto form = startWindow();
        if (!waitFor([&] { return form->InterfaceConnected; }, 5000))
            fail("the window never held the emulated counter");
        if (form->CounterDevice->devnode() != QLatin1String("/dev/hidraw0"))
            fail("the window held the wrong node");
        RawNode reference(referenceCounter.devnode());

        // Last reply byte to Label4, against the raw round trip.
        const bench::Latencies latencies = bench::alternatingLatencies(
            polls,
            [&](int i, std::int64_t &done) {
                programCounter.setReading(Readings[i % 2].gate, Readings[i % 2].count);
                form->Timer1Timer();
                done = nowNs();
                return form->Label4->text() == frequencyText(Readings[i % 2]);
            },
            [&](std::int64_t &done) { return reference.roundTrip(done); }, drain);
        if (!bench::reportLatencies("usb", "raw round trip on the emulated node", polls, latencies))
            fail("fewer than 200 good polls");

        // CPU of a tick, and of its steps one by one.
        bench::TickTimes t;
        volatile std::size_t sink = 0;
        hid::HidDevice *device = form->CounterDevice;
        const int reportLength = device->capabilities() ? device->capabilities()->outputReportByteLength : 0;
        for (int i = 0; i < ticks; ++i) {
            programCounter.setReading(Readings[i % 2].gate, Readings[i % 2].count);
            timeCpuAndWall(t.tick, t.tickWall, [&] {
                form->Timer1Timer();
                drain();
            });

            timeCpu(t.light, [&] { form->drawActivityLight(form->nextActiveColour()); });

            programCounter.setReading(StepReadings[i % 2].gate, StepReadings[i % 2].count);
            std::optional<QByteArray> reply;
            timeCpuAndWall(t.ioCpu, t.ioWall, [&] {
                device->discardQueuedInputReports();
                device->writeOutputReport(usb::requestReport(reportLength));
                reply = device->readInputReport(std::chrono::milliseconds(600));
            });
            if (!reply || reply->size() < 6)
                fail("the emulated counter did not answer");

            // The reply as the tick takes it: the record out of the report, then the texts.
            const std::span<const std::uint8_t> report(reinterpret_cast<const std::uint8_t *>(reply->constData()),
                                                       std::size_t(reply->size()));
            QString gate, frequency;
            timeCpuPerRun(t.decode, 1000, [&] {
                const auto record = usb::recordFromReport(report);
                if (!record)
                    fail("the emulated counter's reply held no reading");
                const measure::ReadingTexts texts = measure::readingTexts(*record, measure::UsbCorrectionDivisor);
                gate = QString::fromStdString(texts.gate);
                frequency = QString::fromStdString(texts.frequency);
                sink = sink + std::size_t(gate.size() + frequency.size());
            });

            timeCpu(t.labels, [&] {
                form->writeGateLabel(panel::ConnectedTickText);
                form->writeGateLabel(gate);
                form->writeFrequencyLabel(frequency);
            });

            timeCpu(t.repaint, drain);
        }
        bench::reportTick("usb", "emulated counter", ticks, t);

        // The request handed to the device's writer thread against the same
        // write on the calling thread, each on a node of its own; the wait
        // for the kernel to take it is in both.
        std::vector<double> handed, direct;
        const QByteArray request = usb::requestReport(reportLength);
        for (int i = 0; i < ticks; ++i) {
            device->discardQueuedInputReports();
            reference.drainReplies();
            bool ok = true;
            if (i % 2 == 0) {
                bench::timeWall(handed, [&] { ok = device->writeOutputReport(request, usb::CounterLink::ReplyBound); });
                bench::timeWall(direct, [&] { ok = reference.writeRequest() && ok; });
            } else {
                bench::timeWall(direct, [&] { ok = reference.writeRequest(); });
                bench::timeWall(handed, [&] { ok = device->writeOutputReport(request, usb::CounterLink::ReplyBound) && ok; });
            }
            if (!ok)
                fail("a request was not taken");
        }
        const double h50 = median(handed), d50 = median(direct);
        note("usb request write us: writer thread p50 %.0f p99 %.0f; calling thread p50 %.0f p99 %.0f", h50,
             percentile(handed, 99), d50, percentile(direct, 99));
        row("usb: request write through the device's writer thread, " + std::to_string(ticks) + " writes",
            fmt("p50 %.0f µs, p99 %.0f µs", h50, percentile(handed, 99)),
            fmt("write on the calling thread: p50 %.0f µs, p99 %.0f µs", d50, percentile(direct, 99)),
            fmt("p50 +%.0f µs", h50 - d50) + fmt(" (×%.2f)", d50 > 0 ? h50 / d50 : 0), "p50 ≤ 100 µs over the reference",
            bench::verdict(h50 - d50 <= 100));
        form.reset();
    }
    g_object_unref(testbed);
}

void benchPlug(int plugs)
{
    UMockdevTestbed *testbed = umockdev_testbed_new();
    {
        UsbCounterSim counter(testbed);
        auto form = startWindow();
        drain();
        // Connected after the window's own handler, so this runs right after it.
        std::int64_t changedNs = 0;
        QObject::connect(form->HidCtl, &hid::HidController::deviceChange, form.get(),
                         [&] { changedNs = nowNs(); });
        std::vector<double> fromPlug, fromReturn, plugCost, unplugged;
        for (int i = 0; i < plugs; ++i) {
            changedNs = 0;
            const std::int64_t t0 = nowNs();
            counter.plug();
            const std::int64_t t1 = nowNs();
            if (!waitFor([&] { return changedNs && form->Label1->text() == panel::ConnectedText; }, 2000))
                fail("the window did not take the plugged-in counter");
            fromPlug.push_back(double(changedNs - t0) / 1e6);
            fromReturn.push_back(double(changedNs - t1) / 1e6);
            plugCost.push_back(double(t1 - t0) / 1e6);

            changedNs = 0;
            const std::int64_t u0 = nowNs();
            counter.unplug();
            if (!waitFor([&] { return changedNs && form->Label1->text() == panel::NotConnectedText; }, 2000))
                fail("the window did not let the pulled-out counter go");
            unplugged.push_back(double(changedNs - u0) / 1e6);
            drain();
        }
        note("usb plug ms: from plug() p50 %.2f p99 %.2f max %.2f; from its return p50 %.2f p99 %.2f; plug() itself "
             "p50 %.2f; unplug to \"non connectée\" p50 %.2f p99 %.2f",
             median(fromPlug), percentile(fromPlug, 99), percentile(fromPlug, 100), median(fromReturn),
             percentile(fromReturn, 99), median(plugCost), median(unplugged), percentile(unplugged, 99));
        const double p99 = percentile(fromPlug, 99);
        row("usb: device add event → \"interface connecté\", " + std::to_string(plugs) + " plugs",
            fmt("p50 %.1f ms, p99 %.1f ms", median(fromPlug), p99), "—",
            fmt("from the emulator's plug() call; of which plug() itself p50 %.1f ms", median(plugCost)),
            "p99 ≤ 50 ms", bench::verdict(p99 <= 50));
        form.reset();
    }
    g_object_unref(testbed);
}

// Where udev does not run, the controller looks for devices every
// RefreshInterval: one directory listing, and a full enumeration when that
// changes. What that costs the GUI thread per second, with the counter and
// other HID devices attached: the idle event loop with such a controller
// against the same loop without it, in turns; and a full enumeration beside
// it, as the listing's changes make one.
void benchRefresh(int rounds, int others)
{
    UMockdevTestbed *testbed = umockdev_testbed_new();
    {
        std::vector<std::unique_ptr<UsbCounterSim>> devices;
        for (int i = 0; i <= others; ++i) {
            UsbCounterSim::Options o;
            o.index = i;
            o.product = i == 0 ? 0xA001 : std::uint16_t(0xB000 + i);   // the counter, then others
            devices.push_back(std::make_unique<UsbCounterSim>(testbed, o));
            devices.back()->plug();
        }
        // The event loop left to itself: nothing but the controller wakes it.
        auto idleFor = [](int ms) {
            std::vector<double> cpu;
            timeCpu(cpu, [&] {
                QEventLoop loop;
                QTimer::singleShot(ms, &loop, &QEventLoop::quit);
                loop.exec();
            });
            return cpu.front();
        };
        std::vector<double> with, without, full;
        QLoggingCategory::setFilterRules(QStringLiteral("taravox.hid.warning=false"));   // "udev is not running", each round
        for (int round = 0; round < rounds; ++round) {
            usbsim::setUdevRunning(false);
            auto alone = std::make_unique<hid::HidController>();
            usbsim::setUdevRunning(true);
            if (!waitFor([&] { return alone->devices().size() == devices.size(); }, 5000))
                fail("the controller without udev did not find the devices");
            const int ms = int(hid::HidController::RefreshInterval.count());
            if (round % 2 == 0) {
                with.push_back(idleFor(ms));
                alone.reset();
                without.push_back(idleFor(ms));
            } else {
                without.push_back(idleFor(ms));
                with.push_back(idleFor(ms));
                timeCpu(full, [&] { alone->refresh(); });
            }
        }
        QLoggingCategory::setFilterRules(QString());
        const double w = median(with), wo = median(without), perSecond = (w - wo) * 1000.0 /
                                                                           double(hid::HidController::RefreshInterval.count());
        note("usb without udev, us of GUI-thread CPU per %lld ms idle: with the controller p50 %.0f, without p50 %.0f; a "
             "full enumeration p50 %.0f, with %d HID devices",
             static_cast<long long>(hid::HidController::RefreshInterval.count()), w, wo, median(full), others + 1);
        row("usb: looking for devices every " + std::to_string(hid::HidController::RefreshInterval.count()) +
                " ms without udev, " + std::to_string(others + 1) + " HID devices, " + std::to_string(rounds) + " rounds",
            fmt("%.0f µs CPU per second", perSecond) + fmt(" (%.3f%% of a core)", perSecond / 1e4),
            fmt("idle loop without it: %.0f µs per second", wo), fmt("a full enumeration: %.0f µs", median(full)),
            "≤ 0.1 % of a core", bench::verdict(perSecond / 1e4 <= 0.1));
    }
    g_object_unref(testbed);
}

}  // namespace

int main(int argc, char **argv)
{
    usbsim::ensureUmockdevPreload(argv);
    QApplication app(argc, argv);
    ReplyClock::markMainThread();
    // The emulated node tells of each report waiting with one byte on its PTY.
    ReplyClock::watchReplies(1);
    if (!usbsim::hasPrivateUdevRuntime())
        fail("no private /run/udev: the emulated counters would not be set up");
    benchPoll(option(argc, argv, "--polls", 300), option(argc, argv, "--ticks", 300));
    benchPlug(option(argc, argv, "--plugs", 60));
    benchRefresh(option(argc, argv, "--refresh-rounds", 10), 7);
    return 0;
}
