// taravox_read: reads the counter over either link and writes each reading
// as a row, for keeping: a file, a pipe, a spreadsheet, a script.
#include "broker_sink.h"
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

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("taravox_read"));

    const reader::CommandLine commandLine = reader::parseCommandLine(QCoreApplication::arguments());
    switch (commandLine.action) {
    case reader::CommandLine::ShowHelp:
    case reader::CommandLine::ShowVersion:
        std::fputs(qPrintable(commandLine.text), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    case reader::CommandLine::UsageError:
        std::fprintf(stderr, "taravox_read: %s; see 'taravox_read --help'\n", qPrintable(commandLine.text));
        return 2;
    case reader::CommandLine::Read:
        break;
    }

    const reader::Options &options = commandLine.options;
    std::unique_ptr<reader::CounterSource> source;
    if (options.link == reader::Options::Link::Serial)
        source = std::make_unique<reader::SerialCounterSource>(options.serialPort);
    else
        source = std::make_unique<reader::UsbCounterSource>();

    // Made before the run and so outliving it, as a sink must.
    std::unique_ptr<mqtt::BrokerSink> broker;
    if (options.mqtt)
        broker = std::make_unique<mqtt::BrokerSink>(*options.mqtt);

    reader::Reader run(options, *source);
    const reader::RowOrigin origin = options.origin();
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
    QObject::connect(&run, &reader::Reader::finished, &app, &QCoreApplication::exit, Qt::QueuedConnection);
    run.start();
    return app.exec();
}
