/*
 * Turns the argument list into a CommandLine: one action, with either the options of a run or a
 * text to show. parseCommandLine registers the options, parses, answers help and version, and only
 * then checks the values one at a time, so the first bad one ends the work. Nothing here prints or
 * exits; the caller acts on the result. An option such as --count that is not given keeps its
 * default from Options.
 */
#include "options.h"

#include <QCommandLineParser>
#include <QRegularExpression>

#include <cmath>
#include <limits>

#ifndef TARAVOX_VERSION
// Must be a string literal: the version text joins it to its neighbours at compile time.
#define TARAVOX_VERSION "0"
#endif

namespace reader {

namespace {

// Shown by --help along with the parser's own list of options. The syntax and exit codes are
// written by hand, so a changed option needs a change here too.
const char Description[] =
    "Reads the Taravox 0-50 GHz frequency counter over USB or a serial port and\n"
    "writes each reading as a row: time, status, frequency_hz, gate_ms, record.\n"
    "\n"
    "  taravox_read [--usb | --serial PORT] [-n N] [-t DURATION] [-i SECONDS]\n"
    "               [-f csv|jsonl] [-o FILE] [--plot FILE] [-q]\n"
    "               [--mqtt URL [--mqtt-credentials FILE] [--mqtt-cafile FILE]]\n"
    "\n"
    "Polls run at a fixed rate from the start, the first at once. Without -n and -t\n"
    "it reads until interrupted (Ctrl-C, SIGTERM, SIGHUP), which ends the run after\n"
    "the poll under way. Exit status: 0 done or interrupted, 1 runtime error,\n"
    "2 usage error.";

QString lowerFirst(QString text)
{
    // Qt's parser says "Unknown option 'x'."; ours read like the other messages.
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    if (!text.isEmpty())
        text[0] = text[0].toLower();
    return text;
}

// Starts from a fresh CommandLine, so options already read before the error don't reach the
// caller.
CommandLine usageError(const QString &what)
{
    CommandLine result;
    result.action = CommandLine::UsageError;
    result.text = what;
    return result;
}

}  // namespace

std::optional<std::chrono::milliseconds> parseDuration(const QString &text)
{
    // No sign, exponent or space gets through, and the unit is lower case: "1.5h" gives "1.5" and
    // "h", while "-5", ".5" and "2H" fail.
    static const QRegularExpression pattern(QStringLiteral("^([0-9]+(?:\\.[0-9]+)?)([smh]?)$"));
    const QRegularExpressionMatch m = pattern.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const double number = m.captured(1).toDouble();
    const QString unit = m.captured(2);
    // No unit counts as seconds. "1.5h" becomes 1.5 * 3600 = 5400 seconds, then 5400000 ms.
    const double seconds = number * (unit == QLatin1String("h") ? 3600 : unit == QLatin1String("m") ? 60 : 1);
    // The range is tested on the rounded double, before the cast, because converting a double too
    // large for qint64 is undefined. "0.0004" rounds to 0 and is refused; "8784h", exactly 366
    // days, still passes.
    const double ms = std::round(seconds * 1000);
    // A year is more than anyone leaves a reader running; past it is a typo.
    if (ms < 1 || ms > 366.0 * 24 * 3600 * 1000)
        return std::nullopt;
    return std::chrono::milliseconds(qint64(ms));
}

CommandLine parseCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(Description));
    // Lets short options run together, with a value attached: "-qn5" means --quiet and --count 5.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    const QCommandLineOption usbOpt(QStringLiteral("usb"),
                                    QStringLiteral("Read the USB counter (04D8:A001), found and followed on hot-plug. "
                                                   "The default."));
    const QCommandLineOption serialOpt(QStringLiteral("serial"),
                                       QStringLiteral("Read the counter on a serial port at 1200 8N1: COM1 or COM2 "
                                                      "(TARAVOX_COM1/TARAVOX_COM2 honoured) or a device path."),
                                       QStringLiteral("PORT"));
    const QCommandLineOption countOpt({QStringLiteral("n"), QStringLiteral("count")},
                                      QStringLiteral("Stop after N polls."), QStringLiteral("N"));
    const QCommandLineOption durationOpt({QStringLiteral("t"), QStringLiteral("duration")},
                                         QStringLiteral("Stop after DURATION: seconds, or a number with s, m or h "
                                                        "(90, 90s, 15m, 2h)."),
                                         QStringLiteral("DURATION"));
    const QCommandLineOption intervalOpt({QStringLiteral("i"), QStringLiteral("interval")},
                                         QStringLiteral("Seconds from the start of one poll to the start of the next, "
                                                        "a whole number. Default 1."),
                                         QStringLiteral("SECONDS"));
    const QCommandLineOption formatOpt({QStringLiteral("f"), QStringLiteral("format")},
                                       QStringLiteral("csv (the default) or jsonl."), QStringLiteral("FORMAT"));
    const QCommandLineOption outputOpt({QStringLiteral("o"), QStringLiteral("output")},
                                       QStringLiteral("Append the rows to FILE, creating it if needed; the CSV header "
                                                      "goes only into a new or empty file. Default: standard output."),
                                       QStringLiteral("FILE"));
    const QCommandLineOption plotOpt(QStringLiteral("plot"),
                                     QStringLiteral("When the run ends, draw frequency against time into FILE, a PNG "
                                                    "or an SVG by its extension."),
                                     QStringLiteral("FILE"));
    const QCommandLineOption quietOpt({QStringLiteral("q"), QStringLiteral("quiet")},
                                      QStringLiteral("Nothing on standard error but errors."));
    const QCommandLineOption versionOpt({QStringLiteral("V"), QStringLiteral("version")},
                                        QStringLiteral("Show the version and exit."));
    const QCommandLineOption helpOpt = parser.addHelpOption();
    parser.addOptions({usbOpt, serialOpt, countOpt, durationOpt, intervalOpt, formatOpt, outputOpt, plotOpt, quietOpt,
                       versionOpt});
    // The same object adds its options and later reads them back. They have to be in the parser
    // before parse(), which fails on names it doesn't know.
    const mqtt::CommandLineOptions mqttOpts;
    mqttOpts.addTo(parser);

    // parse() only reports a failure, where process() would print and end the program itself.
    if (!parser.parse(arguments))
        return usageError(lowerFirst(parser.errorText()));
    // Help and version come before the value checks, so "--help -n 0" still shows the help. An
    // unknown option has already failed by now, even beside --help.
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
    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().constFirst()));

    CommandLine result;
    Options &options = result.options;
    // --usb alone changes nothing, as Link::Usb is the default; it is looked at only for this
    // conflict.
    if (parser.isSet(usbOpt) && parser.isSet(serialOpt))
        return usageError(QStringLiteral("--usb and --serial exclude each other"));
    if (parser.isSet(serialOpt)) {
        options.link = Options::Link::Serial;
        options.serialPort = parser.value(serialOpt);
        // An explicitly empty value, as from an unset shell variable, parses without error.
        if (options.serialPort.isEmpty())
            return usageError(QStringLiteral("--serial needs a port: COM1, COM2 or a device path"));
    }
    if (parser.isSet(countOpt)) {
        bool ok = false;
        // ok turns false for text that isn't a whole number and for one beyond 64 bits, so "1e3"
        // and "2.5" are refused along with 0.
        const qint64 n = parser.value(countOpt).toLongLong(&ok);
        if (!ok || n < 1)
            return usageError(QStringLiteral("bad value '%1' for --count: a whole number of polls, 1 or more")
                                  .arg(parser.value(countOpt)));
        options.count = n;
    }
    if (parser.isSet(durationOpt)) {
        // An empty duration in Options means that none was asked for. Here it means a bad value,
        // because the option is known to be set.
        options.duration = parseDuration(parser.value(durationOpt));
        if (!options.duration)
            return usageError(QStringLiteral("bad value '%1' for --duration: seconds, or a number with s, m or h")
                                  .arg(parser.value(durationOpt)));
    }
    if (parser.isSet(intervalOpt)) {
        bool ok = false;
        // No unit is understood here, unlike --duration: "5m" and "1.5" both fail in toInt.
        const int seconds = parser.value(intervalOpt).toInt(&ok);
        // Up to a day: the schedule's arithmetic is in milliseconds.
        if (!ok || seconds < 1 || seconds > 86400)
            return usageError(QStringLiteral("bad value '%1' for --interval: a whole number of seconds, 1 to 86400")
                                  .arg(parser.value(intervalOpt)));
        options.interval = std::chrono::seconds(seconds);
    }
    if (parser.isSet(formatOpt)) {
        const QString format = parser.value(formatOpt);
        if (format == QLatin1String("csv"))
            options.format = RowFormat::Csv;
        else if (format == QLatin1String("jsonl"))
            options.format = RowFormat::JsonLines;
        else
            return usageError(QStringLiteral("bad value '%1' for --format: csv or jsonl").arg(format));
    }
    if (parser.isSet(outputOpt)) {
        options.outputPath = parser.value(outputOpt);
        // An empty path in Options stands for standard output, so letting one through would
        // quietly send the rows there.
        if (options.outputPath.isEmpty())
            return usageError(QStringLiteral("--output needs a file name"));
    }
    if (parser.isSet(plotOpt)) {
        options.plotPath = parser.value(plotOpt);
        // Checked now: finding out after an hour of readings would lose the plot.
        const QString lower = options.plotPath.toLower();
        // Only the lower-case copy is tested, so "run.PNG" passes and keeps its spelling; savePlot
        // ignores case too.
        if (!lower.endsWith(QLatin1String(".png")) && !lower.endsWith(QLatin1String(".svg")))
            return usageError(QStringLiteral("--plot '%1': the file name must end in .png or .svg")
                                  .arg(options.plotPath));
    }
    options.quiet = parser.isSet(quietOpt);
    QString mqttError;
    // A failure shows in mqttError alone; an empty result by itself just means no broker.
    options.mqtt = mqttOpts.read(parser, mqttError);
    if (!mqttError.isEmpty())
        return usageError(mqttError);
    return result;
}

}  // namespace reader
