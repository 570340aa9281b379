// The readings a plot is drawn from, and the rows they come from: the CSV
// the reader hands to the drawing program, and whatever taravox_read wrote
// (CSV or JSON lines), read back line by line.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace reader {

struct PlotSample {
    qint64 msecsSinceEpoch = 0;   // when the poll ended, UTC
    std::int32_t frequencyHz = 0;
    bool ok = false;              // a failed poll has no frequency
};

// One sample per poll at a fixed cost: a time and a frequency, with a failed
// poll's frequency marked as none. Stored in small pieces, so that a long
// run never copies what it holds to grow.
class PlotSamples {
public:
    static constexpr std::size_t BytesPerPoll = sizeof(qint64) + sizeof(std::int32_t);

    void add(const PlotSample &sample);
    std::size_t size() const { return times_.size(); }
    bool empty() const { return times_.empty(); }
    PlotSample operator[](std::size_t i) const
    {
        return {times_[i], hz_[i] == Failed ? 0 : hz_[i], hz_[i] != Failed};
    }
    qint64 time(std::size_t i) const { return times_[i]; }
    // Rows from several files or appended runs may come out of order.
    void sortByTime();

private:
    // Far outside any reading of the counter.
    static constexpr std::int32_t Failed = INT32_MIN;
    std::deque<qint64> times_;
    std::deque<std::int32_t> hz_;
};

// The CSV the drawing program reads: a header, then one row for each of
// samples[from, to).
QByteArray plotInputHeader();
QByteArray plotInputRows(const PlotSamples &samples, std::size_t from, std::size_t to);

// "2026-12-30T08:15:02.123Z", or any ISO 8601 date and time Qt reads (a time
// without an offset is UTC, as in the rows). None for anything else.
std::optional<qint64> parseIsoTime(QByteArrayView text);

// Rows, fed one line at a time (without its line end). The first line that
// is not blank tells CSV from JSON lines; a CSV header, wherever it comes,
// says which column is which, and without one the reader's own order holds.
class RowParser {
public:
    enum class Line { Row, Other, NotARow };   // Other: blank, or a CSV header
    Line parse(QByteArrayView line, PlotSample &sample);

private:
    enum class Format { Unknown, Csv, JsonLines };
    Line parseCsv(QByteArrayView line, PlotSample &sample);
    Format format_ = Format::Unknown;
    qsizetype time_ = 0, status_ = 1, frequency_ = 2;
};

}  // namespace reader
