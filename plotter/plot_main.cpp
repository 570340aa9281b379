// taravox_plot: draws frequency against time from the rows taravox_read
// wrote, CSV or JSON lines, from files or standard input. taravox_read runs
// it at the end of a run with --plot, so that the reading process itself
// never loads Qt Gui.
#include "plot.h"
#include "iso_time.h"
#include "picture_file.h"
#include "recording.h"
#include "sample_store.h"
#include "row_parser.h"
#include "rows.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QGuiApplication>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <variant>

#ifndef TARAVOX_VERSION
// A fallback for builds that set no version. It has to be a string literal, because the --version
// text is made by joining adjacent literals.
#define TARAVOX_VERSION "0"
#endif

namespace {

const char Description[] =
    "Draws frequency against time, from the rows that taravox_read wrote (CSV or\n"
    "JSON lines), into a PNG or an SVG. Several files are one run: appended runs\n"
    "of one file, or a file for each day; a row that comes twice is drawn once.\n"
    "Without a FILE, or with -, it reads standard input. Times are ISO 8601 as in\n"
    "the rows (2026-12-30T08:15:02Z, 2026-12-30T08:15, 2026-12-30), UTC unless\n"
    "they say otherwise, whatever TZ says.\n"
    "Exit status: 0 drawn, 1 no rows to draw or a file cannot be read or written,\n"
    "2 usage error.";

// What the command line comes to once checked. takeInputs runs first and leaves inputs with at
// least one entry, which the later steps rely on.
struct Request {
    QStringList inputs;   // "-" for standard input
    QString output, title;
    plotter::RowBounds bounds;
    // Option and value are separate entries, so joining them with a space gives the text that
    // noRows quotes.
    QStringList boundArguments;   // "--from 2026-12-30T08:00", as given
};

void say(const QString &line)
{
    std::fprintf(stderr, "taravox_plot: %s\n", qPrintable(line));
}

// Says what is wrong and hands back the status 2, so that a caller can report and return in one
// statement.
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

// The program's options, and where they go in the request.
struct Options {
    QCommandLineOption output{{QStringLiteral("o"), QStringLiteral("output")},
                              QStringLiteral("Draw into FILE, a PNG or an SVG by its extension."), QStringLiteral("FILE")};
    QCommandLineOption from{QStringLiteral("from"), QStringLiteral("Draw only the rows from TIME on."),
                            QStringLiteral("TIME")};
    QCommandLineOption to{QStringLiteral("to"), QStringLiteral("Draw only the rows up to TIME."), QStringLiteral("TIME")};
    QCommandLineOption title{QStringLiteral("title"),
                             QStringLiteral("The title, before the time span. Default: \"Taravox counter\" "
                                            "and the file's name."),
                             QStringLiteral("TEXT")};
    QCommandLineOption version{{QStringLiteral("V"), QStringLiteral("version")},
                               QStringLiteral("Show the version and exit.")};

    // Has to run before the parser parses. The same option objects serve later to look the values
    // up.
    void addTo(QCommandLineParser &parser) const
    {
        parser.setApplicationDescription(QString::fromLatin1(Description));
        // Letters after a single dash are short options, and the rest after -o is its value:
        // -oweek.png means the same as -o week.png.
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
        parser.addHelpOption();
        parser.addOptions({output, from, to, title, version});
        parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("Rows to draw; - for standard input."),
                                     QStringLiteral("[FILE...]"));
    }
};

// The inputs, and standard input only when something is sent to it.
std::optional<int> takeInputs(const QCommandLineParser &parser, Request &request)
{
    request.inputs = parser.positionalArguments();
    // No FILE becomes "-", so the reader, the title and the messages have one case to deal with
    // instead of two.
    if (request.inputs.isEmpty())
        request.inputs << QStringLiteral("-");
    // A "-" among files is checked too. Reading from a terminal would leave the program waiting
    // for someone to type rows.
    if (request.inputs.contains(QStringLiteral("-")) && ::isatty(STDIN_FILENO))
        return usageError(QStringLiteral("no rows to draw: name a file, or send rows to standard input"));
    return std::nullopt;
}

