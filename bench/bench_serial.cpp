// What the serial read-out costs per poll: CPU while it waits for a silent
// counter, the time from the counter's last reply byte to the new reading in
// Label4, the CPU of one active tick broken down, and what a pulled-out
// adapter costs while it is out and how soon it reads once it is back. The window is the real
// TForm1 on a real pseudo-terminal with the simulated counter on the far
// side; its tick is called directly instead of by its timer. References are
// taken in the same run, on a second simulated counter of the same kind.
#include "Unit1.h"
#include "bench_support.h"
#include "measurement.h"
#include "serial_counter_sim.h"

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

using bench::drain;
using bench::fmt;
using bench::median;
using bench::note;
using bench::nowNs;
using bench::option;
using bench::ReplyClock;
using bench::row;
using bench::threadCpuNs;
using bench::timeCpu;
using bench::timeCpuAndWall;
using bench::timeCpuPerRun;
using serial_sim::ReplyMode;
using serial_sim::SerialCounterSim;

namespace {

constexpr std::int64_t WaitNs = 600'000'000;   // the poll's reply limit

// Each poll shows other texts than the one before it, so every label write
// really changes the label: two readings for the ticks, two for the steps.
const measure::MeasurementRecord Readings[2] = {{250, 0x30, 0x39}, {10, 0x00, 0x64}};
const measure::MeasurementRecord StepReadings[2] = {{50, 0x12, 0x34}, {4, 0x00, 0x07}};

QString frequencyText(const measure::MeasurementRecord &r)
{
    return QString::fromStdString(measure::readingTexts(r, measure::SerialCorrectionDivisor).frequency);
}

void pump(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "taravox_bench_serial: %s\n", what);
    std::exit(1);
}

// The reference side: the pseudo-terminal used directly, as raw as it gets.
class RawPort {
public:
    explicit RawPort(const std::string &path)
    {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0)
            fail("cannot open the reference terminal");
        termios t{};
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        cfsetspeed(&t, B1200);
        t.c_cflag |= CLOCAL | CREAD;
        tcsetattr(fd_, TCSANOW, &t);
    }
    ~RawPort() { ::close(fd_); }

    // "R", then poll() and read() until three bytes are in; the moment they are.
    bool roundTrip(std::int64_t &doneNs)
    {
        tcflush(fd_, TCIFLUSH);
        if (::write(fd_, "R", 1) != 1)
            return false;
        const std::int64_t deadline = nowNs() + WaitNs;
        unsigned char buffer[8];
        int have = 0;
        while (have < 3) {
            const std::int64_t left = deadline - nowNs();
            if (left <= 0)
                return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, int(left / 1'000'000) + 1) <= 0)
                continue;
            const ssize_t k = ::read(fd_, buffer + have, sizeof buffer - std::size_t(have));
            if (k > 0)
                have += int(k);
        }
        doneNs = nowNs();
        return have == 3;
    }

    // "R", then ask the kernel how many bytes wait, as fast as it answers,
    // until three do or 600 ms have passed.
    void busyWait()
    {
        tcflush(fd_, TCIFLUSH);
        (void)!::write(fd_, "R", 1);
        const std::int64_t start = nowNs();
        while (nowNs() - start < WaitNs) {
            int waiting = 0;
            ::ioctl(fd_, FIONREAD, &waiting);
            if (waiting >= 3)
                break;
        }
    }

private:
    int fd_ = -1;
};

void benchWaitCpu(rs232::TForm1 &form, SerialCounterSim &programSim, SerialCounterSim &referenceSim, int rounds)
{
    programSim.setMode(ReplyMode{ReplyMode::Silent, 0});
    referenceSim.setMode(ReplyMode{ReplyMode::Silent, 0});
    RawPort reference(referenceSim.slavePath());
    std::vector<double> programCpu, programWall, referenceCpu;
    for (int i = 0; i < rounds; ++i) {
        // Alternate which goes first, so a drift in the machine's load hits both.
        for (int k = 0; k < 2; ++k) {
            if ((i + k) % 2 == 0) {
                const std::int64_t c0 = threadCpuNs(), w0 = nowNs();
                form.recevoirClick();
                programCpu.push_back(double(threadCpuNs() - c0) / 1e3);
                programWall.push_back(double(nowNs() - w0) / 1e6);
                if (form.Label1->text() != panel::NotConnectedText)
                    fail("a silent counter did not read as silent");
            } else {
                const std::int64_t c0 = threadCpuNs();
                reference.busyWait();
                referenceCpu.push_back(double(threadCpuNs() - c0) / 1e3);
            }
            drain();
        }
    }
    const double p = median(programCpu), r = median(referenceCpu);
    note("serial silent poll: program CPU us %s", [&] {
        std::string s;
        for (double x : programCpu)
            s += fmt(" %.0f", x);
        return s;
    }().c_str());
    note("serial silent poll: wall ms median %.1f, reference CPU us median %.0f", median(programWall), r);
    const double ratio = r / std::max(p, 1.0);
    row("serial: CPU of one poll that waits out 600 ms (silent counter), median of " + std::to_string(rounds),
        fmt("%.0f µs (poll took %.0f ms)", p, median(programWall)),
        fmt("busy FIONREAD loop for 600 ms: %.0f µs", r), fmt("%.0f× less", ratio), "≤ 1 ms and ≥ 500× less",
        bench::verdict(p <= 1000 && ratio >= 500));
}

