// taravox_plot: draws frequency against time from the rows taravox_read
// wrote, CSV or JSON lines, from files or standard input. taravox_read runs
// it at the end of a run with --plot, so that the reading process itself
// never loads Qt Gui.
#include "plot.h"
#include "iso_time.h"
#include "row_parser.h"
#include "rows.h"

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <variant>

#ifndef TARAVOX_VERSION
#define TARAVOX_VERSION "0"
#endif

namespace {

const char Description[] =
    "Draws frequency against time, from the rows that taravox_read wrote (CSV or\n"
    "JSON lines), into a PNG or an SVG. Several files are one run: appended runs\n"
    "of one file, or a file for each day. Without a FILE, or with -, it reads\n"
    "standard input. Times are ISO 8601 as in the rows (2026-12-30T08:15:02Z,\n"
    "2026-12-30T08:15, 2026-12-30), UTC unless they say otherwise.\n"
    "Exit status: 0 drawn, 1 a file cannot be read or written, 2 usage error.";

struct Request {
    QStringList inputs;   // "-" for standard input
    QString output, title;
    std::optional<qint64> from, to;
};

// Lines that are not rows: skipped, counted, and the first one named.
struct Skipped {
    qint64 count = 0;
    QString first;   // "line 17 of week.csv"
};

void say(const QString &line)
{
    std::fprintf(stderr, "taravox_plot: %s\n", qPrintable(line));
}

int usageError(const QString &what)
{
    say(what + QStringLiteral("; see 'taravox_plot --help'"));
    return 2;
}

// The platform's notes (no runtime folder, no display) mean nothing for a
// picture drawn into a file; only real errors are worth the user's eyes.
void dropPlatformChatter(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type >= QtCriticalMsg)
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

// The request, or the exit status when there is nothing to draw.
std::variant<Request, int> parseCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(Description));
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    const QCommandLineOption outputOpt({QStringLiteral("o"), QStringLiteral("output")},
                                       QStringLiteral("Draw into FILE, a PNG or an SVG by its extension."),
                                       QStringLiteral("FILE"));
    const QCommandLineOption fromOpt(QStringLiteral("from"), QStringLiteral("Draw only the rows from TIME on."),
                                     QStringLiteral("TIME"));
    const QCommandLineOption toOpt(QStringLiteral("to"), QStringLiteral("Draw only the rows up to TIME."),
                                   QStringLiteral("TIME"));
    const QCommandLineOption titleOpt(QStringLiteral("title"),
                                      QStringLiteral("The title, before the time span. Default: \"Taravox counter\" "
                                                     "and the file's name."),
                                      QStringLiteral("TEXT"));
    const QCommandLineOption versionOpt({QStringLiteral("V"), QStringLiteral("version")},
                                        QStringLiteral("Show the version and exit."));
    const QCommandLineOption helpOpt = parser.addHelpOption();
    parser.addOptions({outputOpt, fromOpt, toOpt, titleOpt, versionOpt});
    parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("Rows to draw; - for standard input."),
                                 QStringLiteral("[FILE...]"));

    if (!parser.parse(arguments))
        return usageError(rows::lowerFirst(parser.errorText()));
    if (parser.isSet(helpOpt) || parser.isSet(versionOpt)) {
        const QString text = parser.isSet(helpOpt) ? parser.helpText()
                                                   : QStringLiteral("taravox_plot " TARAVOX_VERSION "\n");
        std::fputs(qPrintable(text), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    Request request;
    request.inputs = parser.positionalArguments();
    if (request.inputs.isEmpty())
        request.inputs << QStringLiteral("-");
    if (request.inputs.contains(QStringLiteral("-")) && ::isatty(STDIN_FILENO))
        return usageError(QStringLiteral("no rows to draw: name a file, or send rows to standard input"));
    request.output = parser.value(outputOpt);
    if (request.output.isEmpty())
        return usageError(QStringLiteral("-o FILE is needed: where the plot goes"));
    const QString lower = request.output.toLower();
    if (!lower.endsWith(QLatin1String(".png")) && !lower.endsWith(QLatin1String(".svg")))
        return usageError(QStringLiteral("-o '%1': the file name must end in .png or .svg").arg(request.output));
    for (const auto &[option, bound] : {std::pair{&fromOpt, &request.from}, std::pair{&toOpt, &request.to}}) {
        if (!parser.isSet(*option))
            continue;
        *bound = rows::parseIsoTime(parser.value(*option).toLatin1());
        if (!*bound)
            return usageError(QStringLiteral("bad value '%1' for --%2: an ISO 8601 time such as 2026-12-30T08:15:00Z")
                                  .arg(parser.value(*option), option->names().constFirst()));
    }
    if (request.from && request.to && *request.from > *request.to)
        return usageError(QStringLiteral("--from is later than --to"));
    const bool oneFile = request.inputs.size() == 1 && request.inputs.constFirst() != QLatin1String("-");
    request.title = parser.isSet(titleOpt) ? parser.value(titleOpt)
                    : oneFile              ? QStringLiteral("Taravox counter, %1").arg(QFileInfo(request.inputs.constFirst()).fileName())
                                           : QStringLiteral("Taravox counter");
    return request;
}

// Every row of one input within the bounds, into samples. False, with the
// reason in error, when the input cannot be read.
bool readRows(const QString &input, const Request &request, rows::PlotSamples &samples, Skipped &skipped,
              QString &error)
{
    const bool standardInput = input == QLatin1String("-");
    const QString name = standardInput ? QStringLiteral("standard input") : input;
    const int fd = standardInput ? STDIN_FILENO : ::open(QFile::encodeName(input).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = QStringLiteral("cannot read %1: %2").arg(name, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // No row is this long; a longer line is skipped without being kept whole.
    constexpr qsizetype LongestLine = 4096;
    rows::RowParser parser;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    QByteArray line;
    bool overlong = false;
    qint64 lineNumber = 0;
    const auto take = [&](QByteArrayView text) {
        ++lineNumber;
        rows::PlotSample sample;
        const auto kind = overlong ? rows::RowParser::Line::NotARow : parser.parse(text, sample);
        if (kind == rows::RowParser::Line::NotARow && skipped.count++ == 0)
            skipped.first = QStringLiteral("line %1 of %2").arg(lineNumber).arg(name);
        if (kind == rows::RowParser::Line::Row && (!request.from || sample.msecsSinceEpoch >= *request.from)
            && (!request.to || sample.msecsSinceEpoch <= *request.to))
            samples.add(sample);
        overlong = false;
    };
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), std::size_t(buffer.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = QStringLiteral("cannot read %1: %2").arg(name, QString::fromLocal8Bit(std::strerror(errno)));
            if (!standardInput)
                ::close(fd);
            return false;
        }
        if (got == 0)
            break;
        QByteArrayView chunk(buffer.constData(), got);
        for (qsizetype end; (end = chunk.indexOf('\n')) >= 0; chunk = chunk.sliced(end + 1)) {
            if (line.isEmpty()) {
                take(chunk.first(end));
            } else {
                line.append(chunk.first(end));
                take(line);
                line.clear();
            }
        }
        line.append(chunk);
        if (line.size() > LongestLine) {
            overlong = true;
            line.clear();
        }
    }
    if (!line.isEmpty() || overlong)
        take(line);
    if (!standardInput)
        ::close(fd);
    return true;
}

}  // namespace

int main(int argc, char *argv[])
{
    // Drawing into an image needs no display, whatever the session has.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(&dropPlatformChatter);
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("taravox_plot"));

    const auto parsed = parseCommandLine(QCoreApplication::arguments());
    if (const int *status = std::get_if<int>(&parsed))
        return *status;
    const Request &request = std::get<Request>(parsed);

    plotter::PlotRun run;
    run.title = request.title;
    Skipped skipped;
    QString error;
    for (const QString &input : request.inputs) {
        if (!readRows(input, request, run.samples, skipped, error)) {
            say(error);
            return 1;
        }
    }
    if (skipped.count == 1)
        say(QStringLiteral("skipped %1: not a row").arg(skipped.first));
    else if (skipped.count > 1)
        say(QStringLiteral("skipped %1 lines that are not rows, the first %2").arg(skipped.count).arg(skipped.first));
    run.samples.sortByTime();
    if (!plotter::savePlot(request.output, run, error)) {
        say(error);
        return 1;
    }
    return 0;
}
