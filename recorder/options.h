// What the user asked of one reading run, from the command line.
#pragma once

#include "mqtt_options.h"
#include "listen_address.h"
#include "rows.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace recorder {

// The longest run that -n or -t may ask for: a year, of polls at the
// interval given for -n. Past it is a typo, and the schedule's arithmetic
// stays far from overflowing.
inline constexpr std::chrono::hours LongestRun{366 * 24};

struct Options {
    enum class Link { Usb, Serial };
    Link link = Link::Usb;
    QString serialPort;                              // as given: "COM1", "/dev/ttyUSB0"
    QString usbCounter;                              // --usb WHICH: a port path or a serial number; empty: any
    std::optional<qint64> count;                     // polls
    std::optional<std::chrono::milliseconds> duration;
    std::chrono::seconds interval{1};
    rows::RowFormat format = rows::RowFormat::Csv;
    QString outputPath;                              // empty: standard output
    QString plotPath;                                // empty: no plot
    bool quiet = false;
    std::optional<metrics::ListenAddress> metricsAddress;   // --metrics
    QString metricsFile;                                     // empty: none

    std::optional<mqtt::Settings> mqtt;                      // none: no broker

    // What the line protocol and the metrics label the rows with.
    rows::RowOrigin origin() const;
};

struct CommandLine {
    enum Action { Read, ShowHelp, ShowVersion, ListCounters, UsageError };
    Action action = Read;
    Options options;
    QString text;   // the help or version text, or what was wrong
};

// arguments as main() has them, program name first.
CommandLine parseCommandLine(const QStringList &arguments);

// "90", "90s", "15m", "2h", "1.5h": a positive time. None for anything else.
// Times far past LongestRun are held at ten times it.
std::optional<std::chrono::milliseconds> parseDuration(const QString &text);

}  // namespace recorder
