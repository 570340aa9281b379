// What the USB read-out costs: the time from the counter's reply to the new
// reading in Label4, the CPU of one active tick broken down, and the time
// from plugging the counter in to "interface connecté". The window is the
// real TForm1 with our HID layer on emulated counters (umockdev: sysfs, udev
// events, a /dev/hidraw node); its tick is called directly instead of by its
// timer. The reference is a second emulated counter on the same testbed,
// asked by a few lines of plain open/write/poll/read.
// glib's headers first: they use "signals" as a name, which Qt defines away.
#include <umockdev.h>

#include "Unit1.h"
#include "bench_support.h"
#include "measurement.h"
#include "umockdev_preload.h"
#include "usb_counter_sim.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

using bench::fmt;
using bench::median;
using bench::note;
using bench::nowNs;
using bench::percentile;
using bench::ReplyClock;
using bench::row;
using bench::threadCpuNs;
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

void drain()
{
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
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

int option(int argc, char **argv, const char *name, int fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return std::atoi(argv[i + 1]);
    return fallback;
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

    // One output report, then poll() and read() until the eight data bytes
    // of the reply are in; the moment they are.
    bool roundTrip(std::int64_t &doneNs)
    {
        unsigned char buffer[64];
        while (::read(fd_, buffer, sizeof buffer) > 0) {
        }
        static const unsigned char request[9] = {0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x00};
        if (::write(fd_, request, sizeof request) != ssize_t(sizeof request))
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

        for (int i = 0; i < 10; ++i) {   // warm up both paths
            std::int64_t done = 0;
            reference.roundTrip(done);
            form->Timer1Timer();
            drain();
        }

        // Last reply byte to Label4, against the raw round trip.
        std::vector<double> program, raw;
        int wrong = 0;
        for (int i = 0; i < polls; ++i) {
            for (int k = 0; k < 2; ++k) {
                const std::uint64_t before = ReplyClock::replies();
                if ((i + k) % 2 == 0) {
                    programCounter.setReading(Readings[i % 2].gate, Readings[i % 2].count);
                    form->Timer1Timer();
                    const std::int64_t done = nowNs();
                    if (ReplyClock::replies() != before + 1 || form->Label4->text() != frequencyText(Readings[i % 2])) {
                        ++wrong;
                        continue;
                    }
                    program.push_back(double(done - ReplyClock::lastReplyNs()) / 1e3);
                    drain();
                } else {
                    std::int64_t done = 0;
                    if (!reference.roundTrip(done) || ReplyClock::replies() != before + 1) {
                        ++wrong;
                        continue;
                    }
                    raw.push_back(double(done - ReplyClock::lastReplyNs()) / 1e3);
                }
            }
            ::usleep(500);
        }
        if (wrong)
            note("usb latency: %d of %d exchanges went wrong and were left out", wrong, 2 * polls);
        if (program.size() < 200 || raw.size() < 200)
            fail("fewer than 200 good polls");
        const double p50 = median(program), p99 = percentile(program, 99);
        const double r50 = median(raw), r99 = percentile(raw, 99);
        note("usb latency us: program p50 %.0f p99 %.0f max %.0f; reference p50 %.0f p99 %.0f max %.0f", p50, p99,
             percentile(program, 100), r50, r99, percentile(raw, 100));
        row("usb: last reply byte → Label4 shows the reading, " + std::to_string(program.size()) + " polls",
            fmt("p50 %.0f µs, p99 %.0f µs", p50, p99),
            fmt("raw round trip on the emulated node: p50 %.0f µs, p99 %.0f µs", r50, r99),
            fmt("p50 +%.0f µs, p99 +%.0f µs", p50 - r50, p99 - r99), "p99 ≤ 1 ms over the reference",
            bench::verdict(p99 - r99 <= 1000));

        // CPU of a tick, and of its steps one by one.
        std::vector<double> tick, tickWall, light, ioCpu, ioWall, decode, labels, repaint;
        volatile std::size_t sink = 0;
        usb::HidDevice *device = form->CounterDevice;
        const int reportLength = device->capabilities() ? device->capabilities()->outputReportByteLength : 0;
        for (int i = 0; i < ticks; ++i) {
            programCounter.setReading(Readings[i % 2].gate, Readings[i % 2].count);
            std::int64_t c0 = threadCpuNs(), w0 = nowNs();
            form->Timer1Timer();
            drain();
            tick.push_back(double(threadCpuNs() - c0) / 1e3);
            tickWall.push_back(double(nowNs() - w0) / 1e3);

            c0 = threadCpuNs();
            form->drawActivityLight(form->nextActiveColour());
            light.push_back(double(threadCpuNs() - c0) / 1e3);

            programCounter.setReading(StepReadings[i % 2].gate, StepReadings[i % 2].count);
            c0 = threadCpuNs();
            w0 = nowNs();
            device->discardQueuedInputReports();
            device->writeOutputReport(usb::TForm1::requestReport(reportLength));
            const std::optional<QByteArray> reply = device->readInputReport(std::chrono::milliseconds(600));
            ioCpu.push_back(double(threadCpuNs() - c0) / 1e3);
            ioWall.push_back(double(nowNs() - w0) / 1e3);
            if (!reply || reply->size() < 6)
                fail("the emulated counter did not answer");

            // The reply as the tick takes it: the record out of the report, then the texts.
            constexpr int Repeat = 1000;   // too short to time once
            const std::span<const std::uint8_t> report(reinterpret_cast<const std::uint8_t *>(reply->constData()),
                                                       std::size_t(reply->size()));
            c0 = threadCpuNs();
            QString gate, frequency;
            for (int r = 0; r < Repeat; ++r) {
                const auto record = usb::recordFromReport(report);
                if (!record)
                    fail("the emulated counter's reply held no reading");
                const measure::ReadingTexts texts = measure::readingTexts(*record, measure::UsbCorrectionDivisor);
                gate = QString::fromStdString(texts.gate);
                frequency = QString::fromStdString(texts.frequency);
                sink = sink + std::size_t(gate.size() + frequency.size());
            }
            decode.push_back(double(threadCpuNs() - c0) / 1e3 / Repeat);

            c0 = threadCpuNs();
            form->writeGateLabel(panel::ConnectedTickText);
            form->writeGateLabel(gate);
            form->writeFrequencyLabel(frequency);
            labels.push_back(double(threadCpuNs() - c0) / 1e3);

            c0 = threadCpuNs();
            drain();
            repaint.push_back(double(threadCpuNs() - c0) / 1e3);
        }
        const double io = median(ioCpu), blocked = median(ioWall) - io;
        const double drawing = median(light) + median(labels) + median(repaint);
        note("usb tick us (medians): total %.0f (wall %.0f); light %.0f, link I/O %.0f CPU + %.0f blocked, decode "
             "%.2f, labels %.0f, repaint %.0f",
             median(tick), median(tickWall), median(light), io, blocked, median(decode), median(labels),
             median(repaint));
        row("usb: CPU per active tick, emulated counter, median of " + std::to_string(ticks),
            fmt("%.0f µs (tick took %.2f ms)", median(tick), median(tickWall) / 1e3), "—",
            fmt("link I/O %.0f µs CPU", io) + fmt(" + %.0f µs blocked; decode %.2f µs", blocked, median(decode)) +
                fmt("; drawing %.0f µs (light %.0f", drawing, median(light)) +
                fmt(", labels %.0f, repaint %.0f)", median(labels), median(repaint)),
            "report", "reported");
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
        QObject::connect(form->HidCtl, &usb::HidController::deviceChange, form.get(),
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

}  // namespace

int main(int argc, char **argv)
{
    usbsim::ensureUmockdevPreload(argv);
    QApplication app(argc, argv);
    ReplyClock::markMainThread();
    ReplyClock::watchReplies(UsbCounterSim::DataBytes);
    benchPoll(option(argc, argv, "--polls", 300), option(argc, argv, "--ticks", 300));
    benchPlug(option(argc, argv, "--plugs", 60));
    return 0;
}
