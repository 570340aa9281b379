/*
 * Counts polls by outcome, keeps the last good reading, and writes both in the Prometheus text
 * format. add() takes one row per poll, and exposition() then builds the whole text from the tally
 * without changing it. Each metric gets its HELP and TYPE lines first and its series after them,
 * all carrying the same link and port labels.
 */
#include "tally.h"

// Debug messages, such as those about dropped clients, stay silent unless logging rules turn this
// category on.
Q_LOGGING_CATEGORY(lcMetrics, "taravox.metrics", QtWarningMsg)

namespace metrics {

namespace {

// These are the statuses exported, in this order; one that is not listed would be counted but not
// shown.
constexpr rows::Status Statuses[] = {rows::Status::Ok, rows::Status::NoReply, rows::Status::NoCounter};

// "0.25" for 250 ms, "1767086102.123" for a time: exact, as the integers are.
QByteArray seconds(qint64 ms)
{
    // Integer division keeps this free of rounding: 250 gives "0.250" and then "0.25", while 5 is
    // padded to "0.005". The fraction is not zero here, so the trimming stops before the point.
    QByteArray text = QByteArray::number(ms / 1000);
    const int fraction = int(ms % 1000);
    if (fraction == 0)
        return text;
    text += '.' + QByteArray::number(fraction).rightJustified(3, '0');
    while (text.endsWith('0'))
        text.chop(1);
    return text;
}

void family(QByteArray &out, const char *name, const char *type, const char *help)
{
    // The help text goes out unescaped, so it must hold no line break or backslash.
    out += QByteArrayLiteral("# HELP ") + name + ' ' + help + '\n';
    out += QByteArrayLiteral("# TYPE ") + name + ' ' + type + '\n';
}

}  // namespace

void Tally::add(const rows::Row &row)
{
    // The status is the index, so its enumerators must stay within the array. A failed poll is
    // counted but leaves the last reading as it was.
    ++polls_[std::size_t(row.status)];
    lastPollOk_ = row.status == rows::Status::Ok;
    if (lastPollOk_)
        last_ = LastReading{row.frequencyHz, row.record.GateCode, row.time.toMSecsSinceEpoch()};
}

QByteArray escapeLabelValue(const QString &value)
{
    QByteArray escaped;
    // Going byte by byte is sound in UTF-8, where no byte of a multi-byte character equals one of
    // these three.
    for (const char c : value.toUtf8()) {
        switch (c) {
        case '\\': escaped += "\\\\"; break;
        case '"': escaped += "\\\""; break;
        case '\n': escaped += "\\n"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

QByteArray exposition(const Tally &tally)
{
    // The labels are kept without braces because the poll counter adds a status label inside the
    // same pair.
    const QByteArray labels = "link=\"" + escapeLabelValue(tally.link()) + "\",port=\""
                              + escapeLabelValue(tally.port()) + '"';
    const QByteArray series = '{' + labels + "} ";
    QByteArray out;
    out.reserve(1024);
    // A reading that is no longer fresh keeps its value; the gauge of the
    // last poll and the time of the reading tell how old it is. Before the
    // first good reading there is none, rather than a made-up zero.
    if (const auto &last = tally.lastReading()) {
        family(out, "taravox_frequency_hertz", "gauge", "Frequency of the last good reading.");
        out += "taravox_frequency_hertz" + series + QByteArray::number(last->frequencyHz) + '\n';
        family(out, "taravox_gate_seconds", "gauge", "Gate time of the last good reading.");
        out += "taravox_gate_seconds" + series + seconds(last->gateMs) + '\n';
        family(out, "taravox_last_reading_timestamp_seconds", "gauge",
               "When the last good reading was taken, in seconds since the epoch.");
        out += "taravox_last_reading_timestamp_seconds" + series + seconds(last->msecsSinceEpoch) + '\n';
    }
    family(out, "taravox_last_poll_ok", "gauge", "1 if the last poll gave a reading, 0 if not.");
    out += "taravox_last_poll_ok" + series + (tally.lastPollOk() ? '1' : '0') + '\n';
    // A status that has not occurred is written too, with its count of 0, so its series exists
    // before its first event.
    family(out, "taravox_polls_total", "counter", "Polls of the counter, by how they ended.");
    for (const rows::Status status : Statuses)
        out += "taravox_polls_total{" + labels + ",status=\"" + rows::statusName(status) + "\"} "
               + QByteArray::number(tally.polls(status)) + '\n';
    return out;
}

}  // namespace metrics
