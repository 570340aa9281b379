// taravox_serial_sim: plays the counter on a pseudo-terminal so the serial
// read-out can be run and tested without the instrument.
#include "serial_counter_sim.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {

// Reads the monotonic clock, so setting the system time while the simulator runs moves none of its
// deadlines.
qint64 elapsedMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Ends the process with status 2. Since it does not return, callers can use a value straight after
// checking it, as main does with the optional record and mode.
[[noreturn]] void fail(const QString &message)
{
    std::fprintf(stderr, "taravox_serial_sim: %s\n", qPrintable(message));
    std::exit(2);
}

}  // namespace

// Checks the options first, so a bad one ends the run before a terminal exists. It then sets up
// the simulator, prints the terminal's path, and loops, handling hang-up, return and time-out
// itself while the simulator's own thread answers requests.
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
        "With --hang-up-after it goes away as a pulled-out USB adapter does, and with\n"
        "--back-after it comes back on a new terminal (its path is printed as a new line)\n"
        "with the --link pointed at it: the read-out should find it again there.\n"
        "Runs until SIGINT/SIGTERM/SIGHUP or --exit-after."));
    parser.addHelpOption();
    const QCommandLineOption gateOpt(QStringLiteral("gate"), QStringLiteral("Gate code in ms (1, 4, 10, 50, 250; any byte is sent). Default 250."), QStringLiteral("G"), QStringLiteral("250"));
    const QCommandLineOption countOpt(QStringLiteral("count"), QStringLiteral("Count taken during the gate, 0-65535. Default 12345."), QStringLiteral("C"), QStringLiteral("12345"));
    const QCommandLineOption freqOpt(QStringLiteral("frequency"), QStringLiteral("Frequency to report instead of --gate/--count; the longest gate whose count fits is used. The read-out adds its own correction above 1 MHz."), QStringLiteral("HZ"));
    const QCommandLineOption modeOpt(QStringLiteral("mode"), QStringLiteral("reply | silent | delay:MS (reply after MS) | trickle:MS (one byte every MS) | short (only two bytes) | garbage (reply plus two extra bytes). Default reply."), QStringLiteral("MODE"), QStringLiteral("reply"));
    const QCommandLineOption linkOpt(QStringLiteral("link"), QStringLiteral("Also make a symlink PATH to the terminal, as udev makes /dev/serial/by-id names (removed on exit and while hung up)."), QStringLiteral("PATH"));
    const QCommandLineOption lineRateOpt(QStringLiteral("line-rate"), QStringLiteral("Pace the request and the reply at 1200 baud, one byte every 8.33 ms, as on a real line."));
    const QCommandLineOption hangUpOpt(QStringLiteral("hang-up-after"), QStringLiteral("Hang the terminal up MS milliseconds after start, as a pulled-out adapter does: the read-out's port is dead, the terminal and the --link are gone."), QStringLiteral("MS"));
    const QCommandLineOption backOpt(QStringLiteral("back-after"), QStringLiteral("Come back MS milliseconds after start (after --hang-up-after) on a new terminal, with the --link pointed at it."), QStringLiteral("MS"));
    const QCommandLineOption hangUpByOpt(QStringLiteral("hang-up-by"), QStringLiteral("vhangup (TIOCVHANGUP on the terminal, as the USB-serial driver does; needs root, else the master is closed instead) | close-master. Default vhangup."), QStringLiteral("HOW"), QStringLiteral("vhangup"));
    const QCommandLineOption exitOpt(QStringLiteral("exit-after"), QStringLiteral("Quit after SECONDS."), QStringLiteral("SECONDS"));
    const QCommandLineOption quietOpt({QStringLiteral("q"), QStringLiteral("quiet")}, QStringLiteral("Do not report requests on stderr."));
    parser.addOptions({gateOpt, countOpt, freqOpt, modeOpt, linkOpt, lineRateOpt, hangUpOpt, backOpt, hangUpByOpt,
                       exitOpt, quietOpt});
    // Prints the help or a complaint about an unknown option and exits by itself, so the code
    // below sees well-formed options only.
    parser.process(app);

    measure::MeasurementRecord reading;
    // --frequency wins: --gate and --count are then neither used nor checked. With 4000000 Hz,
    // gates 250 and 50 would count 1000000 and 200000, too many for 16 bits, so gate 10 with count
    // 40000 is sent.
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
        // The count is split into two bytes, high byte first: 12345 is 0x3039, so 0x30 and 0x39.
        reading = {std::uint8_t(gate), std::uint8_t(count >> 8), std::uint8_t(count & 0xFF)};
    }
    const auto mode = serial_sim::ReplyMode::parse(parser.value(modeOpt).toStdString());
    if (!mode)
        fail(QStringLiteral("unknown --mode \"%1\" (see --help)").arg(parser.value(modeOpt)));
    // A negative value means no time limit; 0 is a valid limit and quits on the first pass of the
    // loop.
    double exitAfter = -1;
    if (parser.isSet(exitOpt)) {
        bool ok = false;
        exitAfter = parser.value(exitOpt).toDouble(&ok);
        if (!ok || exitAfter < 0)
            fail(QStringLiteral("--exit-after must be a number of seconds"));
    }

    // Gives -1 for an option that was not set, which the tests for >= 0 below rely on. A negative
    // number typed by the user is refused, so it cannot pass for "not set".
    const auto milliseconds = [&](const QCommandLineOption &option) -> qint64 {
        if (!parser.isSet(option))
            return -1;
        bool ok = false;
        const qint64 ms = parser.value(option).toLongLong(&ok);
        if (!ok || ms < 0)
            fail(QStringLiteral("--%1 must be a number of milliseconds").arg(option.names().constFirst()));
        return ms;
    };
    const qint64 hangUpAfter = milliseconds(hangUpOpt);
    const qint64 backAfter = milliseconds(backOpt);
    // The return has to come strictly later than the hang-up: 3000 and 5000 pass, 3000 and 3000 do
    // not. The loop below relies on this order.
    if (backAfter >= 0 && (hangUpAfter < 0 || backAfter <= hangUpAfter))
        fail(QStringLiteral("--back-after needs a --hang-up-after before it"));
    serial_sim::HangUp hangUpBy = serial_sim::HangUp::Vhangup;
    if (parser.value(hangUpByOpt) == QLatin1String("close-master"))
        hangUpBy = serial_sim::HangUp::CloseMaster;
    else if (parser.value(hangUpByOpt) != QLatin1String("vhangup"))
        fail(QStringLiteral("--hang-up-by is vhangup or close-master"));

    // The constructor already opens the terminal and starts the answering thread. Reading, mode,
    // pacing and link are set before the path is printed, so whoever waits for that line finds
    // them all in place.
    serial_sim::SerialCounterSim sim;
    if (!sim.isValid())
        fail(QString::fromStdString(sim.errorString()));
    sim.setReading(reading);
    sim.setMode(*mode);
    sim.setLineRate(parser.isSet(lineRateOpt));
    // Without --link the value is empty, and the call succeeds without making a link.
    if (!sim.setLinkPath(QFile::encodeName(parser.value(linkOpt)).toStdString()))
        fail(QString::fromStdString(sim.errorString()));

    std::printf("%s\n", sim.slavePath().c_str());
    // Into a pipe, stdout is block-buffered; without the flush a script waiting for the path would
    // not get it while the simulator runs.
    std::fflush(stdout);
    if (!parser.isSet(quietOpt))
        std::fprintf(stderr, "taravox_serial_sim: answering with gate %u, count %u, mode %s\n",
                     reading.GateCode, reading.CountHigh * 256u + reading.CountLow,
                     qPrintable(parser.value(modeOpt)));

    // Wake a few times a second to report requests, and on time for a hang-up
    // or a return; stop on a signal or time-out.
    const auto sinceStart = [started = elapsedMs()] { return elapsedMs() - started; };
    // Each flag is set once and stays set, so there is one hang-up and one return per run.
    bool hungUp = false, back = false;
    int reported = 0;
    for (;;) {
        qint64 sliceMs = 200;
        // Shortens the wait so the next event is met on time: with a hang-up at 3000 ms and 2900
        // ms gone, the slice is 100 ms. The lower bound of 0 covers an event that is already due.
        // The return is looked at only once the hang-up has happened.
        if (hangUpAfter >= 0 && !hungUp)
            sliceMs = std::clamp<qint64>(hangUpAfter - sinceStart(), 0, sliceMs);
        else if (backAfter >= 0 && !back)
            sliceMs = std::clamp<qint64>(backAfter - sinceStart(), 0, sliceMs);
        const timespec slice{time_t(sliceMs / 1000), long(sliceMs % 1000) * 1'000'000};
        // A positive result is the number of a stop signal, taken here instead of killing the
        // process, so the loop ends normally and the simulator is destroyed, link included. A
        // time-out gives -1 and the pass goes on.
        if (sigtimedwait(&stopSignals, nullptr, &slice) > 0)
            break;
        if (!parser.isSet(quietOpt)) {
            // The counter is read once per pass, and each request since the last pass gets its own
            // line, even when several came within one slice.
            for (const int seen = sim.requests(); reported < seen; ++reported)
                std::fprintf(stderr, "taravox_serial_sim: request %d\n", reported + 1);
        }
        if (hangUpAfter >= 0 && !hungUp && sinceStart() >= hangUpAfter) {
            hungUp = true;
            const std::string gone = sim.slavePath();
            sim.hangUp(hangUpBy);
            // A refused TIOCVHANGUP is only reported: hangUp() closes the master in any case, so
            // the run goes on.
            if (!sim.errorString().empty())
                std::fprintf(stderr, "taravox_serial_sim: %s\n", sim.errorString().c_str());
            if (!parser.isSet(quietOpt))
                std::fprintf(stderr, "taravox_serial_sim: hung up %s\n", gone.c_str());
        }
        // Tested after the hang-up, so a wake-up that comes late for both still handles them in
        // that order.
        if (backAfter >= 0 && !back && sinceStart() >= backAfter) {
            back = true;
            // Also false when the new terminal is there but its link could not be made; either way
            // the run ends with status 2.
            if (!sim.comeBack())
                fail(QString::fromStdString(sim.errorString()));
            std::printf("%s\n", sim.slavePath().c_str());
            std::fflush(stdout);
            if (!parser.isSet(quietOpt))
                std::fprintf(stderr, "taravox_serial_sim: back on %s\n", sim.slavePath().c_str());
        }
        // The limit is in seconds and may be a fraction: 1.5 quits at 1500 ms. It does not shorten
        // the slice, so quitting can come up to about 200 ms later.
        if (exitAfter >= 0 && sinceStart() >= exitAfter * 1000)
            break;
    }

    // Joins the answering thread; the destructor then stops again without effect, removes the link
    // and closes the master.
    sim.stop();
    return 0;
}
