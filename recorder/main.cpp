// taravox_read: reads the counter over either link and writes each reading
// as a row, for keeping: a file, a pipe, a spreadsheet, a script.
#include "broker_sink.h"
#include "config_file.h"
#include "console.h"
#include "counter_list.h"
#include "counter_source.h"
#include "endpoint.h"
#include "options.h"
#include "reader.h"
#include "text_file.h"

#include <QCoreApplication>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace {

// The help, the version or a usage error: the exit status once it is shown;
// none when the command line asks for a run.
std::optional<int> shownInstead(const recorder::CommandLine &commandLine)
{
    switch (commandLine.action) {
    case recorder::CommandLine::ShowHelp:
    case recorder::CommandLine::ShowVersion:
        std::fputs(qPrintable(commandLine.text), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    case recorder::CommandLine::ListCounters:
        for (const recorder::ListedCounter &counter : recorder::listCounters())
            std::printf("%s\n", qPrintable(counter.line()));
        return std::fflush(stdout) == 0 ? 0 : 1;
    case recorder::CommandLine::UsageError:
        std::fprintf(stderr, "%staravox_read: %s; see 'taravox_read --help'\n",
                     recorder::journalPrefix(recorder::Priority::Error), qPrintable(commandLine.text));
        return 2;
    case recorder::CommandLine::Read:
        break;
    }
    return std::nullopt;
}

std::unique_ptr<recorder::CounterSource> makeSource(const recorder::Options &options)
{
    if (options.link == recorder::Options::Link::Serial)
        return std::make_unique<recorder::SerialCounterSource>(options.serialPort);
    return std::make_unique<recorder::UsbCounterSource>(options.usbCounter);
}

// The outputs the command line asks for besides the rows: the metrics
// endpoint, the metrics file and the broker.
struct Monitoring {
    explicit Monitoring(const recorder::Options &options)
        : tally(options.origin().link, options.origin().port)
    {
        if (options.mqtt)
            broker = std::make_unique<mqtt::BrokerSink>(*options.mqtt);
        if (options.metricsAddress)
            endpoint = std::make_unique<metrics::Endpoint>(*options.metricsAddress, tally);
        if (!options.metricsFile.isEmpty())
            file = std::make_unique<metrics::TextFile>(options.metricsFile, tally);
    }

    // In the order in which they take each row.
    std::vector<rows::RowSink *> sinks() const
    {
        std::vector<rows::RowSink *> all;
        for (rows::RowSink *sink : std::initializer_list<rows::RowSink *>{endpoint.get(), file.get(), broker.get()})
            if (sink)
                all.push_back(sink);
        return all;
    }

    const metrics::Tally tally;
    std::unique_ptr<mqtt::BrokerSink> broker;
    std::unique_ptr<metrics::Endpoint> endpoint;
    std::unique_ptr<metrics::TextFile> file;
};

}  // namespace

int main(int argc, char *argv[])
{
    // A closed pipe shows as EPIPE from write(), which ends the run quietly;
    // a file-size limit as EFBIG, which ends it with an error.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);

    recorder::Console::takeQtMessages();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("taravox_read"));

    const recorder::CommandLine commandLine = recorder::parseCommandLineWithConfig(QCoreApplication::arguments());
    if (const std::optional<int> status = shownInstead(commandLine))
        return *status;

    const recorder::Options &options = commandLine.options;
    const std::unique_ptr<recorder::CounterSource> source = makeSource(options);
    // Made before the run and so outliving it, as every sink must.
    const Monitoring monitoring(options);
    recorder::Reader run(options, *source);
    for (rows::RowSink *sink : monitoring.sinks())
        run.addSink(*sink);
    QObject::connect(&run, &recorder::Reader::finished, &app, &QCoreApplication::exit, Qt::QueuedConnection);
    run.start();
    return app.exec();
}
