// What the user asked of one reading run, from the command line.
#pragma once

#include "mqtt_options.h"
#include "rows.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace reader {

struct Options {
    enum class Link { Usb, Serial };
    Link link = Link::Usb;
    QString serialPort;                              // as given: "COM1", "/dev/ttyUSB0"
    std::optional<qint64> count;                     // polls
    std::optional<std::chrono::milliseconds> duration;
    std::chrono::seconds interval{1};
    RowFormat format = RowFormat::Csv;
    QString outputPath;                              // empty: standard output
    QString plotPath;                                // empty: no plot
    bool quiet = false;
    std::optional<mqtt::Settings> mqtt;             // none: no broker
};

struct CommandLine {
    enum Action { Read, ShowHelp, ShowVersion, UsageError };
    Action action = Read;
    Options options;
    QString text;   // the help or version text, or what was wrong
};

// arguments as main() has them, program name first.
CommandLine parseCommandLine(const QStringList &arguments);

// "90", "90s", "15m", "2h", "1.5h": a positive time. None for anything else.
std::optional<std::chrono::milliseconds> parseDuration(const QString &text);

}  // namespace reader
