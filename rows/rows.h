// One row per poll, as CSV, as JSON lines or in InfluxDB's line protocol,
// and the few texts the reader shows people: grouped digits and lengths of
// time.
#pragma once

#include "measurement.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>

namespace rows {

enum class RowFormat { Csv, JsonLines, Influx };

enum class Status {
    Ok,          // a reading
    NoReply,     // the poll got no valid reply
    NoCounter,   // USB: no counter held at that poll
};

const char *statusName(Status status);   // "ok", "no-reply", "no-counter"

struct Row {
    QDateTime time;   // when the poll ended, UTC
    Status status = Status::NoReply;
    // Only for Ok: the record as it came and the hertz decoded from it.
    measure::MeasurementRecord record;
    std::int32_t frequencyHz = 0;
};

// Which counter the rows come from: "usb" or "serial", and the serial port
// as the user gave it (empty for USB). Only the line protocol carries it.
struct RowOrigin {
    QString link = QStringLiteral("usb");
    QString port;
};

// The header line, "\n" included; empty for JSON lines and the line
// protocol, which have none.
QByteArray header(RowFormat format);
// One whole line, "\n" included.
QByteArray formatRow(RowFormat format, const Row &row, const RowOrigin &origin = {});

// The line protocol's escapes: a tag value's commas, spaces and equals
// signs, and a string field's quotes and backslashes. A line break, which
// neither may hold, is spelled as backslash n.
QByteArray influxTagValue(const QString &value);
QByteArray influxStringField(const QByteArray &value);

// "2026-12-30T08:15:02.123Z"
QString isoTime(const QDateTime &time);
// 50008000 -> "50 008 000"
QString groupDigits(qint64 value);
// "12.3 s", "4 min 05 s", "2 h 03 min", "3 d 04 h"
QString spanText(qint64 milliseconds);
// "0:04:05", "27:03:00": a clock that counts past 24 h
QString clockText(qint64 milliseconds);
// Qt's parser says "Unknown option 'x'."; ours read like the other
// messages: "unknown option 'x'".
QString lowerFirst(QString text);

}  // namespace rows
