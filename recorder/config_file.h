// The reader's options from a file, for a service that starts it with the
// same options every time: `taravox_read --config /etc/taravox/bench1.conf`.
//
// One option a line, `name = value` or a bare `name` for a flag, with the
// long option names without their dashes; `#` begins a comment line; blank
// lines are skipped. The file's options go in front of the command line's,
// so that the command line wins: for an option with a value the parser takes
// the last one given, and a choice of link on the command line (--usb or
// --serial) drops the file's. A password never lives in this file.
#pragma once

#include "options.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace recorder {

// The longest file read: far more than every option spelled out.
inline constexpr qsizetype LongestConfigFile = 64 * 1024;

struct ConfigOption {
    QString name;
    QString argument;   // "--interval=5", "--quiet"
    int line = 0;       // counted from 1
};

struct ConfigText {
    QList<ConfigOption> options;
    QString error;   // "FILE:LINE: what is wrong"; empty when none
};

// The options a file's text gives, or the first line that is wrong. Checks
// each line on its own: the syntax, that the name is an option, and that it
// takes a value when it has one and none when it is bare.
ConfigText readConfigText(const QString &path, const QByteArray &text);

// parseCommandLine() with the options of --config FILE in front of the
// command line's. An error that a line of the file causes names the file
// and the line.
CommandLine parseCommandLineWithConfig(const QStringList &arguments);

}  // namespace recorder
