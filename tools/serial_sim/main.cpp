// taravox_serial_sim: plays the counter on a pseudo-terminal so the serial
// read-out can be run and tested without the instrument.
#include "serial_counter_sim.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const QString &message)
{
    std::fprintf(stderr, "taravox_serial_sim: %s\n", qPrintable(message));
    std::exit(2);
}

}  // namespace

int main(int argc, char *argv[])
{
    // Blocked before any thread starts, so only the wait below takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("taravox_serial_sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Plays the frequency counter on a pseudo-terminal. The first line on stdout is the\n"
        "terminal's path; point the read-out at it, e.g. TARAVOX_COM1=/dev/pts/7 taravox_rs232.\n"
        "Each \"R\" received is answered with the measurement: gate code, count high, count low.\n"
        "Runs until SIGINT/SIGTERM or --exit-after."));
    parser.addHelpOption();
    const QCommandLineOption gateOpt(QStringLiteral("gate"), QStringLiteral("Gate code in ms (1, 4, 10, 50, 250; any byte is sent). Default 250."), QStringLiteral("G"), QStringLiteral("250"));
    const QCommandLineOption countOpt(QStringLiteral("count"), QStringLiteral("Count taken during the gate, 0-65535. Default 12345."), QStringLiteral("C"), QStringLiteral("12345"));
    const QCommandLineOption freqOpt(QStringLiteral("frequency"), QStringLiteral("Frequency to report instead of --gate/--count; the longest gate whose count fits is used. The read-out adds its own correction above 1 MHz."), QStringLiteral("HZ"));
    const QCommandLineOption modeOpt(QStringLiteral("mode"), QStringLiteral("reply | silent | delay:MS (reply after MS) | trickle:MS (one byte every MS) | short (only two bytes) | garbage (reply plus two extra bytes). Default reply."), QStringLiteral("MODE"), QStringLiteral("reply"));
    const QCommandLineOption linkOpt(QStringLiteral("link"), QStringLiteral("Also make a symlink PATH to the terminal (removed on exit)."), QStringLiteral("PATH"));
    const QCommandLineOption exitOpt(QStringLiteral("exit-after"), QStringLiteral("Quit after SECONDS."), QStringLiteral("SECONDS"));
    const QCommandLineOption quietOpt({QStringLiteral("q"), QStringLiteral("quiet")}, QStringLiteral("Do not report requests on stderr."));
    parser.addOptions({gateOpt, countOpt, freqOpt, modeOpt, linkOpt, exitOpt, quietOpt});
    parser.process(app);

    measure::MeasurementRecord reading;
    if (parser.isSet(freqOpt)) {
        bool ok = false;
        const qlonglong hz = parser.value(freqOpt).toLongLong(&ok);
        const auto record = ok ? serial_sim::recordForFrequency(hz) : std::nullopt;
        if (!record)
            fail(QStringLiteral("--frequency must be 0 to 65535000 Hz"));
        reading = *record;
    } else {
        bool gateOk = false, countOk = false;
        const uint gate = parser.value(gateOpt).toUInt(&gateOk);
        const uint count = parser.value(countOpt).toUInt(&countOk);
        if (!gateOk || gate > 255)
            fail(QStringLiteral("--gate must be 0 to 255"));
        if (!countOk || count > 0xFFFF)
            fail(QStringLiteral("--count must be 0 to 65535"));
        reading = {std::uint8_t(gate), std::uint8_t(count >> 8), std::uint8_t(count & 0xFF)};
    }
    const auto mode = serial_sim::ReplyMode::parse(parser.value(modeOpt).toStdString());
    if (!mode)
        fail(QStringLiteral("unknown --mode \"%1\" (see --help)").arg(parser.value(modeOpt)));
    double exitAfter = -1;
    if (parser.isSet(exitOpt)) {
        bool ok = false;
        exitAfter = parser.value(exitOpt).toDouble(&ok);
        if (!ok || exitAfter < 0)
            fail(QStringLiteral("--exit-after must be a number of seconds"));
    }

    serial_sim::SerialCounterSim sim;
    if (!sim.isValid())
        fail(QString::fromStdString(sim.errorString()));
    sim.setReading(reading);
    sim.setMode(*mode);

    const QString link = parser.value(linkOpt);
    if (!link.isEmpty()) {
        QFile::remove(link);   // a stale link from an earlier run
        if (!QFile::link(QString::fromStdString(sim.slavePath()), link))
            fail(QStringLiteral("cannot make the link %1").arg(link));
    }

    std::printf("%s\n", sim.slavePath().c_str());
    std::fflush(stdout);
    if (!parser.isSet(quietOpt))
        std::fprintf(stderr, "taravox_serial_sim: answering with gate %u, count %u, mode %s\n",
                     reading.GateCode, reading.CountHigh * 256u + reading.CountLow,
                     qPrintable(parser.value(modeOpt)));

    // Wake a few times a second to report requests; stop on a signal or time-out.
    int reported = 0;
    timespec started{};
    clock_gettime(CLOCK_MONOTONIC, &started);
    for (;;) {
        const timespec slice{0, 200'000'000};
        if (sigtimedwait(&stopSignals, nullptr, &slice) > 0)
            break;
        if (!parser.isSet(quietOpt)) {
            for (const int seen = sim.requests(); reported < seen; ++reported)
                std::fprintf(stderr, "taravox_serial_sim: request %d\n", reported + 1);
        }
        if (exitAfter >= 0) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            if ((now.tv_sec - started.tv_sec) + (now.tv_nsec - started.tv_nsec) / 1e9 >= exitAfter)
                break;
        }
    }

    sim.stop();
    if (!link.isEmpty())
        QFile::remove(link);
    return 0;
}
