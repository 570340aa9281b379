/*
 * Turns a poll's outcome into one line of text in the chosen format, and numbers and lengths of
 * time into text for people. formatRow() leaves the line protocol to its own builder and makes CSV
 * and JSON from the same prepared fields. In each format a failed poll keeps its time and status
 * but carries no reading. The functions share no state, so they can be called in any order.
 */
#include "rows.h"

namespace rows {

const char *statusName(Status status)
{
    switch (status) {
    case Status::Ok: return "ok";
    case Status::NoReply: return "no-reply";
    case Status::NoCounter: return "no-counter";
    }
    // Reached only by a value outside the enum, which then reads as a failed poll.
    return "no-reply";
}

QByteArray header(RowFormat format)
{
    if (format != RowFormat::Csv)
        return {};
    // The order must match the CSV branch of formatRow(), and the first three columns are where
    // RowParser looks when there is no header.
    return QByteArrayLiteral("time,status,frequency_hz,gate_ms,record\n");
}

QByteArray influxTagValue(const QString &value)
{
    QByteArray escaped;
    for (const char c : value.toUtf8()) {
        if (c == ',' || c == ' ' || c == '=')
            escaped += '\\';
        // A line break cannot be written in a tag at all; spelled out, the
        // line stays one line.
        escaped += c == '\n' ? QByteArrayLiteral("\\n") : QByteArray(1, c);
    }
    return escaped;
}

QByteArray influxStringField(const QByteArray &value)
{
    QByteArray escaped = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\')
            escaped += '\\';
        escaped += c == '\n' ? QByteArrayLiteral("\\n") : QByteArray(1, c);
    }
    return escaped + '"';
}

namespace {

QByteArray influxLine(const Row &row, const RowOrigin &origin)
{
    // An empty tag value is not allowed: a USB row has no port tag.
    QByteArray line = "taravox,link=" + influxTagValue(origin.link);
    if (!origin.port.isEmpty())
        line += ",port=" + influxTagValue(origin.port);
    line += ' ';
    // The trailing comma is right because status always follows. Status also gives a failed poll's
    // line the one field the protocol requires; the i suffix marks an integer.
    if (row.status == Status::Ok)
        line += "frequency_hz=" + QByteArray::number(row.frequencyHz) + "i,gate_ms="
                + QByteArray::number(row.record.GateCode) + "i,";
    line += "status=" + influxStringField(statusName(row.status));
    // Nanoseconds, the protocol's default precision; the rows' time has milliseconds.
    line += ' ' + QByteArray::number(row.time.toMSecsSinceEpoch()) + "000000\n";
    return line;
}

}  // namespace

QByteArray formatRow(RowFormat format, const Row &row, const RowOrigin &origin)
{
    if (format == RowFormat::Influx)
        return influxLine(row, origin);
    const QByteArray time = isoTime(row.time).toLatin1();
    const bool ok = row.status == Status::Ok;
    const QByteArray hz = ok ? QByteArray::number(row.frequencyHz) : QByteArray();
    const QByteArray gate = ok ? QByteArray::number(row.record.GateCode) : QByteArray();
    // One byte each, so the hex text has six digits: 10, 1 and 255 give 0a01ff.
    const char bytes[3] = {char(row.record.GateCode), char(row.record.CountHigh), char(row.record.CountLow)};
    const QByteArray record = ok ? QByteArray(bytes, 3).toHex() : QByteArray();

    QByteArray line;
    line.reserve(96);
    if (format == RowFormat::Csv) {
        // No field can hold a comma, a quote or a line break, so none is quoted.
        line += time + ',' + statusName(row.status) + ',' + hz + ',' + gate + ',' + record;
    } else {
        line += "{\"time\":\"" + time + "\",\"status\":\"" + statusName(row.status) + '"';
        line += ",\"frequency_hz\":" + (ok ? hz : QByteArrayLiteral("null"));
        line += ",\"gate_ms\":" + (ok ? gate : QByteArrayLiteral("null"));
        line += ",\"record\":" + (ok ? '"' + record + '"' : QByteArrayLiteral("null")) + '}';
    }
    line += '\n';
    return line;
}

QString isoTime(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

QString groupDigits(qint64 value)
{
    const bool negative = value < 0;
    QString digits = QString::number(negative ? -value : value);
    // Works from the right, so an insertion never shifts a place still to come: 50008000 gets a
    // space at 5, then at 2. Stopping at 0 keeps 123 from gaining a leading space.
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, QLatin1Char(' '));
    return negative ? QLatin1Char('-') + digits : digits;
}

QString spanText(qint64 ms)
{
    // Whole seconds pick the unit and the rest is cut, not rounded: 7 380 000 ms is 7380 s, so 2
    // h, and 123 min modulo 60 leaves 03 min.
    const qint64 s = ms / 1000;
    if (s < 60)
        return QStringLiteral("%1 s").arg(double(ms) / 1000, 0, 'f', 1);
    if (s < 3600)
        return QStringLiteral("%1 min %2 s").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
    if (s < 86400)
        return QStringLiteral("%1 h %2 min").arg(s / 3600).arg(s / 60 % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1 d %2 h").arg(s / 86400).arg(s / 3600 % 24, 2, 10, QLatin1Char('0'));
}

QString clockText(qint64 ms)
{
    // A negative time shows as 0:00:00. Hours are not wrapped: 97 380 s gives 27:03:00.
    const qint64 s = qMax<qint64>(0, ms) / 1000;
    return QStringLiteral("%1:%2:%3")
        .arg(s / 3600)
        .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}

QString lowerFirst(QString text)
{
    // Takes off one full stop at most, and before the empty check, since a text of just "."
    // becomes empty here.
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    if (!text.isEmpty())
        text[0] = text[0].toLower();
    return text;
}

}  // namespace rows
