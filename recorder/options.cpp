/*
 * Turns the program's arguments into a CommandLine: what to do, and with it either a text to print
 * or the checked Options of a run. The arguments are first adjusted for a bare --usb, then parsed
 * by Qt, then checked option by option; the first mistake found ends the work with a usage error.
 * Help, version and list are answered before the values are looked at. The order matters in one
 * more place: the limit on --count is worked out from the interval, so --interval has to be read
 * first.
 */
#include "options.h"

#include <QCommandLineParser>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <limits>

#ifndef TARAVOX_VERSION
// Has to be a string literal, whoever defines it: the version text joins it to its neighbours at
// compile time.
#define TARAVOX_VERSION "0"
#endif

namespace recorder {

namespace {

// Decoded with fromLatin1() below, so a character outside Latin-1 would come out garbled in the
// help.
const char Description[] =
    "Reads the Taravox 0-50 GHz frequency counter over USB or a serial port and\n"
    "writes each reading as a row: time, status, frequency_hz, gate_ms, record.\n"
    "\n"
    "  taravox_read [--config FILE] [--usb [WHICH] | --serial PORT]\n"
    "               [-n N] [-t DURATION] [-i SECONDS]\n"
    "               [-f csv|jsonl|influx] [-o FILE] [--plot FILE] [-q]\n"
    "               [--metrics [ADDRESS:]PORT] [--metrics-file FILE]\n"
    "               [--mqtt URL [--mqtt-credentials FILE] [--mqtt-cafile FILE]]\n"
    "  taravox_read --list\n"
    "\n"
    "Polls run at a fixed rate from the start, the first at once; after a suspend\n"
    "or a stall, one poll and then the same grid again. Without -n and -t it reads\n"
    "until interrupted (Ctrl-C, SIGTERM, SIGHUP), which ends the run after the poll\n"
    "under way, within a second whatever it waits for. Exit status: 0 done or\n"
    "interrupted, 1 runtime error, 2 usage error.";

// --usb alone, as before it took a counter, means any counter: "--usb=" to
// the parser, which would otherwise take the next option as its value.
QStringList withBareUsbAsAnyCounter(QStringList arguments)
{
    // Starts at 1, since the program's own name is at 0.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        // After "--" the parser takes everything as a positional argument, so a "--usb" there is
        // not the option and stays as typed.
        if (arguments[i] == QLatin1String("--"))
            break;
        // "--usb -n 5" becomes "--usb= -n 5", while "--usb 1-2" is left for the parser to pair up.
        // A WHICH that begins with a dash must therefore be written "--usb=-X", or it is taken for
        // the next option.
        if (arguments[i] == QLatin1String("--usb")
            && (i + 1 == arguments.size() || arguments[i + 1].startsWith(QLatin1Char('-'))))
            arguments[i] = QStringLiteral("--usb=");
    }
    return arguments;
}

// COM1 and COM2 are the serial window's names; COM3 and on look like
// Windows names that mean nothing here, and would otherwise be tried as
// /dev/COM3.
QString notASerialPortName(const QString &port)
{
    // Matches in either case and with or without the colon, so "com3" and "COM10:" are caught
    // here, while "/dev/ttyS2" does not match and passes.
    static const QRegularExpression comName(QStringLiteral("^COM([0-9]+):?$"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = comName.match(port);
    // An empty string means there is nothing against the name. The digits are compared as text, so
    // "COM01" is refused although its number is 1.
    if (!m.hasMatch() || m.captured(1) == QLatin1String("1") || m.captured(1) == QLatin1String("2"))
        return {};
    return QStringLiteral("--serial %1: only COM1 and COM2 are names for a port; give any other as its device "
                          "path (/dev/ttyS2, /dev/ttyUSB0, /dev/serial/by-id/...)")
        .arg(port);
}

// Builds a fresh result, so options already filled in when a later check fails do not reach the
// caller. main() prints the text after "taravox_read: " and exits with 2.
CommandLine usageError(const QString &what)
{
    CommandLine result;
    result.action = CommandLine::UsageError;
    result.text = what;
    return result;
}

}  // namespace

// Gives nothing for text that is not a duration; being over the year is left to the caller. "1.5m"
// is 1.5 * 60 = 90 s, so 90000 ms. Signs, spaces, exponents and a missing digit on either side of
// the point (".5", "5.") do not match.
std::optional<std::chrono::milliseconds> parseDuration(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^([0-9]+(?:\\.[0-9]+)?)([smh]?)$"));
    const QRegularExpressionMatch m = pattern.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const double number = m.captured(1).toDouble();
    const QString unit = m.captured(2);
    const double seconds = number * (unit == QLatin1String("h") ? 3600 : unit == QLatin1String("m") ? 60 : 1);
    // Rounded before the test: "0.0004" is 0.4 ms, becomes 0 and is refused just as "0" is, while
    // "0.001" is 1 ms and passes.
    const double ms = std::round(seconds * 1000);
    if (ms < 1)
        return std::nullopt;
    // A double too large for a qint64 must not be converted, as the result is undefined. Holding
    // it at ten times the longest run keeps the conversion in range and still leaves the value
    // above LongestRun, so the caller refuses it with the right message.
    const double held = double(std::chrono::milliseconds(10 * LongestRun).count());
    return std::chrono::milliseconds(qint64(std::min(ms, held)));
}

CommandLine parseCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(Description));
    // Letters after one dash are separate short options: "-qn5" is -q and -n 5. It also means that
    // "-usb" is read as -u -s -b, not as --usb.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    const QCommandLineOption usbOpt(QStringLiteral("usb"),
                                    QStringLiteral("Read a USB counter (04D8:A001), found and followed on hot-plug: "
                                                   "the first one found, the default, or only the one at the port "
                                                   "path WHICH (1-2.3, as --list shows it) or with the serial number "
                                                   "WHICH, waited for while it is away."),
                                    QStringLiteral("WHICH"));
    const QCommandLineOption serialOpt(QStringLiteral("serial"),
                                       QStringLiteral("Read the counter on a serial port at 1200 8N1: COM1 or COM2 "
                                                      "(TARAVOX_COM1/TARAVOX_COM2 honoured) or a device path; a name without a / "
                                                      "is a device in /dev."),
                                       QStringLiteral("PORT"));
    const QCommandLineOption countOpt({QStringLiteral("n"), QStringLiteral("count")},
                                      QStringLiteral("Stop after N polls, at most a year of them at the interval."), QStringLiteral("N"));
    const QCommandLineOption durationOpt({QStringLiteral("t"), QStringLiteral("duration")},
                                         QStringLiteral("Stop after DURATION: seconds, or a number with s, m or h "
                                                        "(90, 90s, 15m, 2h), suspend included; at most 8784h, a year."),
                                         QStringLiteral("DURATION"));
    const QCommandLineOption intervalOpt({QStringLiteral("i"), QStringLiteral("interval")},
                                         QStringLiteral("Seconds from the start of one poll to the start of the next, "
                                                        "a whole number. Default 1."),
                                         QStringLiteral("SECONDS"));
    const QCommandLineOption formatOpt({QStringLiteral("f"), QStringLiteral("format")},
                                       QStringLiteral("csv (the default), jsonl, or influx (InfluxDB line "
                                                      "protocol, nanosecond time stamps)."),
                                       QStringLiteral("FORMAT"));
    const QCommandLineOption outputOpt({QStringLiteral("o"), QStringLiteral("output")},
                                       QStringLiteral("Append the rows to FILE, creating it if needed; the CSV header "
                                                      "goes only into a new or empty file. Default: standard output, which gets "
                                                      "the header unless it appends (>>) to a file holding rows."),
                                       QStringLiteral("FILE"));
    const QCommandLineOption plotOpt(QStringLiteral("plot"),
                                     QStringLiteral("When the run ends, draw frequency against time into FILE, a PNG "
                                                    "or an SVG by its extension."),
                                     QStringLiteral("FILE"));
    const QCommandLineOption metricsOpt(QStringLiteral("metrics"),
                                        QStringLiteral("Serve Prometheus metrics at http://ADDRESS:PORT/metrics. "
                                                       "ADDRESS defaults to 127.0.0.1; 0.0.0.0 or [::] for others "
                                                       "to reach it."),
                                        QStringLiteral("[ADDRESS:]PORT"));
    const QCommandLineOption metricsFileOpt(QStringLiteral("metrics-file"),
                                            QStringLiteral("Write the same metrics to FILE after each poll, replacing "
                                                           "it whole: for node_exporter's textfile collector."),
                                            QStringLiteral("FILE"));
    const QCommandLineOption quietOpt({QStringLiteral("q"), QStringLiteral("quiet")},
                                      QStringLiteral("Nothing on standard error but errors and the links' one-line "
                                                     "warnings, such as a port or counter going and coming back, which "
                                                     "explain a run of failed rows."));
    const QCommandLineOption versionOpt({QStringLiteral("V"), QStringLiteral("version")},
                                        QStringLiteral("Show the version and exit."));
    const QCommandLineOption listOpt(QStringLiteral("list"),
                                     QStringLiteral("List the counters present, USB and serial, which program holds "
                                                    "each, and exit."));
    const QCommandLineOption configOpt(QStringLiteral("config"),
                                       QStringLiteral("Read options from FILE, one a line: name = value, or a bare "
                                                      "name for a flag; # begins a comment. The command line's "
                                                      "options override the file's."),
                                       QStringLiteral("FILE"));
    // This call also adds the option to the parser, so helpOpt must stay out of the lists below.
    const QCommandLineOption helpOpt = parser.addHelpOption();
    parser.addOptions({usbOpt, serialOpt, countOpt, durationOpt, intervalOpt, formatOpt, outputOpt, plotOpt, quietOpt,
                       versionOpt, listOpt, configOpt});
    parser.addOptions({metricsOpt, metricsFileOpt});
    const MqttOptions mqttOpts;
    mqttOpts.addTo(parser);

    // parse() and not process(), which would print the message and exit by itself. Here a mistake
    // becomes a result like the others. The first letter is lowered because main() puts the text
    // after "taravox_read: ".
    if (!parser.parse(withBareUsbAsAnyCounter(arguments)))
        return usageError(rows::lowerFirst(parser.errorText()));
    // Asked before the values are checked, so "--help --count x" still shows the help. An unknown
    // option has already failed the parse above, even next to --help.
    if (parser.isSet(helpOpt)) {
        CommandLine help;
        help.action = CommandLine::ShowHelp;
        help.text = parser.helpText();
        return help;
    }
    if (parser.isSet(versionOpt)) {
        CommandLine version;
        version.action = CommandLine::ShowVersion;
        version.text = QStringLiteral("taravox_read " TARAVOX_VERSION "\n");
        return version;
    }
    if (parser.isSet(listOpt)) {
        CommandLine list;
        list.action = CommandLine::ListCounters;
        return list;
    }
    // No operands are taken, so "taravox_read out.csv" fails here instead of reading to standard
    // output with the file name ignored. Only the first one is named.
    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().constFirst()));

    CommandLine result;
    Options &options = result.options;
    // A bare --usb counts as set too, having been turned into "--usb=", so "--usb --serial COM1"
    // is refused.
    if (parser.isSet(usbOpt) && parser.isSet(serialOpt))
        return usageError(QStringLiteral("--usb and --serial exclude each other"));
    if (parser.isSet(serialOpt)) {
        options.link = Options::Link::Serial;
        options.serialPort = parser.value(serialOpt);
        if (options.serialPort.isEmpty())
            return usageError(QStringLiteral("--serial needs a port: COM1, COM2 or a device path"));
        if (const QString why = notASerialPortName(options.serialPort); !why.isEmpty())
            return usageError(why);
    }
    // Empty when --usb is absent and when it stands alone, and both mean the same to
    // UsbCounterSource: it then sets no filter on the devices. With --serial it is empty as well,
    // by the check above.
    options.usbCounter = parser.value(usbOpt);
    // A number too long for a qint64 is still a number: it is refused for
    // being more than a year of polls, below.
    qint64 countAsked = 0;
    if (parser.isSet(countOpt)) {
        static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
        bool ok = false;
        countAsked = parser.value(countOpt).toLongLong(&ok);
        // Twenty nines overflow toLongLong() and take this branch; "abc" and "2.5" fail the
        // conversion without being all digits, and "0" and "-5" convert but are below 1, so these
        // four get the message below.
        if (!ok && digits.match(parser.value(countOpt)).hasMatch())
            countAsked = std::numeric_limits<qint64>::max();
        else if (!ok || countAsked < 1)
            return usageError(QStringLiteral("bad value '%1' for --count: a whole number of polls, 1 or more")
                                  .arg(parser.value(countOpt)));
    }
    if (parser.isSet(durationOpt)) {
        options.duration = parseDuration(parser.value(durationOpt));
        if (!options.duration)
            return usageError(QStringLiteral("bad value '%1' for --duration: seconds, or a number with s, m or h")
                                  .arg(parser.value(durationOpt)));
        // Exactly LongestRun is still allowed. This also catches the values that parseDuration()
        // held at ten times the limit.
        if (*options.duration > LongestRun)
            return usageError(QStringLiteral("bad value '%1' for --duration: at most %2h, a year")
                                  .arg(parser.value(durationOpt))
                                  .arg(LongestRun.count()));
    }
    if (parser.isSet(intervalOpt)) {
        bool ok = false;
        const int seconds = parser.value(intervalOpt).toInt(&ok);
        // Up to a day: the schedule's arithmetic is in milliseconds.
        if (!ok || seconds < 1 || seconds > 86400)
            return usageError(QStringLiteral("bad value '%1' for --interval: a whole number of seconds, 1 to 86400")
                                  .arg(parser.value(intervalOpt)));
        options.interval = std::chrono::seconds(seconds);
    }
    // Has to come after --interval, whose value sets the limit. With the year of 8784 h, which is
    // 31622400 s, an interval of 10 s allows 3162240 polls and one of 86400 s allows 366. The
    // interval cannot be zero here through the option, since less than 1 was refused above.
    if (parser.isSet(countOpt)) {
        const qint64 mostPolls = std::chrono::seconds(LongestRun) / options.interval;
        if (countAsked > mostPolls)
            return usageError(QStringLiteral("bad value '%1' for --count: at most %2 polls, a year at an interval "
                                             "of %3 s")
                                  .arg(parser.value(countOpt))
                                  .arg(mostPolls)
                                  .arg(options.interval.count()));
        options.count = countAsked;
    }
    // Compared exactly, so "CSV" in capitals is refused. Without the option the format keeps the
    // value that Options starts with.
    if (parser.isSet(formatOpt)) {
        const QString format = parser.value(formatOpt);
        if (format == QLatin1String("csv"))
            options.format = rows::RowFormat::Csv;
        else if (format == QLatin1String("jsonl"))
            options.format = rows::RowFormat::JsonLines;
        else if (format == QLatin1String("influx"))
            options.format = rows::RowFormat::Influx;
        else
            return usageError(QStringLiteral("bad value '%1' for --format: csv, jsonl or influx").arg(format));
    }
    if (parser.isSet(outputOpt)) {
        // When an option is given twice, value() returns the last one: "-o a -o b" writes to b.
        // The same holds for the other options read with value().
        options.outputPath = parser.value(outputOpt);
        if (options.outputPath.isEmpty())
            return usageError(QStringLiteral("--output needs a file name"));
    }
    if (parser.isSet(plotOpt)) {
        options.plotPath = parser.value(plotOpt);
        // Checked now: finding out after an hour of readings would lose the plot.
        const QString lower = options.plotPath.toLower();
        // Only the copy is in lower case: "Run.PNG" passes and plotPath keeps the spelling the
        // user gave. An empty name has neither ending and is refused here too, so it needs no
        // check of its own.
        if (!lower.endsWith(QLatin1String(".png")) && !lower.endsWith(QLatin1String(".svg")))
            return usageError(QStringLiteral("--plot '%1': the file name must end in .png or .svg")
                                  .arg(options.plotPath));
    }
    if (parser.isSet(metricsOpt)) {
        // Left empty when the address cannot be read. That must end in an error, because main()
        // takes an empty metricsAddress to mean that no endpoint is wanted.
        options.metricsAddress = metrics::parseListenAddress(parser.value(metricsOpt));
        if (!options.metricsAddress)
            return usageError(QStringLiteral("bad value '%1' for --metrics: a port, or ADDRESS:PORT "
                                             "(0.0.0.0:9464, [::]:9464)")
                                  .arg(parser.value(metricsOpt)));
    }
    if (parser.isSet(metricsFileOpt)) {
        options.metricsFile = parser.value(metricsFileOpt);
        // main() takes an empty path as no metrics file at all, so "--metrics-file=" would
        // otherwise run without writing one and say nothing.
        if (options.metricsFile.isEmpty())
            return usageError(QStringLiteral("--metrics-file needs a file name"));
    }
    options.quiet = parser.isSet(quietOpt);
    QString mqttError;
    options.mqtt = mqttOpts.read(parser, mqttError);
    // The text is tested and not options.mqtt, which is empty both without --mqtt and after a
    // mistake. Testing the settings would either refuse each run without a broker or start one
    // that silently does not publish.
    if (!mqttError.isEmpty())
        return usageError(mqttError);
    return result;
}

// Names the counter as the user did, not the device it turned out to be: "--serial COM1" gives
// "serial" and "COM1", and a run on whichever USB counter is found gives "usb" and an empty port.
// main() labels the metrics with these two.
rows::RowOrigin Options::origin() const
{
    if (link == Link::Serial)
        return {QStringLiteral("serial"), serialPort};
    return {QStringLiteral("usb"), usbCounter};
}

}  // namespace recorder
