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

    const recorder::Options &options = commandLine.options;
    std::unique_ptr<recorder::CounterSource> source;
    if (options.link == recorder::Options::Link::Serial)
        source = std::make_unique<recorder::SerialCounterSource>(options.serialPort);
    else
        source = std::make_unique<recorder::UsbCounterSource>(options.usbCounter);

    // Made before the run and so outliving it, as a sink must.
    std::unique_ptr<mqtt::BrokerSink> broker;
    if (options.mqtt)
        broker = std::make_unique<mqtt::BrokerSink>(*options.mqtt);

    recorder::Reader run(options, *source);
    const rows::RowOrigin origin = options.origin();
    const metrics::Tally tally(origin.link, origin.port);
    std::unique_ptr<metrics::Endpoint> endpoint;
    if (options.metricsAddress) {
        endpoint = std::make_unique<metrics::Endpoint>(*options.metricsAddress, tally);
        run.addSink(*endpoint);
    }
    std::unique_ptr<metrics::TextFile> metricsFile;
    if (!options.metricsFile.isEmpty()) {
        metricsFile = std::make_unique<metrics::TextFile>(options.metricsFile, tally);
        run.addSink(*metricsFile);
    }
    if (broker)
        run.addSink(*broker);
    QObject::connect(&run, &recorder::Reader::finished, &app, &QCoreApplication::exit, Qt::QueuedConnection);
    run.start();
    return app.exec();
}
