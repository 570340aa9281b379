/*
 * Holds frequency samples compactly, writes them out as CSV, and reads rows back from CSV or JSON
 * lines. RowParser::parse() settles the format on the first line that is not blank, then takes
 * each line apart by CSV columns or with JsonRow; both ways end in parseIsoTime(), parseStatus()
 * and parseHz(). The format and the column places are kept between lines, so one input's lines
 * must go through one parser, in order.
 */
#include "plot_data.h"

#include <QDateTime>

#include <algorithm>
#include <array>
#include <charconv>

namespace reader {

namespace {

constexpr qint64 MsPerDay = 86'400'000;

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar, and back.
qint64 daysFromCivil(int y, int m, int d)
{
    // Years are counted from March, so that a leap day comes last in its year and shifts no month:
    // January 1970 belongs to 1969 here.
    y -= m <= 2;
    // Division rounds toward zero, so a negative year is first moved down by 399 to reach its own
    // 400-year era: -1 gives era -1 and yoe 399.
    const qint64 era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = int(y - era * 400);
    // (153 * n + 2) / 5 is the number of days before the nth month after March: 0, 31, 61, 92. 1
    // January has doy 306.
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civilFromDays(qint64 z, int &y, int &m, int &d)
{
    z += 719468;
    const qint64 era = (z >= 0 ? z : z - 146096) / 146097;
    const int doe = int(z - era * 146097);
    // Leap days are taken out before dividing by 365, or the end of an era would spill into a year
    // 400: its last day, 146096, gives 145999 / 365 = 399.
    const int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = int(yoe + era * 400) + (m <= 2);
}

void putDigits(char *at, int value, int width)
{
    // Fills from the right, with zeros in front: 7 in a width of 3 becomes 007. The value must not
    // be negative, and digits beyond the width are lost.
    for (int i = width - 1; i >= 0; --i, value /= 10)
        at[i] = char('0' + value % 10);
}

// The rows' own form, written and read without a QDateTime: the reader hands
// over and the drawing program reads a week of them in well under a second.
QByteArray isoMsecs(qint64 ms)
{
    // Rounds down, not toward zero, so that inDay is never negative: -1 ms is day -1 with
    // 86,399,999 ms in it, 1969-12-31T23:59:59.999Z.
    const qint64 days = ms >= 0 ? ms / MsPerDay : (ms - MsPerDay + 1) / MsPerDay;
    const qint64 inDay = ms - days * MsPerDay;
    int y, m, d;
    civilFromDays(days, y, m, d);
    if (y < 0 || y > 9999)
        return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs).toLatin1();
    char text[] = "0000-00-00T00:00:00.000Z";
    putDigits(text, y, 4);
    putDigits(text + 5, m, 2);
    putDigits(text + 8, d, 2);
    putDigits(text + 11, int(inDay / 3'600'000), 2);
    putDigits(text + 14, int(inDay / 60'000 % 60), 2);
    putDigits(text + 17, int(inDay / 1000 % 60), 2);
    putDigits(text + 20, int(inDay % 1000), 3);
    return QByteArray(text, sizeof text - 1);
}

bool digitsAt(QByteArrayView text, qsizetype at, int width, int &value)
{
    value = 0;
    for (qsizetype i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

std::optional<qint64> parseRowTime(QByteArrayView t)
{
    // "2026-12-30T08:15:02.123Z"
    if (t.size() != 24 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != '.'
        || t[23] != 'Z')
        return std::nullopt;
    int y, mo, d, h, mi, s, ms;
    if (!digitsAt(t, 0, 4, y) || !digitsAt(t, 5, 2, mo) || !digitsAt(t, 8, 2, d) || !digitsAt(t, 11, 2, h)
        || !digitsAt(t, 14, 2, mi) || !digitsAt(t, 17, 2, s) || !digitsAt(t, 20, 3, ms))
        return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > QDate(y, mo, 1).daysInMonth() || h > 23 || mi > 59 || s > 59)
        return std::nullopt;
    return daysFromCivil(y, mo, d) * MsPerDay + ((h * 60 + mi) * 60 + s) * 1000 + ms;
}

std::optional<std::int32_t> parseHz(QByteArrayView text)
{
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole field: from_chars stops at the first character it cannot use,
    // so "50x" would otherwise pass as 50. A value beyond 32 bits is an error, and with INT32_MIN
    // refused the lowest accepted is -2147483647.
    if (error != std::errc() || end != text.data() + text.size() || value == INT32_MIN)
        return std::nullopt;
    return value;
}

// Reading back a status: false for anything that is not one.
bool parseStatus(QByteArrayView status, bool &ok)
{
    ok = status == "ok";
    return ok || status == "no-reply" || status == "no-counter";
}

// Enough of JSON to take one row's object apart: its members' names, their
// string and number values, and anything else stepped over.
class JsonRow {
public:
    explicit JsonRow(QByteArrayView line) : text_(line) {}

    // Calls member(name, value) for each member, value as written (a string
    // without its quotes). False for anything that is not one object.
    template<typename F>
    bool members(F &&member)
    {
        if (!take('{'))
            return false;
        if (take('}'))
            return atEnd();
        do {
            QByteArrayView name, value;
            if (!string(name) || !take(':') || !value_(value))
                return false;
            // Called before the rest of the line has been looked at, so the caller must discard
            // what it was given if members() then returns false.
            member(name, value);
        } while (take(','));
        return take('}') && atEnd();
    }

private:
    void skipSpace()
    {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t'))
            ++at_;
    }
    bool take(char c)
    {
        skipSpace();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool atEnd()
    {
        skipSpace();
        return at_ == text_.size();
    }
    bool string(QByteArrayView &out)
    {
        if (!take('"'))
            return false;
        const qsizetype start = at_;
        for (; at_ < text_.size(); ++at_) {
            // Steps over the character after a backslash, so an escaped quote does not end the
            // string. Escapes stay in out as written.
            if (text_[at_] == '\\')
                ++at_;
            else if (text_[at_] == '"') {
                out = text_.sliced(start, at_++ - start);
                return true;
            }
        }
        return false;
    }
    bool value_(QByteArrayView &out)
    {
        skipSpace();
        if (at_ >= text_.size())
            return false;
        const char c = text_[at_];
        if (c == '"')
            return string(out);
        if (c == '{' || c == '[')
            return nested(out);
        const qsizetype start = at_;
        while (at_ < text_.size() && text_[at_] != ',' && text_[at_] != '}' && text_[at_] != ' ')
            ++at_;
        out = text_.sliced(start, at_ - start);
        return !out.isEmpty();
    }
    bool nested(QByteArrayView &out)
    {
        const qsizetype start = at_;
        int depth = 0;
        for (; at_ < text_.size(); ++at_) {
            const char c = text_[at_];
            if (c == '"') {
                QByteArrayView skipped;
                if (!string(skipped))
                    return false;
                // string() leaves at_ past the closing quote and the loop adds one more: without
                // this step back, a bracket right after a string would be missed.
                --at_;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                out = text_.sliced(start, ++at_ - start);
                return true;
            }
        }
        return false;
    }

    QByteArrayView text_;
    qsizetype at_ = 0;
};

}  // namespace

void PlotSamples::add(const PlotSample &sample)
{
    // The two vectors share an index and must grow together. A failed sample keeps its time, but
    // its frequency gives way to the Failed marker.
    times_.push_back(sample.msecsSinceEpoch);
    hz_.push_back(sample.ok ? sample.frequencyHz : Failed);
}

void PlotSamples::sortByTime()
{
    if (std::is_sorted(times_.begin(), times_.end()))
        return;
    // Times and frequencies lie in separate vectors, so they are paired up for sorting. Samples of
    // equal time keep the order they were added in.
    std::vector<PlotSample> all;
    all.reserve(size());
    for (std::size_t i = 0; i < size(); ++i)
        all.push_back((*this)[i]);
    std::stable_sort(all.begin(), all.end(),
                     [](const PlotSample &a, const PlotSample &b) { return a.msecsSinceEpoch < b.msecsSinceEpoch; });
    times_.clear();
    hz_.clear();
    for (const PlotSample &s : all)
        add(s);
}

QByteArray plotInputHeader()
{
    return QByteArrayLiteral("time,status,frequency_hz\n");
}

QByteArray plotInputRows(const PlotSamples &samples, std::size_t from, std::size_t to)
{
    QByteArray csv;
    // 38 bytes is a row with a nine-digit frequency: 24 for the time, 4 for ",ok,", 9 digits and
    // the line end. from must not lie past to, or the unsigned difference wraps.
    csv.reserve(qsizetype(to - from) * 38);
    for (std::size_t i = from; i < to; ++i) {
        const PlotSample s = samples[i];
        csv += isoMsecs(s.msecsSinceEpoch);
        // A sample knows only ok or not, so a status read as no-counter goes out as no-reply. The
        // comma after it keeps the empty frequency column in place.
        csv += s.ok ? ",ok," + QByteArray::number(s.frequencyHz) : QByteArrayLiteral(",no-reply,");
        csv += '\n';
    }
    return csv;
}

std::optional<qint64> parseIsoTime(QByteArrayView text)
{
    if (const auto fast = parseRowTime(text))
        return fast;
    QDateTime when = QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs);
    if (!when.isValid())
        return std::nullopt;
    if (when.timeSpec() == Qt::LocalTime)
        when.setTimeSpec(Qt::UTC);
    return when.toMSecsSinceEpoch();
}

RowParser::Line RowParser::parse(QByteArrayView line, PlotSample &sample)
{
    // Left on, the '\r' of a CRLF line end would stick to the last CSV field, and parseHz() would
    // refuse a frequency there.
    if (line.endsWith('\r'))
        line.chop(1);
    if (line.trimmed().isEmpty())
        return Line::Other;
    if (format_ == Format::Unknown)
        format_ = line.trimmed().startsWith('{') ? Format::JsonLines : Format::Csv;
    if (format_ == Format::Csv)
        return parseCsv(line, sample);

    QByteArrayView time, status, frequency;
    bool hasFrequency = false;
    const bool object = JsonRow(line.trimmed()).members([&](QByteArrayView name, QByteArrayView value) {
        if (name == "time")
            time = value;
        else if (name == "status")
            status = value;
        else if (name == "frequency_hz") {
            frequency = value;
            hasFrequency = true;
        }
    });
    const std::optional<qint64> when = object ? parseIsoTime(time) : std::nullopt;
    // sample.ok may be set by now even if the line turns out not to be a row, so sample is to be
    // used only after Line::Row.
    if (!when || !parseStatus(status, sample.ok))
        return Line::NotARow;
    sample.msecsSinceEpoch = *when;
    sample.frequencyHz = 0;
    if (sample.ok) {
        const std::optional<std::int32_t> hz = hasFrequency ? parseHz(frequency) : std::nullopt;
        if (!hz)
            return Line::NotARow;
        sample.frequencyHz = *hz;
    }
    return Line::Row;
}

RowParser::Line RowParser::parseCsv(QByteArrayView line, PlotSample &sample)
{
    // No field the reader writes holds a comma or a quote.
    constexpr qsizetype Most = 16;
    std::array<QByteArrayView, Most> fields;
    qsizetype count = 0;
    // A comma at the end opens an empty last field, so a failed row ending in ",no-reply," still
    // has three. Fields past the sixteenth are not looked at.
    for (qsizetype start = 0; count < Most;) {
        const qsizetype comma = line.indexOf(',', start);
        fields[count++] = line.sliced(start, (comma < 0 ? line.size() : comma) - start);
        if (comma < 0)
            break;
        start = comma + 1;
    }
    const auto column = [&](QByteArrayView name) -> qsizetype {
        for (qsizetype i = 0; i < count; ++i)
            if (fields[i].trimmed() == name)
                return i;
        return -1;
    };
    // A line with both names is a header wherever it stands, so a later one sets the columns anew.
    // One without frequency_hz leaves the columns as they were.
    if (column("time") >= 0 && column("status") >= 0) {
        if (column("frequency_hz") < 0)
            return Line::NotARow;
        time_ = column("time");
        status_ = column("status");
        frequency_ = column("frequency_hz");
        return Line::Other;
    }
    // A row too short for the columns in use has nothing to read at those places.
    if (std::max({time_, status_, frequency_}) >= count)
        return Line::NotARow;
    const std::optional<qint64> when = parseIsoTime(fields[time_]);
    if (!when || !parseStatus(fields[status_], sample.ok))
        return Line::NotARow;
    sample.msecsSinceEpoch = *when;
    sample.frequencyHz = 0;
    // The frequency is read only for an ok row, so the empty field of a failed one does not get
    // the row refused.
    if (sample.ok) {
        const std::optional<std::int32_t> hz = parseHz(fields[frequency_]);
        if (!hz)
            return Line::NotARow;
        sample.frequencyHz = *hz;
    }
    return Line::Row;
}

}  // namespace reader