std::optional<int> takeOutput(const QCommandLineParser &parser, const Options &options, Request &request)
{
    request.output = parser.value(options.output);
    if (request.output.isEmpty())
        return usageError(QStringLiteral("-o FILE is needed: where the plot goes"));
    // Only the test uses the lowered copy: WEEK.PNG is accepted and keeps its case as the path.
    const QString lower = request.output.toLower();
    if (!lower.endsWith(QLatin1String(".png")) && !lower.endsWith(QLatin1String(".svg")))
        return usageError(QStringLiteral("-o '%1': the file name must end in .png or .svg").arg(request.output));
    // Needs the inputs already taken. Saving replaces the output file whole, so a match here would
    // cost the user the recording.
    if (plotter::isOneOf(request.output, request.inputs))
        return usageError(QStringLiteral("-o '%1' is one of the inputs: the plot would replace its rows").arg(request.output));
    return std::nullopt;
}

std::optional<int> takeBounds(const QCommandLineParser &parser, const Options &options, Request &request)
{
    plotter::RowBounds &bounds = request.bounds;
    // Each option is paired with the address of the bound it fills, so one body serves both.
    for (const auto &[option, bound] : {std::pair{&options.from, &bounds.from}, std::pair{&options.to, &bounds.to}}) {
        // The bound stays empty, which RowBounds::holds takes as no limit on that side.
        if (!parser.isSet(*option))
            continue;
        *bound = rows::parseIsoTime(parser.value(*option).toLatin1());
        request.boundArguments << QStringLiteral("--") + option->names().constFirst() << parser.value(*option);
        if (!*bound)
            return usageError(QStringLiteral("bad value '%1' for --%2: an ISO 8601 time such as 2026-12-30T08:15:00Z")
                                  .arg(parser.value(*option), option->names().constFirst()));
    }
    // Equal times pass: both ends are included, so the rows of exactly that moment are still
    // drawn.
    if (bounds.from && bounds.to && *bounds.from > *bounds.to)
        return usageError(QStringLiteral("--from is later than --to"));
    return std::nullopt;
}

// A single file data/week.csv gives "Taravox counter, week.csv"; several files, or standard input
// alone, give no name.
QString defaultTitle(const QStringList &inputs)
{
    const bool oneFile = inputs.size() == 1 && inputs.constFirst() != QLatin1String("-");
    return oneFile ? QStringLiteral("Taravox counter, %1").arg(QFileInfo(inputs.constFirst()).fileName())
                   : QStringLiteral("Taravox counter");
}

// The request, or the exit status when there is nothing to draw.
std::variant<Request, int> parseCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    const Options options;
    options.addTo(parser);
    // parse() only reports a failure, where process() would print and exit by itself; this way the
    // message and the status 2 are the program's own.
    if (!parser.parse(arguments))
        return usageError(rows::lowerFirst(parser.errorText()));
    // Answered before the inputs and -o are checked, so that --help works alone. With both options
    // given, help wins.
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(options.version)) {
        const QString text = parser.isSet(QStringLiteral("help")) ? parser.helpText()
                                                                  : QStringLiteral("taravox_plot " TARAVOX_VERSION "\n");
        std::fputs(qPrintable(text), stdout);
        // The text may still sit in the buffer after fputs, so a full disk can show only at the
        // flush; that becomes status 1.
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    Request request;
    if (const auto status = takeInputs(parser, request))
        return *status;
    if (const auto status = takeOutput(parser, options, request))
        return *status;
    if (const auto status = takeBounds(parser, options, request))
        return *status;
    // Asks whether the option was given, not whether it has text, so an empty --title replaces the
    // default too.
    request.title = parser.isSet(options.title) ? parser.value(options.title) : defaultTitle(request.inputs);
    return request;
}

void reportSkipped(const plotter::Skipped &skipped)
{
    if (skipped.count == 1)
        say(QStringLiteral("skipped %1: not a row").arg(skipped.first));
    else if (skipped.count > 1)
        say(QStringLiteral("skipped %1 lines that are not rows, the first %2").arg(skipped.count).arg(skipped.first));
}

