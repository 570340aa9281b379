// What each pixel column of the chart shows, worked out from the rows
// without a pixel: the lowest, highest and mean reading in it, its failed
// polls, and whether the line runs on into it from the column before.
#pragma once

#include "row_parser.h"

#include <QtGlobal>

#include <cstdint>
#include <vector>

namespace plotter {

// What the rows come to as a whole: enough to lay the chart out and to
// write its subtitle.
struct Survey {
    qint64 polls = 0, readings = 0;
    qint64 first = 0, last = 0;
    std::int32_t low = 0, high = 0;
    qint64 typicalInterval = 0;   // the median time from one poll to the next
};

// The chart's time range, cut into its pixel columns.
struct TimeScale {
    qint64 low = 0, high = 1;
    int columns = 1;

    // The column a time falls in; times outside the range go to the nearest end.
    int column(qint64 ms) const;
};

// The rows from first to last, with a margin of a 50th either side, and at
// least ten seconds: a short run sits in the middle of the chart.
TimeScale timeScale(qint64 first, qint64 last, int columns);

// What the samples in one pixel column come to.
struct Column {
    std::int32_t low = 0, high = 0;
    double sum = 0;
    std::int32_t readings = 0, failures = 0;
    // The line runs on from the previous column with readings: it is the
    // column next to this one, or no failed poll and no pause in the polls
    // came between them.
    bool joinsPrevious = false;

    double mean() const { return sum / readings; }
};

struct Columns {
    std::vector<Column> columns;
    std::int32_t mostReadings = 0;   // in any one column
    bool spread = false;             // some column's readings differ
    bool failures = false;
};

struct Reduction {
    Survey survey;
    Columns columns;
};

// The rows, in time order and each once, into the scale's columns. Whether
// the line runs on from one column to the next depends on the usual time
// from one poll to the next, known only at the end: each column keeps what
// came before its first reading until then.
class Reducer {
public:
    // rows: about how many will come, for the sample of intervals.
    Reducer(const TimeScale &scale, qint64 rows);
    void add(const rows::PlotSample &p);
    Reduction finish();

private:
    // What came between a column's first reading and the reading before it.
    struct Before {
        int column = -1;   // the last column with a reading, none
        qint64 interval = 0;
        bool failed = false;
    };
    void addReading(const rows::PlotSample &p, int c);

    TimeScale scale_;
    std::size_t stride_;
    Reduction r_;
    std::vector<Before> before_;
    std::vector<qint64> intervals_;
    qint64 previousTime_ = 0;
    int lastColumn_ = -1;
    qint64 lastReading_ = 0;
    bool failedSince_ = false;
};

}  // namespace plotter