void benchLatency(rs232::TForm1 &form, SerialCounterSim &programSim, SerialCounterSim &referenceSim, int polls)
{
    programSim.setMode(ReplyMode{ReplyMode::Reply, 0});
    referenceSim.setMode(ReplyMode{ReplyMode::Reply, 0});
    RawPort reference(referenceSim.slavePath());
    const bench::Latencies latencies = bench::alternatingLatencies(
        polls,
        [&](int i, std::int64_t &done) {
            programSim.setReading(Readings[i % 2]);
            form.Timer1Timer();
            done = nowNs();
            return form.Label4->text() == frequencyText(Readings[i % 2]);
        },
        [&](std::int64_t &done) { return reference.roundTrip(done); }, drain);
    if (!bench::reportLatencies("serial", "raw pty round trip", polls, latencies))
        fail("fewer than 200 good polls");
}

void benchTick(rs232::TForm1 &form, SerialCounterSim &programSim, int ticks)
{
    programSim.setMode(ReplyMode{ReplyMode::Reply, 0});
    bench::TickTimes t;
    volatile std::size_t sink = 0;
    for (int i = 0; i < ticks; ++i) {
        programSim.setReading(Readings[i % 2]);
        // The whole tick as the timer runs it, and the repaint it leaves behind.
        timeCpuAndWall(t.tick, t.tickWall, [&] {
            form.Timer1Timer();
            drain();
        });

        // The same steps one by one.
        timeCpu(t.light, [&] { form.drawActivityLight(form.nextActiveColour()); });

        programSim.setReading(StepReadings[i % 2]);
        std::optional<measure::MeasurementRecord> record;
        timeCpuAndWall(t.ioCpu, t.ioWall, [&] { record = form.link().poll(); });
        if (!record)
            fail("the healthy counter did not answer");

        QString gate, frequency;
        timeCpuPerRun(t.decode, 1000, [&] {
            const measure::ReadingTexts texts = measure::readingTexts(*record, measure::SerialCorrectionDivisor);
            gate = QString::fromStdString(texts.gate);
            frequency = QString::fromStdString(texts.frequency);
            sink = sink + std::size_t(gate.size() + frequency.size());
        });

        timeCpu(t.labels, [&] {
            form.writeGateLabel(gate);
            form.writeFrequencyLabel(frequency);
        });

        timeCpu(t.repaint, drain);
    }
    bench::reportTick("serial", "healthy counter", ticks, t);
}

// The program running on its own timer, as in use, with its port behind a
// link as a /dev/serial/by-id name is. The reference is the same window on a
// counter that has fallen silent: every tick then waits out its 600 ms too.
void benchPortGone(int seconds)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ttyCounter"));
    SerialCounterSim sim;
    if (!dir.isValid() || !sim.isValid() || !sim.setLinkPath(QFile::encodeName(path).toStdString()))
        fail("no linked pseudo-terminal");
    qputenv("TARAVOX_COM1", QFile::encodeName(path));
    rs232::TForm1 form;
    form.show();
    form.MARCHE2Click();
    pump(1500);
    if (form.Label4->text() != frequencyText(Readings[0]))
        fail("the linked counter did not read");

    const auto cpuPerSecond = [&] {
        const std::int64_t c0 = threadCpuNs(), w0 = nowNs();
        pump(seconds * 1000);
        return double(threadCpuNs() - c0) / 1e6 / (double(nowNs() - w0) / 1e9);
    };
    sim.setMode(ReplyMode{ReplyMode::Silent, 0});
    const double silent = cpuPerSecond();
    sim.hangUp(SerialCounterSim::HangUp::CloseMaster);
    const double gone = cpuPerSecond();
    if (form.link().isOpen() || form.Label1->text() != panel::NotConnectedText)
        fail("the pulled-out port did not read as gone");

    sim.setMode(ReplyMode{ReplyMode::Reply, 0});
    sim.setReading(Readings[1]);
    const std::int64_t back = nowNs();
    if (!sim.comeBack())
        fail("the counter did not come back");
    while (form.Label4->text() != frequencyText(Readings[1]) && nowNs() - back < 5'000'000'000)
        pump(2);
    const double backMs = double(nowNs() - back) / 1e6;
    if (form.Label4->text() != frequencyText(Readings[1]))
        fail("no reading after the port came back");
    form.ARRET1Click();

    note("serial port gone: main thread CPU %.2f ms/s gone, %.2f ms/s silent; back to reading in %.0f ms", gone,
         silent, backMs);
    row(fmt("serial: CPU per second with the port gone (adapter pulled out while running), over %.0f s", seconds),
        fmt("%.2f ms/s", gone), fmt("silent counter: %.2f ms/s", silent), fmt("%.2f×", gone / std::max(silent, 0.01)),
        "≤ 2× the silent counter", bench::verdict(gone <= 2 * silent));
    row("serial: port back at its path → first reading, no menu action", fmt("%.0f ms", backMs),
        "the tick: 1000 ms", fmt("%.2f ticks", backMs / 1000), "≤ 1 tick + 100 ms", bench::verdict(backMs <= 1100));
}

}  // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    ReplyClock::markMainThread();
    ReplyClock::watchReplies(3);

    SerialCounterSim programSim, referenceSim;
    if (!programSim.isValid() || !referenceSim.isValid())
        fail("no pseudo-terminal");
    qputenv("TARAVOX_COM1", QByteArray::fromStdString(programSim.slavePath()));

    rs232::TForm1 form;
    form.Timer1->stop();   // the benchmark ticks
    form.show();
    pump(300);
    form.MARCHE2Click();
    if (!form.link().isOpen())
        fail("the window did not open the simulated port");

    benchWaitCpu(form, programSim, referenceSim, option(argc, argv, "--waits", 4));
    benchLatency(form, programSim, referenceSim, option(argc, argv, "--polls", 300));
    benchTick(form, programSim, option(argc, argv, "--ticks", 300));
    form.ARRET1Click();
    benchPortGone(option(argc, argv, "--gone-seconds", 5));
    return 0;
}
