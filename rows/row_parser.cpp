/*
 * Turns recorded output back into readings, one line at a time. The first line with content fixes
 * the format for the parser's life, so a parser serves one source, fed in order. JSON lines go
 * through a small scanner that hands each member to a callback; CSV lines are split at commas and
 * read by column positions that a header can move. Both paths apply the same time, status and
 * frequency checks, and the sample counts only when the result is Row.
 */
#include "row_parser.h"

#include "iso_time.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

namespace rows {

namespace {

// The whole text must be one decimal number that fits: "440x", an empty text and an overflow all
// give none. INT32_MIN is refused too, because PlotSamples marks a failed poll with it.
std::optional<std::int32_t> parseHz(QByteArrayView text)
{
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == INT32_MIN)
        return std::nullopt;
    return value;
}

// Reading back a status: false for anything that is not one.
bool parseStatus(QByteArrayView status, bool &ok)
{
    // ok is written even when the status is refused, so callers must look at the result first.
    ok = status == "ok";
    return ok || status == "no-reply" || status == "no-counter";
}

// Enough of JSON to take one row's object apart: its members' names, their
// string and number values, and anything else stepped over.
class JsonRow {
public:
    // The names and values handed out are views into this line, which must outlive them.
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
            // Called before the rest of the object is checked, so what the callback collected
            // counts only once members() returns true. A repeated name is reported again.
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
            // A backslash takes the next character with it, so an escaped quote does not end the
            // string. The escape stays in the view undecoded.
            if (text_[at_] == '\\')
                ++at_;
            else if (text_[at_] == '"') {
                // For "ok" with its opening quote at 0, start is 1 and the closing quote is at 3:
                // the length is 2 and at_ moves on to 4.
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
        // Empty when a comma or brace comes where the value should be.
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
                // string() stopped past the closing quote, and the loop steps once more; without
                // this the next character, perhaps the closing bracket, would be missed.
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

RowParser::Line RowParser::parse(QByteArrayView line, PlotSample &sample)
{
    if (line.endsWith('\r'))
        line.chop(1);
    if (line.trimmed().isEmpty())
        return Line::Other;
    // Blank lines have returned above and leave the format open. Once it is Csv, a later line
    // starting with a brace still goes to parseCsv().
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
    if (!when || !parseStatus(status, sample.ok))
        return Line::NotARow;
    sample.msecsSinceEpoch = *when;
    sample.frequencyHz = 0;
    // A failed poll's row has null here, so the frequency is read only for ok.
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
    for (qsizetype start = 0; count < Most;) {
        const qsizetype comma = line.indexOf(',', start);
        // A trailing comma still yields an empty last field: a time followed by ",no-reply," gives
        // three fields, so column 2 exists.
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
    // Both names together make a line a header. One without a frequency column is refused before
    // any position changes.
    if (column("time") >= 0 && column("status") >= 0) {
        if (column("frequency_hz") < 0)
            return Line::NotARow;
        time_ = column("time");
        status_ = column("status");
        frequency_ = column("frequency_hz");
        return Line::Other;
    }
    // Keeps the lookups below within the fields this line filled, wherever a header has put the
    // columns.
    if (std::max({time_, status_, frequency_}) >= count)
        return Line::NotARow;
    const std::optional<qint64> when = parseIsoTime(fields[time_]);
    if (!when || !parseStatus(fields[status_], sample.ok))
        return Line::NotARow;
    sample.msecsSinceEpoch = *when;
    sample.frequencyHz = 0;
    if (sample.ok) {
        const std::optional<std::int32_t> hz = parseHz(fields[frequency_]);
        if (!hz)
            return Line::NotARow;
        sample.frequencyHz = *hz;
    }
    return Line::Row;
}

}  // namespace rows