// Every input's rows into the store, in one pass. False once it has said
// why not.
bool readInputs(const Request &request, plotter::SampleStore &store)
{
    QString keepError;
    // One reader serves all the inputs, so its skipped lines add up across them. The callback has
    // no way to stop it: after the first failure to store a row, the remaining rows of that input
    // are read but dropped.
    plotter::RecordingReader reader(request.bounds, [&](const rows::PlotSample &sample) {
        if (keepError.isEmpty())
            store.add(sample, keepError);
    });
    for (const QString &input : request.inputs) {
        QString error;
        // read() can succeed although the store failed, hence both tests. When both fail, the
        // store's reason is the one shown.
        if (!reader.read(input, error) || !keepError.isEmpty()) {
            say(keepError.isEmpty() ? error : keepError);
            return false;
        }
    }
    reportSkipped(reader.skipped());
    return true;
}

// "week.csv", "a.csv and b.csv", "standard input, a.csv and 3 more files"
QString inputNames(const QStringList &inputs)
{
    constexpr qsizetype Named = 3;
    QStringList names;
    for (qsizetype i = 0; i < std::min(inputs.size(), Named); ++i)
        names << (inputs[i] == QLatin1String("-") ? QStringLiteral("standard input") : inputs[i]);
    // Five files a.csv to e.csv give "a.csv, b.csv, c.csv and 2 more files".
    if (inputs.size() > Named)
        names << (inputs.size() == Named + 1 ? QStringLiteral("1 more file")
                                             : QStringLiteral("%1 more files").arg(inputs.size() - Named));
    // Taking the last name needs a list that is not empty, which holds because inputs has at least
    // "-".
    const QString last = names.takeLast();
    return names.isEmpty() ? last : names.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
}

// Nothing to draw: an empty file, only lines that are not rows, or no row
// within --from and --to.
int noRows(const Request &request)
{
    QString bounds;
    if (request.bounds.from || request.bounds.to)
        bounds = QStringLiteral(" within %1").arg(request.boundArguments.join(QLatin1Char(' ')));
    // Both texts go in with one arg() call, so a file name that contains %2 is not mistaken for
    // the second place.
    say(QStringLiteral("no rows to draw in %1%2, no plot written").arg(inputNames(request.inputs), bounds));
    return 1;
}

// The rows read, laid out, reduced to the chart's columns and drawn.
int draw(const Request &request)
{
    plotter::SampleStore store;
    if (!readInputs(request, store))
        return 1;
    // Failed polls count as rows here, so a recording of nothing but failures is still drawn.
    if (store.empty())
        return noRows(request);
    // The scales need the whole span, which is known only after the last input; that is why the
    // rows are kept and gone through a second time.
    const plotter::Chart chart = plotter::layOut(store.span());
    // Shares the chart's time scale, so columns and axis agree. The poll count includes repeated
    // rows, while forEach hands on each distinct row once, so it is an upper limit.
    plotter::Reducer reducer(chart.time, store.span().polls);
    QString error;
    if (!store.forEach([&reducer](const rows::PlotSample &sample) { reducer.add(sample); }, error)) {
        say(error);
        return 1;
    }
    const plotter::PlotRun run{request.title, reducer.finish()};
    if (!plotter::savePlot(request.output, chart, run, error)) {
        say(error);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char *argv[])
{
    // Drawing into an image needs no display, whatever the session has.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Set before the application object exists, since the platform is loaded, and its notes come,
    // while that is being constructed.
    qInstallMessageHandler(&dropPlatformChatter);
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("taravox_plot"));

    const auto parsed = parseCommandLine(QCoreApplication::arguments());
    // Holds a status also when all went well, such as 0 after --help, so this is not only the
    // error path.
    if (const int *status = std::get_if<int>(&parsed))
        return *status;
    const Request &request = std::get<Request>(parsed);

    return draw(request);
}
